// Menus: structure, check marks, and freeing in either order.
#include <gtest/gtest.h>

#include "forms.h"
#include "menus.h"
#include "testapp.h"

TEST(Menus, InsertAddRemoveKeepOrder)
{
    TComponent owner(&TestApplication());
    auto* menu = new TMainMenu(&owner);
    auto* file = new TMenuItem(&owner);
    auto* help = new TMenuItem(&owner);
    auto* settings = new TMenuItem(&owner);
    menu->Items()->Add(file);
    menu->Items()->Add(help);
    menu->Items()->Insert(menu->Items()->IndexOf(help), settings);
    ASSERT_EQ(menu->Items()->Count(), 3);
    EXPECT_EQ(menu->Items()->Items(1), settings);
    EXPECT_EQ(settings->Parent(), menu->Items());
    delete settings; // freeing an item takes it out of its parent
    EXPECT_EQ(menu->Items()->Count(), 2);
    EXPECT_EQ(menu->Items()->IndexOf(help), 1);
}

TEST(Menus, MenuOwningItsItemsIsFreedCleanly)
{
    // The items go after the menu itself has been taken apart; they must not call back
    // into it (this crashed under the sanitizers before).
    auto* menu = new TMainMenu(nullptr);
    auto* item = new TMenuItem(menu);
    menu->Items()->Add(item);
    item->Add(new TMenuItem(menu));
    delete menu;
}

TEST(Menus, MenuOutlivingItsFormIsFreedCleanly)
{
    auto* menu = new TMainMenu(nullptr);
    menu->Items()->Add(new TMenuItem(menu));
    auto* form = new TForm(&TestApplication());
    form->SetMenu(menu);
    delete form;
    EXPECT_EQ(menu->Form(), nullptr);
    delete menu;
}
