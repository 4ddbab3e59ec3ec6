// The red circle over the card's connector: its place in the Calibration menu, its popup that
// tests this machine's ports in compact form, and what that popup says with no card.
#include "popupfixture.h"

#include <stdlib.h>

#include <filesystem>

#include "boardimage.h"
#include "comctrls.h"
#include "menus.h"
#include "porttestpanel.h"
#include "ptycard.h"
#include "serialports.h"
#include "stdctrls.h"

namespace fs = std::filesystem;

namespace {

// Runs the port test popup inside the real main window, against a fake device tree in a temporary
// directory. The fixture builds the tree, points the program at it through two environment
// variables, and finds the highlight and its panel by component name. Each test then opens the
// popup, through its menu entry or through Open(), and reads the result from the controls. Tests
// that need a card add it to the tree before opening the popup. The port test goes on while events
// are pumped, so waiting is done with WaitForTest() and not by sleeping.
class CalibrationTest : public PopupTest {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/porttestpanel_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tree = std::make_unique<fakesys::Tree>(dir);
        // Both variables are set before PopupTest::SetUp(), so the main window starts with the
        // fake tree already in place.
        setenv("SETUP_SYSFS_ROOT", tree->Root.c_str(), 1);
        setenv("SETUP_DEV_ROOT", tree->Dev.c_str(), 1);
        PopupTest::SetUp();
        // The cast gives null for a missing component and for one of another type; the asserts
        // below catch both before a test body uses the pointers.
        highlight = dynamic_cast<TBoardHighlight*>(form->FindComponent("PortTestHighlight"));
        panel = dynamic_cast<TPortTestPanel*>(form->FindComponent("PortTestPanel"));
        ASSERT_NE(highlight, nullptr);
        ASSERT_NE(panel, nullptr);
        for (int i = 0; i < 300 && !highlight->Initialized(); ++i)
            Pump(10);
    }
    // The window goes first, while the tree and the variables it was started with still exist. The
    // variables are then unset so that later tests in this process don't inherit a deleted
    // directory.
    void TearDown() override
    {
        PopupTest::TearDown();
        unsetenv("SETUP_SYSFS_ROOT");
        unsetenv("SETUP_DEV_ROOT");
        fs::remove_all(dir);
    }
    // Searches the top level of the menu bar only. The caption must match exactly, ampersand
    // included; without a match the result is null.
    TMenuItem* Menu(const std::string& caption) const
    {
        TMenuItem* bar = form->MainMenu1->Items();
        for (int i = 0; i < bar->Count(); ++i)
            if (bar->Items(i)->Caption() == caption)
                return bar->Items(i);
        return nullptr;
    }
    // Counts nominal time in steps of 10, so 10000 allows at most 1000 rounds of Pump(10). The
    // state is read again at the end, so a test that finishes in the last round still counts as
    // finished.
    bool WaitForTest(int ms)
    {
        for (int waited = 0; panel->PortTest().Running() && waited < ms; waited += 10)
            Pump(10);
        return !panel->PortTest().Running();
    }

    fs::path dir;
    std::unique_ptr<fakesys::Tree> tree;
    TBoardHighlight* highlight = nullptr;
    TPortTestPanel* panel = nullptr;
};

TEST_F(CalibrationTest, TheRedCircleHasItsEntryBetweenSettingsAndHelpAndStepsWithinItsMenu)
{
    EXPECT_EQ(highlight->HighlightType(), htCalibration);
    // TColor keeps red in its lowest byte, so 0x0000FF is pure red.
    EXPECT_EQ(highlight->RingColor(), static_cast<TColor>(0x0000FF));
    EXPECT_EQ(highlight->Parent(), form->BoardImage1);
    TMenuItem* bar = form->MainMenu1->Items();
    std::vector<std::string> captions;
    for (int i = 0; i < bar->Count(); ++i)
        captions.push_back(bar->Items(i)->Caption());
    EXPECT_EQ(captions, (std::vector<std::string>{"&File", "&Settings", "&Calibration", "&Help"}));
    TMenuItem* calibration = Menu("&Calibration");
    ASSERT_NE(calibration, nullptr);
    ASSERT_EQ(calibration->Count(), 1);
    TMenuItem* entry = calibration->Items(0);
    EXPECT_EQ(entry->Caption(), "Port &Test");

    // The entry opens the popup pinned; alone in its menu, Previous and Next bring it back.
    entry->Click();
    Pump(20);
    TPopupForm* popup = highlight->Popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->Visible());
    EXPECT_TRUE(entry->Checked());
    EXPECT_EQ(popup->Caption(), "Port Test");
    EXPECT_EQ(panel->Parent(), popup);
    for (const char* button : {"NextButton", "PreviousButton"}) {
        static_cast<TButton*>(popup->FindComponent(button))->Click();
        Pump(20);
        EXPECT_EQ(highlight->Popup(), popup) << button;
        EXPECT_TRUE(popup->Visible()) << button;
        EXPECT_TRUE(highlight->Pinned()) << button;
        EXPECT_TRUE(entry->Checked()) << button;
    }
    // Escape and Done close it, and the circle goes dark.
    EXPECT_TRUE(popup->CancelKey());
    // Closing only hides the form: the same popup pointer is read here and used again after the
    // second click.
    EXPECT_FALSE(popup->Visible());
    EXPECT_FALSE(entry->Checked());
    EXPECT_FALSE(highlight->Hover());
    entry->Click();
    Pump(20);
    static_cast<TButton*>(popup->FindComponent("DoneButton"))->Click();
    EXPECT_FALSE(popup->Visible());
    // The Settings menu keeps its own two entries.
    ASSERT_NE(Menu("&Settings"), nullptr);
    EXPECT_EQ(Menu("&Settings")->Count(), 2);
}

