// What assistive technology learns of the program through the toolkit's accessibility
// interfaces: the roles and names of the windows, the accessible objects of the drawn
// controls (board image, circles, jumpers, labels) with their states, actions and places, and
// the radio-button group, names and reading order, and accessible actions that run what a
// click runs. Offscreen the toolkit has no bridge and drops every accessibility
// event, so what a listener hears on the bus is proven end to end (test_accessibility.py).
#include "popupfixture.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QMessageBox>
#include <QWidget>

#include <functional>
#include <tuple>

#include "boardhighlight.h"
#include "boardimage.h"
#include "radiopanel.h"
#include "stdctrls.h"
#include "twojumper.h"

namespace {

class AccessibleTest : public PopupTest {
protected:
    static QAccessibleInterface* Of(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }
    // The first descendant with the role and name, depth first.
    static QAccessibleInterface* Find(QAccessibleInterface* parent, QAccessible::Role role, const QString& name)
    {
        for (int i = 0; i < parent->childCount(); ++i) {
            QAccessibleInterface* child = parent->child(i);
            if (child == nullptr)
                continue;
            if (child->role() == role && child->text(QAccessible::Name) == name)
                return child;
            if (QAccessibleInterface* found = Find(child, role, name))
                return found;
        }
        return nullptr;
    }
    // The object of a drawn control among its parent's children, by the place it covers (the
    // two termination jumpers lie on the same spot; only one is shown at a time).
    static QAccessibleInterface* Of(TControl* control)
    {
        QAccessibleInterface* parent = Of(control->Parent()->ClientWidget());
        const QPoint origin = control->Parent()->ClientWidget()->mapToGlobal(QPoint(control->Left(), control->Top()));
        const QRect place(origin, QSize(control->Width(), control->Height()));
        for (int i = 0; i < parent->childCount(); ++i)
            if (QAccessibleInterface* child = parent->child(i); child != nullptr && child->rect() == place)
                return child;
        return nullptr;
    }
};

TEST_F(AccessibleTest, WindowsReportTheirRoleWithTheirCaptionAsName)
{
    TPopupForm* popup = Open(form->ClockHighlight);
    struct Case {
        TForm* window;
        QAccessible::Role role;
        const char* name;
    };
    const Case cases[] = {{form, QAccessible::Window, "Setup"},
                          {popup, QAccessible::Dialog, "Baud Multiplier"},
                          {form->SetSup->FHelpForm, QAccessible::Dialog, "Help"},
                          {form->SetSup->FTechForm, QAccessible::Dialog, "Technical Support"},
                          {form->SetSup->PCIForm(), QAccessible::Dialog, "OCTA-422(485) Cards installed"}};
    for (const Case& c : cases) {
        QAccessibleInterface* iface = Of(c.window->Widget());
        ASSERT_NE(iface, nullptr) << c.name;
        EXPECT_EQ(iface->role(), c.role) << c.name;
        EXPECT_EQ(iface->text(QAccessible::Name).toStdString(), c.name);
    }

    QMessageBox box(QMessageBox::Critical, "Setup", "Invalid data type for 'PCICommonConfig'.");
    QAccessibleInterface* alert = Of(&box);
    EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
    EXPECT_EQ(alert->text(QAccessible::Name), "Setup");
    EXPECT_EQ(alert->text(QAccessible::Description), "Invalid data type for 'PCICommonConfig'.");
}

TEST_F(AccessibleTest, TheBoardIsAPictureNamedAfterTheCardAndItsCirclesArePushButtons)
{
    QAccessibleInterface* window = Of(form->Widget());
    const std::string title = form->SetSup->HeaderLabel()->Caption();
    ASSERT_FALSE(title.empty());
    EXPECT_NE(Find(window, QAccessible::StaticText, QString::fromStdString(title)), nullptr) << "the title line";
    QAccessibleInterface* board = Find(window, QAccessible::Graphic, "OCTA-422(485) board");
    ASSERT_NE(board, nullptr);
    EXPECT_FALSE(board->text(QAccessible::Description).isEmpty());
    ASSERT_EQ(board->childCount(), 3);
    // In the order of the screen: the connector's Port Test at the left edge first, then Port
    // Termination.
    auto* portTest = static_cast<TBoardHighlight*>(form->FindComponent("PortTestHighlight"));
    const std::tuple<TBoardHighlight*, int, QString> circles[] = {
        {portTest, 0, "Calibration"}, {form->TermHighlight, 1, "Settings"}, {form->ClockHighlight, 2, "Settings"}};
    for (const auto& [h, i, menu] : circles) {
        QAccessibleInterface* circle = board->child(i);
        ASSERT_NE(circle, nullptr);
        EXPECT_EQ(circle->role(), QAccessible::Button);
        EXPECT_EQ(circle->text(QAccessible::Name).toStdString(), h->PopupCaption());
        EXPECT_EQ(circle->text(QAccessible::Description), menu);
        EXPECT_EQ(circle->parent(), board);
        EXPECT_EQ(board->indexOfChild(circle), i);
        // On screen where the circle is drawn, so a magnifier finds it.
        const QPoint origin = form->BoardImage1->Widget()->mapToGlobal(QPoint(h->Left(), h->Top()));
        EXPECT_EQ(circle->rect(), QRect(origin, QSize(h->Width(), h->Height())));
        EXPECT_EQ(board->childAt(circle->rect().center().x(), circle->rect().center().y()), circle);
        ASSERT_NE(circle->actionInterface(), nullptr);
        EXPECT_EQ(circle->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    }
}

TEST_F(AccessibleTest, JumpersLabelsAndRadioButtonsInsideThePopups)
{
    Open(form->ClockHighlight);
    Open(form->TermHighlight);
    struct Case {
        TControl* control;
        QAccessible::Role role;
        const char* name;
        bool checked;
        bool visible;
    };
    const Case cases[] = {
        {form->ClockJumper, QAccessible::CheckBox, "X8 CLK jumper", false, true},
        {form->Label1, QAccessible::StaticText, "X8 CLK", false, true},
        {form->LDOutJumper, QAccessible::CheckBox, "termination jumper A, RS-485", false, true},
        {form->LDInJumper, QAccessible::CheckBox, "termination jumper A, RS-422", false, false},
        {form->Label2, QAccessible::StaticText, "A", false, true},
        {form->LD485Radio, QAccessible::RadioButton, "RS-485 (OCTA-485)", true, true},
        {form->LD422Radio, QAccessible::RadioButton, "RS-422 (OCTA-422)", false, true},
    };
    for (const Case& c : cases) {
        auto* windowed = dynamic_cast<TWinControl*>(c.control);
        QAccessibleInterface* iface = windowed != nullptr ? Of(windowed->Widget()) : Of(c.control);
        ASSERT_NE(iface, nullptr) << c.name;
        EXPECT_EQ(iface->role(), c.role) << c.name;
        EXPECT_EQ(iface->text(QAccessible::Name).toStdString(), c.name);
        EXPECT_EQ(iface->state().checked, c.checked) << c.name;
        EXPECT_EQ(iface->state().invisible, !c.visible) << c.name;
        if (c.role != QAccessible::StaticText) {
            EXPECT_TRUE(iface->state().checkable) << c.name;
        }
    }
    // The drawing tells how the pins lie; so does the description.
    EXPECT_EQ(Of(form->ClockJumper)->text(QAccessible::Description),
              "Two-pin jumper, pins side by side; checked while a cap closes them");
    EXPECT_EQ(Of(form->LDOutJumper)->text(QAccessible::Description),
              "Two-pin jumper, pins one above the other; checked while a cap closes them");

    // The two radio buttons are a group of their own, named by what it chooses, which labels
    // each button; each button tells its place in it.
    QAccessibleInterface* radio = Of(form->LD485Radio->Widget());
    QAccessibleInterface* group = radio->parent();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), "Port type");
    const auto labels = radio->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.first().first, group);
    EXPECT_EQ(radio->text(QAccessible::Description), "1 of 2");
    EXPECT_EQ(Of(form->LD422Radio->Widget())->text(QAccessible::Description), "2 of 2");
    ASSERT_EQ(group->childCount(), 2);
    EXPECT_EQ(group->child(0), radio);
    EXPECT_EQ(group->child(1), Of(form->LD422Radio->Widget()));
    EXPECT_EQ(group->parent(), Of(form->TerminPanel->Widget()));
    EXPECT_GE(group->parent()->indexOfChild(group), 0);
    EXPECT_EQ(group->parent()->indexOfChild(Of(form->LD422Radio->Widget())), -1) << "only inside the group";
}

