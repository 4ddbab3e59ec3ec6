// The highlights' entries in the main menu: creation order and names, check marks, the
// entry's click, and the popups' Previous / Next stepping.
#include "fixture.h"

#include <algorithm>

#include "boardhighlight.h"
#include "boardimage.h"
#include "menus.h"
#include "radiopanel.h"
#include "stdctrls.h"

namespace {

// Far off the screen, so that no control lies under the pointer until a test places it.
constexpr TPoint kAway{-10000, -10000};

// A parent that counts the pointer notifications reaching it.
class CountingPanel : public TCustomPanel {
public:
    using TCustomPanel::TCustomPanel;
    void Dispatch(TMessage& message) override
    {
        // Only counted here; the message still goes on to the base class, so the panel behaves as
        // it would without the count.
        if (message.Msg == CM_MOUSEENTER || message.Msg == CM_MOUSELEAVE)
            ++notifications;
        TCustomPanel::Dispatch(message);
    }
    // Enters and leaves share one total: one of each makes 2.
    int notifications = 0;
};

class HighlightMenuTest : public MainFormTest {
protected:
    void SetUp() override
    {
        MainFormTest::SetUp();
        // Set before any test shows the window, so that the machine's real pointer can't hover a
        // circle and open a popup by itself.
        SetCursorPosForTesting(kAway);
    }
    void TearDown() override
    {
        // The form goes first, so the pointer still reads as away while its controls are
        // destroyed.
        MainFormTest::TearDown();
        ClearCursorPosForTesting();
    }

    // Call it before ShowAndPaint: the menu entries are made at the first paint, from the title
    // and type set here. Without a parent the circle goes on the board image. The form owns it, so
    // tests don't delete it.
    TBoardHighlight* AddHighlight(const std::string& title, THighlightType type, TWinControl* parent = nullptr)
    {
        auto* h = new TBoardHighlight(form);
        h->SetParent(parent != nullptr ? parent : form->BoardImage1);
        h->SetBounds(10, 10, 20, 20);
        h->SetTitle(title);
        h->SetHighlightType(type);
        return h;
    }
    // Shows the main window and waits for the first paint of every highlight.
    void ShowAndPaint(const std::vector<TBoardHighlight*>& extra = {})
    {
        ShowMainForm();
        std::vector<TBoardHighlight*> all = extra;
        all.push_back(form->ClockHighlight);
        all.push_back(form->TermHighlight);
        // Gives up after 300 rounds of 10 ms, about three seconds; the loop below then names a
        // highlight that was not painted.
        for (int i = 0; i < 300 && !std::all_of(all.begin(), all.end(), [](auto* h) { return h->Initialized(); }); ++i)
            Pump(10);
        // A fatal assertion leaves only this helper, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        for (TBoardHighlight* h : all)
            ASSERT_TRUE(h->Initialized()) << h->Title();
    }
    TMenuItem* Bar() const { return form->MainMenu1->Items(); }
    TMenuItem* TopMenu(const std::string& caption) const
    {
        // Captions are compared with their ampersand, so "Settings" would not find "&Settings".
        for (int i = 0; i < Bar()->Count(); ++i)
            if (Bar()->Items(i)->Caption() == caption)
                return Bar()->Items(i);
        return nullptr;
    }
    static std::vector<std::string> Captions(const TMenuItem* menu)
    {
        std::vector<std::string> out;
        // A missing menu gives a list that matches no expected one, so the comparison fails with a
        // readable text instead of a null access.
        if (menu == nullptr)
            return {"(no such menu)"};
        for (int i = 0; i < menu->Count(); ++i)
            out.push_back(menu->Items(i)->Caption());
        return out;
    }
    static TButton* Button(TBoardHighlight* h, const char* name)
    {
        // Null when the highlight has no popup yet, or when the popup has no button of that name.
        return h->Popup() != nullptr ? dynamic_cast<TButton*>(h->Popup()->FindComponent(name)) : nullptr;
    }
    // A closed popup may still exist, hidden, so having one is not enough.
    static bool Open(TBoardHighlight* h) { return h->Popup() != nullptr && h->Popup()->Visible(); }
};

} // namespace

