/*
 * Keeps a tree of menu items and mirrors it into Qt actions and menus, which Action and SubMenu
 * create when first asked for. Setters store the value and pass it to whichever Qt objects already
 * exist. Insert and Remove end in Changed, which refills the Qt menus concerned; a change at the
 * top of the tree goes on through TMainMenu to its host.
 */
#include "menus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>

#include "control.h"
#include "graphics_qt.h"
#include "messages.h"

// ---- TMenuItem -------------------------------------------------------------------------

TMenuItem::TMenuItem(TComponent* AOwner) : TComponent(AOwner) {}

void TMenuItem::DefineProperties()
{
    TComponent::DefineProperties();
    RegisterStringProperty("Caption", [this](const std::string& v) { SetCaption(v); });
    RegisterBoolProperty("Checked", [this](bool v) { SetChecked(v); });
    RegisterBoolProperty("Enabled", [this](bool v) { SetEnabled(v); });
    RegisterBoolProperty("Visible", [this](bool v) { SetVisible(v); });
    RegisterEvent("OnClick", OnClick);
}

TMenuItem::~TMenuItem()
{
    // Sub-items go with their parent item, as in the old library.
    while (!FItems.empty()) {
        TMenuItem* child = FItems.back();
        FItems.pop_back();
        // With FParent cleared, the child's destructor skips Remove and does not call back into
        // this half-destroyed item.
        child->FParent = nullptr;
        delete child;
    }
    // Done before the Qt objects are deleted, so the parent's menu is refilled without this item
    // while they still exist.
    if (FParent != nullptr)
        FParent->Remove(this);
    delete FAction;
    delete FSubMenu;
}

void TMenuItem::SetCaption(const std::string& value)
{
    if (value == FCaption)
        return;
    FCaption = value;
    if (FAction != nullptr)
        FAction->setText(FromAnsi(value));
    if (FSubMenu != nullptr) {
        FSubMenu->setTitle(FromAnsi(value));
        FSubMenu->setWindowTitle(FromAnsi(StripHotkey(value)));
    }
}

void TMenuItem::SetChecked(bool value)
{
    if (value == FChecked)
        return;
    FChecked = value;
    if (FAction != nullptr) {
        // Only a checked item shows the mark; an unchecked one shows nothing.
        FAction->setCheckable(value);
        FAction->setChecked(value);
    }
}

void TMenuItem::SetEnabled(bool value)
{
    FEnabled = value;
    if (FAction != nullptr)
        FAction->setEnabled(value);
    if (FSubMenu != nullptr)
        FSubMenu->setEnabled(value);
}

void TMenuItem::SetVisible(bool value)
{
    FVisible = value;
    if (FAction != nullptr)
        FAction->setVisible(value);
    // The entry that opens a submenu is its menuAction; setVisible on the QMenu itself would show
    // or hide the popup.
    if (FSubMenu != nullptr)
        FSubMenu->menuAction()->setVisible(value);
}

