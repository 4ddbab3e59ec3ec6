// The highlight circles on the real main window: popup creation and layout, placement,
// pinning and closing, linked highlights, and the ring images on screen.
#include "fixture.h"

#include <QWidget>

#include <algorithm>

#include "boardhighlight.h"
#include "boardimage.h"
#include "jpeg.h"
#include "menus.h"
#include "radiopanel.h"
#include "stdctrls.h"

namespace {

constexpr TPoint kAway{-10000, -10000};

class PopupTest : public MainFormTest {
protected:
    void SetUp() override
    {
        MainFormTest::SetUp();
        SetCursorPosForTesting(kAway);
        ShowMainForm();
        // The first paint builds the rings and the menu entries; it may take a few rounds.
        for (int i = 0; i < 300 && !(form->ClockHighlight->Initialized() && form->TermHighlight->Initialized()); ++i)
            Pump(10);
        ASSERT_TRUE(form->ClockHighlight->Initialized() && form->TermHighlight->Initialized());
        // A tool window shown once teaches the class library the frame size, so that outer
        // sizes set before a popup's first showing mean the same as after it. It also shows
        // where this platform puts a window asked to move to (100, 100): the offscreen
        // platform puts the client area there, a window manager the frame.
        auto* probe = new TForm(form);
        probe->SetBorderStyle(bsSizeToolWin);
        probe->SetBounds(100, 100, 200, 150);
        probe->Show();
        Pump(20);
        shiftX = 100 - probe->Left();
        shiftY = 100 - probe->Top();
        delete probe;
    }
    void TearDown() override
    {
        MainFormTest::TearDown();
        ClearCursorPosForTesting();
    }

    TBoardHighlight* AddHighlight(const std::string& title, THighlightType type, TRadioPanel* panel = nullptr)
    {
        auto* h = new TBoardHighlight(form);
        h->SetParent(form->BoardImage1);
        h->SetBounds(10, 10, 20, 20);
        h->SetTitle(title);
        h->SetHighlightType(type);
        h->SetRadioPanel(panel);
        return h;
    }
    static void Enter(TBoardHighlight* h)
    {
        h->Perform(CM_MOUSEENTER, 0, 0);
        Pump(20);
    }
    static void LeaveTo(TBoardHighlight* h, TPoint p)
    {
        SetCursorPosForTesting(p);
        h->Perform(CM_MOUSELEAVE, 0, 0);
        Pump(20);
    }
    // The position a window was asked to take (its outer Left and Top).
    TPoint Placed(const TForm* f) const { return {f->Left() + shiftX, f->Top() + shiftY}; }
    int shiftX = 0;
    int shiftY = 0;

    static TPoint Inside(const TForm* f) { return {f->Left() + f->Width() / 2, f->Top() + f->Height() / 2}; }
    template <class T>
    static T* Child(TForm* f, const char* name)
    {
        return dynamic_cast<T*>(f->FindComponent(name));
    }
    static int Clamp(int pos, int size, int screen) { return pos < 0 ? 0 : (pos + size > screen ? screen - size : pos); }
    TMenuItem* Entry(const std::string& caption)
    {
        TMenuItem* bar = form->MainMenu1->Items();
        for (int i = 0; i < bar->Count(); ++i)
            for (int j = 0; j < bar->Items(i)->Count(); ++j)
                if (bar->Items(i)->Items(j)->Caption() == caption)
                    return bar->Items(i)->Items(j);
        return nullptr;
    }
};

} // namespace

