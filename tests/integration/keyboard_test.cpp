// Keyboard and pointer in the option popups as on the old platform: Tab through every control
// (drawn jumpers included) in the order the eye reads them, with Space on a jumper, the radio
// group's single tab stop and its arrow keys, Enter on buttons and Escape on popups, the
// circles of the main window as tab stops pressed by Space and Enter, focus marks that show
// once the keyboard is in use, clicks on the whole bounds of check boxes and radio buttons,
// clicks on drawn controls that leave the focus alone, and the double click on a jumper.
#include "popupfixture.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPalette>
#include <QWidget>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>

#include "accessible.h"
#include "boardhighlight.h"
#include "boardimage.h"
#include "radiopanel.h"
#include "stdctrls.h"
#include "twojumper.h"

namespace {

class KeyboardTest : public PopupTest {
protected:
    static TButton* Button(TForm* popup, const char* name)
    {
        return dynamic_cast<TButton*>(popup->FindComponent(name));
    }

    static void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr) << "no widget has the focus";
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers);
        QApplication::sendEvent(target, &release);
        Pump();
    }
    // The control with the keyboard focus: a drawn one when its window control holds it.
    static TControl* Focus()
    {
        TWinControl* control = TWinControl::FromWidget(QApplication::focusWidget());
        if (control == nullptr)
            return nullptr;
        TControl* drawn = FocusedDrawnChild(control);
        return drawn != nullptr && control->ClientWidget()->hasFocus() ? drawn : control;
    }

    // A left click at `p` of the widget, as the window system delivers it (so that it may move
    // the focus): press and release, or the four events of a double click.
    static void Click(QWidget* w, QPoint p, bool twice = false)
    {
        const QPointF global = w->mapToGlobal(QPointF(p));
        auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
            QMouseEvent event(type, QPointF(p), global, Qt::LeftButton, buttons, Qt::NoModifier);
            QSpontaneKeyEvent::setSpontaneous(&event);
            QApplication::instance()->notify(w, &event);
        };
        send(QEvent::MouseButtonPress, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, Qt::NoButton);
        if (twice) {
            send(QEvent::MouseButtonDblClick, Qt::LeftButton);
            send(QEvent::MouseButtonRelease, Qt::NoButton);
        }
        Pump();
    }
    // A click on a drawn control lands on its parent's window.
    static void ClickDrawn(TControl* c, bool twice = false)
    {
        Click(c->Parent()->ClientWidget(), QPoint(c->Left() + c->Width() / 2, c->Top() + c->Height() / 2), twice);
    }
};

TEST_F(KeyboardTest, TabReachesEveryControlOfThePopupInOrderAndSpaceTogglesAJumper)
{
    TPopupForm* clock = Open(form->ClockHighlight);
    // As the eye reads the window: the combo box and its jumper beside it, the explanation
    // below, then the row of buttons.
    const std::vector<TControl*> clockStops{form->ClockBox,
                                            form->ClockJumper,
                                            dynamic_cast<TControl*>(clock->FindComponent("StatusMemo")),
                                            Button(clock, "PreviousButton"),
                                            Button(clock, "NextButton"),
                                            Button(clock, "DoneButton")};
    ASSERT_EQ(Focus(), form->ClockPanel) << "the popup opens with the focus on its panel";
    for (std::size_t i = 0; i < 2 * clockStops.size(); ++i) {
        Key(Qt::Key_Tab);
        EXPECT_EQ(Focus(), clockStops[i % clockStops.size()]) << "Tab number " << i + 1 << " (round the window)";
    }
    // Back from the combo box: the last stop, then the one before it.
    ASSERT_EQ(Focus(), clockStops.back());
    Key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(Focus(), clockStops[clockStops.size() - 2]);

    for (int i = 0; i < 3; ++i)
        Key(Qt::Key_Tab); // Done, combo box, jumper
    ASSERT_EQ(Focus(), form->ClockJumper);
    EXPECT_TRUE(form->ClockJumper->Focused());
    const bool closed = form->ClockJumper->Closed();
    Key(Qt::Key_Space);
    EXPECT_NE(form->ClockJumper->Closed(), closed) << "Space clicks the focused jumper";
    EXPECT_EQ(form->ClockBox->ItemIndex(), form->ClockJumper->Closed() ? 1 : 0) << "and the handlers follow";

    // The termination popup: the radio group first, though the layout gives Terminate the first
    // tab order; the unselected radio button is no stop, the hidden jumper neither; Terminate
    // and the jumper beside it on one row, left to right.
    clock->Close();
    TPopupForm* term = Open(form->TermHighlight);
    const std::vector<TControl*> termStops{form->LD485Radio, form->LDCheck, form->LDOutJumper,
                                           dynamic_cast<TControl*>(term->FindComponent("StatusMemo")),
                                           Button(term, "PreviousButton")};
    for (TControl* stop : termStops) {
        Key(Qt::Key_Tab);
        EXPECT_EQ(Focus(), stop) << stop->Name();
    }
}

