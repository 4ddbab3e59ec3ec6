/*
 * Wraps Qt widgets as controls that keep their state in their own fields; the label alone has no
 * widget and paints itself. In the combo box, check box and radio button, changes from code reach
 * the widget with its signals blocked, while user input comes in through connected signals and
 * updates the fields before Click or OnChange runs. The combo box and the memo hold their lines in
 * a TStringList and depend on its OnChange to refresh the widget. The Qt combo box is built late,
 * so the code around it must allow for a null FBox.
 */
#include "stdctrls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QStatusBar>
#include <QTextEdit>

#include <algorithm>
#include <functional>

#include "control_qt.h"
#include "graphics_qt.h"
#include "rtf.h"
#include "rtf_qt.h"

// ---- TStringList -----------------------------------------------------------------------

void TStringList::Assign(const TPersistent* source)
{
    if (auto* list = dynamic_cast<const TStringList*>(source)) {
        Assign(list->FItems);
        return;
    }
    TPersistent::Assign(source);
}

void TStringList::Assign(const std::vector<std::string>& lines)
{
    // The notice goes out once for the whole list, and also when the new lines equal the old ones.
    FItems = lines;
    Changed();
}

void TStringList::Add(const std::string& line)
{
    FItems.push_back(line);
    Changed();
}

void TStringList::Clear()
{
    if (FItems.empty())
        return;
    FItems.clear();
    Changed();
}

std::string TStringList::Text() const
{
    std::string out;
    for (const std::string& line : FItems) {
        out += line;
        out += "\r\n";
    }
    return out;
}

void TStringList::SetText(const std::string& text)
{
    // A line is stored when its break is reached: "a\r\n\r\nb" gives a, an empty line and b. What
    // follows the last break is stored only if it holds characters, so "a\n" gives one line, and
    // the text made by Text() reads back as the same lines. Empty text gives no lines but still
    // notifies.
    FItems.clear();
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            FItems.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty())
        FItems.push_back(line);
    Changed();
}

void TStringList::Changed()
{
    if (OnChange)
        OnChange(this);
}

// ---- TLabel ----------------------------------------------------------------------------

TLabel::TLabel(TComponent* AOwner) : TGraphicControl(AOwner)
{
    FControlStyle &= ~csSetCaption;
    FAutoSize = true;
    FParentColor = true;
    SetBounds(0, 0, 65, 17);
}

void TLabel::DefineProperties()
{
    TGraphicControl::DefineProperties();
    RegisterEnumProperty("Alignment", AlignmentNames(), [this](int v) { SetAlignment(static_cast<TAlignment>(v)); });
    RegisterBoolProperty("AutoSize", [this](bool v) { SetAutoSize(v); });
    RegisterBoolProperty("WordWrap", [this](bool v) { SetWordWrap(v); });
    RegisterBoolProperty("Transparent", [this](bool v) { SetTransparent(v); });
}

void TLabel::SetAlignment(TAlignment value)
{
    if (value == FAlignment)
        return;
    FAlignment = value;
    Invalidate();
}

void TLabel::SetWordWrap(bool value)
{
    if (value == FWordWrap)
        return;
    FWordWrap = value;
    AdjustSize();
    Invalidate();
}

void TLabel::SetTransparent(bool value)
{
    if (value == FTransparent)
        return;
    FTransparent = value;
    Invalidate();
}

// Hands back only the dimensions that the alignment leaves free: alTop sets the height but not the
// width, alLeft the width but not the height, alClient neither. With word wrap the width stays
// too, since the text is to break at it.
bool TLabel::CanAutoSize(int& newWidth, int& newHeight)
{
    // Measured with the font it is drawn with (TCanvas::TextRect).
    QFontMetrics fm(CanvasFont(*FFont));
    // An empty caption is measured as one space, so that the label keeps some width.
    QString text = FromAnsi(FCaption.empty() ? std::string(" ") : FCaption);
    text.replace("\r\n", "\n");
    QStringList lines = text.split('\n');
    int w = 0;
    for (const QString& line : lines)
        w = std::max(w, fm.horizontalAdvance(line));
    int h = fm.height() * static_cast<int>(lines.size());
    if (FAlign != alTop && FAlign != alBottom && FAlign != alClient && !FWordWrap)
        newWidth = w;
    if (FAlign != alLeft && FAlign != alRight && FAlign != alClient)
        newHeight = h;
    return true;
}