TEST_F(HighlightMenuTest, FirstPaintAddsTheSettingsMenuBeforeHelp)
{
    ASSERT_NO_FATAL_FAILURE(ShowAndPaint());
    // The circle over the connector brings the Calibration menu.
    EXPECT_EQ(Captions(Bar()), (std::vector<std::string>{"&File", "&Settings", "&Calibration", "&Help"}));
    TMenuItem* settings = TopMenu("&Settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->Name(), "Settings1");
    EXPECT_EQ(settings->Owner(), form);
    ASSERT_EQ(settings->Count(), 2);
    EXPECT_EQ(settings->Items(0)->Caption(), "&Baud Multiplier");
    EXPECT_EQ(settings->Items(0)->Name(), "BaudMultiplier1");
    EXPECT_EQ(settings->Items(1)->Caption(), "&Port Termination");
    EXPECT_EQ(settings->Items(1)->Name(), "PortTermination1");
    EXPECT_EQ(settings->Items(0)->Owner(), form);
    EXPECT_FALSE(settings->Items(0)->Checked());
    EXPECT_FALSE(settings->Items(1)->Checked());
    EXPECT_EQ(form->ClockHighlight->Menu(), form->MainMenu1);
}

TEST_F(HighlightMenuTest, MenusStandInTypeOrderWithFreeNames)
{
    // Taken names are skipped, whatever their case.
    (new TMenuItem(form))->SetName("CALIBRATION1");
    (new TMenuItem(form))->SetName("OptA1");

    AddHighlight("Opt&A", htOptions);
    AddHighlight("Cal", htCalibration);
    AddHighlight("&Baud Multiplier", htSettings);             // linked to the clock: no second entry
    AddHighlight("&Port Termination", htCalibration);         // same title, other type: its own entry
    AddHighlight("", htOptions);                              // no title: no entry
    TBoardHighlight* noIdent = AddHighlight("42", htOptions); // no identifier in the title
    ASSERT_NO_FATAL_FAILURE(ShowAndPaint({noIdent}));

    // The types set the order, not the creation: "Opt&A" was added first, yet Options stands after
    // Calibration.
    EXPECT_EQ(Captions(Bar()), (std::vector<std::string>{"&File", "&Settings", "&Calibration", "&Options", "&Help"}));
    EXPECT_EQ(Captions(TopMenu("&Settings")), (std::vector<std::string>{"&Baud Multiplier", "&Port Termination"}));
    TMenuItem* calibration = TopMenu("&Calibration");
    ASSERT_NE(calibration, nullptr);
    EXPECT_EQ(calibration->Name(), "Calibration2");
    EXPECT_EQ(Captions(calibration), (std::vector<std::string>{"Port &Test", "Cal", "&Port Termination"}));
    // Names are unique over the whole form, not per menu: the Settings entry of the same title
    // already holds PortTermination1.
    EXPECT_EQ(calibration->Items(2)->Name(), "PortTermination2");
    TMenuItem* options = TopMenu("&Options");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->Name(), "Options1");
    EXPECT_EQ(Captions(options), (std::vector<std::string>{"Opt&A", "42"}));
    EXPECT_EQ(options->Items(0)->Name(), "OptA2");
    // "42" leaves nothing to build a name from, so the entry falls back to Item with a number.
    EXPECT_EQ(options->Items(1)->Name(), "Item1");
}