TEST_F(CalibrationTest, WithNoCardThePopupSaysSoAndHowToInstallOne)
{
    // One PCI function is present, so the message must come from finding no card among the
    // devices, not from an empty tree.
    tree->AddFunction("0000:00:00.0", 0x8086, 0x1237);
    TPopupForm* popup = Open(highlight);
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(panel->NoCardLabel->Visible());
    EXPECT_EQ(panel->NoCardLabel->Caption(), TPortTestPanel::kNoCardText);
    EXPECT_FALSE(panel->PortList->Visible());
    EXPECT_FALSE(panel->TestButton->Enabled());
    EXPECT_FALSE(panel->StopButton->Enabled());
    EXPECT_TRUE(panel->DetailsButton->Enabled());
    auto* memo = static_cast<TMemo*>(popup->FindComponent("StatusMemo"));
    ASSERT_NE(memo, nullptr);
    // rfind() with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(memo->Text().rfind("Tests the ports of the cards in this computer", 0), 0u) << memo->Text();
}

TEST_F(CalibrationTest, WithACardItTestsEveryPortAndOpensTheSerialPortsWindow)
{
    wire::Wire wire;
    // The card appears after the main window is up, so the eight rows expected below require the
    // popup to take in the tree as it is when opened.
    const std::vector<std::string> node = AddCardOnWire(*tree, wire, "0000:03:00.0");
    for (int k = 0; k < 8; ++k)
        wire.Loop(k);
    wire.Start();
    TPopupForm* popup = Open(highlight);
    ASSERT_NE(popup, nullptr);
    EXPECT_FALSE(panel->NoCardLabel->Visible());
    TListView* list = panel->PortList;
    ASSERT_EQ(list->Items()->Count(), 8);
    EXPECT_EQ(list->CellText(0, 0), "COM-A");
    EXPECT_EQ(list->CellText(7, 1), "/dev/ttyS11");
    // The result column stays empty until a test has run.
    EXPECT_EQ(list->CellText(7, 2), "");

    panel->TestButton->Click();
    // Nothing is pumped after the click, so the test must count as running by the time Click()
    // returns.
    EXPECT_TRUE(panel->PortTest().Running());
    EXPECT_TRUE(panel->StopButton->Enabled());
    ASSERT_TRUE(WaitForTest(60000));
    for (int row = 0; row < 8; ++row)
        EXPECT_EQ(list->CellText(row, 2).rfind("pass: ", 0), 0u) << list->CellText(row, 2);
    EXPECT_EQ(panel->TestBar->Position(), 100);
    EXPECT_TRUE(panel->TestButton->Enabled());

    panel->DetailsButton->Click();
    Pump(20);
    TSerialPortsForm* ports = form->SetSup->SerialPortsForm();
    ASSERT_NE(ports, nullptr);
    EXPECT_TRUE(ports->Visible());
    EXPECT_EQ(ports->PortList->Items()->Count(), 8);
}

TEST_F(CalibrationTest, StopEndsTheRunningTest)
{
    wire::Wire wire;
    AddCardOnWire(*tree, wire, "0000:03:00.0");
    for (int k = 0; k < 8; ++k)
        wire.Loop(k);
    for (int k = 0; k < 8; ++k)
        wire.Pace(k, 2000); // slow enough that the standard rates take many seconds
    wire.Start();
    Open(highlight);
    panel->TestButton->Click();
    // Waits for the first progress, so that Stop meets a test already under way; the assert below
    // catches a wait that ran out.
    for (int i = 0; i < 2000 && panel->PortTest().Overall() <= 0; ++i)
        Pump(10);
    ASSERT_GT(panel->PortTest().Overall(), 0);
    panel->StopButton->Click();
    // The button goes grey at once, though the test may take a while longer to end, hence the wait
    // that follows.
    EXPECT_FALSE(panel->StopButton->Enabled());
    ASSERT_TRUE(WaitForTest(10000));
    // Every row must read as stopped, which holds only if no port finished before the click; the
    // slow pace set above sees to that.
    for (int row = 0; row < 8; ++row)
        EXPECT_EQ(panel->PortList->CellText(row, 2).rfind("stopped", 0), 0u) << panel->PortList->CellText(row, 2);
}

} // namespace