void TLabel::Paint()
{
    TCanvas* canvas = Canvas();
    if (!FTransparent) {
        canvas->Brush()->SetColor(FColor);
        canvas->Brush()->SetStyle(bsSolid);
        canvas->FillRect(Rect(0, 0, FWidth, FHeight));
    }
    unsigned flags = FAlignment == taCenter ? TCanvas::dtCenter
                                            : (FAlignment == taRightJustify ? TCanvas::dtRight : TCanvas::dtLeft);
    if (FWordWrap)
        flags |= TCanvas::dtWordBreak;
    canvas->Font()->Assign(FFont.get());
    canvas->TextRect(Rect(0, 0, FWidth, FHeight), FCaption, flags);
}

// ---- TButton ---------------------------------------------------------------------------

TButton::TButton(TComponent* AOwner) : TWinControl(AOwner)
{
    auto* button = new QPushButton;
    // An auto-default button in a Qt dialog becomes the default while it has the focus and then
    // takes Enter; with this off, only SetDefault makes it the default.
    button->setAutoDefault(false);
    SetWidget(button);
    FTabStop = true;
    SetBounds(0, 0, 75, 25);
    QObject::connect(button, &QPushButton::clicked, [this] { CallGuarded([this] { Click(); }); });
}

void TButton::DefineProperties()
{
    TWinControl::DefineProperties();
    RegisterBoolProperty("Cancel", [this](bool v) { SetCancel(v); });
    RegisterBoolProperty("Default", [this](bool v) { SetDefault(v); });
}

void TButton::SetDefault(bool value)
{
    FDefault = value;
    static_cast<QPushButton*>(Widget())->setDefault(value);
}

void TButton::TextChanged()
{
    static_cast<QPushButton*>(Widget())->setText(FromAnsi(FCaption));
}

// ---- TComboBox -------------------------------------------------------------------------

namespace {

// Stands in for a combo box until it is first shown, as the old controls made their window
// only when it was needed: a combo box in a hidden panel then costs neither the toolkit's
// widget nor the code to build it.
class ComboHost : public QWidget {
public:
    explicit ComboHost(std::function<void()> shown) : FShown(std::move(shown)) {}
    QWidget* box = nullptr; // the combo box, once made; it covers the host

protected:
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        // Runs on every show; once the box exists Box() returns at once, so later shows build
        // nothing.
        FShown();
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        if (box != nullptr)
            box->setGeometry(rect());
    }

private:
    std::function<void()> FShown;
};

// The text field of a combo box. Tab into it leaves its text unselected: the old control
// kept the caret where it was, and a screen reader would otherwise hear the text announced
// selected on entry and "unselected" on leaving.
class ComboEdit : public QLineEdit {
protected:
    void focusInEvent(QFocusEvent* event) override
    {
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
            // QLineEdit selects its whole text when the focus comes by Tab, so it gets a copy of
            // the event with a neutral reason.
            QFocusEvent plain(event->type(), Qt::OtherFocusReason);
            QLineEdit::focusInEvent(&plain);
            return;
        }
        QLineEdit::focusInEvent(event);
    }
};

} // namespace

TComboBox::TComboBox(TComponent* AOwner) : TWinControl(AOwner), FItems(std::make_unique<TStringList>())
{
    SetWidget(new ComboHost([this] { Box(); }));
    FTabStop = true;
    FColor = clWindow;
    SetBounds(0, 0, 145, 21);
    // The control follows its list through this handler; giving Items()->OnChange another one
    // would cut the link.
    FItems->OnChange = [this](TObject*) { ItemsChanged(); };
}

