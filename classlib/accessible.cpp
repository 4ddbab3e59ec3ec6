#include "accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "chart.h"
#include "control.h"
#include "control_qt.h"
#include "forms.h"
#include "graphics_qt.h"
#include "messages.h"
#include "stdctrls.h"

// An AT-SPI object reference, (bus name, object path), for the one event we send ourselves.
struct SpiObjectRef {
    QString service;
    QDBusObjectPath path;
};
Q_DECLARE_METATYPE(SpiObjectRef)

QDBusArgument& operator<<(QDBusArgument& argument, const SpiObjectRef& ref)
{
    argument.beginStructure();
    argument << ref.service << ref.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SpiObjectRef& ref)
{
    argument.beginStructure();
    argument >> ref.service >> ref.path;
    argument.endStructure();
    return argument;
}

namespace {

// Names given to the radio groups of some parents (what the group chooses).
std::unordered_map<const TControl*, std::string>& GroupNames()
{
    static auto* names = new std::unordered_map<const TControl*, std::string>;
    return *names;
}

std::string GroupNameOf(const TControl* parent)
{
    const auto it = GroupNames().find(parent);
    return it != GroupNames().end() ? it->second : std::string();
}

bool IsRadioButton(const TControl* c)
{
    return dynamic_cast<const TRadioButton*>(c) != nullptr;
}

QAccessible::Role RoleOf(TAccessibleRole role, QAccessible::Role fallback)
{
    switch (role) {
    case arLabel: return QAccessible::StaticText;
    case arImage: return QAccessible::Graphic;
    case arPanel: return QAccessible::Pane;
    case arPushButton: return QAccessible::Button;
    case arToggleButton:
        // The toolkit's bridge has no toggle-button role; a check box carries the same
        // checked state and the listener hears it change.
        return QAccessible::CheckBox;
    case arDefault: break;
    }
    return fallback;
}

// ---- the accessible objects --------------------------------------------------------------

QAccessibleInterface* DrawnInterfaceFor(TControl* control);
QAccessibleInterface* GroupInterfaceFor(TWinControl* parent);

// A drawn control: it has no object of the toolkit, so its parent's client widget answers
// for it (window, place on screen) and the control itself for the rest.
class DrawnInterface : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    explicit DrawnInterface(TControl* control) : FControl(control) {}