int TMenuItem::IndexOf(const TMenuItem* item) const
{
    auto it = std::find(FItems.begin(), FItems.end(), item);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TMenuItem::Insert(int index, TMenuItem* item)
{
    if (item == nullptr || item == this)
        return;
    if (item->FParent != nullptr)
        item->FParent->Remove(item);
    // Clamped after the item has left its old parent, because that may be this one and Count() has
    // then dropped. With A, B, C, Insert(3, A) first leaves B, C, so 3 becomes 2 and the result is
    // B, C, A. A negative index becomes 0.
    index = std::clamp(index, 0, Count());
    FItems.insert(FItems.begin() + index, item);
    item->FParent = this;
    Changed();
}

void TMenuItem::Add(TMenuItem* item)
{
    Insert(Count(), item);
}

// Detaches the item without deleting it; an item that is not a direct sub-item is ignored.
void TMenuItem::Remove(TMenuItem* item)
{
    auto it = std::find(FItems.begin(), FItems.end(), item);
    if (it == FItems.end())
        return;
    FItems.erase(it);
    item->FParent = nullptr;
    Changed();
}

void TMenuItem::Click()
{
    if (OnClick)
        OnClick(this);
}

void TMenuItem::SetParentComponent(TComponent* value)
{
    if (auto* menu = dynamic_cast<TMainMenu*>(value))
        menu->Items()->Add(this);
    else if (auto* item = dynamic_cast<TMenuItem*>(value))
        item->Add(this);
}

// Climbs to the root item, the one that carries FMenu; null for an item whose tree belongs to no
// main menu.
TMainMenu* TMenuItem::Menu() const
{
    const TMenuItem* item = this;
    while (item->FParent != nullptr)
        item = item->FParent;
    return item->FMenu;
}

// An item with sub-items is represented by its submenu's action, one without by FAction, so the
// result can change as sub-items come and go. FAction has no Qt parent; the destructor deletes it.
QAction* TMenuItem::Action()
{
    if (!FItems.empty())
        return SubMenu()->menuAction();
    if (FAction == nullptr) {
        FAction = new QAction(FromAnsi(FCaption));
        FAction->setCheckable(FChecked);
        FAction->setChecked(FChecked);
        FAction->setEnabled(FEnabled);
        FAction->setVisible(FVisible);
        QObject::connect(FAction, &QAction::triggered, [this] { CallGuarded([this] { Click(); }); });
    }
    return FAction;
}

QMenu* TMenuItem::SubMenu()
{
    if (FSubMenu == nullptr) {
        FSubMenu = new QMenu(FromAnsi(FCaption));
        FSubMenu->setWindowTitle(FromAnsi(StripHotkey(FCaption)));
        // A screen reader hears which menu opened ("Settings menu") before its first entry;
        // the toolkit's menus are popup menus, whose names readers leave unspoken.
        QObject::connect(FSubMenu, &QMenu::aboutToShow, [this] {
            if (FParent != nullptr && FParent->FParent == nullptr)
                AccessibleAnnounce(StripHotkey(FCaption) + " menu");
        });
        FSubMenu->setEnabled(FEnabled);
        // Needs FSubMenu already assigned, or it returns at once. Through Action it also builds
        // the submenus of nested items.
        RebuildSubMenu();
    }
    return FSubMenu;
}

void TMenuItem::RebuildSubMenu()
{
    if (FSubMenu == nullptr)
        return;
    // QMenu::clear deletes only actions the menu owns; those of the sub-items belong elsewhere, so
    // they survive and can be added again.
    FSubMenu->clear();
    for (TMenuItem* item : FItems)
        FSubMenu->addAction(item->Action());
}

void TMenuItem::Changed()
{
    // The root item has no entry of its own to refresh, so its change goes straight to the menu.
    if (FParent == nullptr) {
        if (FMenu != nullptr)
            FMenu->Changed();
        return;
    }
    RebuildSubMenu();
    // An item that gained or lost its first sub-item changes its action in the parent.
    FParent->RebuildSubMenu();
    if (FParent->FParent == nullptr && FParent->FMenu != nullptr)
        FParent->FMenu->Changed();
}

// ---- TMainMenu -------------------------------------------------------------------------

TMainMenu::TMainMenu(TComponent* AOwner) : TComponent(AOwner), FItems(new TMenuItem(this))
{
    FItems->FMenu = this;
}

TMainMenu::~TMainMenu()
{
    if (FForm != nullptr)
        FForm->MenuDestroyed(this);
    // Items owned by the menu are freed after this body; they must not report back to it.
    FItems->FMenu = nullptr;
}

void TMainMenu::Changed()
{
    if (FForm != nullptr)
        FForm->MenuItemsChanged();
}

void TMainMenu::FillMenuBar(QMenuBar* bar)
{
    bar->clear();
    for (int i = 0; i < FItems->Count(); ++i) {
        TMenuItem* item = FItems->Items(i);
        // Every top item goes in as a menu, even one without sub-items. The bar does not take
        // ownership, so clearing it leaves the menus to their items.
        bar->addMenu(item->SubMenu());
    }
}

void RegisterMenuClasses()
{
    RegisterComponentClass("TMainMenu", [](TComponent* o) { return new TMainMenu(o); });
    RegisterComponentClass("TMenuItem", [](TComponent* o) { return new TMenuItem(o); });
}