// Makes the Qt combo box on the first call and fills it from FItems, FItemIndex and FText, which
// hold the state until then. The host is its Qt parent and deletes it.
QComboBox* TComboBox::Box()
{
    if (FBox != nullptr)
        return FBox;
    QWidget* host = Widget();
    FBox = new QComboBox(host);
    FBox->setEditable(FEditable);
    if (FEditable)
        FBox->setLineEdit(new ComboEdit);
    // Otherwise Enter in the text field would add the typed text to Qt's list, and its indexes
    // would no longer match those of FItems.
    FBox->setInsertPolicy(QComboBox::NoInsert);
    FBox->setCompleter(nullptr);
    FBox->setMouseTracking(true);
    for (const std::string& item : FItems->Items())
        FBox->addItem(FromAnsi(item));
    FBox->setCurrentIndex(FItemIndex);
    // Must follow setCurrentIndex, which overwrites the text field: with index -1 and FText "abc"
    // the field would otherwise end up empty.
    if (FEditable)
        FBox->setEditText(FromAnsi(FText));
    FBox->setGeometry(host->rect());
    static_cast<ComboHost*>(host)->box = FBox;
    host->setFocusProxy(FBox);
    // The toolkit names a combo box on this desktop by its label, not by itself (its name
    // would be its value); an unseen label carries the name of the option it sets.
    auto* label = new QLabel(host);
    // The pointer is cast to TControl* before it becomes a number, so code that reads the property
    // has to cast it back to that same type.
    label->setProperty(kNameLabelProperty,
                       QVariant::fromValue(reinterpret_cast<quintptr>(static_cast<TControl*>(this))));
    label->setBuddy(FBox);
    label->hide();
    QObject::connect(FBox, QOverload<int>::of(&QComboBox::activated),
                     [this](int index) { CallGuarded([this, index] { UserSelected(index); }); });
    ConnectEdit();
    FBox->show();
    return FBox;
}

// Has to be called again whenever the line edit is replaced, as the connection dies with the old
// one. textEdited, unlike textChanged, is not sent for text set by code, so SetText and
// SetItemIndex do not end up in UserTyped.
void TComboBox::ConnectEdit()
{
    if (FBox == nullptr || FBox->lineEdit() == nullptr)
        return;
    QObject::connect(FBox->lineEdit(), &QLineEdit::textEdited,
                     [this](const QString&) { CallGuarded([this] { UserTyped(); }); });
}

void TComboBox::DefineProperties()
{
    TWinControl::DefineProperties();
    RegisterStringsProperty("Items.Strings", [this](const std::vector<std::string>& v) { FItems->Assign(v); });
    // The index is checked against the list, so one that is set before the items turns into -1.
    RegisterIntProperty("ItemIndex", [this](int v) { SetItemIndex(v); });
    RegisterIntProperty("ItemHeight", [](int) {});
    RegisterStringProperty("Text", [this](const std::string& v) { SetText(v); });
    // The position of a name in this list is its TComboBoxStyle value, so both must keep the same
    // order. csSimple is handled like csDropDown: both are editable.
    RegisterEnumProperty("Style", {"csDropDown", "csSimple", "csDropDownList"}, [this](int v) {
        FEditable = v != csDropDownList;
        if (FBox != nullptr && FBox->isEditable() != FEditable) {
            FBox->setEditable(FEditable);
            if (FEditable)
                FBox->setLineEdit(new ComboEdit);
            ConnectEdit();
        }
    });
    RegisterEvent("OnChange", OnChange);
}

TComboBox::~TComboBox() = default;

// Keeps the selection by position, not by text: with index 1, the second item of the new list
// becomes the text. If the list is now too short, as with index 2 and two items, the index falls
// to -1 but FText stays, and the last step puts it back into the field that clear() emptied.
void TComboBox::ItemsChanged()
{
    if (FItemIndex >= FItems->Count())
        FItemIndex = -1;
    if (FItemIndex >= 0)
        FText = FItems->Strings(FItemIndex);
    if (FBox == nullptr)
        return;
    QSignalBlocker block(FBox);
    FBox->clear();
    for (const std::string& item : FItems->Items())
        FBox->addItem(FromAnsi(item));
    FBox->setCurrentIndex(FItemIndex);
    if (FItemIndex < 0)
        FBox->setEditText(FromAnsi(FText));
}

std::string TComboBox::AccessibleName() const
{
    // Without a name of its own the combo box is named by the option its panel stands for.
    std::string name = TWinControl::AccessibleName();
    if (name.empty() && Parent() != nullptr)
        name = Parent()->AccessibleName();
    return name;
}

void TComboBox::SetItemIndex(int value)
{
    if (value < -1 || value >= FItems->Count())
        value = -1;
    // Compares with the old index, so it must come before FItemIndex is overwritten; clearing the
    // selection or setting the same item again reports nothing.
    if (value != FItemIndex && value >= 0)
        AccessibleValueChanged(this, FItems->Strings(value));
    FItemIndex = value;
    FText = value < 0 ? std::string() : FItems->Strings(value);
    if (FBox == nullptr)
        return;
    QSignalBlocker block(FBox);
    FBox->setCurrentIndex(value);
    if (value < 0)
        FBox->setEditText(QString());
}