TEST_F(PopupTest, PopupLayoutFollowsThePanel)
{
    struct Case {
        TBoardHighlight* TMainForm::*highlight;
        TRadioPanel* TMainForm::*panel;
        const char* caption;
        int cw, ch;
        TRect memo, previous, next, done, status;
    };
    const Case cases[] = {
        {&TMainForm::ClockHighlight, &TMainForm::ClockPanel, "Baud Multiplier", 220, 168, Bounds(6, 60, 208, 58),
         Bounds(6, 124, 58, 25), Bounds(81, 124, 58, 25), Bounds(156, 124, 58, 25), Bounds(0, 149, 220, 19)},
        {&TMainForm::TermHighlight, &TMainForm::TerminPanel, "Port Termination", 204, 214, Bounds(6, 106, 192, 58),
         Bounds(6, 170, 58, 25), Bounds(73, 170, 58, 25), Bounds(140, 170, 58, 25), Bounds(0, 195, 204, 19)},
    };
    TBoardImage* board = form->BoardImage1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        TBoardHighlight* h = form->*c.highlight;
        TRadioPanel* panel = form->*c.panel;
        const TRect design = panel->BoundsRect();
        const int forms = Screen->FormCount();
        Enter(h);
        TPopupForm* popup = h->Popup();
        ASSERT_NE(popup, nullptr);
        EXPECT_EQ(Screen->FormCount(), forms + 1);
        EXPECT_TRUE(popup->Visible());
        EXPECT_EQ(popup->Owner(), h);
        EXPECT_EQ(popup->FHighlight, h);
        EXPECT_EQ(popup->Caption(), c.caption);
        EXPECT_EQ(popup->Tag(), htSettings);
        EXPECT_EQ(popup->FormStyle(), fsStayOnTop);
        EXPECT_EQ(popup->BorderStyle(), bsSizeToolWin);
        EXPECT_FALSE(popup->AutoScroll());
        EXPECT_EQ(popup->ClientWidth(), c.cw);
        EXPECT_EQ(popup->ClientHeight(), c.ch);

        EXPECT_EQ(panel->Parent(), popup);
        EXPECT_EQ(panel->Owner(), form);
        EXPECT_EQ(panel->BoundsRect(), Bounds(0, 0, design.Width(), design.Height()));
        EXPECT_TRUE(panel->Visible());
        EXPECT_TRUE(panel->FInPopup);
        EXPECT_EQ(panel->Anchors(), panel->FinalAnchors());

        auto* memo = Child<TMemo>(popup, "StatusMemo");
        auto* previous = Child<TButton>(popup, "PreviousButton");
        auto* next = Child<TButton>(popup, "NextButton");
        auto* done = Child<TButton>(popup, "DoneButton");
        auto* status = Child<TStatusBar>(popup, "PopupStatus");
        ASSERT_TRUE(memo && previous && next && done && status);
        EXPECT_EQ(popup->PopupStatus, status);
        EXPECT_EQ(memo->BoundsRect(), c.memo);
        EXPECT_EQ(previous->BoundsRect(), c.previous);
        EXPECT_EQ(next->BoundsRect(), c.next);
        EXPECT_EQ(done->BoundsRect(), c.done);
        EXPECT_EQ(status->BoundsRect(), c.status);
        EXPECT_EQ(status->Align(), alNone);
        EXPECT_EQ(status->Anchors(), akLeft | akRight | akBottom);
        EXPECT_EQ(previous->Anchors(), akLeft | akBottom);
        EXPECT_EQ(next->Anchors(), TAnchors{akBottom});
        EXPECT_EQ(done->Anchors(), akRight | akBottom);
        EXPECT_EQ(memo->Anchors(), akLeft | akTop | akRight | akBottom);
        EXPECT_EQ(previous->Caption(), "Previous");
        EXPECT_EQ(next->Caption(), "Next");
        EXPECT_EQ(done->Caption(), "Done");
        EXPECT_TRUE(memo->ReadOnly());
        EXPECT_EQ(memo->ScrollBars(), ssVertical);
        EXPECT_EQ(memo->Lines()->Items(), panel->Lines()->Items());

        // At the panel's design place, moved as far as the board moved since its first paint.
        EXPECT_EQ(Placed(popup).X, Clamp(board->Left() - (board->FDesignLeft - design.Left), popup->Width(), Screen->Width()));
        EXPECT_EQ(Placed(popup).Y, Clamp(board->Top() - (board->FDesignTop - design.Top), popup->Height(), Screen->Height()));
        EXPECT_TRUE(h->Hover());
        EXPECT_FALSE(h->Pinned());

        // Resizing keeps the buttons at the bottom and lets the memo grow; never below the first size.
        popup->SetBounds(popup->Left(), popup->Top(), popup->Width() + 40, popup->Height() + 30);
        EXPECT_EQ(done->BoundsRect(), Bounds(c.done.Left + 40, c.done.Top + 30, 58, 25));
        EXPECT_EQ(previous->BoundsRect(), Bounds(6, c.previous.Top + 30, 58, 25));
        EXPECT_EQ(status->BoundsRect(), Bounds(0, c.status.Top + 30, c.cw + 40, 19));
        EXPECT_EQ(memo->BoundsRect(), Bounds(6, c.memo.Top, c.memo.Width() + 40, c.memo.Height() + 30));
        EXPECT_EQ(next->Top(), c.next.Top + 30);
        popup->SetBounds(popup->Left(), popup->Top(), 50, 50);
        EXPECT_EQ(popup->ClientWidth(), c.cw);
        EXPECT_EQ(popup->ClientHeight(), c.ch);

        LeaveTo(h, kAway);
        EXPECT_FALSE(popup->Visible());
    }
    // The option panel's OnEnter ran when the clock panel got the focus.
    EXPECT_EQ(form->ClockBox->ItemIndex(), 0);
}