TEST_F(AccessibleTest, PressingACircleOpensAndPinsItsPopupAndTheCircleReadsPressed)
{
    QAccessibleInterface* circle = Find(Of(form->Widget()), QAccessible::Button, "Baud Multiplier");
    ASSERT_NE(circle, nullptr);
    EXPECT_FALSE(circle->state().pressed);
    circle->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    Pump(20);
    TPopupForm* popup = form->ClockHighlight->Popup();
    ASSERT_TRUE(popup != nullptr && popup->Visible());
    EXPECT_TRUE(form->ClockHighlight->Pinned());
    EXPECT_TRUE(circle->state().pressed);

    // Pressing again keeps it open; Done closes it and the circle is released.
    circle->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    Pump(20);
    EXPECT_TRUE(popup->Visible());
    EXPECT_TRUE(circle->state().pressed);
    form->ClockHighlight->DoneButtonClick(nullptr);
    Pump(20);
    EXPECT_FALSE(popup->Visible());
    EXPECT_FALSE(circle->state().pressed);
}

TEST_F(AccessibleTest, AJumperReadsWhatEveryControlMadeOfIt)
{
    Open(form->ClockHighlight);
    Open(form->TermHighlight);
    QAccessibleInterface* clock = Of(form->ClockJumper);
    QAccessibleInterface* out = Of(form->LDOutJumper);
    QAccessibleInterface* in = Of(form->LDInJumper);
    ASSERT_TRUE(clock != nullptr && out != nullptr && in != nullptr);
    ASSERT_EQ(clock->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::toggleAction()});

    struct Step {
        const char* what;
        std::function<void()> act;
        QAccessibleInterface* iface;
        bool checked;
        bool visible;
    };
    const Step steps[] = {
        {"the jumper's own action",
         [&] { clock->actionInterface()->doAction(QAccessibleActionInterface::toggleAction()); }, clock, true, true},
        {"the combo box", [&] { form->ClockBox->UserSelected(0); }, clock, false, true},
        {"the check box, visible jumper", [&] { form->LDCheck->UserToggled(true); }, out, true, true},
        {"the check box, hidden jumper", [&] { form->LDCheck->UserToggled(false); }, in, false, false},
        {"the radio buttons show one", [&] { form->LD422Radio->UserSelected(); }, in, false, true},
        {"the radio buttons hide the other", [&] { form->LD485Radio->UserSelected(); }, in, false, false},
    };
    for (const Step& step : steps) {
        step.act();
        Pump();
        EXPECT_EQ(step.iface->state().checked, step.checked) << step.what;
        EXPECT_EQ(step.iface->state().invisible, !step.visible) << step.what;
    }
    EXPECT_EQ(form->ClockBox->ItemIndex(), 0);
}

