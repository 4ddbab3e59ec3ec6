// The option panel: construction, the radio rule for its jumpers, final anchors, the
// explanation lines and the design-state hiding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "control.h"
#include "forms.h"
#include "radiopanel.h"
#include "stdctrls.h"
#include "testapp.h"
#include "twojumper.h"

namespace {

// A jumper class of another name does not belong to the group.
class TBigJumper : public TTwoJumper {
public:
    using TTwoJumper::TTwoJumper;
    // Only the reported name differs; toggling and the closed state come from TTwoJumper. A group
    // that picked its members by C++ type would therefore take this one in.
    std::string ClassName() const override { return "TBigJumper"; }
};

// Tests that need a group call Build, which fills the members below; the others put a panel of
// their own on the stack and leave these members empty. A test that calls Build repeatedly must
// delete the panel and clear the vectors in between, because Build neither frees nor resets
// anything.
class RadioPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TestApplication(); }

    // A panel with `count` jumpers (closed where `closed` says) and, around them, the things
    // the radio rule must skip: a check box, a renamed jumper class and a jumper nested in a
    // child panel. Everything is owned by the panel.
    void Build(const std::vector<bool>& closed)
    {
        panel = new TRadioPanel(nullptr);
        auto* box = new TCheckBox(panel);
        box->SetParent(panel);
        for (bool c : closed) {
            auto* j = new TTwoJumper(panel);
            j->SetParent(panel);
            j->SetClosed(c);
            // Creation order is kept, so an index in a test's case table picks the same jumper
            // here. The renamed and the nested jumper stay out of this list and are checked
            // separately.
            jumpers.push_back(j);
        }
        big = new TBigJumper(panel);
        big->SetParent(panel);
        // Starts closed, as the nested one does, so that a rule reaching too far would open it and
        // be noticed.
        big->SetClosed(true);
        auto* inner = new TPanel(panel);
        inner->SetParent(panel);
        nested = new TTwoJumper(panel);
        nested->SetParent(inner);
        nested->SetClosed(true);
        // Connected last, so the SetClosed calls above cannot leave entries in changes.
        panel->OnRadioChange = [this](TObject* sender) { changes.push_back(sender); };
    }
    // The pointer is null when a test built no panel or has already deleted it; delete then does
    // nothing.
    void TearDown() override { delete panel; }

    std::vector<bool> States() const
    {
        std::vector<bool> s;
        for (TTwoJumper* j : jumpers)
            s.push_back(j->Closed());
        return s;
    }
    void ExpectStrangersUntouched() const
    {
        EXPECT_TRUE(big->Closed());
        EXPECT_TRUE(nested->Closed());
    }

    TRadioPanel* panel = nullptr;
    // Not owning: the pointers dangle once the panel is deleted.
    std::vector<TTwoJumper*> jumpers;
    TTwoJumper* big = nullptr;
    TTwoJumper* nested = nullptr;
    // One entry per notification, so the tests check the number of events as well as the sender.
    std::vector<TObject*> changes;
};

} // namespace

TEST_F(RadioPanelTest, ConstructionDefaults)
{
    TRadioPanel p(nullptr);
    EXPECT_EQ(p.ClassName(), "TRadioPanel");
    EXPECT_EQ(p.Anchors(), akLeft | akTop);
    EXPECT_EQ(p.FinalAnchors(), akLeft | akTop);
    EXPECT_FALSE(p.FInPopup);
    EXPECT_EQ(p.ControlStyle() & csSetCaption, 0u);
    EXPECT_EQ(p.Caption(), "");
    EXPECT_FALSE(p.RadioEnabled());
    EXPECT_EQ(p.BevelOuter(), bvNone);
    EXPECT_EQ(p.BevelInner(), bvNone);
    EXPECT_EQ(p.Width(), 194);
    EXPECT_EQ(p.Height(), 100);
    // ASSERT rather than EXPECT, since the next line dereferences the pointer.
    ASSERT_NE(p.Lines(), nullptr);
    EXPECT_EQ(p.Lines()->Count(), 0);
    EXPECT_EQ(p.MemoHeight(), 58);
    EXPECT_FALSE(p.Visible());
    EXPECT_EQ(p.Color(), clBtnFace);
}

