// The highlight circles on the real main window: popup creation and layout, placement,
// pinning and closing, linked highlights, and the ring images on screen.
#include "fixture.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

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
    static TRect OnScreen(const TControl* c)
    {
        const TPoint o = c->ClientToScreen({0, 0});
        return Bounds(o.X, o.Y, c->Width(), c->Height());
    }
    // Moves the pointer from `from` to `to` in steps of at most `step` pixels, `ms` apart, as a
    // slow hand does; returns the number of steps taken when the popup closed, -1 when it
    // stayed open all the way (and a moment after).
    static int Walk(const TForm* popup, TPoint from, TPoint to, int step, int ms)
    {
        const int n = std::max(1, (std::max(std::abs(to.X - from.X), std::abs(to.Y - from.Y)) + step - 1) / step);
        for (int k = 1; k <= n; ++k) {
            SetCursorPosForTesting({from.X + (to.X - from.X) * k / n, from.Y + (to.Y - from.Y) * k / n});
            Pump(ms);
            if (!popup->Visible())
                return k;
        }
        Pump(60);
        return popup->Visible() ? -1 : n;
    }
    template <class T>
    static T* Child(TForm* f, const char* name)
    {
        return dynamic_cast<T*>(f->FindComponent(name));
    }
    static int Clamp(int pos, int size, int screen)
    {
        return pos < 0 ? 0 : (pos + size > screen ? screen - size : pos);
    }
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
        // (Counted from the main window's outer corner, as the board's own centring counts.)
        EXPECT_EQ(
            Placed(popup).X,
            Clamp(form->Left() + board->Left() - (board->FDesignLeft - design.Left), popup->Width(), Screen->Width()));
        EXPECT_EQ(
            Placed(popup).Y,
            Clamp(form->Top() + board->Top() - (board->FDesignTop - design.Top), popup->Height(), Screen->Height()));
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
    EXPECT_EQ(Placed(popup).X, Clamp(form->Left() + board->Left(), 194, Screen->Width()));
    EXPECT_EQ(Placed(popup).Y, Clamp(form->Top() + board->Top() + board->Height() + 38, 141, Screen->Height()));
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