TEST_F(PopupTest, WithoutPanelThePopupOpensBelowTheBoardWithDoneFocused)
{
    TBoardImage* board = form->BoardImage1;
    TBoardHighlight* h = AddHighlight("&Extra", htOptions);
    Enter(h);
    TPopupForm* popup = h->Popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->Width(), 194);
    EXPECT_EQ(popup->Height(), 141);
    EXPECT_EQ(popup->Tag(), htOptions);
    EXPECT_EQ(popup->Caption(), "Extra");
    EXPECT_EQ(Placed(popup).X, Clamp(board->Left(), 194, Screen->Width()));
    EXPECT_EQ(Placed(popup).Y, Clamp(board->Top() + board->Height() + 38, 141, Screen->Height()));
    auto* done = Child<TButton>(popup, "DoneButton");
    EXPECT_EQ(popup->ActiveControl(), done);
    EXPECT_EQ(Child<TMemo>(popup, "StatusMemo")->Lines()->Count(), 0);
}

TEST_F(PopupTest, PopupIsKeptOnTheScreen)
{
    // A panel's design place moves the popup directly; push it past each edge.
    const int sw = Screen->Width();
    const int sh = Screen->Height();
    struct Case {
        int pl, pt;
        bool leftEdge, topEdge; // expected at 0 (true) or at the far edge (false)
    };
    int n = 0;
    for (Case c : {Case{-3000, -3000, true, true}, Case{6000, 6000, false, false}, Case{-3000, 6000, true, false}}) {
        auto* panel = new TRadioPanel(form);
        panel->SetBounds(c.pl, c.pt, 120, 40);
        TBoardHighlight* h = AddHighlight("Edge " + std::to_string(++n), htSettings, panel);
        Enter(h);
        TPopupForm* popup = h->Popup();
        ASSERT_NE(popup, nullptr);
        EXPECT_EQ(Placed(popup).X, c.leftEdge ? 0 : sw - popup->Width()) << n;
        EXPECT_EQ(Placed(popup).Y, c.topEdge ? 0 : sh - popup->Height()) << n;
        // The minimum size applies: 194 wide although the panel is 120.
        EXPECT_EQ(popup->Width(), 194) << n;
        LeaveTo(h, kAway);
    }
}