TEST_F(RadioPanelTest, SelectJumperClosesTheOneAndOpensTheOthers)
{
    struct Case {
        const char* name;
        std::vector<bool> before;
        int selected;
        bool notified;
    };
    const Case cases[] = {
        {"another is closed", {true, false, false}, 1, true},
        {"the selected one is open, all open", {false, false, false}, 2, true},
        {"already the only closed one", {false, true, false}, 1, false},
        {"several closed", {true, true, true}, 0, true},
        {"a single jumper, open", {false}, 0, true},
        {"a single jumper, closed", {true}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(c.before);
        panel->SelectJumper(jumpers[c.selected]);
        // Whatever the start, only the selected jumper may end up closed: {true, true, true} with
        // 0 selected gives {true, false, false}.
        std::vector<bool> after(c.before.size(), false);
        after[c.selected] = true;
        EXPECT_EQ(States(), after);
        // One event at most, however many jumpers change: with several closed, two are opened but
        // a single notification names the selected one.
        const std::vector<TObject*> expected =
            c.notified ? std::vector<TObject*>{jumpers[c.selected]} : std::vector<TObject*>{};
        EXPECT_EQ(changes, expected);
        ExpectStrangersUntouched();
        // Build appends to jumpers, so without the clearing an index in the next case would reach
        // a jumper of the deleted panel. The null keeps TearDown from deleting the last panel
        // twice.
        delete panel;
        panel = nullptr;
        jumpers.clear();
        changes.clear();
    }
}

TEST_F(RadioPanelTest, SelectJumperWithoutJumpersDoesNothing)
{
    Build({});
    panel->SelectJumper(nullptr);
    // The nested jumper is a valid object but no member of this panel's group, so it is treated
    // like null: no event, and it stays closed.
    panel->SelectJumper(nested);
    EXPECT_TRUE(changes.empty());
    ExpectStrangersUntouched();
}

TEST_F(RadioPanelTest, ClickingAJumperOfARadioGroup)
{
    // Each click: the jumper toggles itself, the radio rule runs, then OnClick.
    struct Case {
        const char* name;
        std::vector<bool> before;
        int clicked;
        bool notified;
    };
    const Case cases[] = {
        {"B while A is closed", {true, false}, 1, true},
        // A's click opens it and the rule closes it again: a change, though nothing shows.
        {"A, already closed", {true, false}, 0, true},
        // The click itself closes it; the rule then finds everything in place.
        {"one of all open", {false, false}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(c.before);
        panel->SetRadioEnabled(true);
        std::vector<std::string> order;
        // Replaces the recording handler set by Build, so changes stays empty here and the loop
        // need not clear it.
        panel->OnRadioChange = [&](TObject* sender) {
            EXPECT_EQ(sender, jumpers[c.clicked]);
            order.push_back("radio");
        };
        jumpers[c.clicked]->OnClick = [&](TObject*) {
            order.push_back("click");
            // Holds even where the click itself opened the jumper, because the rule has closed it
            // again before OnClick runs.
            EXPECT_TRUE(jumpers[c.clicked]->Closed());
        };
        // For the first case the toggle turns {true, false} into {true, true}, then the rule opens
        // the other jumper, leaving {false, true} and the order radio, click.
        jumpers[c.clicked]->Click();
        std::vector<bool> after(c.before.size(), false);
        after[c.clicked] = true;
        EXPECT_EQ(States(), after);
        const std::vector<std::string> expected =
            c.notified ? std::vector<std::string>{"radio", "click"} : std::vector<std::string>{"click"};
        EXPECT_EQ(order, expected);
        ExpectStrangersUntouched();
        delete panel;
        panel = nullptr;
        jumpers.clear();
    }
}

TEST_F(RadioPanelTest, WithoutRadioEnabledEveryJumperTogglesByItself)
{
    Build({true, false});
    // Both jumpers are now closed at once, a state the radio rule would not leave standing.
    jumpers[1]->Click();
    EXPECT_EQ(States(), (std::vector<bool>{true, true}));
    jumpers[0]->Click();
    EXPECT_EQ(States(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(changes.empty());
}

TEST_F(RadioPanelTest, FinalAnchorsApplyOnlyOnceInThePopup)
{
    TRadioPanel p(nullptr);
    p.SetFinalAnchors(akLeft | akTop | akRight | akBottom);
    EXPECT_EQ(p.FinalAnchors(), akLeft | akTop | akRight | akBottom);
    EXPECT_EQ(p.Anchors(), akLeft | akTop);
    p.FInPopup = true;
    // Differs from the value stored earlier, so the check on Anchors shows that this call took
    // effect at once.
    p.SetFinalAnchors(akRight | akBottom);
    EXPECT_EQ(p.FinalAnchors(), akRight | akBottom);
    EXPECT_EQ(p.Anchors(), akRight | akBottom);
}

TEST_F(RadioPanelTest, LinesAreCopiedIntoTheOwnedList)
{
    TRadioPanel p(nullptr);
    TStringList source;
    source.Add("first");
    source.Add("");
    p.SetLines(&source);
    // Added after the copy; it would turn up in the panel's lines if SetLines had kept the
    // pointer.
    source.Add("later");
    EXPECT_EQ(p.Lines()->Items(), (std::vector<std::string>{"first", ""}));

    const auto* property = p.FindProperty("Lines.Strings");
    ASSERT_NE(property, nullptr);
    TPropValue v;
    v.kind = TPropValue::Kind::StringList;
    v.items = {"a", "b", "c"};
    property->setValue(v);
    // The property replaces the list: appending to the two lines already there would give 5.
    EXPECT_EQ(p.Lines()->Count(), 3);
}
