#include "settingscall.h"

#include <exception>
#include <mutex>
#include <optional>

struct TSettingsCall::Mailbox {
    std::mutex mutex;
    std::optional<setupbus::Reply> reply;
};

TSettingsCall::TSettingsCall() : FMailbox(std::make_shared<Mailbox>())
{
    FWnd = AllocateHWnd([this](TMessage& m) { WndProc(m); });
}

TSettingsCall::~TSettingsCall()
{
    // Joining would hold the window's thread until the administrator answers polkit (or
    // walks away): the thread keeps only the mailbox alive and posts to a window gone.
    if (FThread.joinable())
        FThread.detach();
    DeallocateHWnd(FWnd);
}

bool TSettingsCall::Start(std::function<setupbus::Reply()> work, std::function<void(const setupbus::Reply&)> done)
{
    if (FBusy)
        return false;
    if (FThread.joinable())
        FThread.join(); // the last call has posted its reply: only its return remains
    {
        std::lock_guard lock(FMailbox->mutex);
        FMailbox->reply.reset();
    }
    FBusy = true;
    FDone = std::move(done);
    std::shared_ptr<Mailbox> mailbox = FMailbox;
    const HWND wnd = FWnd;
    FThread = std::thread([mailbox, wnd, work = std::move(work)] {
        setupbus::Reply reply;
        try {
            reply = work();
        } catch (const std::exception& e) {
            reply = setupbus::Reply{};
            reply.status = setupbus::Reply::Status::Failed;
            reply.message = e.what();
        }
        {
            std::lock_guard lock(mailbox->mutex);
            mailbox->reply = std::move(reply);
        }
        PostMessageFromThread(wnd, WM_SETTINGSREPLY, 0, 0);
    });
    return true;
}

void TSettingsCall::WndProc(TMessage& message)
{
    if (message.Msg != WM_SETTINGSREPLY)
        return;
    std::optional<setupbus::Reply> reply;
    {
        std::lock_guard lock(FMailbox->mutex);
        reply.swap(FMailbox->reply);
    }
    if (!reply || !FBusy)
        return;
    if (FThread.joinable())
        FThread.join();
    FBusy = false;
    // The handler may start the next call.
    std::function<void(const setupbus::Reply&)> done = std::move(FDone);
    FDone = nullptr;
    if (done)
        done(*reply);
}