    bool isValid() const override { return FControl != nullptr && HostOf(FControl->Parent()) != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override
    {
        QWidget* host = HostOf(FControl->Parent());
        return host != nullptr ? host->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface* parent() const override
    {
        QWidget* host = HostOf(FControl->Parent());
        return host != nullptr ? QAccessible::queryAccessibleInterface(host) : nullptr;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return FromAnsi(FControl->AccessibleName());
        if (t == QAccessible::Description)
            return FromAnsi(FControl->AccessibleDescription());
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override
    {
        QWidget* host = HostOf(FControl->Parent());
        if (host == nullptr)
            return {};
        return QRect(host->mapToGlobal(QPoint(FControl->Left(), FControl->Top())),
                     QSize(FControl->Width(), FControl->Height()));
    }

    QAccessible::Role role() const override { return RoleOf(FControl->AccessibleRole(), QAccessible::Graphic); }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.invisible = !FControl->Showing();
        s.disabled = !FControl->Enabled();
        const unsigned bits = FControl->AccessibleState();
        s.checkable = (bits & asCheckable) != 0;
        s.checked = (bits & asChecked) != 0;
        s.pressed = (bits & asPressed) != 0;
        if (auto* g = dynamic_cast<const TGraphicControl*>(FControl); g != nullptr && g->TabStop()) {
            s.focusable = true;
            s.focused = g->Focused();
        }
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::ActionInterface && FControl->AccessibleAction() != aaNone)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override
    {
        switch (FControl->AccessibleAction()) {
        case aaPress: return {pressAction()};
        case aaToggle: return {toggleAction()};
        case aaNone: break;
        }
        return {};
    }
    void doAction(const QString& name) override
    {
        if (actionNames().contains(name))
            CallGuarded([this] { FControl->DoAccessibleAction(); });
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    TControl* FControl;
};

// The children of a control as a listener sees them: its windowed and drawn children in
// reading order, the radio buttons gathered into their group where the first of them lies,
// then any other widget inside it.
std::vector<QAccessibleInterface*> ChildrenOf(TWinControl* control, QWidget* host)
{
    std::vector<QAccessibleInterface*> out;
    std::vector<const QWidget*> seen;
    bool group = false;
    for (TControl* child : ChildControlsInReadingOrder(control)) {
        auto* windowed = dynamic_cast<TWinControl*>(child);
        if (windowed == nullptr) {
            out.push_back(DrawnInterfaceFor(child));
            continue;
        }
        if (windowed->Widget() == nullptr)
            continue;
        seen.push_back(windowed->Widget());
        if (IsRadioButton(windowed)) {
            if (!group)
                out.push_back(GroupInterfaceFor(control));
            group = true;
            continue;
        }
        if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(windowed->Widget()))
            out.push_back(iface);
    }
    for (QObject* o : host->children()) {
        if (!o->isWidgetType() || static_cast<QWidget*>(o)->isWindow())
            continue;
        if (std::find(seen.begin(), seen.end(), o) != seen.end())
            continue;
        if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(o))
            out.push_back(iface);
    }
    return out;
}

QAccessibleInterface* ChildAt(const std::vector<QAccessibleInterface*>& children, int x, int y)
{
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (!(*it)->state().invisible && (*it)->rect().contains(x, y))
            return *it;
    return nullptr;
}

int IndexIn(const std::vector<QAccessibleInterface*>& children, const QAccessibleInterface* child)
{
    auto it = std::find(children.begin(), children.end(), child);
    return it == children.end() ? -1 : static_cast<int>(it - children.begin());
}

// A windowed control that paints itself (panel, board image) or a form's client area: the
// drawn controls on it are its children too.
class ContainerInterface : public QAccessibleWidget {
public:
    ContainerInterface(QWidget* w, bool client) : QAccessibleWidget(w, QAccessible::Client), FClient(client) {}

    QAccessible::Role role() const override
    {
        TWinControl* c = Control();
        return FClient || c == nullptr ? QAccessible::Client : RoleOf(c->AccessibleRole(), QAccessible::Pane);
    }
    QString text(QAccessible::Text t) const override
    {
        TWinControl* c = Control();
        if (FClient || c == nullptr)
            return QAccessibleWidget::text(t);
        if (t == QAccessible::Name)
            return FromAnsi(c->AccessibleName());
        if (t == QAccessible::Description)
            return FromAnsi(c->AccessibleDescription());
        return QAccessibleWidget::text(t);
    }