TEST_F(KeyboardTest, TheFocusedJumperIsFramedInTheFocusColour)
{
    Open(form->ClockHighlight);
    Key(Qt::Key_Tab);
    Key(Qt::Key_Tab);
    ASSERT_EQ(Focus(), form->ClockJumper);
    TTwoJumper* jumper = form->ClockJumper;
    QWidget* panel = form->ClockPanel->ClientWidget();
    const QImage shot = panel->grab().toImage();
    const QRgb focus = panel->palette().color(QPalette::Active, QPalette::Highlight).rgb();
    // Two pixels wide, just outside the jumper; the jumper itself is not painted over.
    for (int d : {1, 2}) {
        EXPECT_EQ(shot.pixel(jumper->Left() - d, jumper->Top() + 5), focus);
        EXPECT_EQ(shot.pixel(jumper->Left() + jumper->Width() - 1 + d, jumper->Top() + 5), focus);
        EXPECT_EQ(shot.pixel(jumper->Left() + 5, jumper->Top() - d), focus);
        EXPECT_EQ(shot.pixel(jumper->Left() + 5, jumper->Top() + jumper->Height() - 1 + d), focus);
    }
    EXPECT_NE(shot.pixel(jumper->Left(), jumper->Top() + 5), focus);
    EXPECT_NE(shot.pixel(jumper->Left() - 3, jumper->Top() + 5), focus);

    Key(Qt::Key_Tab); // on to Previous: the mark goes
    const QImage after = panel->grab().toImage();
    EXPECT_NE(after.pixel(jumper->Left() - 1, jumper->Top() + 5), focus);
}

TEST_F(KeyboardTest, OnlyTheSelectedRadioButtonIsATabStopAndArrowsMoveTheSelection)
{
    Open(form->TermHighlight);
    EXPECT_TRUE(form->LD485Radio->TabStop());
    EXPECT_FALSE(form->LD422Radio->TabStop()) << "the unselected button of a group is no tab stop";

    form->LD485Radio->Widget()->setFocus();
    Pump();
    struct Step {
        int key;
        TRadioButton* selected;
    };
    const Step steps[] = {{Qt::Key_Down, form->LD422Radio},
                          {Qt::Key_Down, form->LD485Radio},
                          {Qt::Key_Up, form->LD422Radio},
                          {Qt::Key_Left, form->LD485Radio},
                          {Qt::Key_Right, form->LD422Radio}};
    for (const Step& step : steps) {
        Key(step.key);
        TRadioButton* other = step.selected == form->LD485Radio ? form->LD422Radio : form->LD485Radio;
        EXPECT_TRUE(step.selected->Checked()) << step.selected->Name();
        EXPECT_FALSE(other->Checked());
        EXPECT_EQ(Focus(), step.selected) << "the focus goes with the selection, round the group";
        EXPECT_TRUE(step.selected->TabStop());
        EXPECT_FALSE(other->TabStop());
        // The handlers ran as for a click: the jumper of the selected mode shows.
        EXPECT_EQ(form->LDInJumper->Visible(), form->LD422Radio->Checked());
        EXPECT_EQ(form->LDOutJumper->Visible(), form->LD485Radio->Checked());
    }
}

TEST_F(KeyboardTest, CheckBoxesAndRadioButtonsTakeClicksOnTheirWholeBounds)
{
    Open(form->TermHighlight);
    // The far corner, beyond the box and the caption's text.
    Click(form->LDCheck->Widget(), QPoint(form->LDCheck->Width() - 2, form->LDCheck->Height() - 2));
    EXPECT_TRUE(form->LDCheck->Checked());
    EXPECT_TRUE(form->LDOutJumper->Closed()) << "the click ran the check box's handler";
    Click(form->LD422Radio->Widget(), QPoint(form->LD422Radio->Width() - 2, form->LD422Radio->Height() - 2));
    EXPECT_TRUE(form->LD422Radio->Checked());
    EXPECT_FALSE(form->LD485Radio->Checked());
}