std::string TComboBox::Text() const
{
    return FBox != nullptr ? ToAnsi(FBox->currentText()) : FText;
}

void TComboBox::SetText(const std::string& value)
{
    FText = value;
    if (FBox == nullptr)
        return;
    QSignalBlocker block(FBox);
    FBox->setEditText(FromAnsi(value));
}

// The fields are set before OnChange, so the handler reads the new ItemIndex. The old index is not
// compared: choosing the selected item again fires OnChange too.
void TComboBox::UserSelected(int index)
{
    FItemIndex = index;
    if (index >= 0 && index < FItems->Count())
        FText = FItems->Strings(index);
    QComboBox* box = Box();
    if (box->currentIndex() != index) {
        QSignalBlocker block(box);
        box->setCurrentIndex(index);
    }
    if (OnChange)
        OnChange(this);
}

void TComboBox::UserTyped()
{
    // Typed text belongs to no item, even when it spells one exactly.
    FItemIndex = -1;
    if (FBox != nullptr)
        FText = ToAnsi(FBox->currentText());
    if (OnChange)
        OnChange(this);
}

// ---- TCheckBox -------------------------------------------------------------------------

namespace {

// The old check boxes and radio buttons react on their whole bounds; the toolkit's only on
// the box and the text.
template <class Button>
class WholeBoundsButton : public Button {
protected:
    bool hitButton(const QPoint& pos) const override { return this->rect().contains(pos); }
};

class RadioButtonWidget : public WholeBoundsButton<QRadioButton> {
public:
    explicit RadioButtonWidget(TRadioButton* owner) : FOwner(owner) {}

protected:
    // Up and Left step back through the group, Down and Right forward; with Shift, Ctrl or Alt
    // held the key goes to Qt. The keypad flag is masked out because the arrows of the numeric
    // keypad carry it.
    void keyPressEvent(QKeyEvent* event) override
    {
        int step = 0;
        if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Left)
            step = -1;
        else if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Right)
            step = 1;
        if (step == 0 || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            QRadioButton::keyPressEvent(event);
            return;
        }
        CallGuarded([this, step] { FOwner->SelectNeighbour(step); });
    }

private:
    TRadioButton* FOwner;
};

} // namespace

TCheckBox::TCheckBox(TComponent* AOwner) : TButtonControl(AOwner)
{
    auto* box = new WholeBoundsButton<QCheckBox>;
    SetWidget(box);
    FTabStop = true;
    SetBounds(0, 0, 97, 17);
    // Toggled, not clicked: a screen reader's toggle action changes the box without a click
    // and must run what a click runs.
    QObject::connect(box, &QCheckBox::toggled,
                     [this](bool checked) { CallGuarded([this, checked] { UserToggled(checked); }); });
}

void TCheckBox::DefineProperties()
{
    TButtonControl::DefineProperties();
    RegisterBoolProperty("Checked", [this](bool v) { SetChecked(v); });
}

// The box is set with its signals blocked, so toggled does not lead to UserToggled as well and
// Click runs once. FChecked is set before Click, so a handler sees the new state.
void TCheckBox::SetChecked(bool value)
{
    if (value == FChecked)
        return;
    AccessibleValueChanged(this, value ? "checked" : "not checked");
    FChecked = value;
    auto* box = static_cast<QCheckBox*>(Widget());
    {
        QSignalBlocker block(box);
        box->setChecked(value);
    }
    Click();
}

void TCheckBox::UserToggled(bool checked)
{
    if (checked == FChecked)
        return;
    FChecked = checked;
    auto* box = static_cast<QCheckBox*>(Widget());
    // When the box's own signal led here it has already changed; a direct call still has to move
    // it.
    if (box->isChecked() != checked) {
        QSignalBlocker block(box);
        box->setChecked(checked);
    }
    Click();
}

void TCheckBox::TextChanged()
{
    static_cast<QCheckBox*>(Widget())->setText(FromAnsi(FCaption));
}

// ---- TRadioButton ----------------------------------------------------------------------