    int childCount() const override { return static_cast<int>(Children().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const auto children = Children();
        return index >= 0 && index < static_cast<int>(children.size()) ? children[index] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override { return IndexIn(Children(), child); }
    QAccessibleInterface* childAt(int x, int y) const override { return ChildAt(Children(), x, y); }
    QAccessibleInterface* focusChild() const override
    {
        if (TControl* drawn = FocusedDrawnChild(Control()); drawn != nullptr && widget()->hasFocus())
            return DrawnInterfaceFor(drawn);
        return QAccessibleWidget::focusChild();
    }

private:
    TWinControl* Control() const { return ControlOf(widget()); }
    std::vector<QAccessibleInterface*> Children() const
    {
        TWinControl* c = Control();
        return c != nullptr ? ChildrenOf(c, widget()) : std::vector<QAccessibleInterface*>{};
    }

    bool FClient;
};

// The old library groups the radio buttons of one parent; the toolkit knows no such group,
// so it gets an object of its own between the parent and the buttons, named after the
// parent or, when that has no name, after the window.
class GroupInterface : public QAccessibleInterface {
public:
    explicit GroupInterface(TWinControl* parent) : FParent(parent) {}

    bool isValid() const override { return HostOf(FParent) != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override
    {
        QWidget* host = HostOf(FParent);
        return host != nullptr ? host->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface* parent() const override
    {
        QWidget* host = HostOf(FParent);
        return host != nullptr ? QAccessible::queryAccessibleInterface(host) : nullptr;
    }
    QAccessibleInterface* childAt(int x, int y) const override { return ChildAt(Buttons(), x, y); }
    QAccessibleInterface* child(int index) const override
    {
        const auto buttons = Buttons();
        return index >= 0 && index < static_cast<int>(buttons.size()) ? buttons[index] : nullptr;
    }
    int childCount() const override { return static_cast<int>(Buttons().size()); }
    int indexOfChild(const QAccessibleInterface* child) const override { return IndexIn(Buttons(), child); }

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name)
            return {};
        std::string name = GroupNameOf(FParent);
        if (name.empty())
            name = FParent->AccessibleName();
        for (TWinControl* c = FParent; name.empty() && c != nullptr; c = c->Parent())
            if (dynamic_cast<TForm*>(c) != nullptr)
                name = AccessibleText(c->Caption());
        return FromAnsi(name);
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        QRect r;
        for (QAccessibleInterface* button : Buttons())
            r = r.united(button->rect());
        return r;
    }
    QAccessible::Role role() const override { return QAccessible::Grouping; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        const auto buttons = Buttons();
        s.invisible =
            std::all_of(buttons.begin(), buttons.end(), [](QAccessibleInterface* b) { return b->state().invisible; });
        return s;
    }

private:
    std::vector<QAccessibleInterface*> Buttons() const
    {
        std::vector<QAccessibleInterface*> out;
        for (int i = 0; i < FParent->ControlCount(); ++i) {
            auto* button = dynamic_cast<TRadioButton*>(FParent->Controls(i));
            if (button != nullptr && button->Widget() != nullptr)
                if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button->Widget()))
                    out.push_back(iface);
        }
        return out;
    }

    TWinControl* FParent;
};

// "2 of 3": the place of a radio button among the visible buttons of its group, in reading
// order (the bridge of this toolkit carries no group membership for a listener to count).
QString PlaceInGroup(const TControl* button)
{
    const TWinControl* parent = button->Parent();
    if (parent == nullptr)
        return {};
    int place = 0;
    int count = 0;
    for (TControl* c : ChildControlsInReadingOrder(parent)) {
        if (!IsRadioButton(c) || !c->Visible())
            continue;
        ++count;
        if (c == button)
            place = count;
    }
    return place > 0 ? QStringLiteral("%1 of %2").arg(place).arg(count) : QString();
}

// The toolkit calls an unexclusive radio button a check box; ours are radio buttons of the
// group of their parent, and pressing one selects it as a click does.
class RadioButtonInterface : public QAccessibleWidget {
public:
    explicit RadioButtonInterface(QWidget* w) : QAccessibleWidget(w, QAccessible::RadioButton) {}