// One panel serves several highlights only if they are linked: an unlinked one is refused it.
TEST_F(PopupTest, APanelServesOnlyLinkedHighlights)
{
    TBoardHighlight* clock = form->ClockHighlight;
    TBoardHighlight* other = AddHighlight("Other", htSettings);
    TBoardHighlight* twin = AddHighlight("&Baud Multiplier", htSettings);

    other->SetRadioPanel(form->ClockPanel);
    EXPECT_EQ(other->RadioPanel(), nullptr);
    twin->SetRadioPanel(form->ClockPanel);
    EXPECT_EQ(twin->RadioPanel(), form->ClockPanel);
    EXPECT_EQ(clock->RadioPanel(), form->ClockPanel);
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

// A hand on a touchpad crosses the gap between a circle and its popup in small steps. While
// the pointer keeps coming from the circle towards the popup the popup stays, and arriving
// pins it as a jump into it does; leaving elsewhere, turning away or stopping short closes it.
TEST_F(PopupTest, APopupIsReachedAtAHumanPace)
{
    struct Pace {
        int step, ms;
    };
    const Pace paces[] = {{2, 20}, {3, 20}, {5, 40}, {2, 60}};
    // (On this small offscreen screen the left edge pushes the termination popup onto its
    // circle; the journey on a real screen walks into both.)
    for (TBoardHighlight* h : {form->ClockHighlight}) {
        for (const Pace& pace : paces) {
            SCOPED_TRACE(h->Name() + " in " + std::to_string(pace.step) + " px steps, " + std::to_string(pace.ms)
                         + " ms apart");
            Enter(h);
            TPopupForm* popup = h->Popup();
            ASSERT_NE(popup, nullptr);
            const TRect circle = OnScreen(h);
            const TRect target = popup->BoundsRect();
            ASSERT_LT(target.Right, circle.Left) << "this layout puts the popup left of its circle";
            // Off the circle's left edge, straight for the popup's near edge.
            const TPoint exit{circle.Left - 1, (circle.Top + circle.Bottom) / 2};
            const TPoint arrival{target.Right - 6, std::clamp(exit.Y, target.Top + 30, target.Bottom - 30)};
            LeaveTo(h, exit);
            ASSERT_TRUE(popup->Visible()) << "left towards the popup";
            EXPECT_TRUE(popup->AwaitingPointer());
            EXPECT_EQ(Walk(popup, exit, arrival, pace.step, pace.ms), -1);
            EXPECT_TRUE(h->Pinned());
            EXPECT_TRUE(popup->FCloseOnLeave) << "it closes when the pointer leaves it";
            EXPECT_FALSE(popup->AwaitingPointer());
            LeaveTo(h, kAway);
            popup->Close();
        }
    }

    TBoardHighlight* h = form->ClockHighlight;
    Enter(h);
    TPopupForm* popup = h->Popup();
    const TRect circle = OnScreen(h);
    const int midY = (circle.Top + circle.Bottom) / 2;

    // Off the far side (the popup lies to the left): closed at once, as before.
    LeaveTo(h, {circle.Right, midY});
    EXPECT_FALSE(popup->Visible());
    EXPECT_FALSE(h->Hover());
    // Off the top edge, straight up: closed at once.
    Enter(h);
    LeaveTo(h, {(circle.Left + circle.Right) / 2, circle.Top - 1});
    EXPECT_FALSE(popup->Visible());

    // Towards the popup, then slowly back away from it: closed within a few steps.
    Enter(h);
    const TPoint exit{circle.Left - 1, midY};
    LeaveTo(h, exit);
    ASSERT_TRUE(popup->Visible());
    const TPoint towards{exit.X - 10, midY};
    ASSERT_EQ(Walk(popup, exit, towards, 2, 20), -1);
    const int steps = Walk(popup, towards, {towards.X + 40, midY - 30}, 2, 20);
    EXPECT_GT(steps, 0) << "a slow path away still closes the popup";
    EXPECT_LE(steps, 8);
    EXPECT_FALSE(h->Hover());
    EXPECT_FALSE(h->Pinned());

    // Towards it, then a rest on the way: closed after a moment, not at once.
    Enter(h);
    LeaveTo(h, exit);
    ASSERT_EQ(Walk(popup, exit, towards, 2, 20), -1);
    Pump(150);
    EXPECT_TRUE(popup->Visible()) << "a short pause is part of a slow hand's way";
    for (int i = 0; i < 100 && popup->Visible(); ++i)
        Pump(20);
    EXPECT_FALSE(popup->Visible());
    EXPECT_FALSE(h->Hover());

    // Along the gap, neither nearer nor farther: that is no way to the popup either.
    Enter(h);
    LeaveTo(h, exit);
    ASSERT_EQ(Walk(popup, exit, towards, 2, 20), -1);
    const int along = Walk(popup, towards, {towards.X, midY + 80}, 2, 20);
    EXPECT_GT(along, 0);
    EXPECT_LE(along, 40) << "closed once the pointer has come no nearer for a moment";

    // Towards it and straight back onto the circle: the circle decides again when the
    // pointer leaves it.
    Enter(h);
    LeaveTo(h, exit);
    ASSERT_EQ(Walk(popup, exit, {exit.X - 6, midY}, 2, 20), -1);
    SetCursorPosForTesting({circle.Left + 4, midY});
    Pump(60);
    EXPECT_TRUE(popup->Visible());
    EXPECT_FALSE(popup->AwaitingPointer());
    Pump(700);
    EXPECT_TRUE(popup->Visible()) << "resting on its circle";
    LeaveTo(h, {circle.Right, midY});
    EXPECT_FALSE(popup->Visible());

    // Held open on the way (a click, its menu entry): it stays when the pointer stops short.
    Enter(h);
    LeaveTo(h, exit);
    ASSERT_TRUE(popup->AwaitingPointer());
    h->Click();
    Pump(700);
    EXPECT_TRUE(popup->Visible());
    EXPECT_FALSE(popup->AwaitingPointer());
    popup->Close();
}

// Hovering a circle while another program is active (someone typing in it) shows the popup
// without asking for the keyboard; the popup gets the focus, with what its panel does on
// entry, once the user activates it. (The offscreen platform activates every window it
// shows, having no window manager to ask; the journey on a real desktop, test_popuppace,
// shows that the other program keeps its keystrokes.)
TEST_F(PopupTest, HoveringBesideAnotherProgramDefersTheFocus)
{
    QWidget other; // stands in for the other program's window
    other.setWindowTitle("editor");
    other.resize(200, 100);
    other.show();
    for (int i = 0; i < 20 && QApplication::activeWindow() != &other; ++i) {
        other.activateWindow();
        Pump(20);
    }
    ASSERT_EQ(QApplication::activeWindow(), &other);
    EXPECT_FALSE(Application->Active()) << "a window that is none of the program's forms";

    TBoardHighlight* h = form->ClockHighlight;
    form->ClockBox->SetItemIndex(2);
    Enter(h);
    TPopupForm* popup = h->Popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->Visible());
    EXPECT_TRUE(h->Hover());
    // Activated, the popup's panel has the focus and its entry has run.
    for (int i = 0; i < 50 && !popup->Active(); ++i) {
        popup->Widget()->activateWindow();
        Pump(20);
    }
    EXPECT_TRUE(popup->Active());
    EXPECT_TRUE(Application->Active());
    EXPECT_EQ(popup->ActiveControl(), form->ClockPanel);
    EXPECT_TRUE(h->PopupActive());
    EXPECT_EQ(form->ClockBox->ItemIndex(), 0);
    popup->Close();

    // A form not yet shown that is given its active control takes the focus there, with the
    // enter notifications, when it is activated: not before.
    auto* later = new TForm(form);
    auto* box = new TButton(later);
    box->SetParent(later);
    bool entered = false;
    box->OnEnter = [&](TObject*) { entered = true; };
    later->SetActiveControl(box);
    EXPECT_FALSE(entered);
    later->Show();
    for (int i = 0; i < 50 && !later->Active(); ++i) {
        later->Widget()->activateWindow();
        Pump(20);
    }
    EXPECT_TRUE(entered);
    EXPECT_EQ(later->ActiveControl(), box);
    delete later;
}

