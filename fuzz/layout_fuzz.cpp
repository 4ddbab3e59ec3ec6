// Fuzzes the layout reader with arbitrary text.
//
// The components are stand-ins: they carry every property that resources/mainform.dfm
// stores, with the same kinds (numbers, strings, enums, sets, string lists, pictures,
// references, events), under the class names the real layout uses. So the real layout reads
// through completely and is a good seed, while no window is ever created.
//
// ReadLayout may raise Exception (ELayoutError) for any input; anything else escaping it,
// a crash or a sanitizer report is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "layout.h"

namespace {

class TFakeMenu;

using TCardEvent = std::function<std::string(TObject*, const void*)>;

class TFakeControl : public TComponent {
public:
    explicit TFakeControl(TComponent* owner, std::string className = "TFakeControl");
    std::string ClassName() const override { return FClassName; }

    void SetParentComponent(TComponent* value) override
    {
        if (value == nullptr)
            throw Exception("no parent");
        Parent = value;
    }

    TComponent* Parent = nullptr;
    long long Sum = 0;        // every number, so that nothing is optimised away
    std::size_t TextSize = 0; // every string
    unsigned Style = 0;
    TFakeControl* First = nullptr;
    TFakeControl* RadioPanel = nullptr;
    TFakeMenu* Menu = nullptr;
    TNotifyEvent OnShow, OnEnter, OnChange, OnClick;
    TCardEvent OnGetCardString;

private:
    std::string FClassName;
};

// Its own class, so that a reference of the wrong kind (Menu = ClockPanel) is tried too.
class TFakeMenu : public TFakeControl {
public:
    TFakeMenu(TComponent* owner, std::string className) : TFakeControl(owner, std::move(className)) {}
};

TFakeControl::TFakeControl(TComponent* owner, std::string className)
    : TComponent(owner), FClassName(std::move(className))
{
    for (const char* name : {"Left", "Top", "Width", "Height", "Font.Height", "TabOrder", "ItemHeight", "PixelsPerInch",
                             "TextHeight", "Channels"})
        RegisterIntProperty(name, [this](int v) { Sum += v; });
    for (const char* name : {"AutoSize", "Stretch", "Checked", "TabStop", "Visible", "MultiPort", "ChangeButtons",
                             "OldCreateOrder", "UseCardNameB", "bSeries"})
        RegisterBoolProperty(name, [this](bool v) { Sum += v; });
    for (const char* name : {"Caption", "Title", "Font.Name", "CompanyName", "CardNameA", "CardNameB", "CallHow"})
        RegisterStringProperty(name, [this](const std::string& v) { TextSize += v.size(); });
    for (const char* name : {"Lines.Strings", "Items.Strings"})
        RegisterStringsProperty(name, [this](const std::vector<std::string>& v) { TextSize += v.size(); });
    RegisterEnumProperty("Align", {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"},
                         [this](int v) { Sum += v; });
    RegisterEnumProperty("Position", {"poDesigned", "poDefault", "poScreenCenter", "poMainFormCenter"},
                         [this](int v) { Sum += v; });
    RegisterEnumProperty("WindowState", {"wsNormal", "wsMinimized", "wsMaximized"}, [this](int v) { Sum += v; });
    RegisterEnumProperty("BevelOuter", {"bvNone", "bvLowered", "bvRaised"}, [this](int v) { Sum += v; });
    RegisterEnumProperty("Orientation", {"otLeft", "otRight", "otUp", "otDown"}, [this](int v) { Sum += v; });
    RegisterEnumProperty("Font.Charset", {"ANSI_CHARSET", "DEFAULT_CHARSET"}, [this](int v) { Sum += v; });
    RegisterSetProperty("Font.Style", {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"},
                        [this](unsigned v) { Style = v; });
    RegisterSetProperty("Anchors", {"akLeft", "akTop", "akRight", "akBottom"}, [this](unsigned v) { Style = v; });
    // Colours are a name or a number, as in the real controls.
    for (const char* name : {"Color", "Font.Color"})
        RegisterProperty(name, [this](const TPropValue& v) {
            if (v.kind == TPropValue::Kind::Ident)
                Sum += static_cast<long long>(v.AsIdent().size());
            else
                Sum += v.AsInteger();
        });
    RegisterProperty("Picture", [this](const TPropValue& v) {
        if (v.kind != TPropValue::Kind::Graphic || v.text != "TJPEGImage")
            throw EPropertyError("Picture expects a TJPEGImage");
        for (std::uint8_t b : v.bytes)
            Sum += b;
    });
    RegisterProperty("Data", [this](const TPropValue& v) {
        if (v.kind != TPropValue::Kind::Binary)
            throw EPropertyError("Data expects binary data");
        TextSize += v.bytes.size();
    });
    RegisterProperty("Scale", [this](const TPropValue& v) {
        // Any double the reader accepts, up to the largest finite ones, must not overflow here.
        Sum += static_cast<long long>(std::clamp(v.AsFloat(), -1e15, 1e15));
    });
    RegisterReference<TFakeControl>("First", [this](TFakeControl* v) { First = v; });
    RegisterReference<TFakeControl>("RadioPanel", [this](TFakeControl* v) { RadioPanel = v; });
    RegisterReference<TFakeMenu>("Menu", [this](TFakeMenu* v) { Menu = v; });
    RegisterEvent("OnShow", OnShow);
    RegisterEvent("OnEnter", OnEnter);
    RegisterEvent("OnChange", OnChange);
    RegisterEvent("OnClick", OnClick);
    RegisterEvent("OnGetCardString", OnGetCardString);
}

// The window the layout is read into; it also holds the handlers that events bind to.
class TFakeForm : public TFakeControl {
public:
    TFakeForm() : TFakeControl(nullptr, "TMainForm")
    {
        for (const char* name :
             {"FormShow", "ClockPanelEnter", "ClockBoxChange", "ClockJumperClick", "LDJumperClick", "LDCheckClick",
              "LDRadioClick", "Exit2Click", "Howtousethisprogram1Click", "TechnicalSupport1Click"})
            RegisterMethod(name, TNotifyEvent([this](TObject*) { ++Calls; }));
        RegisterMethod("SetSupGetCardString", TCardEvent([this](TObject*, const void*) {
                           ++Calls;
                           return std::string();
                       }));
    }
    int Calls = 0;
};

const char* const kControlClasses[] = {"TBoardImage", "TBoardHighlight", "TRadioPanel",  "TLabel",         "TTwoJumper",
                                       "TComboBox",   "TCheckBox",       "TRadioButton", "TSetupSupporter"};
const char* const kMenuClasses[] = {"TMainMenu", "TMenuItem"};

std::vector<std::uint8_t> LoadFakeResource(const std::string& name)
{
    if (name == "board.jpg")
        return {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
    if (name == "empty.jpg")
        return {};
    throw Exception("resource '" + name + "' not found");
}

// A bound handler must be callable; one that is not bound stays empty.
void FireEvents(TComponent* c)
{
    auto* control = dynamic_cast<TFakeControl*>(c);
    if (control == nullptr)
        return;
    for (TNotifyEvent* e : {&control->OnShow, &control->OnEnter, &control->OnChange, &control->OnClick})
        if (*e)
            (*e)(control);
    if (control->OnGetCardString)
        control->OnGetCardString(control, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (const char* name : kControlClasses)
        RegisterComponentClass(name, [name](TComponent* owner) { return new TFakeControl(owner, name); });
    for (const char* name : kMenuClasses)
        RegisterComponentClass(name, [name](TComponent* owner) { return new TFakeMenu(owner, name); });
    // A class that cannot be created, as a broken registration would be.
    RegisterComponentClass("TBroken", [](TComponent*) -> TComponent* { return nullptr; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TFakeForm form;
    try {
        ReadLayout(&form, text, "fuzz.dfm", LoadFakeResource);
    } catch (const Exception&) {
        return 0; // a broken layout is reported, as it should be
    }
    // Read through: the tree must be whole and every component usable.
    FireEvents(&form);
    for (int i = 0; i < form.ComponentCount(); ++i) {
        TComponent* c = form.Components(i);
        if (c->Owner() != &form || (c->ComponentState() & (csLoading | csReading)) != 0) {
            std::fprintf(stderr, "component %d (%s) is not loaded properly\n", i, c->Name().c_str());
            std::abort();
        }
        if (auto* control = dynamic_cast<TFakeControl*>(c); control != nullptr && control->Parent == nullptr) {
            std::fprintf(stderr, "component %s has no parent\n", c->Name().c_str());
            std::abort();
        }
        FireEvents(c);
    }
    return 0;
}