TEST_F(AccessibleTest, TheFocusOnADrawnControlAndItsName)
{
    Open(form->ClockHighlight);
    QAccessibleInterface* panel = Of(form->ClockPanel->ClientWidget());
    QAccessibleInterface* jumper = Of(form->ClockJumper);
    ASSERT_NE(jumper, nullptr);
    EXPECT_TRUE(jumper->state().focusable);
    EXPECT_FALSE(jumper->state().focused);
    for (int i = 0; i < 2; ++i) { // combo box, jumper
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(QApplication::focusWidget(), &tab);
        Pump();
    }
    ASSERT_TRUE(form->ClockJumper->Focused());
    EXPECT_TRUE(jumper->state().focused);
    EXPECT_EQ(panel->focusChild(), jumper);

    form->ClockJumper->SetAccessibleName("clock jumper");
    EXPECT_EQ(jumper->text(QAccessible::Name), "clock jumper");
}

TEST_F(AccessibleTest, ThePopupsReadInTheOrderOfTheScreenWithEveryControlNamed)
{
    TPopupForm* clock = Open(form->ClockHighlight);
    TPopupForm* term = Open(form->TermHighlight);
    auto names = [](QAccessibleInterface* parent) {
        std::vector<std::string> out;
        for (int i = 0; i < parent->childCount(); ++i)
            out.push_back(parent->child(i)->text(QAccessible::Name).toStdString());
        return out;
    };
    // Row by row, left to right: the combo box beside its jumper and that jumper's label;
    // the group above Terminate, Terminate beside the port's letter and the two jumpers.
    // (The combo box lies in an unnamed holder; the box itself is labelled, below.)
    EXPECT_EQ(names(Of(form->ClockPanel->ClientWidget())), (std::vector<std::string>{"", "X8 CLK jumper", "X8 CLK"}));
    EXPECT_EQ(Of(form->ClockPanel->ClientWidget())->child(0), Of(form->ClockBox->Widget()));
    EXPECT_EQ(names(Of(form->TerminPanel->ClientWidget())),
              (std::vector<std::string>{"Port type", "Terminate", "A", "termination jumper A, RS-485",
                                        "termination jumper A, RS-422"}));
    // The popup: the option panel named after it, the explanation (labelled), the buttons.
    for (TPopupForm* popup : {clock, term}) {
        const auto children = names(Of(popup->ClientWidget()));
        ASSERT_GE(children.size(), 5u);
        EXPECT_EQ(children[0], popup->Caption());
        EXPECT_EQ(std::vector<std::string>(children.begin() + 1, children.begin() + 5),
                  (std::vector<std::string>{"Explanation", "Previous", "Next", "Done"}));
    }
    // The explanation is heard whole: its description is all of its text.
    auto* memo = dynamic_cast<TMemo*>(clock->FindComponent("StatusMemo"));
    ASSERT_NE(memo, nullptr);
    QString whole;
    for (const std::string& line : form->ClockPanel->Lines()->Items())
        whole += QString::fromStdString(line) + ' ';
    EXPECT_EQ(Of(memo->Widget())->text(QAccessible::Description), whole.simplified());
    EXPECT_TRUE(whole.size() > 100) << "more than a line";

    // The combo box is labelled by the option it sets, not named by its value.
    form->ClockBox->SetItemIndex(1);
    auto* box = form->ClockBox->Widget()->findChild<QComboBox*>();
    ASSERT_NE(box, nullptr);
    const auto labels = Of(box)->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.first().first->text(QAccessible::Name), "Baud Multiplier");
}

