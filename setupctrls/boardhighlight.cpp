#include "boardhighlight.h"

#include <algorithm>

#include "boardimage.h"
#include "menus.h"
#include "radiopanel.h"
#include "stdctrls.h"

// ---- texts from the title -----------------------------------------------------------------

namespace {

bool IsAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsValidIdent(const std::string& s)
{
    if (s.empty() || !(IsAsciiLetter(s[0]) || s[0] == '_'))
        return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; });
}

} // namespace

std::string TitleToIdent(std::string s)
{
    if (s.empty() || IsValidIdent(s))
        return s;
    auto first = std::find_if(s.begin(), s.end(), [](char c) { return IsAsciiLetter(c) || c == '_'; });
    s.erase(s.begin(), first);
    if (s.size() > 1)
        s.erase(std::remove_if(s.begin() + 1, s.end(),
                               [](char c) { return !(IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'); }),
                s.end());
    return s;
}

// ---- TBoardHighlight ----------------------------------------------------------------------

namespace {

struct MenuPlace {
    const char* caption;
    const char* nameBase;
    std::vector<std::string> before; // the new menu goes before the first of these
};

const MenuPlace& PlaceOf(THighlightType type)
{
    static const MenuPlace options{"&Options", "Options", {"&Help"}};
    static const MenuPlace settings{"&Settings", "Settings", {"&Calibration", "&Options", "&Help"}};
    static const MenuPlace calibration{"&Calibration", "Calibration", {"&Options", "&Help"}};
    switch (type) {
    case htSettings: return settings;
    case htCalibration: return calibration;
    default: return options;
    }
}

// The circle's size until the layout gives it another.
constexpr int kDefaultSize = 65;
// Without an option panel the popup goes this far below the board.
constexpr int kBelowBoard = 38;

bool IsBoardImage(const TControl* control)
{
    return dynamic_cast<const TBoardImage*>(control) != nullptr;
}

} // namespace

TBoardHighlight::TBoardHighlight(TComponent* AOwner)
    : TGraphicControl(AOwner),
      FIdleImage(std::make_unique<TBitmap>()),
      FActiveImage(std::make_unique<TBitmap>()),
      FHoverImage(std::make_unique<TBitmap>())
{
    SetBounds(0, 0, kDefaultSize, kDefaultSize);
    // A circle is clicked like a button.
    SetCursor(crHandPoint);
    FHover = false;
    FInitialized = false;
    FPinned = false;
    FPopupActive = false;
    FPopup = nullptr;
    FMenu = nullptr;
    FCreatePopup = true;
    SetHighlightType(htSettings);
    // Tab reaches the circle and Space or Enter presses it, for those who work without a mouse.
    SetTabStop(true);
}

void TBoardHighlight::DefineProperties()
{
    TGraphicControl::DefineProperties();
    RegisterBoolProperty("CreatePopup", [this](bool v) { SetCreatePopup(v); });
    RegisterEnumProperty("HighlightType", {"htOptions", "htSettings", "htCalibration"},
                         [this](int v) { SetHighlightType(static_cast<THighlightType>(v)); });
    RegisterReference<TRadioPanel>("RadioPanel", [this](TRadioPanel* v) { SetRadioPanel(v); });
    RegisterStringProperty("Title", [this](const std::string& v) { SetTitle(v); });
}

TBoardHighlight::~TBoardHighlight()
{
    // The popup goes now, while this highlight is still whole: hiding it reports a
    // deactivation, which must not reach a half-destroyed highlight.
    if (FPopup != nullptr) {
        TPopupForm* popup = FPopup;
        FPopup = nullptr;
        popup->FHighlight = nullptr;
        popup->OnClose = nullptr;
        delete popup;
    }
}

void TBoardHighlight::SetHighlightType(THighlightType value)
{
    if (value == FHighlightType)
        return;
    FHighlightType = value;
    switch (value) {
    case htOptions:
        FRingColor = 0xFF0000;
        FIdleIntensity = 0.25f;
        FHoverIntensity = 0.5f;
        FActiveIntensity = 1.0f;
        break;
    case htSettings:
        FRingColor = 0x00FFFF;
        FIdleIntensity = 0.5f;
        FHoverIntensity = 0.75f;
        FActiveIntensity = 1.0f;
        break;
    case htCalibration:
        FRingColor = 0x0000FF;
        FIdleIntensity = 0.5f;
        FHoverIntensity = 0.75f;
        FActiveIntensity = 1.0f;
        break;
    }
    Invalidate();
}

void TBoardHighlight::SetTitle(const std::string& value)
{
    if (value == FTitle)
        return;
    FTitle = value;
    FPopupCaption = StripHotkey(value);
    FNamePrefix = TitleToIdent(value);
}

void TBoardHighlight::SetRadioPanel(TRadioPanel* value)
{
    if (value == FRadioPanel)
        return;
    if (value == nullptr) {
        FRadioPanel = nullptr;
        return;
    }
    if (PanelTakenByUnlinked(value))
        return;
    FRadioPanel = value;
}

bool TBoardHighlight::PanelTakenByUnlinked(TRadioPanel* value) const
{
    TWinControl* parent = Parent();
    if (parent == nullptr)
        return false;
    // One panel may serve several highlights only if they are linked.
    for (int i = 0; i < parent->ControlCount(); ++i) {
        auto* other = dynamic_cast<TBoardHighlight*>(parent->Controls(i));
        if (other == nullptr || other == this || other->FRadioPanel != value)
            continue;
        if (other->FTitle != FTitle || other->FHighlightType != FHighlightType)
            return true;
    }
    return false;
}

bool TBoardHighlight::IsLinkedTo(const TControl* control) const
{
    const auto* other = dynamic_cast<const TBoardHighlight*>(control);
    return other != nullptr && other->FTitle == FTitle && other->FHighlightType == FHighlightType;
}

template <class Fn>
void TBoardHighlight::ForEachLinked(Fn fn)
{
    TWinControl* parent = Parent();
    if (!IsBoardImage(parent))
        return;
    const int count = parent->ControlCount();
    // A handler may reorder the children; the walk still goes by index, but never past the end.
    for (int i = 0; i < count && i < parent->ControlCount(); ++i) {
        TControl* c = parent->Controls(i);
        if (IsLinkedTo(c))
            fn(static_cast<TBoardHighlight*>(c));
    }
}

void TBoardHighlight::BuildImages()
{
    const int w = Width();
    const int h = Height();
    // On a scaled screen the images hold the device pixels under the control, and the ring is
    // the same formula evaluated on that finer grid: sharp, not a small ring blown up.
    const int scale = Canvas()->Scale();
    const struct {
        TBitmap* image;
        float intensity;
        bool bright;
    } images[] = {{FIdleImage.get(), FIdleIntensity, false},
                  {FActiveImage.get(), FActiveIntensity, true},
                  {FHoverImage.get(), FHoverIntensity, false}};
    for (const auto& item : images) {
        item.image->SetScale(scale);
        item.image->SetSize(w, h);
        if (w <= 0 || h <= 0)
            continue;
        // What has been drawn under the control so far: the board and earlier siblings.
        item.image->Canvas()->CopyRect(Rect(0, 0, w, h), Canvas(), Rect(0, 0, w, h));
        PaintRing(item.image, item.image->PixelWidth() - 1, item.image->PixelHeight() - 1, item.intensity, FRingColor,
                  item.bright);
    }
}

void TBoardHighlight::FirstPaintSetup()
{
    BuildImages();
    if (auto* board = dynamic_cast<TBoardImage*>(Parent())) {
        FMenu = board->Menu();
        AddMenuEntry();
    } else {
        FMenu = nullptr;
    }
}

void TBoardHighlight::Paint()
{
    if (!FInitialized) {
        // The images are made of what the canvas holds under the circle, which is the board
        // only where this paint reaches. Made from a paint of an exposed part, they would keep
        // whatever else was there (a window that covered the circle) for the rest of the run.
        if (!PaintCoversControl()) {
            Invalidate();
            return;
        }
        FirstPaintSetup();
        FInitialized = true;
    }
    TBitmap* image = FIdleImage.get();
    if (FHover && FPopupActive)
        image = FActiveImage.get();
    else if (FHover || FPopupActive)
        image = FHoverImage.get();
    Canvas()->CopyRect(Rect(0, 0, Width(), Height()), image->Canvas(), Rect(0, 0, Width(), Height()));
}

void TBoardHighlight::Dispatch(TMessage& message)
{
    // Handled here and not passed on: the board image must not see the circle's notifications.
    if (message.Msg == CM_MOUSEENTER) {
        CMMouseEnter(message);
        return;
    }
    if (message.Msg == CM_MOUSELEAVE) {
        CMMouseLeave(message);
        return;
    }
    TGraphicControl::Dispatch(message);
}

void TBoardHighlight::CMMouseEnter(TMessage& message)
{
    if (FHover)
        return;
    FHover = true;
    Invalidate();
    if (FCreatePopup)
        ShowPopup();
    if (message.WParam == 1)
        return;
    ForEachLinked([](TBoardHighlight* h) { h->Perform(CM_MOUSEENTER, 1, 0); });
}

void TBoardHighlight::CMMouseLeave(TMessage& message)
{
    if (!FHover)
        return;
    if (FPopup != nullptr && !FPinned) {
        TPoint p;
        GetCursorPos(&p);
        FPopup->PointerLeftCircle(ScreenBounds(), p);
    }
    if (message.WParam == 1)
        return;
    ForEachLinked([](TBoardHighlight* h) { h->Perform(CM_MOUSELEAVE, 1, 0); });
}

void TBoardHighlight::EnterPopup()
{
    if (FPopup == nullptr)
        return;
    // From the circle into its popup: keep it open until the pointer leaves it.
    FPopup->SetCloseOnLeave(true);
    Pin();
}

TRect TBoardHighlight::ScreenBounds() const
{
    const TPoint origin = ClientToScreen({0, 0});
    return Bounds(origin.X, origin.Y, Width(), Height());
}

void TBoardHighlight::Click()
{
    TGraphicControl::Click();
    Pin();
}

void TBoardHighlight::Pin()
{
    if (FPopup != nullptr) {
        FPinned = true;
        SetMenuChecked(true);
    }
    ForEachLinked([](TBoardHighlight* h) { h->PinAndFocus(); });
    ForEachLinked([](TBoardHighlight* h) { h->NotifyAccessibleStateChanged(); });
}

void TBoardHighlight::PinAndFocus()
{
    if (FPopup == nullptr)
        return;
    FPinned = true;
    SetMenuChecked(true);
    // While another program is active the popup stays shown without taking its keystrokes;
    // it gets the focus when the user activates it.
    if (Application != nullptr && !Application->Active())
        return;
    // Focusing a window means focusing its active control (the option panel or the Done
    // button since ShowPopup); the window itself only when it has none.
    TWinControl* target = FPopup->ActiveControl();
    if (target != nullptr && target->CanFocus())
        target->SetFocus();
    else
        FPopup->SetFocus();
}

void TBoardHighlight::SetPopupActive(bool value)
{
    ApplyPopupActive(value, true);
}

void TBoardHighlight::ApplyPopupActive(bool value, bool relay)
{
    FPopupActive = value;
    BringToFront();
    Invalidate();
    TWinControl* parent = Parent();
    if (!relay || !IsBoardImage(parent))
        return;
    // Bringing a companion to the front moves it to the end of the list, so the next
    // child then stands at the same index.
    int n = parent->ControlCount();
    int i = 0;
    while (i < n && i < parent->ControlCount()) {
        TControl* c = parent->Controls(i);
        if (c != this && IsLinkedTo(c)) {
            static_cast<TBoardHighlight*>(c)->ApplyPopupActive(value, false);
            --n;
        } else {
            ++i;
        }
    }
}

void TBoardHighlight::ClearHover()
{
    FHover = false;
    Invalidate();
    NotifyAccessibleStateChanged();
}

// ---- what a listener meets ------------------------------------------------------------------

std::string TBoardHighlight::AccessibleName() const
{
    const std::string name = TGraphicControl::AccessibleName();
    return name.empty() ? FPopupCaption : name;
}

std::string TBoardHighlight::AccessibleDescription() const
{
    const std::string description = TGraphicControl::AccessibleDescription();
    return description.empty() ? StripHotkey(PlaceOf(FHighlightType).caption) : description;
}

unsigned TBoardHighlight::AccessibleState() const
{
    // Lit, and the group's popup shown and held open (a closing popup is still shown while
    // its close handler darkens the group).
    bool pinned = false;
    const_cast<TBoardHighlight*>(this)->ForEachLinked(
        [&](TBoardHighlight* h) { pinned = pinned || (h->FPopup != nullptr && h->FPinned && h->FPopup->Visible()); });
    return FHover && pinned ? asPressed : 0u;
}

void TBoardHighlight::DoAccessibleAction()
{
    // What the pointer does: it enters the circle, clicks it and leaves again.
    Perform(CM_MOUSEENTER, 0, 0);
    Click();
    Perform(CM_MOUSELEAVE, 0, 0);
}

// ---- the popup window ---------------------------------------------------------------------

void TBoardHighlight::ShowPopup()
{
    if (FPopup != nullptr) {
        ShowPopupAgain();
        return;
    }
    // The popup of a linked group is made once; its maker shows it on the relayed entry.
    if (LinkedPopupExists())
        return;

    TPopupForm* popup = NewPopupForm();
    TPoint panelPlace{0, 0};
    const int memoHeight = popup->TakePanelIn(FRadioPanel, panelPlace);
    popup->SetUpFrame(FPopupCaption, static_cast<long>(FHighlightType));
    popup->FPlaceOffset = PopupOffset(panelPlace);
    PlacePopup();

    popup->OnClose = [this](TObject* sender, TCloseAction& action) { PopupClose(sender, action); };

    const TPopupForm::TButtons buttons = popup->BuildControls(memoHeight, FRadioPanel);
    buttons.previous->OnClick = [this](TObject* sender) { PreviousButtonClick(sender); };
    buttons.next->OnClick = [this](TObject* sender) { NextButtonClick(sender); };
    buttons.done->OnClick = [this](TObject* sender) { DoneButtonClick(sender); };
    popup->KeepOnScreen();
    ShowNewPopup(popup, FRadioPanel != nullptr ? static_cast<TWinControl*>(FRadioPanel) : buttons.done);
}

void TBoardHighlight::ShowPopupAgain()
{
    if (!FPopup->Visible()) {
        FPinned = false; // a popup shown again starts unpinned
        // Beside the circle where it is now (the main window may have moved), unless the
        // user has put the popup elsewhere.
        if (!FPopup->MovedByUser())
            PlacePopup();
    }
    if (Application != nullptr && !Application->Active())
        FPopup->ShowWithoutActivating();
    else
        FPopup->ShowAndRaise();
}

bool TBoardHighlight::LinkedPopupExists() const
{
    for (int i = 0; i < Screen->FormCount(); ++i) {
        TForm* f = Screen->Forms(i);
        if (f->Caption() == FPopupCaption && f->Tag() == static_cast<long>(FHighlightType))
            return true;
    }
    return false;
}

bool TBoardHighlight::IsOtherCircle(const TControl* control) const
{
    return control != this && dynamic_cast<const TBoardHighlight*>(control) != nullptr;
}

TPopupForm* TBoardHighlight::NewPopupForm()
{
    auto* popup = new TPopupForm(this);
    FPopup = popup;
    popup->FHighlight = this;
    popup->SetAutoScroll(false);
    popup->SetBorderStyle(bsSizeToolWin);
    popup->SetFormStyle(fsStayOnTop);
    FPinned = false;
    return popup;
}

TPoint TBoardHighlight::PopupOffset(TPoint layoutPlace) const
{
    // Where the panel was laid out, moved by as much as the board has moved since its
    // first paint; without a panel, just below the board.
    TWinControl* parent = Parent();
    int dx = 0;
    int dy = 0;
    if (auto* board = dynamic_cast<TBoardImage*>(parent)) {
        dx = board->FDesignLeft - layoutPlace.X;
        dy = board->FDesignTop - layoutPlace.Y;
    }
    if (FRadioPanel == nullptr) {
        dx = 0;
        dy = -((parent != nullptr ? parent->Height() : 0) + kBelowBoard);
    }
    return {dx, dy};
}

void TBoardHighlight::ShowNewPopup(TPopupForm* popup, TWinControl* focus)
{
    if (Application != nullptr && !Application->Active()) {
        // Another program has the keyboard: shown, and focused once the user activates it.
        popup->ShowWithoutActivating();
        popup->SetActiveControl(focus);
        return;
    }
    popup->Show();
    // Focusing activates the window, which switches the group to its active ring.
    focus->SetFocus();
}

void TBoardHighlight::PlacePopup()
{
    TPopupForm* popup = FPopup;
    if (popup == nullptr)
        return;
    TWinControl* parent = Parent();
    const int parentLeft = parent != nullptr ? parent->Left() : 0;
    const int parentTop = parent != nullptr ? parent->Top() : 0;
    // The board's place counts from the main window's outer corner (it centres itself on the
    // window's outer size); on a maximised window that corner is the screen's, and a window
    // the user has moved takes its popups along.
    TControl* window = parent;
    while (window != nullptr && window->Parent() != nullptr)
        window = window->Parent();
    const bool isForm = dynamic_cast<TForm*>(window) != nullptr;
    const int originX = isForm ? window->Left() : 0;
    const int originY = isForm ? window->Top() : 0;
    popup->PlaceBy({originX + parentLeft, originY + parentTop});
}

void TBoardHighlight::PopupClose(TObject*, TCloseAction&)
{
    SetMenuChecked(false);
    if (FPopup != nullptr)
        FPopup->SetCloseOnLeave(false);
    ClearHover();
    ForEachLinked([](TBoardHighlight* h) { h->ClearHover(); });
}

void TBoardHighlight::DoneButtonClick(TObject*)
{
    if (FPopup != nullptr)
        FPopup->Close();
}

// ---- the menu entry -----------------------------------------------------------------------

TMenuItem* TBoardHighlight::CreateMenuEntry(TComponent* owner)
{
    auto* entry = new TMenuItem(owner);
    // A title without any ASCII letter gives no identifier; a name of digits only is none.
    entry->SetName(UniqueComponentName(owner, FNamePrefix.empty() ? std::string("Item") : FNamePrefix));
    entry->SetCaption(FTitle);
    entry->OnClick = [this](TObject* sender) { MenuClick(sender); };
    return entry;
}

void TBoardHighlight::AddMenuEntry()
{
    if (FMenu == nullptr)
        return;
    const MenuPlace& place = PlaceOf(FHighlightType);
    TMenuItem* bar = FMenu->Items();
    for (int i = 0; i < bar->Count(); ++i) {
        TMenuItem* menu = bar->Items(i);
        if (menu->Caption() != place.caption)
            continue;
        for (int j = 0; j < menu->Count(); ++j)
            if (menu->Items(j)->Caption() == FTitle)
                return; // a linked highlight made it
        if (FTitle.empty())
            return;
        menu->Add(CreateMenuEntry(FMenu->Owner()));
        return;
    }

    TComponent* owner = FMenu->Owner();
    auto* menu = new TMenuItem(owner);
    menu->SetName(UniqueComponentName(owner, place.nameBase));
    menu->SetCaption(place.caption);
    int index = bar->Count();
    for (int i = 0; i < bar->Count(); ++i) {
        const std::string& caption = bar->Items(i)->Caption();
        if (std::find(place.before.begin(), place.before.end(), caption) != place.before.end()) {
            index = i;
            break;
        }
    }
    bar->Insert(index, menu);
    if (!FTitle.empty())
        menu->Add(CreateMenuEntry(owner));
}

bool TBoardHighlight::FindMenuEntry(TMenuItem*& menu, int& index) const
{
    if (FMenu == nullptr)
        return false;
    const char* caption = PlaceOf(FHighlightType).caption;
    TMenuItem* bar = FMenu->Items();
    for (int i = 0; i < bar->Count(); ++i) {
        TMenuItem* m = bar->Items(i);
        if (m->Caption() != caption)
            continue;
        for (int j = 0; j < m->Count(); ++j) {
            if (m->Items(j)->Caption() == FTitle) {
                menu = m;
                index = j;
                return true;
            }
        }
    }
    return false;
}

void TBoardHighlight::SetMenuChecked(bool value)
{
    TMenuItem* menu = nullptr;
    int index = 0;
    if (FindMenuEntry(menu, index))
        menu->Items(index)->SetChecked(value);
}

void TBoardHighlight::MenuClick(TObject* Sender)
{
    auto* item = dynamic_cast<TMenuItem*>(Sender);
    if (item != nullptr && item->Checked()) {
        // Pinned open: close it, whoever of the group made it.
        if (FPopup != nullptr) {
            FPopup->Close();
            return;
        }
        ForEachLinked([Sender](TBoardHighlight* h) {
            if (h->FPopup != nullptr)
                h->MenuClick(Sender);
        });
        return;
    }
    Perform(CM_MOUSEENTER, 0, 0);
    Pin();
    Perform(CM_MOUSELEAVE, 0, 0);
}

void TBoardHighlight::StepEntry(int direction)
{
    TMenuItem* menu = nullptr;
    int j = 0;
    if (!FindMenuEntry(menu, j))
        return;
    if (FPopup != nullptr)
        FPopup->Close();
    const int c = menu->Count();
    int target = direction < 0 ? (j == 0 ? c - 1 : j - 1) : (j == c - 1 ? 0 : j + 1);
    TMenuItem* entry = menu->Items(target);
    if (entry->OnClick)
        entry->OnClick(this);
}

void TBoardHighlight::PreviousButtonClick(TObject*)
{
    StepEntry(-1);
}

void TBoardHighlight::NextButtonClick(TObject*)
{
    StepEntry(+1);
}