TEST_F(PopupTest, ClosedPopupIsShownAgainUnpinnedWhereItWas)
{
    TBoardHighlight* h = form->ClockHighlight;
    Enter(h);
    TPopupForm* popup = h->Popup();
    ASSERT_NE(popup, nullptr);
    h->Click();
    EXPECT_TRUE(h->Pinned());
    // The user moves and enlarges it, then closes it with Done.
    popup->SetBounds(37, 41, popup->Width() + 10, popup->Height() + 20);
    Pump(20);
    const TRect where = popup->BoundsRect();
    Child<TButton>(popup, "DoneButton")->Click();
    EXPECT_FALSE(popup->Visible());
    EXPECT_FALSE(h->Hover());

    const int forms = Screen->FormCount();
    Enter(h);
    EXPECT_EQ(h->Popup(), popup);
    EXPECT_EQ(Screen->FormCount(), forms);
    EXPECT_TRUE(popup->Visible());
    EXPECT_FALSE(h->Pinned());
    EXPECT_TRUE(h->Hover());
    EXPECT_EQ(popup->BoundsRect(), where);
}

TEST_F(PopupTest, PinAndCloseRules)
{
    TBoardHighlight* h = form->ClockHighlight;
    TMenuItem* entry = Entry("&Baud Multiplier");
    ASSERT_NE(entry, nullptr);

    // Leaving the circle elsewhere while unpinned closes the popup and darkens the circle.
    Enter(h);
    TPopupForm* popup = h->Popup();
    ASSERT_NE(popup, nullptr);
    LeaveTo(h, kAway);
    EXPECT_FALSE(popup->Visible());
    EXPECT_FALSE(h->Hover());
    EXPECT_FALSE(h->Pinned());

    // Into the popup: pinned, checked, and it closes once the pointer leaves the popup itself.
    Enter(h);
    LeaveTo(h, Inside(popup));
    EXPECT_TRUE(popup->Visible());
    EXPECT_TRUE(h->Pinned());
    EXPECT_TRUE(popup->FCloseOnLeave);
    EXPECT_TRUE(entry->Checked());
    EXPECT_TRUE(h->Hover());
    popup->Perform(CM_MOUSELEAVE, 0, 0); // left one of its own controls: still inside
    EXPECT_TRUE(popup->Visible());
    SetCursorPosForTesting({popup->Left() + popup->Width(), popup->Top()}); // just right of it
    popup->Perform(CM_MOUSELEAVE, 0, 0);
    Pump(20);
    EXPECT_FALSE(popup->Visible());
    EXPECT_FALSE(popup->FCloseOnLeave);
    EXPECT_FALSE(entry->Checked());
    EXPECT_FALSE(h->Hover());
    EXPECT_TRUE(h->Pinned()) << "only a new showing unpins";

    // Pinned by a click: leaving the circle or the popup keeps it open until closed explicitly.
    Enter(h);
    EXPECT_FALSE(h->Pinned());
    h->Click();
    EXPECT_TRUE(h->Pinned());
    EXPECT_TRUE(entry->Checked());
    LeaveTo(h, kAway);
    EXPECT_TRUE(popup->Visible());
    popup->Perform(CM_MOUSELEAVE, 0, 0);
    EXPECT_TRUE(popup->Visible());
    popup->Close(); // the close box
    EXPECT_FALSE(popup->Visible());
    EXPECT_FALSE(entry->Checked());
    EXPECT_FALSE(h->Hover());

    // The board image's start request opens and pins the First highlight's popup.
    form->BoardImage1->Perform(WM_SHOWFIRST, 0, 0);
    Pump(20);
    EXPECT_TRUE(popup->Visible());
    EXPECT_TRUE(h->Pinned());
    EXPECT_TRUE(entry->Checked());
    EXPECT_TRUE(h->Hover());
}