TEST_F(KeyboardTest, ClicksOnAJumperOrOnThePanelLeaveTheFocusInTheComboBox)
{
    Open(form->ClockHighlight);
    form->ClockBox->Widget()->setFocus();
    Pump();
    QWidget* focus = QApplication::focusWidget();
    ASSERT_EQ(Focus(), form->ClockBox);
    ASSERT_EQ(form->ClockBox->ItemIndex(), 0);

    ClickDrawn(form->ClockJumper);
    EXPECT_TRUE(form->ClockJumper->Closed());
    EXPECT_EQ(form->ClockBox->ItemIndex(), 1);
    Click(form->ClockPanel->ClientWidget(), QPoint(2, 2)); // empty panel
    EXPECT_EQ(QApplication::focusWidget(), focus);
    // So the arrow keys still reach the combo box: Up picks "1X", which opens the jumper.
    Key(Qt::Key_Up);
    EXPECT_EQ(form->ClockBox->ItemIndex(), 0);
    EXPECT_FALSE(form->ClockJumper->Closed());
}

TEST_F(KeyboardTest, ADoubleClickOnAJumperIsOneClickAndOneDoubleClick)
{
    Open(form->ClockHighlight);
    int clicks = 0;
    int doubleClicks = 0;
    TNotifyEvent bound = form->ClockJumper->OnClick;
    form->ClockJumper->OnClick = [&](TObject* sender) {
        ++clicks;
        bound(sender);
    };
    form->ClockJumper->OnDblClick = [&](TObject*) { ++doubleClicks; };
    ClickDrawn(form->ClockJumper, true);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(doubleClicks, 1);
    EXPECT_TRUE(form->ClockJumper->Closed()) << "toggled once, not twice";
    EXPECT_EQ(form->ClockBox->ItemIndex(), 1);
}

TEST_F(KeyboardTest, EnterPressesTheFocusedButtonAndEscapeClosesThePopup)
{
    // Enter on Done closes; on Next the next popup opens; on Previous the one before.
    struct Case {
        const char* button;
        TBoardHighlight* from;
        TBoardHighlight* opens; // nullptr: the popup just closes
    };
    const Case cases[] = {{"DoneButton", form->ClockHighlight, nullptr},
                          {"NextButton", form->ClockHighlight, form->TermHighlight},
                          {"PreviousButton", form->TermHighlight, form->ClockHighlight}};
    for (const Case& c : cases) {
        TPopupForm* popup = Open(c.from);
        TButton* button = Button(popup, c.button);
        button->SetFocus();
        Pump();
        ASSERT_EQ(Focus(), button) << c.button;
        Key(Qt::Key_Return);
        EXPECT_FALSE(popup->Visible()) << "Enter on " << c.button;
        if (c.opens != nullptr) {
            ASSERT_NE(c.opens->Popup(), nullptr) << c.button;
            EXPECT_TRUE(c.opens->Popup()->Visible()) << c.button;
            c.opens->Popup()->Close();
        }
        Pump();
    }

    // Escape closes a popup as its close box does, wherever its focus is and however it was
    // opened: from the menu, or pinned by a click on the circle.
    TPopupForm* clock = Open(form->ClockHighlight);
    form->ClockBox->SetFocus();
    Pump();
    ASSERT_EQ(Focus(), form->ClockBox);
    Key(Qt::Key_Escape);
    EXPECT_FALSE(clock->Visible());
    EXPECT_FALSE(form->ClockHighlight->Hover()) << "the close handler ran: the circle is dark again";

    form->TermHighlight->Perform(CM_MOUSEENTER, 0, 0);
    form->TermHighlight->Click();
    Pump(20);
    TPopupForm* term = form->TermHighlight->Popup();
    ASSERT_TRUE(term != nullptr && term->Visible() && form->TermHighlight->Pinned());
    Key(Qt::Key_Escape);
    EXPECT_FALSE(term->Visible());
}