TRadioButton::TRadioButton(TComponent* AOwner) : TButtonControl(AOwner)
{
    auto* button = new RadioButtonWidget(this);
    // Grouping and exclusiveness are ours, so that only the selected button reports.
    button->setAutoExclusive(false);
    SetWidget(button);
    SetBounds(0, 0, 113, 17);
    // Without auto-exclusiveness Qt turns a selected button off when it is clicked. Putting it
    // back to FChecked first undoes that, and SetChecked(true) then returns at once without a
    // Click. An unselected button goes on, back off, and on again through SetChecked, which runs
    // the Click.
    QObject::connect(button, &QRadioButton::clicked, [this, button](bool) {
        CallGuarded([this, button] {
            QSignalBlocker block(button);
            button->setChecked(FChecked); // the old control only ever turns itself on
            UserSelected();
        });
    });
}

void TRadioButton::DefineProperties()
{
    TButtonControl::DefineProperties();
    RegisterBoolProperty("Checked", [this](bool v) { SetChecked(v); });
}

// When turning on, the siblings go off before Click, so a handler finds this button as the only
// one checked in its group. Turning off touches no sibling and runs no Click, so code can leave a
// group with nothing selected.
void TRadioButton::SetChecked(bool value)
{
    if (value == FChecked)
        return;
    FChecked = value;
    auto* button = static_cast<QRadioButton*>(Widget());
    {
        QSignalBlocker block(button);
        button->setChecked(value);
    }
    // Tab reaches a group at its selected button.
    SetTabStop(value);
    if (value) {
        TurnSiblingsOff();
        Click();
    }
}

void TRadioButton::UserSelected()
{
    SetChecked(true);
}

// Walks the parent's radio buttons in the order of its Controls, starting from this one. When no
// other button can take the focus, nothing changes.
void TRadioButton::SelectNeighbour(int step)
{
    if (FParent == nullptr)
        return;
    std::vector<TRadioButton*> group;
    for (int i = 0; i < FParent->ControlCount(); ++i)
        if (auto* button = dynamic_cast<TRadioButton*>(FParent->Controls(i)))
            group.push_back(button);
    const int n = static_cast<int>(group.size());
    const int self = static_cast<int>(std::find(group.begin(), group.end(), this) - group.begin());
    // Round the group, past the buttons that cannot be selected, as the old dialogs went.
    for (int k = 1; k < n; ++k) {
        // Adding n before the second % keeps the index from being negative: with three buttons,
        // self 0 and step -1, -1 % 3 is -1, and plus 3 gives 2, the last button. k stays below n,
        // so the walk ends before it is back at this button.
        TRadioButton* next = group[((self + step * k) % n + n) % n];
        if (!next->CanFocus())
            continue;
        next->Widget()->setFocus(Qt::OtherFocusReason);
        next->UserSelected();
        return;
    }
}

void TRadioButton::TurnSiblingsOff()
{
    if (FParent == nullptr)
        return;
    // Only direct children of the same parent count, so radio buttons in separate panels form
    // separate groups. SetChecked(false) does not call this method again, so the calls end here.
    for (int i = 0; i < FParent->ControlCount(); ++i) {
        auto* sibling = dynamic_cast<TRadioButton*>(FParent->Controls(i));
        if (sibling != nullptr && sibling != this)
            sibling->SetChecked(false);
    }
}

void TRadioButton::TextChanged()
{
    static_cast<QRadioButton*>(Widget())->setText(FromAnsi(FCaption));
}

// ---- TMemo -----------------------------------------------------------------------------

namespace {

// The memo's text field, framed in the focus colour while it has the focus: the style draws
// no focus mark around it, and the caret alone is easily missed.
class MemoWidget : public QPlainTextEdit {
protected:
    // QAbstractScrollArea paints its frame from event() and its contents through the viewport, so
    // the frame is drawn over here. The base class goes first, or its frame would cover the
    // coloured one.
    bool event(QEvent* event) override
    {
        const bool handled = QPlainTextEdit::event(event);
        if (event->type() == QEvent::Paint && hasFocus()) {
            QPainter painter(this);
            const QColor colour = palette().color(QPalette::Active, QPalette::Highlight);
            // At least one pixel, so the mark shows even where the style gives no frame. With a
            // width of 2 and a height of 40, the lower bar starts at 38.
            const int w = std::max(1, frameWidth());
            const QRect r = rect();
            painter.fillRect(QRect(0, 0, r.width(), w), colour);
            painter.fillRect(QRect(0, r.height() - w, r.width(), w), colour);
            painter.fillRect(QRect(0, 0, w, r.height()), colour);
            painter.fillRect(QRect(r.width() - w, 0, w, r.height()), colour);
        }
        return handled;
    }
    void focusInEvent(QFocusEvent* event) override
    {
        QPlainTextEdit::focusInEvent(event);
        // The coloured frame depends on hasFocus(), so a change of focus must repaint it.
        update();
    }
    void focusOutEvent(QFocusEvent* event) override
    {
        QPlainTextEdit::focusOutEvent(event);
        update();
    }
};

} // namespace

