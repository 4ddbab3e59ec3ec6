// Main menus and menu items. A form shows its TMainMenu as a menu bar; captions use '&'
// for the access key; a checked item shows a check mark.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "component.h"

class QAction;
class QMenu;
class QMenuBar;
class TMainMenu;

// What shows a main menu as its menu bar (a form). The menu tells its host when its items
// change, and when it goes before the host does.
class TMenuHost {
public:
    virtual void MenuItemsChanged() = 0;
    virtual void MenuDestroyed(TMainMenu* menu) = 0;

protected:
    ~TMenuHost() = default;
};

class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* AOwner);
    ~TMenuItem() override;
    std::string ClassName() const override { return "TMenuItem"; }

    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& value);
    bool Checked() const { return FChecked; }
    void SetChecked(bool value);
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value);
    bool Visible() const { return FVisible; }
    void SetVisible(bool value);

    int Count() const { return static_cast<int>(FItems.size()); }
    TMenuItem* Items(int index) const { return FItems.at(index); }
    int IndexOf(const TMenuItem* item) const;
    TMenuItem* Parent() const { return FParent; }
    void Insert(int index, TMenuItem* item);
    void Add(TMenuItem* item);
    void Remove(TMenuItem* item);

    // Fires OnClick.
    virtual void Click();
    TNotifyEvent OnClick;

    void SetParentComponent(TComponent* value) override;

    // classlib: the Qt action that stands for this item (and its submenu when it has items).
    QAction* Action();
    QMenu* SubMenu();
    // The menu this item belongs to, through its parents.
    class TMainMenu* Menu() const;

protected:
    void DefineProperties() override;

private:
    friend class TMainMenu;
    void Changed();
    void RebuildSubMenu();

    std::string FCaption;
    bool FChecked = false;
    bool FEnabled = true;
    bool FVisible = true;
    TMenuItem* FParent = nullptr;
    TMainMenu* FMenu = nullptr; // set on the root item
    std::vector<TMenuItem*> FItems;
    QAction* FAction = nullptr;
    QMenu* FSubMenu = nullptr;
};

class TMainMenu : public TComponent {
public:
    explicit TMainMenu(TComponent* AOwner);
    ~TMainMenu() override;
    std::string ClassName() const override { return "TMainMenu"; }
    // The root item; its sub-items are the menu bar's menus.
    TMenuItem* Items() const { return FItems; }
    // The form that shows this menu, if any.
    TMenuHost* Form() const { return FForm; }
    void SetForm(TMenuHost* form) { FForm = form; }
    // Re-creates the menu bar of the showing form.
    void Changed();
    void FillMenuBar(QMenuBar* bar);

private:
    TMenuItem* FItems;
    TMenuHost* FForm = nullptr;
};

// Registers the menu classes for layouts; called once at program start.
void RegisterMenuClasses();
