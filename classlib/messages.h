// Window messages: numbers, the message record, posting and sending, hidden utility windows
// and timers. Everything runs on the GUI thread; a posted message is delivered by the event
// loop in a later turn, after input already queued.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "sysutils.h"

struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT CM_BASE = 0xB000;
constexpr UINT CM_MOUSEENTER = CM_BASE + 19;
constexpr UINT CM_MOUSELEAVE = CM_BASE + 20;

constexpr WPARAM WA_INACTIVE = 0;
constexpr WPARAM WA_ACTIVE = 1;
constexpr WPARAM WA_CLICKACTIVE = 2;

// A window handle: a number naming a window procedure. 0 is no window.
using HWND = std::uintptr_t;
using TWndMethod = std::function<void(TMessage&)>;

// A hidden window that only receives messages (posted, sent, timer ticks).
HWND AllocateHWnd(TWndMethod wndProc);
void DeallocateHWnd(HWND wnd);
bool IsWindow(HWND wnd);

// Queues the message for `wnd`; false when the handle is not a window.
bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The same from any thread (a worker telling a window of its progress): the message is
// delivered on the GUI thread, or dropped there if `wnd` is no window by then. Nothing else
// of this unit may be called off the GUI thread.
void PostMessageFromThread(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the window procedure at once. An exception escaping it goes to the installed
// exception handler (the application's standard one), as at every dispatch boundary.
LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Starts (or restarts) timer `id` of `wnd`: WM_TIMER with WParam = id every `elapse` ms.
// Returns 0 when the system refuses the timer.
std::uintptr_t SetTimer(HWND wnd, std::uintptr_t id, UINT elapse);
bool KillTimer(HWND wnd, std::uintptr_t id);

// Counters that show whether the program is idle.
struct TMessageCounters {
    std::uint64_t timerTicks = 0;
    std::uint64_t postedMessages = 0;
    std::uint64_t paints = 0;
};
TMessageCounters& MessageCounters();

// At most this many timers may run at once (the system's limit); tests lower it to make a
// refusal happen.
void SetTimerLimit(int limit);
int TimerLimit();

// Where an exception that escapes a message or timer handler goes: the application object
// installs its standard handler here. Without a handler the exception is dropped.
using TExceptionHandler = std::function<void(const std::exception& e)>;
void SetExceptionHandler(TExceptionHandler handler);

// Runs `fn`, handing any exception to the installed handler.
void CallGuarded(const std::function<void()>& fn);