TMemo::TMemo(TComponent* AOwner) : TWinControl(AOwner), FLines(std::make_unique<TStringList>())
{
    auto* edit = new MemoWidget;
    edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    SetWidget(edit);
    FTabStop = true;
    FColor = clWindow;
    SetBounds(0, 0, 185, 89);
    FLines->OnChange = [this](TObject*) { LinesChanged(); };
    // Field and list update each other, and FSyncing stops the echo. Without it, typing would
    // change FLines, whose notice would run LinesChanged and setPlainText, and that resets the
    // caret and the undo history.
    QObject::connect(edit, &QPlainTextEdit::textChanged, [this, edit] {
        if (FSyncing)
            return;
        FSyncing = true;
        FLines->SetText(ToAnsi(edit->toPlainText()));
        FSyncing = false;
    });
}

void TMemo::DefineProperties()
{
    TWinControl::DefineProperties();
    RegisterStringsProperty("Lines.Strings", [this](const std::vector<std::string>& v) { FLines->Assign(v); });
    RegisterBoolProperty("ReadOnly", [this](bool v) { SetReadOnly(v); });
    RegisterEnumProperty("ScrollBars", ScrollStyleNames(),
                         [this](int v) { SetScrollBars(static_cast<TScrollStyle>(v)); });
    RegisterBoolProperty("WordWrap", [this](bool v) { SetWordWrap(v); });
}

TMemo::~TMemo() = default;

// Carries the list into the field, replacing its whole text. FSyncing keeps textChanged from
// writing that text back: the lines "a" and "" are joined as "a\n", which SetText would read as
// the single line a.
void TMemo::LinesChanged()
{
    if (FSyncing)
        return;
    FSyncing = true;
    QStringList lines;
    for (const std::string& line : FLines->Items())
        lines << FromAnsi(line);
    auto* edit = static_cast<QPlainTextEdit*>(Widget());
    edit->setPlainText(lines.join('\n'));
    // A screen reader speaks only the line at the caret on entering the field; the whole
    // text of a read-only memo (an explanation) is its description as well.
    edit->setAccessibleDescription(FReadOnly ? lines.join(' ').simplified() : QString());
    FSyncing = false;
}

std::string TMemo::Text() const
{
    std::string text = FLines->Text();
    return text;
}

void TMemo::SetText(const std::string& value)
{
    FLines->SetText(value);
}

