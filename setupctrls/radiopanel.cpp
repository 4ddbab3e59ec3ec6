/*
 * Builds a hidden option panel, registers the properties and events that can be set by name, and
 * keeps one jumper closed among those lying directly on it. A click arrives in JumperClicked,
 * which goes on to SelectJumper while RadioEnabled is set; a direct call of SelectJumper does not
 * ask for that flag. FInPopup decides whether new final anchors take effect at once and whether
 * the parent's caption can serve as the accessible name.
 */
#include "radiopanel.h"

#include <typeinfo>

#include "accessible.h"

namespace {

// Of class T itself, not of a class derived from it.
template <class T>
bool IsExactly(const TObject& object)
{
    return typeid(object) == typeid(T);
}

} // namespace

TRadioPanel::TRadioPanel(TComponent* AOwner) : TCustomPanel(AOwner)
{
    SetAnchors(akLeft | akTop);
    FFinalAnchors = akLeft | akTop;
    FInPopup = false;
    // The caption stays empty: the panel never shows its component name.
    FControlStyle &= ~csSetCaption;
    FRadioEnabled = false;
    SetBevelOuter(bvNone);
    SetHeight(100);
    SetWidth(194);
    FLines = std::make_unique<TStringList>();
    FMemoHeight = 58;
    SetVisible(false);
}

void TRadioPanel::DefineProperties()
{
    TCustomPanel::DefineProperties();
    RegisterPanelProperties();
    RegisterBoolProperty("RadioEnabled", [this](bool v) { SetRadioEnabled(v); });
    RegisterStringsProperty("Lines.Strings", [this](const std::vector<std::string>& v) { FLines->Assign(v); });
    RegisterIntProperty("MemoHeight", [this](int v) { SetMemoHeight(v); });
    RegisterSetProperty("FinalAnchors", AnchorNames(), [this](unsigned v) { SetFinalAnchors(v); });
    RegisterEnumProperty(
        "BiDiMode", {"bdLeftToRight", "bdRightToLeft", "bdRightToLeftNoAlign", "bdRightToLeftReadingOnly"}, [](int) {});
    RegisterEvent("OnRadioChange", OnRadioChange);
    RegisterEvent("OnActivate", OnActivate);
    RegisterEvent("OnDeactivate", OnDeactivate);
}

TRadioPanel::~TRadioPanel()
{
    FLines.reset();
}

void TRadioPanel::SetFinalAnchors(TAnchors value)
{
    // Outside a popup the value is only stored, so the anchors used in the layout stay in force.
    if (FInPopup)
        SetAnchors(value);
    FFinalAnchors = value;
}

void TRadioPanel::SelectJumper(TTwoJumper* jumper)
{
    bool changed = false;
    // Direct children only, and jumpers of exactly that class: nested jumpers and classes
    // derived from the jumper are not part of the group.
    for (int i = 0; i < ControlCount(); ++i) {
        TControl* child = Controls(i);
        if (!IsExactly<TTwoJumper>(*child))
            continue;
        auto* other = static_cast<TTwoJumper*>(child);
        const bool wanted = other == jumper;
        // Compared before it is set: with A closed and B open, selecting B flips both, while
        // selecting B again flips none and notifies nobody.
        if (other->Closed() != wanted)
            changed = true;
        other->SetClosed(wanted);
    }
    // Called after the loop, so the handler finds the whole group in its final state.
    if (changed && OnRadioChange)
        OnRadioChange(jumper);
}

bool TRadioPanel::HostsJumpers() const
{
    return IsExactly<TRadioPanel>(*this);
}

void TRadioPanel::JumperClicked(TTwoJumper* jumper)
{
    if (RadioEnabled())
        SelectJumper(jumper);
}

std::string TRadioPanel::AccessibleName() const
{
    std::string name = TCustomPanel::AccessibleName();
    if (name.empty() && FInPopup && Parent() != nullptr)
        name = AccessibleText(Parent()->Caption());
    return name;
}