TEST_F(AccessibleTest, EveryCheckBoxAndRadioButtonActionRunsWhatAClickRuns)
{
    Open(form->TermHighlight);
    QAccessibleInterface* check = Of(form->LDCheck->Widget());
    ASSERT_NE(check->actionInterface(), nullptr);
    ASSERT_TRUE(check->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    for (bool closed : {true, false}) {
        check->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        Pump();
        EXPECT_EQ(form->LDCheck->Checked(), closed);
        EXPECT_EQ(form->LDOutJumper->Closed(), closed) << "the check box's handler ran";
        EXPECT_EQ(form->LDInJumper->Closed(), closed);
    }
    // A radio button's press and toggle both select it, as a click; neither clears it.
    QAccessibleInterface* rs422 = Of(form->LD422Radio->Widget());
    for (const QString& action :
         {QAccessibleActionInterface::toggleAction(), QAccessibleActionInterface::pressAction()}) {
        form->LD485Radio->UserSelected();
        rs422->actionInterface()->doAction(action);
        Pump();
        EXPECT_TRUE(form->LD422Radio->Checked()) << action.toStdString();
        EXPECT_FALSE(form->LD485Radio->Checked());
        EXPECT_TRUE(form->LDInJumper->Visible()) << "the radio handler ran";
        rs422->actionInterface()->doAction(action);
        Pump();
        EXPECT_TRUE(form->LD422Radio->Checked()) << "selecting the selected one keeps it";
    }
}

} // namespace