void TMemo::SetReadOnly(bool value)
{
    FReadOnly = value;
    auto* edit = static_cast<QPlainTextEdit*>(Widget());
    // setReadOnly sets the interaction flags itself, so the wider flags for a read-only field have
    // to come after it.
    edit->setReadOnly(value);
    // Read-only text still has a caret that the arrows move, line by line, as a screen
    // reader reads it.
    if (value)
        edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void TMemo::SetScrollBars(TScrollStyle value)
{
    // Wrapping can be turned off from here but not on: ssVertical passes FWordWrap on as it was,
    // ssBoth passes false. SetWordWrap does not look at the scroll bars, so a later
    // SetWordWrap(true) wins.
    FScrollBars = value;
    auto* edit = static_cast<QPlainTextEdit*>(Widget());
    edit->setVerticalScrollBarPolicy(value == ssVertical || value == ssBoth ? Qt::ScrollBarAlwaysOn
                                                                            : Qt::ScrollBarAlwaysOff);
    edit->setHorizontalScrollBarPolicy(value == ssHorizontal || value == ssBoth ? Qt::ScrollBarAlwaysOn
                                                                                : Qt::ScrollBarAlwaysOff);
    // A horizontal scroll bar turns word wrap off, as in the old control.
    SetWordWrap(value != ssHorizontal && value != ssBoth && FWordWrap);
}

void TMemo::SetWordWrap(bool value)
{
    FWordWrap = value;
    static_cast<QPlainTextEdit*>(Widget())->setLineWrapMode(value ? QPlainTextEdit::WidgetWidth
                                                                  : QPlainTextEdit::NoWrap);
}

// ---- TRichEdit -------------------------------------------------------------------------

TRichEdit::TRichEdit(TComponent* AOwner) : TWinControl(AOwner)
{
    auto* edit = new QTextEdit;
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    SetWidget(edit);
    FTabStop = true;
    FColor = clWindow;
    SetBounds(0, 0, 185, 89);
    // FColor was assigned directly, so the palette has to be brought into line here.
    ColorChanged();
}

void TRichEdit::LoadRtf(const std::string& rtf)
{
    FRtf = rtf;
    auto* edit = static_cast<QTextEdit*>(Widget());
    // Both defaults come from FFont as it is at the time of loading.
    RtfRenderDefaults defaults;
    defaults.textColor = ToQColor(ColorToRGB(FFont->Color()));
    defaults.font = ToQFont(*FFont);
    RenderRtf(ParseRtf(rtf), edit->document(), defaults);
    // A loaded document is read from its start, whatever size the control gets later.
    edit->moveCursor(QTextCursor::Start);
    edit->verticalScrollBar()->setValue(0);
}

std::string TRichEdit::PlainText() const
{
    // Read from the widget and not from FRtf, so what the user has typed is included.
    return ToAnsi(static_cast<QTextEdit*>(Widget())->toPlainText());
}

void TRichEdit::SetReadOnly(bool value)
{
    FReadOnly = value;
    static_cast<QTextEdit*>(Widget())->setReadOnly(value);
}

void TRichEdit::SetScrollBars(TScrollStyle value)
{
    auto* edit = static_cast<QTextEdit*>(Widget());
    edit->setVerticalScrollBarPolicy(value == ssVertical || value == ssBoth ? Qt::ScrollBarAlwaysOn
                                                                            : Qt::ScrollBarAlwaysOff);
    edit->setHorizontalScrollBarPolicy(value == ssHorizontal || value == ssBoth ? Qt::ScrollBarAlwaysOn
                                                                                : Qt::ScrollBarAlwaysOff);
}

void TRichEdit::ColorChanged()
{
    auto* edit = static_cast<QTextEdit*>(Widget());
    QPalette palette = edit->palette();
    // Base is the palette role that a text field uses for the background behind its text.
    palette.setColor(QPalette::Base, ToQColor(FColor));
    edit->setPalette(palette);
    edit->viewport()->setAutoFillBackground(true);
}

// ---- TStatusBar ------------------------------------------------------------------------

TStatusBar::TStatusBar(TComponent* AOwner) : TWinControl(AOwner)
{
    auto* bar = new QStatusBar;
    bar->setSizeGripEnabled(true);
    SetWidget(bar);
    SetBounds(0, 0, 185, 19);
}

void TStatusBar::SetSimplePanel(TStatusPanelBevel bevel)
{
    auto* bar = static_cast<QStatusBar*>(Widget());
    // Only pbNone removes the item border; pbLowered and pbRaised both clear the style sheet and
    // so look the same.
    bar->setStyleSheet(bevel == pbNone ? "QStatusBar::item { border: none; }" : QString());
}

void TStatusBar::SetPanelText(const std::string& value)
{
    // QStatusBar treats a message as temporary and can drop it, so PanelText answers from this
    // copy.
    FText = value;
    static_cast<QStatusBar*>(Widget())->showMessage(FromAnsi(value));
}

// ---- registration ----------------------------------------------------------------------

void RegisterStandardClasses()
{
    // A layout asks for a class by this name, and the function makes the control with its owner. A
    // new control needs an entry of its own; TButtonControl has none because it is abstract.
    RegisterComponentClass("TLabel", [](TComponent* o) { return new TLabel(o); });
    RegisterComponentClass("TButton", [](TComponent* o) { return new TButton(o); });
    RegisterComponentClass("TComboBox", [](TComponent* o) { return new TComboBox(o); });
    RegisterComponentClass("TCheckBox", [](TComponent* o) { return new TCheckBox(o); });
    RegisterComponentClass("TRadioButton", [](TComponent* o) { return new TRadioButton(o); });
    RegisterComponentClass("TMemo", [](TComponent* o) { return new TMemo(o); });
    RegisterComponentClass("TRichEdit", [](TComponent* o) { return new TRichEdit(o); });
    RegisterComponentClass("TStatusBar", [](TComponent* o) { return new TStatusBar(o); });
    RegisterComponentClass("TPanel", [](TComponent* o) { return new TPanel(o); });
}