    QAccessibleInterface* parent() const override
    {
        TWinControl* c = ControlOf(widget());
        if (c != nullptr && c->Parent() != nullptr && HostOf(c->Parent()) != nullptr)
            return GroupInterfaceFor(c->Parent());
        return QAccessibleWidget::parent();
    }
    QString text(QAccessible::Text t) const override
    {
        TWinControl* c = ControlOf(widget());
        if (t == QAccessible::Name && c != nullptr)
            return FromAnsi(c->AccessibleName());
        if (t == QAccessible::Description && c != nullptr && widget()->accessibleDescription().isEmpty())
            return PlaceInGroup(c);
        return QAccessibleWidget::text(t);
    }
    // The group labels its buttons: a listener hears its name on entering it.
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation match) const override
    {
        auto out = QAccessibleWidget::relations(match);
        TWinControl* c = ControlOf(widget());
        if ((match & QAccessible::Label) && c != nullptr && c->Parent() != nullptr && HostOf(c->Parent()) != nullptr)
            out.append({GroupInterfaceFor(c->Parent()), QAccessible::Label});
        return out;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        auto* button = dynamic_cast<TRadioButton*>(ControlOf(widget()));
        s.checked = button != nullptr && button->Checked();
        return s;
    }
    QStringList actionNames() const override
    {
        return QStringList{pressAction(), toggleAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override
    {
        auto* button = dynamic_cast<TRadioButton*>(ControlOf(widget()));
        // Toggling a radio button selects it, as a click does; it never clears itself.
        if ((name == pressAction() || name == toggleAction()) && button != nullptr && button->Enabled())
            CallGuarded([button] { button->UserSelected(); });
        else
            QAccessibleWidget::doAction(name);
    }
};

// The unseen label of a combo box: it reads the name of its control as it is now.
class NameLabelInterface : public QAccessibleWidget {
public:
    NameLabelInterface(QWidget* w, TControl* control) : QAccessibleWidget(w, QAccessible::StaticText), FControl(control)
    {}
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name ? FromAnsi(FControl->AccessibleName()) : QAccessibleWidget::text(t);
    }

private:
    TControl* FControl;
};

// Our windows: the main window is the program's frame, the others are its dialogs.
class FormInterface : public QAccessibleWidget {
public:
    explicit FormInterface(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}
    QAccessible::Role role() const override
    {
        TWinControl* form = ControlOf(widget());
        return Application != nullptr && form != nullptr && form == Application->MainForm() ? QAccessible::Window
                                                                                            : QAccessible::Dialog;
    }
};

// An error or question box: an alert whose description is its text.
class AlertInterface : public QAccessibleWidget {
public:
    explicit AlertInterface(QMessageBox* box) : QAccessibleWidget(box, QAccessible::AlertMessage) {}
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Description)
            return static_cast<QMessageBox*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// A chart: Qt Charts' view knows nothing of what it shows, so the chart says it, when asked
// (its figures change every second; a listener reads them when it wants, no event tells).
class ChartInterface : public QAccessibleWidget {
public:
    explicit ChartInterface(QWidget* w) : QAccessibleWidget(w, QAccessible::Chart) {}
    QString text(QAccessible::Text t) const override
    {
        TWinControl* c = ControlOf(widget());
        if (c != nullptr && t == QAccessible::Name)
            return FromAnsi(c->AccessibleName());
        if (c != nullptr && t == QAccessible::Description)
            return FromAnsi(c->AccessibleDescription());
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* Factory(const QString&, QObject* object)
{
    if (object == nullptr || !object->isWidgetType())
        return nullptr;
    auto* w = static_cast<QWidget*>(object);
    if (auto* box = qobject_cast<QMessageBox*>(w))
        return new AlertInterface(box);
    if (const QVariant named = w->property(kNameLabelProperty); named.isValid())
        return new NameLabelInterface(w, reinterpret_cast<TControl*>(named.value<quintptr>()));
    TWinControl* control = ControlOf(w);
    if (control == nullptr)
        return nullptr;
    if (dynamic_cast<TForm*>(control) != nullptr && control->Widget() == w)
        return new FormInterface(w);
    if (IsFormClient(w))
        return new ContainerInterface(w, true);
    if (qobject_cast<QRadioButton*>(w) != nullptr && IsRadioButton(control))
        return new RadioButtonInterface(w);
    if (dynamic_cast<CustomWidget*>(w) != nullptr)
        return new ContainerInterface(w, false);
    if (dynamic_cast<TChart*>(control) != nullptr && control->Widget() == w)
        return new ChartInterface(w);
    return nullptr;
}

// ---- objects without a toolkit object, kept until their control goes -------------------------

constexpr unsigned kVisible = 1u << 16; // beside the TAccessibleStateFlag bits

struct DrawnEntry {
    QAccessible::Id id = 0;
    unsigned announced = 0; // the state listeners last heard
};

unsigned StateBits(const TControl* control)
{
    return control->AccessibleState() | (control->Visible() ? kVisible : 0);
}

// Both live as long as the program: controls are destroyed up to its very end.
std::unordered_map<const TControl*, DrawnEntry>& DrawnEntries()
{
    static auto* entries = new std::unordered_map<const TControl*, DrawnEntry>;
    return *entries;
}

std::unordered_map<const TControl*, QAccessible::Id>& Groups()
{
    static auto* groups = new std::unordered_map<const TControl*, QAccessible::Id>;
    return *groups;
}

QAccessibleInterface* DrawnInterfaceFor(TControl* control)
{
    auto& entries = DrawnEntries();
    auto it = entries.find(control);
    if (it == entries.end()) {
        DrawnEntry entry;
        entry.id = QAccessible::registerAccessibleInterface(new DrawnInterface(control));
        entry.announced = StateBits(control);
        it = entries.emplace(control, entry).first;
    }
    return QAccessible::accessibleInterface(it->second.id);
}

QAccessibleInterface* GroupInterfaceFor(TWinControl* parent)
{
    auto& groups = Groups();
    auto it = groups.find(parent);
    if (it == groups.end())
        it = groups.emplace(parent, QAccessible::registerAccessibleInterface(new GroupInterface(parent))).first;
    return QAccessible::accessibleInterface(it->second);
}

// An object event of `iface` sent on the toolkit bridge's own connection, as the bridge sends
// its events; `data` is the event's value (the object itself when it has none).
void SendObjectEvent(QAccessibleInterface* iface, const QString& member, const QString& detail, int detail1,
                     const QVariant& data = {})
{
    if (!QAccessible::isActive() || iface == nullptr)
        return;
    QDBusConnection bus(QStringLiteral("a11y"));
    if (!bus.isConnected())
        return;
    static const QMetaType registered = qDBusRegisterMetaType<SpiObjectRef>();
    Q_UNUSED(registered);
    const QString path = QStringLiteral("/org/a11y/atspi/accessible/%1").arg(QAccessible::uniqueId(iface));
    QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.a11y.atspi.Event.Object"), member);
    const SpiObjectRef self{bus.baseService(), QDBusObjectPath(path)};
    const SpiObjectRef root{bus.baseService(), QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))};
    signal << detail << detail1 << 0
           << QVariant::fromValue(QDBusVariant(data.isValid() ? data : QVariant::fromValue(self)))
           << QVariant::fromValue(root);
    bus.send(signal);
}

// The toolkit's bridge passes on changes of the checked state but not of the pressed state;
// we send that one ourselves.
void SendPressedChanged(QAccessibleInterface* iface, bool pressed)
{
    SendObjectEvent(iface, QStringLiteral("StateChanged"), QStringLiteral("pressed"), pressed ? 1 : 0);
}

// ---- what a change did to the other controls of an option ----------------------------------

// The objects that a screen reader may take for the focus: a focused drawn control, else the
// focus widget; for an editable combo box both the box and its text field, which the reader
// moves to as the text changes.
std::vector<QAccessibleInterface*> FocusInterfaces()
{
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr)
        return {};
    if (TWinControl* c = ControlOf(focus); c != nullptr && HostOf(c) == focus)
        if (TControl* drawn = FocusedDrawnChild(c); drawn != nullptr && drawn->Visible())
            return {DrawnInterfaceFor(drawn)};
    if (focus->parentWidget() != nullptr && qobject_cast<QComboBox*>(focus->parentWidget()) != nullptr)
        focus = focus->parentWidget();
    std::vector<QAccessibleInterface*> out{QAccessible::queryAccessibleInterface(focus)};
    if (auto* box = qobject_cast<QComboBox*>(focus); box != nullptr && box->lineEdit() != nullptr)
        out.push_back(QAccessible::queryAccessibleInterface(box->lineEdit()));
    return out;
}