TEST_F(PopupTest, LinkedHighlightsShareOnePopupAndLightTogether)
{
    TBoardHighlight* clock = form->ClockHighlight;
    TBoardHighlight* twin = AddHighlight("&Baud Multiplier", htSettings, form->ClockPanel);
    EXPECT_EQ(twin->RadioPanel(), form->ClockPanel) << "a linked highlight may share the panel";
    // An unlinked highlight may not: the run-time refusal is silent.
    TBoardHighlight* other = AddHighlight("Other", htSettings, form->ClockPanel);
    EXPECT_EQ(other->RadioPanel(), nullptr);
    for (const ShownMessage& m : messages)
        EXPECT_EQ(m.text.find("assigned"), std::string::npos) << m.text;
    Pump(20);

    // A relayed notification is not relayed again.
    twin->Perform(CM_MOUSEENTER, 1, 0);
    EXPECT_TRUE(twin->Hover());
    EXPECT_FALSE(clock->Hover());
    ASSERT_NE(twin->Popup(), nullptr) << "entered first, the twin made the group's popup";
    twin->Popup()->Close();

    // Entering the other one of the group shows the same popup, no second one.
    const int forms = Screen->FormCount();
    Enter(clock);
    EXPECT_EQ(clock->Popup(), nullptr);
    EXPECT_TRUE(clock->Hover());
    EXPECT_TRUE(twin->Hover());
    EXPECT_TRUE(twin->Popup()->Visible());
    EXPECT_EQ(Screen->FormCount(), forms);

    // Leaving towards the board closes it and darkens both.
    LeaveTo(clock, kAway);
    EXPECT_FALSE(twin->Popup()->Visible());
    EXPECT_FALSE(clock->Hover());
    EXPECT_FALSE(twin->Hover());

    // Activation switches the whole group and lifts it above the other highlights,
    // the reporting highlight below its companions.
    twin->Popup()->Perform(WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_TRUE(clock->PopupActive());
    EXPECT_TRUE(twin->PopupActive());
    EXPECT_FALSE(form->TermHighlight->PopupActive());
    TBoardImage* board = form->BoardImage1;
    const int n = board->ControlCount();
    EXPECT_EQ(board->Controls(n - 1), clock);
    EXPECT_EQ(board->Controls(n - 2), twin);
    twin->Popup()->Perform(WM_ACTIVATE, WA_INACTIVE, 0);
    EXPECT_FALSE(clock->PopupActive());
    EXPECT_FALSE(twin->PopupActive());

    // A highlight of the same type whose title differs only in its '&' finds the group's
    // popup by caption and Tag, and so gets none of its own.
    TBoardHighlight* lookalike = AddHighlight("Baud &Multiplier", htSettings);
    Enter(lookalike);
    EXPECT_EQ(lookalike->Popup(), nullptr);
    EXPECT_TRUE(lookalike->Hover());
    EXPECT_EQ(Screen->FormCount(), forms);
}

TEST_F(PopupTest, HighlightWithoutPopupStaysLit)
{
    TBoardHighlight* h = AddHighlight("Quiet", htCalibration);
    h->SetCreatePopup(false);
    const int forms = Screen->FormCount();
    Enter(h);
    LeaveTo(h, kAway);
    EXPECT_TRUE(h->Hover());
    EXPECT_EQ(h->Popup(), nullptr);
    EXPECT_EQ(Screen->FormCount(), forms);
}

// The window manager's frame is no control of ours: a pointer leaving over it brings no
// notification. While a popup waits for the pointer to leave it, the pointer is watched.
TEST_F(PopupTest, PointerLeavingOverTheFrameClosesThePopup)
{
    TBoardHighlight* h = form->ClockHighlight;
    Pump(200); // the help window's timer
    const std::uint64_t idleTicks = MessageCounters().timerTicks;
    Enter(h);
    TPopupForm* popup = h->Popup();
    ASSERT_NE(popup, nullptr);
    Pump(150);
    EXPECT_EQ(MessageCounters().timerTicks, idleTicks) << "nothing is watched while nothing waits";

    LeaveTo(h, Inside(popup));
    ASSERT_TRUE(popup->FCloseOnLeave);
    Pump(150);
    EXPECT_TRUE(popup->Visible());

    // A window being sized follows the pointer a moment late: not closed while it changes.
    SetCursorPosForTesting({popup->Left() + popup->Width() + 20, popup->Top() + 10});
    for (int i = 1; i <= 8; ++i) {
        popup->SetBounds(popup->Left(), popup->Top(), popup->Width() + 1, popup->Height());
        Pump(20);
        ASSERT_TRUE(popup->Visible()) << "step " << i;
    }
    // Still now, and the pointer outside: closed, by the watch alone.
    Pump(200);
    EXPECT_FALSE(popup->Visible());
    EXPECT_FALSE(h->Hover());
    EXPECT_FALSE(Entry("&Baud Multiplier")->Checked());
    const std::uint64_t ticks = MessageCounters().timerTicks;
    Pump(150);
    EXPECT_EQ(MessageCounters().timerTicks, ticks) << "the watch ends with the popup";
}

// Some window managers let the user minimise a popup. Whatever shows it brings it back.
TEST_F(PopupTest, AMinimisedPopupIsShownRestored)
{
    TBoardHighlight* h = form->ClockHighlight;
    TMenuItem* entry = Entry("&Baud Multiplier");
    ASSERT_NE(entry, nullptr);
    Enter(h);
    h->Click();
    TPopupForm* popup = h->Popup();
    ASSERT_NE(popup, nullptr);
    QWidget* window = popup->Widget();
    auto minimise = [&] {
        window->setWindowState(window->windowState() | Qt::WindowMinimized);
        Pump(20);
        ASSERT_TRUE(window->isMinimized());
    };
    auto restored = [&](const char* how) {
        Pump(20);
        EXPECT_TRUE(popup->Visible()) << how;
        EXPECT_FALSE(window->isMinimized()) << how;
    };

    minimise();
    h->Click();
    restored("click on its circle");

    minimise();
    entry->Click(); // checked: closes it, minimised
    EXPECT_FALSE(popup->Visible());
    entry->Click();
    restored("its menu entry");

    minimise();
    entry->Click();
    form->TermHighlight->Perform(CM_MOUSEENTER, 0, 0);
    form->TermHighlight->NextButtonClick(nullptr);
    restored("Next of the other popup");

    minimise();
    entry->Click();
    LeaveTo(h, kAway);
    Enter(h);
    restored("hovering its circle");
}

TEST_F(PopupTest, RingImagesAreBuiltOnceAndCopiedToTheScreen)
{
    TBoardHighlight* h = form->ClockHighlight;
    TBoardImage* board = form->BoardImage1;
    ASSERT_TRUE(h->Initialized());
    ASSERT_EQ(h->IdleImage()->Width(), 28);
    ASSERT_EQ(h->IdleImage()->Height(), 20);

    auto onScreen = [&](int x, int y) {
        int w = 0, hh = 0;
        std::vector<std::uint32_t> px = Grab(form, &w, &hh);
        int sx = board->Left() + h->Left() + x;
        int sy = board->Top() + h->Top() + y;
        return px.at(static_cast<std::size_t>(sy) * w + sx);
    };
    auto inImage = [](TBitmap* b, int x, int y) {
        const std::uint8_t* p = b->ScanLine(y) + 4 * x;
        return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
    };
    // The centre carries the inner tint, different in each image; the edge middle is untouched.
    const int cx = 14, cy = 10;
    EXPECT_NE(inImage(h->IdleImage(), cx, cy), inImage(h->HoverImage(), cx, cy));
    EXPECT_EQ(inImage(h->IdleImage(), 0, 10), inImage(h->ActiveImage(), 0, 10));
    EXPECT_EQ(onScreen(cx, cy), inImage(h->IdleImage(), cx, cy));

    h->Perform(CM_MOUSEENTER, 0, 0);
    Pump(20); // the window system's own activation comes and goes first
    // Grabbing paints the window afresh, with the state of this moment.
    h->Popup()->Perform(WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ(onScreen(cx, cy), inImage(h->ActiveImage(), cx, cy));
    h->Popup()->Perform(WM_ACTIVATE, WA_INACTIVE, 0);
    EXPECT_EQ(onScreen(cx, cy), inImage(h->HoverImage(), cx, cy));

    // After the first paint neither a new type nor a new size is drawn.
    const std::uint32_t before = onScreen(cx, cy);
    h->SetHighlightType(htOptions);
    h->SetBounds(h->Left(), h->Top(), 40, 30);
    Pump(20);
    EXPECT_EQ(onScreen(cx, cy), before);
    EXPECT_EQ(h->HoverImage()->Width(), 28);
}

TEST_F(PopupTest, RadioPanelAssignmentsAtDesignTime)
{
    TBoardImage* board = form->BoardImage1;
    TBoardHighlight* clock = form->ClockHighlight;
    TBoardHighlight* other = AddHighlight("Other", htSettings);
    TBoardHighlight* twin = AddHighlight("&Baud Multiplier", htSettings);
    twin->SetName("Twin");
    std::vector<std::string> asked;
    TestApplication().SetMessageBoxHook([&](const std::string& text, const std::string&, TMsgDlgType, TMsgDlgButtons) {
        asked.push_back(text);
        return mrYes;
    });
    board->SetDesigning(true);
    twin->SetDesigning(true);

    // Refused with a message while the board is being designed.
    other->SetRadioPanel(form->ClockPanel);
    EXPECT_EQ(other->RadioPanel(), nullptr);

    // A new panel for the twin is offered to its linked companion.
    auto* panel = new TRadioPanel(form);
    panel->SetName("SparePanel");
    twin->SetRadioPanel(panel);

    board->SetDesigning(false);
    twin->SetDesigning(false);
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "ClockPanel has already been assigned to ClockHighlight.",
                         "Twin's RadioPanel property changed. Synchronize linked component ClockHighlight?"}));
    EXPECT_EQ(twin->RadioPanel(), panel);
    EXPECT_EQ(clock->RadioPanel(), panel);
}

