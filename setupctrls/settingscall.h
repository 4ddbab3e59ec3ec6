// TSettingsCall: one call of the settings service as a window makes it. The call may wait
// minutes for polkit to ask the administrator's password, so it runs on a thread of its own
// and its reply is handed to the window's thread by a posted message, as the port test's
// progress is: the window goes on painting and answering the keyboard meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "messages.h"
#include "setupbus.h"

class TSettingsCall {
public:
    TSettingsCall();
    // A call still waiting (for a password, say) is left to end on its own: its reply then
    // finds no window and is dropped.
    ~TSettingsCall();
    TSettingsCall(const TSettingsCall&) = delete;
    TSettingsCall& operator=(const TSettingsCall&) = delete;

    // Runs `work` off the window's thread unless a call is under way (false then). `done` gets
    // the reply on the window's thread; an exception out of `work` is a Failed reply with its
    // text.
    bool Start(std::function<setupbus::Reply()> work, std::function<void(const setupbus::Reply&)> done);
    // From Start until `done` has been called.
    bool Busy() const { return FBusy; }

    static constexpr UINT WM_SETTINGSREPLY = WM_USER + 0x242;

private:
    struct Mailbox;
    void WndProc(TMessage& message);

    std::shared_ptr<Mailbox> FMailbox;
    HWND FWnd = 0;
    std::thread FThread;
    std::function<void(const setupbus::Reply&)> FDone;
    bool FBusy = false;
};