// The controls of an option are one thing to the user: when a control changes because
// another one was worked (the jumper that follows the combo box, the check box that follows
// the jumper), the control with the focus tells it, as a change of its description, the one
// change of the focus that a screen reader speaks. The description is emptied at once again
// (a reader that keeps the last one would otherwise hear the same news only once).
void SendToFocus(const std::string& news)
{
    if (!QAccessible::isActive() || news.empty())
        return;
    const QString description = QStringLiteral("accessible-description");
    for (QAccessibleInterface* iface : FocusInterfaces()) {
        SendObjectEvent(iface, QStringLiteral("PropertyChange"), description, 0, QVariant(FromAnsi(news)));
        SendObjectEvent(iface, QStringLiteral("PropertyChange"), description, 0, QVariant(QString()));
    }
}

void TellFocus(const TControl* changed, const std::string& news)
{
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr || changed->Parent() == nullptr || HostOf(changed->Parent()) == nullptr
        || focus->window() != HostOf(changed->Parent())->window())
        return;
    SendToFocus(news);
}

bool HasFocus(const TControl* control)
{
    if (auto* g = dynamic_cast<const TGraphicControl*>(control))
        return g->Focused();
    auto* w = dynamic_cast<const TWinControl*>(control);
    return w != nullptr && w->Widget() != nullptr && w->Widget()->hasFocus();
}

