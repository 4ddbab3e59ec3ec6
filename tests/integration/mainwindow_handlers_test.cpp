// The option handlers of the main window: the combo box, check box and radio buttons of the
// two option panels keep step with the jumper drawings, driven as user input arrives.
#include "fixture.h"

#include "radiopanel.h"
#include "stdctrls.h"
#include "twojumper.h"

namespace {

class OptionsTest : public MainFormTest {
protected:
    // Records every OnClick of the two termination jumpers and of LDCheck, in order, while
    // keeping the bound handlers.
    void TraceTermination()
    {
        auto wrap = [this](TControl* control, const std::string& name) {
            TNotifyEvent bound = control->OnClick;
            control->OnClick = [this, bound, name](TObject* sender) {
                trace.push_back(name);
                if (bound)
                    bound(sender);
            };
        };
        wrap(form->LDOutJumper, "out");
        wrap(form->LDInJumper, "in");
        wrap(form->LDCheck, "check");
    }
    void ExpectTermination(bool closed)
    {
        EXPECT_EQ(form->LDCheck->Checked(), closed);
        EXPECT_EQ(form->LDOutJumper->Closed(), closed);
        EXPECT_EQ(form->LDInJumper->Closed(), closed);
    }

    std::vector<std::string> trace;
};

} // namespace

TEST_F(OptionsTest, ClockBoxStateOtherThanItemZeroClosesTheJumper)
{
    TComboBox* box = form->ClockBox;
    TTwoJumper* jumper = form->ClockJumper;
    box->UserSelected(1); // "8X"
    EXPECT_TRUE(jumper->Closed());
    box->UserSelected(0); // "1X"
    EXPECT_FALSE(jumper->Closed());
    box->UserTyped(); // typing leaves no item selected
    EXPECT_EQ(box->ItemIndex(), -1);
    EXPECT_TRUE(jumper->Closed());
    box->UserSelected(0);
    EXPECT_FALSE(jumper->Closed());
}

TEST_F(OptionsTest, ClickingTheClockJumperSelectsTheMatchingItemWithoutLooping)
{
    TComboBox* box = form->ClockBox;
    TTwoJumper* jumper = form->ClockJumper;
    int changes = 0;
    TNotifyEvent bound = box->OnChange;
    box->OnChange = [&](TObject* sender) {
        ++changes;
        bound(sender);
    };
    ASSERT_EQ(box->ItemIndex(), -1); // no selection before the first click
    jumper->Click();
    EXPECT_TRUE(jumper->Closed());
    EXPECT_EQ(box->ItemIndex(), 1);
    EXPECT_EQ(box->Text(), "8X");
    jumper->Click();
    EXPECT_FALSE(jumper->Closed());
    EXPECT_EQ(box->ItemIndex(), 0);
    EXPECT_EQ(box->Text(), "1X");
    EXPECT_EQ(changes, 0) << "selecting from code fires no OnChange";

    // From a typed text as well.
    box->UserTyped();
    ASSERT_TRUE(jumper->Closed());
    jumper->Click();
    jumper->Click();
    EXPECT_TRUE(jumper->Closed());
    EXPECT_EQ(box->ItemIndex(), 1);
}

TEST_F(OptionsTest, EnteringTheClockPanelShowsTheItemOfTheJumper)
{
    TComboBox* box = form->ClockBox;
    TTwoJumper* jumper = form->ClockJumper;
    // First entry (the popup focuses the panel): the jumper is open.
    form->ClockPanel->DoEnter();
    EXPECT_EQ(box->ItemIndex(), 0);
    EXPECT_EQ(box->Text(), "1X");
    EXPECT_FALSE(jumper->Closed());

    box->UserSelected(1);
    ASSERT_TRUE(jumper->Closed());
    form->ClockPanel->DoEnter();
    EXPECT_EQ(box->ItemIndex(), 1);
    EXPECT_EQ(box->Text(), "8X");
    EXPECT_TRUE(jumper->Closed()) << "entering does not touch the jumper";

    // A typed text is replaced by the item that the closed jumper stands for.
    box->UserTyped();
    form->ClockPanel->DoEnter();
    EXPECT_EQ(box->ItemIndex(), 1);
    EXPECT_TRUE(jumper->Closed());
}

