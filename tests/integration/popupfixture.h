// The main window shown as at the start, with the help window (which opens by itself a moment
// later) and the list of cards put away, so that they take no focus from the popups; the
// pointer is parked off screen so that no circle lights up under it.
#pragma once

#include "fixture.h"

#include "boardhighlight.h"
#include "setupsupporter.h"

class PopupTest : public MainFormTest {
protected:
    void SetUp() override
    {
        MainFormTest::SetUp();
        SetCursorPosForTesting({-10000, -10000});
        ShowMainForm();
        for (int i = 0; i < 300 && form->SetSup->HelpPending(); ++i)
            Pump(10);
        form->SetSup->FHelpForm->Hide();
        form->SetSup->PCIForm()->Hide();
        Pump();
    }
    void TearDown() override
    {
        MainFormTest::TearDown();
        ClearCursorPosForTesting();
    }

    // Opens and pins the popup from its menu entry, as Alt+S and Enter would.
    TPopupForm* Open(TBoardHighlight* highlight)
    {
        highlight->MenuClick(highlight);
        Pump(20);
        TPopupForm* popup = highlight->Popup();
        EXPECT_TRUE(popup != nullptr && popup->Visible());
        return popup;
    }
};