void StateChanged(TControl* control)
{
    auto it = DrawnEntries().find(control);
    const unsigned now = StateBits(control);
    // What changed; everything may have for a control that no listener has met yet.
    const unsigned changed = it != DrawnEntries().end() ? now ^ it->second.announced : ~0u;
    if ((control->AccessibleState() & asCheckable) && (changed & (asChecked | kVisible)) && (now & kVisible)
        && !HasFocus(control))
        TellFocus(control, control->AccessibleName() + ((now & asChecked) ? " checked" : " not checked"));
    if (it == DrawnEntries().end())
        return; // no listener has met the control yet: it learns the state when it asks
    it->second.announced = now;
    if (changed == 0)
        return;
    QAccessibleInterface* iface = QAccessible::accessibleInterface(it->second.id);
    if (changed & kVisible) {
        QAccessibleEvent event(iface, (now & kVisible) ? QAccessible::ObjectShow : QAccessible::ObjectHide);
        QAccessible::updateAccessibility(&event);
    }
    if (changed & (asChecked | asPressed)) {
        QAccessible::State states;
        states.checked = (changed & asChecked) != 0;
        states.pressed = (changed & asPressed) != 0;
        QAccessibleStateChangeEvent event(iface, states);
        QAccessible::updateAccessibility(&event);
    }
    if (changed & asPressed)
        SendPressedChanged(iface, (now & asPressed) != 0);
}

void Announce(const std::string& text)
{
    SendToFocus(text);
}

void ValueChanged(TControl* control, const std::string& value)
{
    if (control->Showing() && !HasFocus(control))
        TellFocus(control, control->AccessibleName() + " " + value);
}

void NameChanged(TControl* control)
{
    if (auto it = DrawnEntries().find(control); it != DrawnEntries().end()) {
        QAccessibleEvent event(QAccessible::accessibleInterface(it->second.id), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
        return;
    }
    // Forms, buttons and the like are named by the toolkit, which tells of changes itself; a
    // name given to one of them (the explanation memo) is the toolkit widget's name.
    auto* w = dynamic_cast<TWinControl*>(control);
    if (w != nullptr && w->Widget() != nullptr && dynamic_cast<CustomWidget*>(w->Widget()) == nullptr
        && dynamic_cast<TForm*>(w) == nullptr && !IsRadioButton(w)) {
        w->Widget()->setAccessibleName(FromAnsi(control->AccessibleName()));
        return;
    }
    if (w != nullptr && w->Widget() != nullptr && dynamic_cast<CustomWidget*>(w->Widget()) != nullptr
        && QAccessible::isActive()) {
        QAccessibleEvent event(w->Widget(), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void ControlGone(TControl* control)
{
    if (auto it = DrawnEntries().find(control); it != DrawnEntries().end()) {
        const QAccessible::Id id = it->second.id;
        DrawnEntries().erase(it);
        QAccessible::deleteAccessibleInterface(id);
    }
    GroupNames().erase(control);
    if (auto it = Groups().find(control); it != Groups().end()) {
        const QAccessible::Id id = it->second;
        Groups().erase(it);
        QAccessible::deleteAccessibleInterface(id);
    }
}

// A drawn control took the keyboard focus.
void DrawnFocusShown(TControl* drawn)
{
    QAccessibleEvent event(DrawnInterfaceFor(drawn), QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

} // namespace

void InstallAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    TAccessibilityHooks& hooks = AccessibilityHooks();
    hooks.StateChanged = StateChanged;
    hooks.NameChanged = NameChanged;
    hooks.ValueChanged = ValueChanged;
    hooks.Announce = Announce;
    hooks.ControlGone = ControlGone;
    hooks.DrawnFocusShown = DrawnFocusShown;
    QAccessible::installFactory(Factory);
}

void SetAccessibleGroupName(const TWinControl* parent, const std::string& name)
{
    GroupNames()[parent] = name;
}