// A first paint that reaches only part of a circle (a window covered the rest) builds no
// rings: the canvas holds the board only where the paint reaches. The next paint of the whole
// circle builds them, out of the board alone.
TEST_F(MainFormTest, RingsAreMadeFromAPaintOfTheWholeCircle)
{
    TBoardImage* board = form->BoardImage1;
    TBoardHighlight* term = form->TermHighlight;
    board->PaintWindow(Bounds(0, 0, 1, 1)); // centres the board
    const TRect ring = term->BoundsRect();
    board->PaintWindow(Bounds(ring.Left, ring.Top, ring.Width(), ring.Height() / 2));
    EXPECT_FALSE(term->Initialized());

    board->PaintWindow(Bounds(0, 0, board->Width(), board->Height()));
    ASSERT_TRUE(term->Initialized());
    const TBitmap& photo = dynamic_cast<TJPEGImage*>(board->Picture()->Graphic())->Bitmap();
    auto pixel = [](const TBitmap& b, int x, int y) {
        const std::uint8_t* p = b.ScanLine(y) + 4 * x;
        return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
    };
    // Outside the ellipse every image is the board under the circle, lower half included.
    for (TBitmap* image : {term->IdleImage(), term->HoverImage(), term->ActiveImage()})
        for (TPoint p : {TPoint{0, 0}, TPoint{29, 0}, TPoint{0, 172}, TPoint{29, 172}})
            EXPECT_EQ(pixel(*image, p.X, p.Y), pixel(photo, ring.Left + p.X, ring.Top + p.Y)) << p.X << "," << p.Y;
}