TEST_F(HighlightMenuTest, ChoosingTheEntryPinsAndChoosingItAgainCloses)
{
    ASSERT_NO_FATAL_FAILURE(ShowAndPaint());
    TBoardHighlight* clock = form->ClockHighlight;
    // Can be looked up only after the first paint, which makes the menu.
    TMenuItem* entry = TopMenu("&Settings")->Items(0);
    entry->Click();
    Pump(20);
    ASSERT_TRUE(Open(clock));
    EXPECT_TRUE(clock->Pinned());
    EXPECT_TRUE(clock->Hover());
    EXPECT_TRUE(entry->Checked());
    EXPECT_EQ(clock->Popup()->ActiveControl(), form->ClockPanel) << "the panel has the focus";

    // The entry works as a switch: checked, it closes the popup although it was pinned, and the
    // hover goes with it.
    entry->Click();
    Pump(20);
    EXPECT_FALSE(Open(clock));
    EXPECT_FALSE(entry->Checked());
    EXPECT_FALSE(clock->Hover());
}

TEST_F(HighlightMenuTest, CheckedEntryClosesThePopupOfAnotherLinkedHighlight)
{
    TBoardHighlight* clock = form->ClockHighlight;
    TBoardHighlight* twin = AddHighlight("&Baud Multiplier", htSettings);
    ASSERT_NO_FATAL_FAILURE(ShowAndPaint({twin}));
    TMenuItem* entry = TopMenu("&Settings")->Items(0);

    // The twin is entered first and so makes the popup; the entry belongs to the clock.
    twin->Perform(CM_MOUSEENTER, 0, 0);
    twin->Click();
    Pump(20);
    ASSERT_TRUE(Open(twin));
    // Linked highlights share check mark and hover but not the popup: the clock reads as hovered
    // without having one.
    EXPECT_EQ(clock->Popup(), nullptr);
    EXPECT_TRUE(entry->Checked());
    EXPECT_TRUE(clock->Hover());

    // The entry is the clock's, but being checked it must close the twin's popup rather than open
    // one for the clock.
    entry->Click();
    Pump(20);
    EXPECT_FALSE(Open(twin));
    EXPECT_FALSE(entry->Checked());
    EXPECT_FALSE(clock->Hover());
    EXPECT_FALSE(twin->Hover());
}

TEST_F(HighlightMenuTest, PreviousAndNextWrapAround)
{
    ASSERT_NO_FATAL_FAILURE(ShowAndPaint());
    TBoardHighlight* clock = form->ClockHighlight;
    TBoardHighlight* term = form->TermHighlight;
    TMenuItem* settings = TopMenu("&Settings");

    settings->Items(0)->Click();
    Pump(20);
    ASSERT_TRUE(Open(clock));

    struct Step {
        TBoardHighlight* from;
        const char* button;
        TBoardHighlight* to;
    };
    // Two entries: each step closes the current popup and opens the other one pinned.
    for (Step s : {Step{clock, "NextButton", term}, Step{term, "NextButton", clock},
                   Step{clock, "PreviousButton", term}, Step{term, "PreviousButton", clock}}) {
        SCOPED_TRACE(s.button);
        // Each highlight has a popup with buttons of its own, so the button is taken from the one
        // now open.
        TButton* b = Button(s.from, s.button);
        ASSERT_NE(b, nullptr);
        b->Click();
        Pump(20);
        // With two entries, the one not stepped to is the one just left.
        TBoardHighlight* other = s.to == clock ? term : clock;
        EXPECT_FALSE(Open(other));
        EXPECT_FALSE(other->Hover());
        ASSERT_TRUE(Open(s.to));
        EXPECT_TRUE(s.to->Pinned());
        EXPECT_EQ(Captions(settings).size(), 2u);
        EXPECT_EQ(settings->Items(s.to == clock ? 0 : 1)->Checked(), true);
        EXPECT_EQ(settings->Items(s.to == clock ? 1 : 0)->Checked(), false);
    }
}