TEST_F(KeyboardTest, TheCirclesAreTabStopsOfTheMainWindowAndSpaceOrEnterPressesThem)
{
    // The board holds the first circle in reading order (the connector's); Tab goes on to the
    // next, and round.
    const std::vector<TControl*> circles{form->TermHighlight, form->ClockHighlight,
                                         static_cast<TControl*>(form->FindComponent("PortTestHighlight"))};
    form->Widget()->activateWindow();
    form->BoardImage1->ClientWidget()->setFocus();
    Pump();
    for (std::size_t i = 0; i < 5; ++i) {
        Key(Qt::Key_Tab);
        EXPECT_EQ(Focus(), circles[i % circles.size()]) << "Tab number " << i + 1;
    }
    ASSERT_EQ(Focus(), form->ClockHighlight);

    // Space and Enter press a focused circle as a click does: its popup opens and stays.
    for (int key : {Qt::Key_Space, Qt::Key_Return}) {
        form->Widget()->activateWindow();
        form->BoardImage1->ClientWidget()->setFocus(Qt::TabFocusReason);
        Pump();
        ASSERT_EQ(Focus(), form->ClockHighlight) << "the board keeps its focused circle";
        Key(key);
        TPopupForm* popup = form->ClockHighlight->Popup();
        ASSERT_NE(popup, nullptr);
        EXPECT_TRUE(popup->Visible());
        EXPECT_TRUE(form->ClockHighlight->Pinned());
        EXPECT_EQ(Focus(), form->ClockPanel) << "the popup takes the focus, on its panel";
        popup->Close();
        Pump();
    }
}

TEST_F(KeyboardTest, FocusMarksShowOnceTheKeyboardIsInUseAndGoWithAClick)
{
    // A circle with the focus is framed in the focus colour after a key, not after a click.
    QWidget* board = form->BoardImage1->ClientWidget();
    const QRgb focus = board->palette().color(QPalette::Active, QPalette::Highlight).rgb();
    TControl* circle = form->ClockHighlight;
    auto framed = [&] {
        const QImage shot = board->grab().toImage();
        return shot.pixel(circle->Left() - 1, circle->Top() + circle->Height() / 2) == focus
            && shot.pixel(circle->Left() + circle->Width(), circle->Top() + circle->Height() / 2) == focus;
    };
    Click(board, QPoint(2, 2));
    form->Widget()->activateWindow();
    board->setFocus();
    Pump();
    Key(Qt::Key_Tab); // past the Port Termination circle
    Key(Qt::Key_Tab);
    ASSERT_EQ(Focus(), circle);
    EXPECT_TRUE(framed()) << "the focused circle after Tab";
    Click(board, QPoint(2, 2)); // a click on the photograph: the mouse is in use
    board->setFocus(Qt::TabFocusReason);
    Pump();
    ASSERT_EQ(Focus(), circle);
    EXPECT_FALSE(framed()) << "no mark while the mouse is in use";

    // The option panel that takes the focus as a popup opens is framed inside its edges once
    // the keyboard is in use.
    Key(Qt::Key_Space);
    ASSERT_EQ(Focus(), form->ClockPanel);
    const QImage shot = form->ClockPanel->ClientWidget()->grab().toImage();
    const int w = form->ClockPanel->Width();
    const int h = form->ClockPanel->Height();
    for (QPoint p : {QPoint(0, h / 2), QPoint(1, h / 2), QPoint(w - 1, h / 2), QPoint(w / 2, 0), QPoint(w / 2, h - 1)})
        EXPECT_EQ(shot.pixel(p), focus) << p.x() << "," << p.y();
}

TEST_F(KeyboardTest, ALoneAltThatArrivesLateDoesNotShutTheOpenMenu)
{
    // A screen reader hands the keys back late: the Alt of Alt+S reaches the main window after
    // the shortcut has opened the menu, as a posted (not spontaneous) press and release.
    QMenuBar* bar = form->Widget()->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    QMenu* settings = nullptr;
    for (QAction* action : bar->actions())
        if (action->menu() != nullptr && action->menu()->title() == "&Settings")
            settings = action->menu();
    ASSERT_NE(settings, nullptr);
    form->Widget()->activateWindow();
    Pump();
    bar->setActiveAction(settings->menuAction());
    Pump();
    ASSERT_TRUE(settings->isVisible());
    ASSERT_EQ(QApplication::activePopupWidget(), settings);
    for (QObject* target :
         {static_cast<QObject*>(form->Widget()->windowHandle()), static_cast<QObject*>(form->Widget())}) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
        Pump();
        EXPECT_TRUE(settings->isVisible()) << "the menu stays open for the arrows and Enter";
    }
    // Keys meant for the menu itself still reach it: Escape shuts it.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(settings, &escape);
    Pump();
    EXPECT_FALSE(settings->isVisible());
}

} // namespace