TEST_F(OptionsTest, TickingTerminateClosesBothJumpersAndRs422ShowsItsOwnClosed)
{
    TraceTermination();
    ASSERT_TRUE(form->LD485Radio->Checked());
    form->LDCheck->UserToggled(true);
    ExpectTermination(true);
    EXPECT_TRUE(form->LDOutJumper->Visible());
    EXPECT_FALSE(form->LDInJumper->Visible()) << "the hidden jumper follows unseen";
    EXPECT_EQ(trace, std::vector<std::string>{"check"}) << "setting Closed from code fires no jumper click";

    form->LD422Radio->UserSelected();
    EXPECT_FALSE(form->LD485Radio->Checked());
    EXPECT_FALSE(form->LDOutJumper->Visible());
    EXPECT_TRUE(form->LDInJumper->Visible());
    EXPECT_TRUE(form->LDInJumper->Closed());

    form->LDCheck->UserToggled(false);
    ExpectTermination(false);
}

TEST_F(OptionsTest, ClickingTheVisibleTerminationJumperSetsTheTickAndTheOtherFollows)
{
    TraceTermination();
    for (TTwoJumper* visible : {form->LDOutJumper, form->LDInJumper}) {
        if (visible == form->LDInJumper)
            form->LD422Radio->UserSelected();
        ASSERT_TRUE(visible->Visible());
        trace.clear();
        visible->Click();
        ExpectTermination(true);
        const std::string name = visible == form->LDOutJumper ? "out" : "in";
        // The jumper's click ticks the box, whose click sets both jumpers.
        EXPECT_EQ(trace, (std::vector<std::string>{name, "check"}));
        trace.clear();
        visible->Click();
        ExpectTermination(false);
        EXPECT_EQ(trace, (std::vector<std::string>{name, "check"}));
    }
}

TEST_F(OptionsTest, RadioButtonsSwapTheVisibleJumperAndReselectingChangesNothing)
{
    int radioClicks = 0;
    for (TRadioButton* radio : {form->LD485Radio, form->LD422Radio}) {
        TNotifyEvent bound = radio->OnClick;
        radio->OnClick = [&radioClicks, bound](TObject* sender) {
            ++radioClicks;
            bound(sender);
        };
    }
    form->LD485Radio->UserSelected(); // already selected
    EXPECT_EQ(radioClicks, 0);
    EXPECT_TRUE(form->LDOutJumper->Visible());
    EXPECT_FALSE(form->LDInJumper->Visible());

    form->LD422Radio->UserSelected();
    EXPECT_EQ(radioClicks, 1);
    EXPECT_FALSE(form->LDOutJumper->Visible());
    EXPECT_TRUE(form->LDInJumper->Visible());
    form->LD422Radio->UserSelected();
    EXPECT_EQ(radioClicks, 1);

    form->LD485Radio->UserSelected();
    EXPECT_EQ(radioClicks, 2);
    EXPECT_TRUE(form->LD485Radio->Checked());
    EXPECT_FALSE(form->LD422Radio->Checked());
    EXPECT_TRUE(form->LDOutJumper->Visible());
    EXPECT_FALSE(form->LDInJumper->Visible());
}

TEST_F(OptionsTest, OptionPanelsAreNoRadioGroups)
{
    // Both termination jumpers share a panel but toggle together through the tick, never
    // against each other.
    EXPECT_FALSE(form->ClockPanel->RadioEnabled());
    EXPECT_FALSE(form->TerminPanel->RadioEnabled());
    form->LDOutJumper->Click();
    EXPECT_TRUE(form->LDOutJumper->Closed());
    EXPECT_TRUE(form->LDInJumper->Closed());
}

TEST_F(OptionsTest, LDJumperClickRejectsASenderThatIsNoJumper)
{
    EXPECT_THROW(form->LDJumperClick(form->LDCheck), EInvalidCast);
    EXPECT_FALSE(form->LDCheck->Checked());
}