TEST_F(HighlightMenuTest, SingleEntryStepsBackToItsOwnPopup)
{
    // The layout's Options menu is empty: the new circle is alone in it.
    TBoardHighlight* only = AddHighlight("Only", htOptions);
    ASSERT_NO_FATAL_FAILURE(ShowAndPaint({only}));
    TMenuItem* entry = TopMenu("&Options")->Items(0);
    entry->Click();
    Pump(20);
    ASSERT_TRUE(Open(only));
    TPopupForm* popup = only->Popup();
    // Moved away from where it opened, so that a popup placed anew by the step would show in the
    // bounds check below.
    popup->SetBounds(50, 60, popup->Width(), popup->Height());
    Pump(20);
    const TRect where = popup->BoundsRect();
    for (const char* name : {"NextButton", "PreviousButton"}) {
        Button(only, name)->Click();
        Pump(20);
        EXPECT_EQ(only->Popup(), popup) << name;
        EXPECT_TRUE(Open(only)) << name;
        EXPECT_TRUE(only->Pinned()) << name;
        EXPECT_TRUE(entry->Checked()) << name;
        EXPECT_EQ(popup->BoundsRect(), where) << name;
        // The focus ends on Done, not on the button just clicked.
        EXPECT_EQ(popup->ActiveControl(), Button(only, "DoneButton")) << name;
    }
}

TEST_F(HighlightMenuTest, HighlightOffTheBoardHasNoEntryAndKeepsNotificationsToItself)
{
    // The parent is a plain panel instead of the board image, and that alone keeps the highlight
    // out of the menus.
    auto* panel = new CountingPanel(form);
    panel->SetParent(form);
    panel->SetBounds(0, 0, 100, 100);
    TBoardHighlight* h = AddHighlight("Loose", htOptions, panel);
    ASSERT_NO_FATAL_FAILURE(ShowAndPaint({h}));
    EXPECT_TRUE(h->Initialized());
    EXPECT_EQ(h->Menu(), nullptr);
    EXPECT_EQ(TopMenu("&Options"), nullptr);

    h->Perform(CM_MOUSEENTER, 0, 0);
    Pump(20);
    ASSERT_TRUE(Open(h));
    // This click pins the popup, which the leave further down relies on.
    h->Click();
    for (const char* name : {"NextButton", "PreviousButton"}) {
        Button(h, name)->Click();
        Pump(20);
        EXPECT_TRUE(Open(h)) << name << " does nothing without a menu";
    }
    // Pinned: leaving the circle keeps the popup.
    h->Perform(CM_MOUSELEAVE, 0, 0);
    EXPECT_TRUE(Open(h));
    // Both the enter and the leave were sent to the highlight; neither was passed up to its
    // parent.
    EXPECT_EQ(panel->notifications, 0);
}

// Controls that come and go under a still pointer: the control under it is looked up once the
// work in hand is done, and once for all of the changes made meanwhile.
TEST_F(HighlightMenuTest, ChangesUnderAStillPointerMakeOneLookUpOnceTheWorkIsDone)
{
    auto* panel = new CountingPanel(form);
    panel->SetParent(form);
    panel->SetBounds(0, 0, 100, 100);
    ASSERT_NO_FATAL_FAILURE(ShowAndPaint());
    // Hidden and pumped before the pointer is placed, so that no earlier look-up is pending when
    // the counting starts.
    panel->SetVisible(false);
    Pump(20);
    // The middle of the 100 by 100 panel, in screen coordinates.
    SetCursorPosForTesting(panel->ClientToScreen({50, 50}));
    panel->SetVisible(true);
    panel->SetVisible(false);
    panel->SetVisible(true);
    // Checked before any pumping: the look-up has to wait for the event loop.
    EXPECT_NE(Application->MouseControl(), panel) << "looked up during the work";
    EXPECT_EQ(panel->notifications, 0);
    Pump(20);
    EXPECT_EQ(Application->MouseControl(), panel);
    // A look-up at each change would have counted three: enter, leave, enter.
    EXPECT_EQ(panel->notifications, 1) << "one enter for three changes";

    panel->SetVisible(false);
    Pump(20);
    EXPECT_NE(Application->MouseControl(), panel);
    // The count runs on from above: the one enter plus this leave.
    EXPECT_EQ(panel->notifications, 2) << "and a leave when it went";
}