// Every other window of the program belongs to the main window: in front of it, minimised
// and restored with it, and no higher than that (other programs may come in front).
TEST_F(PopupTest, TheProgramsWindowsBelongToTheMainWindow)
{
    Enter(form->ClockHighlight);
    TPopupForm* popup = form->ClockHighlight->Popup();
    ASSERT_NE(popup, nullptr);
    form->SetSup->PCIForm()->Show();
    Pump(20);
    QWindow* main = form->Widget()->windowHandle();
    for (TForm* f : std::vector<TForm*>{popup, form->SetSup->PCIForm()}) {
        SCOPED_TRACE(f->Caption());
        EXPECT_EQ(f->FormStyle(), fsStayOnTop);
        ASSERT_NE(f->Widget()->windowHandle(), nullptr);
        EXPECT_EQ(f->Widget()->windowHandle()->transientParent(), main);
        EXPECT_FALSE(f->Widget()->windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    }
    EXPECT_EQ(main->transientParent(), nullptr);
}

// A popup shown again stands beside its circle where the circle is now: the user may have
// restored and moved the main window meanwhile. Only a popup the user moved keeps its place.
TEST_F(PopupTest, APopupShownAgainStandsBesideItsCircle)
{
    TBoardHighlight* h = form->ClockHighlight;
    auto beside = [&] {
        const TRect circle = OnScreen(h);
        const TRect popup = h->Popup()->BoundsRect();
        return TPoint{circle.Left - popup.Left, circle.Top - popup.Top};
    };
    Enter(h);
    ASSERT_NE(h->Popup(), nullptr);
    const TPoint first = beside();
    LeaveTo(h, kAway);

    form->SetWindowState(wsNormal);
    Pump(50);
    form->SetBounds(120, 70, 831, 645);
    Pump(100);
    ASSERT_EQ(form->Left(), 120);
    Enter(h);
    EXPECT_EQ(beside().X, first.X);
    EXPECT_EQ(beside().Y, first.Y);
    LeaveTo(h, kAway);

    form->SetBounds(60, 40, 831, 645);
    Pump(100);
    Enter(h);
    EXPECT_EQ(beside().X, first.X);
    EXPECT_EQ(beside().Y, first.Y);
    // The user drags it elsewhere: shown there again.
    h->Popup()->SetBounds(30, 500, h->Popup()->Width(), h->Popup()->Height());
    Pump(20);
    LeaveTo(h, kAway);
    Enter(h);
    EXPECT_EQ(h->Popup()->Left(), 30);
    EXPECT_EQ(h->Popup()->Top(), 500);
}

// The main window can be made no smaller than its menu, its title line and the board.
TEST_F(PopupTest, TheMainWindowHoldsItsMenuTitleAndBoard)
{
    form->SetWindowState(wsNormal);
    Pump(50);
    form->SetBounds(10, 10, 200, 150);
    for (int i = 0; i < 5; ++i)
        Pump(40);
    TBoardImage* board = form->BoardImage1;
    TControl* title =
        form->FindComponent("HeaderLabel") ? dynamic_cast<TControl*>(form->FindComponent("HeaderLabel")) : nullptr;
    ASSERT_NE(title, nullptr);
    EXPECT_GE(board->Left(), 0);
    EXPECT_LE(board->Left() + board->Width(), form->ClientWidth());
    EXPECT_GE(board->Top(), title->Top() + title->Height());
    EXPECT_LE(board->Top() + board->Height(), form->ClientHeight());
}

// Circles and jumpers are clicked: the pointer shows a pointing hand over them.
TEST_F(PopupTest, ClickableDrawingsShowAPointingHand)
{
    TBoardImage* board = form->BoardImage1;
    QWidget* surface = board->Widget();
    auto moveTo = [&](TPoint p) {
        QMouseEvent move(QEvent::MouseMove, QPointF(p.X, p.Y), surface->mapToGlobal(QPointF(p.X, p.Y)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(surface, &move);
        return surface->cursor().shape();
    };
    TBoardHighlight* h = form->TermHighlight;
    EXPECT_EQ(moveTo({h->Left() + h->Width() / 2, h->Top() + h->Height() / 2}), Qt::PointingHandCursor);
    EXPECT_EQ(moveTo({300, 60}), Qt::ArrowCursor);
    for (const char* name : {"ClockHighlight", "ClockJumper", "LDOutJumper"}) {
        auto* c = dynamic_cast<TControl*>(form->FindComponent(name));
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(c->Cursor(), crHandPoint) << name;
    }
}
