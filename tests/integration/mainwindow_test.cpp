// The main window built from the real layout: load state, start-up, the board image.
#include "fixture.h"

#include <QFontInfo>
#include <QMenu>
#include <QMenuBar>

#include "boardhighlight.h"
#include "boardimage.h"
#include "menus.h"
#include "radiopanel.h"
#include "stdctrls.h"
#include "twojumper.h"

// Checks the main form as the layout loads it and then as showing it changes it. The first and
// last tests read the form without showing it, so they see the state before the first paint adds
// the Settings menu. The tests between them call ShowMainForm first, because centring, the OnShow
// handler and Exit are checked on a window that has been shown.
TEST_F(MainFormTest, LoadStateMatchesTheLayout)
{
    EXPECT_EQ(form->Caption(), "Setup");
    EXPECT_EQ(form->Color(), clWhite);
    EXPECT_EQ(form->WindowState(), wsMaximized);
    EXPECT_EQ(form->BoardImage1->BoundsRect(), Bounds(166, 130, 600, 414));
    EXPECT_TRUE(form->BoardImage1->Stretch());
    EXPECT_FALSE(form->BoardImage1->AutoSize());
    EXPECT_EQ(form->BoardImage1->First(), form->ClockHighlight);
    EXPECT_EQ(form->BoardImage1->Menu(), form->MainMenu1);
    // Picture and control are both 600 by 414, so Stretch draws at 1:1 and the circles' bounds,
    // relative to the board, are also pixel positions in the photograph.
    EXPECT_EQ(form->BoardImage1->Picture()->Width(), 600);
    EXPECT_EQ(form->BoardImage1->Picture()->Height(), 414);
    EXPECT_EQ(form->ClockHighlight->Parent(), form->BoardImage1);
    EXPECT_EQ(form->ClockHighlight->RadioPanel(), form->ClockPanel);
    EXPECT_EQ(form->TermHighlight->RadioPanel(), form->TerminPanel);
    EXPECT_EQ(form->ClockHighlight->BoundsRect(), Bounds(566, 218, 28, 20));
    EXPECT_EQ(form->TermHighlight->BoundsRect(), Bounds(94, 147, 30, 173));

    EXPECT_FALSE(form->ClockPanel->Visible());
    EXPECT_FALSE(form->TerminPanel->Visible());
    // The visible jumper has to match the checked radio button from the start: LDOutJumper goes
    // with LD485Radio, LDInJumper with LD422Radio.
    EXPECT_TRUE(form->LD485Radio->Checked());
    EXPECT_FALSE(form->LD422Radio->Checked());
    EXPECT_FALSE(form->LDInJumper->Visible());
    EXPECT_TRUE(form->LDOutJumper->Visible());
    EXPECT_FALSE(form->LDCheck->Checked());
    EXPECT_FALSE(form->ClockJumper->Closed());
    EXPECT_FALSE(form->LDOutJumper->Closed());
    EXPECT_FALSE(form->LDInJumper->Closed());
    // No item is selected although the jumper is open; entering ClockPanel later selects item 0 to
    // match it.
    EXPECT_EQ(form->ClockBox->ItemIndex(), -1);
    EXPECT_EQ(form->ClockBox->Text(), "");
    EXPECT_EQ(form->ClockPanel->Lines()->Count(), 1);
    EXPECT_EQ(form->TerminPanel->Lines()->Count(), 5);
    // The blank line counts among the five, so loading must not drop empty strings.
    EXPECT_EQ(form->TerminPanel->Lines()->Strings(1), "");

    ASSERT_EQ(form->MainMenu1->Items()->Count(), 2);
    EXPECT_EQ(form->MainMenu1->Items()->Items(0)->Caption(), "&File");
    EXPECT_EQ(form->MainMenu1->Items()->Items(1)->Caption(), "&Help");
    EXPECT_EQ(form->File1->Items(0), form->Exit2);
    EXPECT_EQ(form->Help1->Items(0)->Caption(), "H&ow to use this program");
    EXPECT_EQ(form->Help1->Items(1)->Caption(), "&Technical Support");
    EXPECT_EQ(form->SetSup->CompanyName, "Quorvex");
    EXPECT_TRUE(form->SetSup->MultiPort);
    EXPECT_TRUE(static_cast<bool>(form->SetSup->OnGetCardString));
}

TEST_F(MainFormTest, BoardImageCapturesItsDesignPlaceThenCentresOnTheOuterSize)
{
    ShowMainForm();
    TBoardImage* board = form->BoardImage1;
    EXPECT_TRUE(board->Painted());
    EXPECT_EQ(board->FDesignLeft, 166);
    EXPECT_EQ(board->FDesignTop, 130);
    // Integer division rounds down: an outer width of 1001 gives 401 / 2 = 200, and a height of
    // 777 gives 363 / 2 = 181.
    EXPECT_EQ(board->Left(), (form->Width() - 600) / 2);
    EXPECT_EQ(board->Top(), (form->Height() - 414) / 2);
    EXPECT_EQ(board->Width(), 600);
    EXPECT_EQ(board->Height(), 414);

    form->SetWindowState(wsNormal);
    form->SetBounds(10, 10, 1001, 777);
    Pump(50);
    EXPECT_EQ(board->Left(), (form->Width() - 600) / 2);
    EXPECT_EQ(board->Top(), (form->Height() - 414) / 2);
    // The design place must survive recentring, since popups are placed by how far the board has
    // moved from it.
    EXPECT_EQ(board->FDesignLeft, 166);
    EXPECT_EQ(board->FDesignTop, 130);
}

TEST_F(MainFormTest, SetupSupportIsPostedOnceWhateverHappensToTheWindow)
{
    // Only the difference from this count matters, so it is read before the showing that posts the
    // message.
    std::uint64_t before = MessageCounters().postedMessages;
    ShowMainForm();
    EXPECT_EQ(MessageCounters().postedMessages - before, 1u);
    EXPECT_FALSE(static_cast<bool>(form->OnShow)) << "FormShow unhooks itself";
    form->Hide();
    Pump(20);
    form->Show();
    Pump(50);
    // Still measured from before the first showing, so the second Show added nothing.
    EXPECT_EQ(MessageCounters().postedMessages - before, 1u);
}

TEST_F(MainFormTest, ExitEndsTheProgram)
{
    ShowMainForm();
    form->Exit2->Click();
    EXPECT_TRUE(TestApplication().Terminated());
}

// The drop-down menus speak in the menu bar's font, as the old system's menus did.
TEST_F(MainFormTest, DropDownMenusTakeTheMenuBarsFont)
{
    QMenuBar* bar = form->Widget()->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    // QFontInfo reports the font actually in use, so sizes compare in pixels even if a font was
    // set in points.
    const QFontInfo barFont(bar->font());
    int menus = 0;
    for (QAction* action : bar->actions()) {
        if (QMenu* menu = action->menu()) {
            ++menus;
            const QFontInfo menuFont(menu->font());
            EXPECT_EQ(menuFont.family().toStdString(), barFont.family().toStdString()) << menu->title().toStdString();
            EXPECT_EQ(menuFont.pixelSize(), barFont.pixelSize()) << menu->title().toStdString();
        }
    }
    // Without this the test would pass on an empty bar, having compared nothing.
    EXPECT_GE(menus, 2); // File and Help (Settings comes with the first paint)
}
