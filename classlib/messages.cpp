/*
 * Provides window-style messages and timers on top of the Qt event loop. A handle is a key into
 * the pump's table of window procedures. Posted messages travel as Qt events and timers run as Qt
 * timers; both end in SendMessage, which looks the handle up at delivery, so messages still queued
 * for a freed window are dropped.
 */
#include "messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimerEvent>

#include <map>

namespace {

const QEvent::Type kPostedMessageEvent = static_cast<QEvent::Type>(QEvent::User + 153);

class PostedMessageEvent : public QEvent {
public:
    PostedMessageEvent(HWND wnd, const TMessage& msg) : QEvent(kPostedMessageEvent), wnd(wnd), msg(msg) {}
    HWND wnd;
    TMessage msg;
};

// Delivers posted messages and timer ticks from the Qt event loop to window procedures.
class MessagePump : public QObject {
public:
    std::map<HWND, TWndMethod> windows;
    // (window, timer id) -> Qt timer id, and back
    std::map<std::pair<HWND, std::uintptr_t>, int> timers;
    // Qt reports a tick by its own timer id alone, hence this reverse map; both maps must change
    // together.
    std::map<int, std::pair<HWND, std::uintptr_t>> timersByQtId;
    // Starts at 1 because 0 means no window, and counts up, so a late message does not reach a
    // newer window under an old handle.
    HWND nextHandle = 1;
    int timerLimit = 10000;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == kPostedMessageEvent) {
            auto* posted = static_cast<PostedMessageEvent*>(e);
            SendMessage(posted->wnd, posted->msg.Msg, posted->msg.WParam, posted->msg.LParam);
            return true;
        }
        // The base class turns timer events into timerEvent calls, so ticks depend on this line.
        return QObject::event(e);
    }

    void timerEvent(QTimerEvent* e) override
    {
        auto it = timersByQtId.find(e->timerId());
        if (it == timersByQtId.end())
            return;
        ++MessageCounters().timerTicks;
        SendMessage(it->second.first, WM_TIMER, it->second.second, 0);
    }
};

// The pump belongs to the thread that makes the first call here, and its events are delivered
// there; that has to be the GUI thread.
MessagePump& Pump()
{
    static MessagePump* pump = new MessagePump; // lives as long as the program
    return *pump;
}

} // namespace

HWND AllocateHWnd(TWndMethod wndProc)
{
    HWND wnd = Pump().nextHandle++;
    Pump().windows[wnd] = std::move(wndProc);
    return wnd;
}

void DeallocateHWnd(HWND wnd)
{
    MessagePump& pump = Pump();
    // Timers go with their window; otherwise Qt would keep ticking for a handle that no longer
    // exists.
    for (auto it = pump.timers.begin(); it != pump.timers.end();) {
        if (it->first.first == wnd) {
            pump.killTimer(it->second);
            pump.timersByQtId.erase(it->second);
            it = pump.timers.erase(it);
        } else {
            ++it;
        }
    }
    pump.windows.erase(wnd);
}

bool IsWindow(HWND wnd)
{
    return Pump().windows.count(wnd) != 0;
}

bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (!IsWindow(wnd))
        return false;
    ++MessageCounters().postedMessages;
    TMessage m{msg, wParam, lParam, 0};
    QCoreApplication::postEvent(&Pump(), new PostedMessageEvent(wnd, m));
    return true;
}

void PostMessageFromThread(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // postEvent is the toolkit's thread-safe entry; the window table is only read on
    // delivery, by SendMessage, on the GUI thread.
    TMessage m{msg, wParam, lParam, 0};
    // The posted-message counter is left alone here, being a plain integer without locking.
    QCoreApplication::postEvent(&Pump(), new PostedMessageEvent(wnd, m));
}

LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto it = Pump().windows.find(wnd);
    if (it == Pump().windows.end())
        return 0;
    TMessage m{msg, wParam, lParam, 0};
    TWndMethod proc = it->second; // the procedure may free its own window
    CallGuarded([&] { proc(m); });
    // Stays 0 unless the procedure set it, also when an exception cut the procedure short.
    return m.Result;
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM)
{
    return 0;
}

std::uintptr_t SetTimer(HWND wnd, std::uintptr_t id, UINT elapse)
{
    MessagePump& pump = Pump();
    if (!IsWindow(wnd))
        return 0;
    auto key = std::make_pair(wnd, id);
    auto existing = pump.timers.find(key);
    // The old timer is removed before the limit is checked, so a restart does not count against
    // itself: with a limit of 1 and this timer running, the size drops to 0 and the restart goes
    // through.
    if (existing != pump.timers.end()) {
        pump.killTimer(existing->second);
        pump.timersByQtId.erase(existing->second);
        pump.timers.erase(existing);
    }
    if (static_cast<int>(pump.timers.size()) >= pump.timerLimit)
        return 0;
    int qtId = pump.startTimer(static_cast<int>(elapse), Qt::PreciseTimer);
    if (qtId == 0)
        return 0;
    pump.timers[key] = qtId;
    pump.timersByQtId[qtId] = key;
    // Id 0 is reported as 1, since a return of 0 means refusal.
    return id == 0 ? 1 : id;
}

bool KillTimer(HWND wnd, std::uintptr_t id)
{
    MessagePump& pump = Pump();
    auto it = pump.timers.find(std::make_pair(wnd, id));
    if (it == pump.timers.end())
        return false;
    pump.killTimer(it->second);
    pump.timersByQtId.erase(it->second);
    pump.timers.erase(it);
    return true;
}

TMessageCounters& MessageCounters()
{
    static TMessageCounters counters;
    return counters;
}

// Checked only when SetTimer runs; lowering it leaves running timers alone.
void SetTimerLimit(int limit)
{
    Pump().timerLimit = limit;
}

int TimerLimit()
{
    return Pump().timerLimit;
}

namespace {
TExceptionHandler& ExceptionHandler()
{
    static TExceptionHandler handler;
    return handler;
}
} // namespace

void SetExceptionHandler(TExceptionHandler handler)
{
    ExceptionHandler() = std::move(handler);
}

// Catches std::exception and types derived from it; an exception thrown by the handler itself goes
// on to the caller.
void CallGuarded(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        if (ExceptionHandler())
            ExceptionHandler()(e);
    }
}
