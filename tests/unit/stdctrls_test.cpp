// The combo box makes its toolkit widget only when first shown: what code sets before that
// must be what the widget shows, and afterwards the two stay in step.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>

#include "forms.h"
#include "stdctrls.h"
#include "testapp.h"

namespace {

// Each test gets a fresh hidden form with one three-item combo box, and calls ShowForm when it
// wants the toolkit widget to exist.
class ComboBoxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TestApplication(); }
    void SetUp() override
    {
        form = new TForm(nullptr);
        box = new TComboBox(form);
        box->SetParent(form);
        box->Items()->Assign(std::vector<std::string>{"1X", "8X", "4X"});
        box->OnChange = [this](TObject*) { ++changes; };
    }
    void TearDown() override { delete form; }

    // The control's own widget is only the container; the QComboBox is looked up among its
    // children, so the result is null until the first show creates it.
    QComboBox* Widget() const { return box->Widget()->findChild<QComboBox*>(); }
    void ShowForm() { form->Show(); }

    TForm* form = nullptr;
    TComboBox* box = nullptr;
    int changes = 0;
};

TEST_F(ComboBoxTest, StateSetWhileHiddenIsWhatTheWidgetShowsWhenFirstShown)
{
    box->SetItemIndex(1);
    EXPECT_EQ(box->Text(), "8X");
    box->SetText("typed");
    EXPECT_EQ(box->Text(), "typed");
    EXPECT_EQ(box->ItemIndex(), 1);
    box->Items()->Assign(std::vector<std::string>{"1X"}); // the selection falls out of range
    EXPECT_EQ(box->ItemIndex(), -1);
    EXPECT_EQ(box->Text(), "typed");
    ASSERT_EQ(Widget(), nullptr) << "a hidden combo box has no toolkit widget yet";

    ShowForm();
    QComboBox* w = Widget();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->count(), 1);
    EXPECT_EQ(w->currentIndex(), -1);
    EXPECT_EQ(w->currentText(), QStringLiteral("typed"));
    EXPECT_EQ(w->geometry(), box->Widget()->rect());
    EXPECT_EQ(box->Widget()->focusProxy(), w);
    // Neither the calls made while hidden nor the filling of the new widget may count as a user
    // change.
    EXPECT_EQ(changes, 0);
}

TEST_F(ComboBoxTest, AfterShowingCodeAndUserChangesStayInStep)
{
    ShowForm();
    QComboBox* w = Widget();
    ASSERT_NE(w, nullptr);

    box->SetItemIndex(2);
    EXPECT_EQ(w->currentText(), QStringLiteral("4X"));
    box->SetItemIndex(-1);
    EXPECT_EQ(w->currentText(), QString());
    EXPECT_EQ(changes, 0) << "selecting from code fires no OnChange";

    // Qt emits activated for a user's choice only, not for setCurrentIndex, so the test emits it
    // by hand.
    w->activated(1); // the user picks "8X"
    EXPECT_EQ(box->ItemIndex(), 1);
    EXPECT_EQ(box->Text(), "8X");
    EXPECT_EQ(changes, 1);

    // QLineEdit::setText does not emit textEdited, so the next line emits it. "12" matches none of
    // the items, hence the index of -1 below.
    w->lineEdit()->setText("12");
    w->lineEdit()->textEdited("12"); // the user typed
    EXPECT_EQ(box->ItemIndex(), -1);
    EXPECT_EQ(box->Text(), "12");
    EXPECT_EQ(changes, 2);

    box->SetBounds(3, 4, 120, 30);
    EXPECT_EQ(w->geometry(), QRect(0, 0, 120, 30)) << "the widget covers the control";
}

} // namespace
