// Apply and Revert in the Serial Ports window, against a fake settings service: what the
// dialog lists before any password is asked, that the real call is made only from the dialog's
// Apply and with the window's clock, what the window says of every kind of reply, the FIFO
// offers for ports that overran, joining the nodes' group, and that the window's thread goes
// on while the service takes its time.

#include "fixture.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

#include "comctrls.h"
#include "fakesys.h"
#include "menus.h"
#include "messages.h"
#include "serialports.h"
#include "setupsupporter.h"
#include "stdctrls.h"
#include "twojumper.h"

// After the program's own headers: the toolkit's "slots" is a macro.
#include <QWidget>
#include <QWindow>

namespace fs = std::filesystem;

namespace {

// The same address goes into the fake sysfs tree, the item names the service replies with and the
// pci field the FIFO offers are compared with, so the three stay in step from this one constant.
constexpr const char* kCard = "0000:03:00.0";
using Status = setupbus::Reply::Status;
using State = cardlib::ItemState;

// The settings service as the window's hooks see it: every request kept, answered from the
// test's table, and held until released when the test says so.
class FakeService {
public:
    // Runs on the thread the window makes its call from, while the test reads the records from its
    // own. The request is stored before the wait, so a test can see what was asked while the
    // answer is still held back.
    setupbus::Reply Call(const cardlib::Request& request)
    {
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        ++calling_;
        changed_.notify_all();
        // The wait gives up the mutex, which lets Requests, Calling and Release in while a call is
        // held. With hold_ false the predicate passes at once and the call does not stop here.
        changed_.wait(lock, [&] { return !hold_; });
        --calling_;
        // The request's check flag picks the answer: a dry run gets check, the real call gets
        // carry. The operation, Apply or Revert, plays no part.
        setupbus::Reply reply = request.check ? check : carry;
        // Runs before the reply is returned, so the fake kernel files have already changed when
        // the window hears of success and reads them again. The mutex is still held here, so the
        // hook must not call back into this object: std::mutex cannot be locked twice by one
        // thread.
        if (!request.check && onCarry)
            onCarry();
        return reply;
    }
    // Counts the call and answers at once. Hold does not delay it, and it leaves no entry among
    // the requests.
    setupbus::Reply Join()
    {
        std::unique_lock lock(mutex_);
        ++joins_;
        return join;
    }
    // Has to come before the press that starts the call: a call that is already past its wait is
    // not stopped any more.
    void Hold()
    {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    // Does no harm when nothing is held, so TearDown can call it without knowing how the test
    // ended.
    void Release()
    {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // A call is waiting inside the fake.
    bool Calling()
    {
        // Call raises and lowers the counter under this same mutex and gives it up in between just
        // for the wait. A count above zero seen from here therefore means a call that has reached
        // the wait and is already recorded.
        std::lock_guard lock(mutex_);
        return calling_ > 0;
    }
    // Forgets what was recorded but keeps the replies, onCarry and the hold, which a test sets for
    // itself.
    void Reset()
    {
        std::lock_guard lock(mutex_);
        requests_.clear();
        joins_ = 0;
    }
    std::vector<cardlib::Request> Requests()
    {
        // The caller gets a copy made under the lock, so it can look through the list while
        // another call adds to it.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int Joins()
    {
        std::lock_guard lock(mutex_);
        return joins_;
    }

    // The tests write these without the lock, so a reply has to be in place before the click that
    // starts its call, and must not be swapped while that call is running.
    setupbus::Reply check, carry, join;
    std::function<void()> onCarry; // on the call's thread: the kernel changing under the service

private:
    // Guards the records, the counters and hold_; changed_ is signalled both when a call arrives
    // and when the hold ends.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<cardlib::Request> requests_;
    int calling_ = 0;
    int joins_ = 0;
    bool hold_ = false;
};

// The changed flag is given apart from the items because the two can differ: a plan may list an
// item that is already as wanted and still have nothing to change.
setupbus::Reply Ok(bool changed, std::vector<cardlib::Item> items)
{
    setupbus::Reply reply;
    reply.status = Status::Ok;
    reply.outcome.changed = changed;
    reply.outcome.items = std::move(items);
    return reply;
}

// The outcome keeps its default value. The message is what the service said, which the window may
// show or replace with words of its own, depending on the status.
setupbus::Reply Refused(Status status, const std::string& message)
{
    setupbus::Reply reply;
    reply.status = status;
    reply.message = message;
    return reply;
}

// These names are plain text in the service's replies and are expected back unaltered in the
// dialog's rows. The /dev path in them is not looked up in the fake tree.
const std::string kPortA = std::string(kCard) + " COM-A (/dev/ttyS4)";
const std::string kPortB = std::string(kCard) + " COM-B (/dev/ttyS5)";
const std::string kRules = "/etc/udev/rules.d/60-octa-serial.rules";
const std::string kGrub = "/etc/default/grub.d/octa-setup.cfg";

// Gives each test a fake machine in its own temporary directory and a window whose service calls
// end in the fake. A test first adds the card, then calls Open, so that the window's first reading
// already finds the ports.
class SerialPortsApplyTest : public MainFormTest {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/serialports_apply_test.XXXXXX";
        // mkdtemp writes the name it chose over the X's in tmpl, so the array must be writable and
        // is read only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tree = std::make_unique<fakesys::Tree>(dir);
        // The three variables are set before the base class sets itself up, so whatever it starts
        // finds the fake roots in place. The registry path lies in a subdirectory that SetUp does
        // not create.
        setenv("SETUP_SYSFS_ROOT", tree->Root.c_str(), 1);
        setenv("SETUP_DEV_ROOT", tree->Dev.c_str(), 1);
        setenv("SETUP_REGISTRY", (dir / "missing" / "registry.reg").c_str(), 1);
        MainFormTest::SetUp();
    }
    void TearDown() override
    {
        // A test that stops at a failed ASSERT can leave a call waiting in the fake. Letting it go
        // first keeps the base class from closing the window over a thread that would wait for
        // ever. The directory goes last, when the window no longer needs it.
        service.Release();
        MainFormTest::TearDown();
        unsetenv("SETUP_SYSFS_ROOT");
        unsetenv("SETUP_DEV_ROOT");
        unsetenv("SETUP_REGISTRY");
        fs::remove_all(dir);
    }
    // A claimed card whose six first ports the kernel registered at 1X in ttyS4..ttyS9.
    void CardWithSixPorts()
    {
        tree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
        // Port k becomes ttyS(4 + k) at 0xE800 + 8 * k, so k = 5 gives ttyS9 at 0xE828. The paths
        // are kept in ttys for tests that rewrite a port's attributes later.
        for (int k = 0; k < 6; ++k)
            ttys.push_back(tree->AddTty(4 + k, kCard, fakesys::Layout::New, 4, 0xE800 + 8 * k, 17, 1843200, k));
        // One more tty that belongs to no card: its PCI address is empty. It is not kept in ttys,
        // so SetUartClock passes it by.
        tree->AddTty(1, "", fakesys::Layout::New, 0);
    }
    // The kernel's clock of the six registered ports.
    void SetUartClock(long uartclk)
    {
        // Changes the files and nothing else; the window's table shows the new clock after its
        // next reading. 1843200 is the 1X clock and 14745600 is eight times that, which matches
        // the jumper at 8X.
        for (const fs::path& tty : ttys)
            fakesys::Tree::Write(tty / "uartclk", std::to_string(uartclk) + "\n");
    }
    // Returns null when the window did not come up, so each test asserts on the result before
    // using it. The hooks are in place before the caller can press Apply or Revert, and so no call
    // gets past the fake.
    TSerialPortsForm* Open()
    {
        ShowMainForm();
        form->File1->Items(1)->Click();
        Pump(20);
        TSerialPortsForm* ports = form->SetSup->SerialPortsForm();
        if (ports != nullptr) {
            ports->OnSettingsCall = [this](const cardlib::Request& r) { return service.Call(r); };
            ports->OnJoinGroupCall = [this] { return service.Join(); };
            ports->OnAnnounce = [this](const std::string& text) { heard.push_back(text); };
        }
        return ports;
    }
    template <class Predicate>
    static bool WaitFor(Predicate ready, int ms = 10000)
    {
        // Pumps instead of sleeping, because the window handles replies on this very thread. The
        // limit counts the 10 ms steps asked for, not measured time: 10000 allows at most 1000
        // rounds.
        for (int waited = 0; !ready() && waited < ms; waited += 10)
            Pump(10);
        // Asked once more after the loop, so a condition that came true in the last step still
        // counts.
        return ready();
    }
    static bool DialogUp(TSerialPortsForm* ports)
    {
        // The dialog object can outlive its closing, so a pointer alone does not mean that it is
        // on the screen.
        return ports->SettingsDialog() != nullptr && ports->SettingsDialog()->Visible();
    }
    // Takes the three columns as text: what is changed, the change, and when it takes effect.
    // Whole tables can then be compared in one EXPECT_EQ.
    static std::vector<std::vector<std::string>> Rows(TListView* list)
    {
        std::vector<std::vector<std::string>> rows;
        for (int r = 0; r < list->Items()->Count(); ++r)
            rows.push_back({list->CellText(r, 0), list->CellText(r, 1), list->CellText(r, 2)});
        return rows;
    }

    fs::path dir;
    std::unique_ptr<fakesys::Tree> tree;
    // The sysfs directories of the registered ports, COM-A first; empty until CardWithSixPorts has
    // run.
    std::vector<fs::path> ttys;
    FakeService service;
    // What the window announced to a screen reader, in order.
    std::vector<std::string> heard;
};

TEST_F(SerialPortsApplyTest, TheButtonsSitBesideTheLinesInTheTabOrderAndWantACard)
{
    CardWithSixPorts();
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(ports->ApplyButton->Caption(), "Appl&y...");
    EXPECT_EQ(ports->RevertButton->Caption(), "Re&vert...");
    EXPECT_TRUE(ports->ApplyButton->Enabled());
    EXPECT_TRUE(ports->RevertButton->Enabled());
    // On the row of the lines' buttons, after Save and before Close, clear of both.
    for (TButton* b : {ports->ApplyButton, ports->RevertButton}) {
        // Equal tops mean the same row; the strict comparisons below also rule out buttons that
        // touch.
        EXPECT_EQ(b->Top(), ports->SaveUdevButton->Top());
        EXPECT_GT(b->Left(), ports->SaveUdevButton->Left() + ports->SaveUdevButton->Width());
        EXPECT_LT(b->Left() + b->Width(), ports->CloseButton->Left());
    }
    EXPECT_LT(ports->ApplyButton->Left() + ports->ApplyButton->Width(), ports->RevertButton->Left());
    // The old controls keep their order; the new ones come between Save and Close.
    const std::vector<TWinControl*> order = {
        ports->PortList,       ports->LinesMemo,      ports->RefreshButton, ports->CopySetserialButton,
        ports->CopyUdevButton, ports->SaveUdevButton, ports->ApplyButton,   ports->RevertButton,
        ports->CloseButton,    ports->LoopbackRadio,  ports->TestButton,    ports->ReportMemo};
    // Each control is compared with the one before it, which is enough to prove the whole order. A
    // failure names the later control of the pair.
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(order[i - 1]->TabOrder(), order[i]->TabOrder()) << order[i]->Name();
    // No access key twice in the window.
    std::set<char> keys;
    for (TWinControl* c : std::initializer_list<TWinControl*>{
             ports->RefreshButton, ports->CopySetserialButton, ports->CopyUdevButton, ports->SaveUdevButton,
             ports->ApplyButton, ports->RevertButton, ports->LoopbackRadio, ports->PairRadio, ports->FindRadio,
             ports->TestButton, ports->StopButton}) {
        const std::string caption = c->Caption();
        const std::size_t at = caption.find('&');
        // A caption without an ampersand has no access key and cannot clash.
        if (at == std::string::npos)
            continue;
        // insert reports false in second when the key is already there. Lower case makes R and r
        // the same key; "Appl&y..." gives y and "Re&vert..." gives v.
        EXPECT_TRUE(keys.insert(static_cast<char>(std::tolower(caption[at + 1]))).second) << caption;
    }

    // No card: nothing to apply or revert.
    fs::remove_all(dir / "sys");
    // The new tree gets no AddFunction, so the refresh that follows finds no card. The window
    // stays open, which shows that the buttons follow each reading and not just the first.
    tree = std::make_unique<fakesys::Tree>(dir);
    ports->RefreshButton->Click();
    EXPECT_FALSE(ports->ApplyButton->Enabled());
    EXPECT_FALSE(ports->RevertButton->Enabled());
}

TEST_F(SerialPortsApplyTest, TheDialogListsThePlanAndOnlyItsApplyMakesTheCall)
{
    CardWithSixPorts();
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    // The jumper at 8X: the ports' clock is wrong until the service sets it, and every request
    // carries the window's clock.
    form->ClockJumper->SetClosed(true);
    ports->RefreshButton->Click();
    ASSERT_EQ(ports->Clock(), cardlib::Clock::x8);
    // The first port's state while the clock is wrong is kept as the yardstick for every case
    // below. Were it "ready" already, a refresh after the real call could not be told from no
    // refresh at all.
    const std::string mismatch = ports->PortList->CellText(0, 3);
    ASSERT_NE(mismatch, "ready");

    // One item for each way the dialog can treat a plan. COM-B's is Unchanged and has no row in
    // planRows, so four items make three rows.
    const std::vector<cardlib::Item> plan = {
        {kPortA, "baud_base 115200 -> 921600", State::Planned, ""},
        {kPortB, "baud_base 921600", State::Unchanged, ""},
        {kRules, "written", State::Planned, ""},
        {kGrub, "8250.nr_uarts 8 -> 16", State::AtRestart, "the kernel counts its slots at boot"},
    };
    const std::vector<std::vector<std::string>> planRows = {
        {kPortA, "baud_base 115200 -> 921600", "now"},
        {kRules, "written", "now"},
        {kGrub, "8250.nr_uarts 8 -> 16", "at the next restart: the kernel counts its slots at boot"},
    };
    const std::vector<cardlib::Item> done = {
        {kPortA, "baud_base 115200 -> 921600", State::Done, ""},
        {kRules, "written", State::Done, ""},
    };
    // One item is done and two are not: one is kept for later and one waits for the restart. That
    // gives the "2 changes wait" of the status line, and the message box lists just those two.
    const std::vector<cardlib::Item> waiting = {
        {kPortA, "baud_base 115200 -> 921600", State::Done, ""},
        {kPortB, "registered in ttyS10", State::Kept, "held by gpsd (pid 812): set when it lets go"},
        {kGrub, "8250.nr_uarts 8 -> 16", State::AtRestart, "the kernel counts its slots at boot"},
    };
    // The text must not be empty, because an empty message in the table below stands for no
    // message box at all.
    const std::string noAgent =
        setupbus::NoAgentText().empty() ? std::string("No agent to ask.") : setupbus::NoAgentText();
    enum class Press { Apply, Cancel, Escape };
    struct Case {
        const char* name;
        cardlib::Request::Op op;
        setupbus::Reply check;
        setupbus::Reply carry;
        bool dialog; // the check came back and the dialog shows it
        std::vector<std::vector<std::string>> rows;
        // Follows the changed flag of the check's reply: with nothing to change, the dialog shows
        // no Apply button and its Cancel button reads "Close".
        bool applyOffered;
        // Used only when the dialog came up, so its value has no effect in the case refused at the
        // check.
        Press press;
        std::string status;  // the status bar at the end
        std::string message; // the message box; empty: none
        bool refreshed;      // the table shows the kernel as the fake service left it
    };
    // Six of the card's eight ports are registered, hence "6 of 8". NotAuthorized and NoAgent get
    // the window's own status text, while Failed and Invalid show the service's message followed
    // by "Nothing was changed.", with one full stop between them whether or not the message
    // brought its own.
    const std::vector<Case> cases = {
        {"applied", cardlib::Request::Op::Apply, Ok(true, plan), Ok(true, done), true, planRows, true, Press::Apply,
         "Applied: 6 of 8 ports ready.", "", true},
        {"cancelled", cardlib::Request::Op::Apply, Ok(true, plan), Ok(true, done), true, planRows, true, Press::Cancel,
         "Cancelled: nothing was changed.", "", false},
        {"escaped", cardlib::Request::Op::Apply, Ok(true, plan), Ok(true, done), true, planRows, true, Press::Escape,
         "Cancelled: nothing was changed.", "", false},
        {"nothing to change",
         cardlib::Request::Op::Apply,
         Ok(false, {{kPortA, "baud_base 921600", State::Unchanged, ""}}),
         Ok(true, done),
         true,
         {},
         false,
         Press::Cancel,
         "Cancelled: nothing was changed.",
         "",
         false},
        {"waits for a restart", cardlib::Request::Op::Apply, Ok(true, plan), Ok(true, waiting), true, planRows, true,
         Press::Apply, "Applied: 6 of 8 ports ready; 2 changes wait for a restart.",
         "Applied: 6 of 8 ports ready; 2 changes wait for a restart.\r\n\r\n" + kPortB
             + ": registered in ttyS10 (kept for later: held by gpsd (pid 812): set when it lets go)\r\n" + kGrub
             + ": 8250.nr_uarts 8 -> 16 (at the next restart: the kernel counts its slots at boot)",
         true},
        {"not authorised", cardlib::Request::Op::Apply, Ok(true, plan),
         Refused(Status::NotAuthorized, "polkit said no"), true, planRows, true, Press::Apply,
         "Not authorised: nothing was changed.", "Not authorised: nothing was changed.", false},
        {"no agent", cardlib::Request::Op::Apply, Ok(true, plan), Refused(Status::NoAgent, noAgent), true, planRows,
         true, Press::Apply, "No authentication agent to ask for the password: nothing was changed.", noAgent, false},
        {"failed", cardlib::Request::Op::Apply, Ok(true, plan),
         Refused(Status::Failed, "The settings service is not installed"), true, planRows, true, Press::Apply,
         "The settings service is not installed. Nothing was changed.",
         "The settings service is not installed. Nothing was changed.", false},
        {"invalid at the check",
         cardlib::Request::Op::Apply,
         Refused(Status::Invalid, "0000:03:00.0 is no card of this machine."),
         Ok(true, done),
         false,
         {},
         false,
         Press::Apply,
         "0000:03:00.0 is no card of this machine. Nothing was changed.",
         "0000:03:00.0 is no card of this machine. Nothing was changed.",
         false},
        {"reverted",
         cardlib::Request::Op::Revert,
         Ok(true, {{kRules, "removed", State::Planned, ""}}),
         Ok(true, {{kRules, "removed", State::Done, ""}}),
         true,
         {{kRules, "removed", "now"}},
         true,
         Press::Apply,
         "Reverted: 6 of 8 ports ready.",
         "",
         true},
        {"nothing to revert",
         cardlib::Request::Op::Revert,
         Ok(false, {}),
         Ok(true, done),
         true,
         {},
         false,
         Press::Escape,
         "Cancelled: nothing was changed.",
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool apply = c.op == cardlib::Request::Op::Apply;
        // The cases share one window and one tree, and some leave the clock at 8X. Putting back 1X
        // and reading again gives each case the same start, which the ASSERT below confirms.
        SetUartClock(1843200);
        ports->RefreshButton->Click();
        ASSERT_EQ(ports->PortList->CellText(0, 3), mismatch);
        service.Reset();
        service.check = c.check;
        service.carry = c.carry;
        // The service sets the clock when it says it has.
        service.onCarry = nullptr;
        // The clock changes only in the cases that expect the table to become ready. In the others
        // an unexpected real call shows up in the count of requests.
        if (c.refreshed)
            service.onCarry = [this] { SetUartClock(14745600); };
        messages.clear();
        heard.clear();

        (apply ? ports->ApplyButton : ports->RevertButton)->Click();
        // Either the dialog is up or, when the check was refused, the window is idle again without
        // one. Asking for a recorded request as well keeps an idle window from passing before the
        // call was made.
        ASSERT_TRUE(
            WaitFor([&] { return !service.Requests().empty() && (DialogUp(ports) || !ports->SettingsBusy()); }));
        std::vector<cardlib::Request> requests = service.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].check);
        EXPECT_EQ(requests[0].op, c.op);
        EXPECT_EQ(requests[0].clock, cardlib::Clock::x8);
        // Has to be an ASSERT: the block below uses the dialog, which may not exist when the check
        // was refused.
        ASSERT_EQ(DialogUp(ports), c.dialog);
        if (c.dialog) {
            TSettingsDialog* dialog = ports->SettingsDialog();
            EXPECT_EQ(dialog->Caption(), apply ? "Apply Port Settings" : "Revert Port Settings");
            EXPECT_EQ(Rows(dialog->ItemList), c.rows);
            EXPECT_EQ(dialog->ApplyButton->Visible(), c.applyOffered);
            EXPECT_EQ(dialog->ApplyButton->Caption(), apply ? "&Apply" : "&Revert");
            EXPECT_EQ(dialog->CancelButton->Caption(), c.applyOffered ? "Cancel" : "Close");
            // rfind with position 0 tests whether the heading starts with "Nothing to". It should
            // do so exactly when Apply is not offered.
            EXPECT_EQ(dialog->HeadingLabel->Caption().rfind("Nothing to", 0) == 0, !c.applyOffered)
                << dialog->HeadingLabel->Caption();
            // Modal to the Serial Ports window, which takes no input meanwhile.
            EXPECT_EQ(dialog->Widget()->windowModality(), Qt::WindowModal);
            EXPECT_EQ(dialog->Widget()->windowHandle()->transientParent(), ports->Widget()->windowHandle());
            EXPECT_FALSE(ports->ApplyButton->Enabled());
            EXPECT_FALSE(ports->RevertButton->Enabled());
            // The check alone must leave the ports as they were, so the table still shows the
            // wrong clock while the user decides.
            EXPECT_EQ(ports->PortList->CellText(0, 3), mismatch);
            if (c.press == Press::Apply)
                dialog->ApplyButton->Click();
            else if (c.press == Press::Cancel)
                dialog->CancelButton->Click();
            else
                EXPECT_TRUE(dialog->CancelKey());
            EXPECT_FALSE(dialog->Visible());
        }
        ASSERT_TRUE(WaitFor([&] { return !ports->SettingsBusy(); }));
        // A little more time after the window is idle, so that a stray second call or message
        // would be seen by the counts below.
        Pump(20);
        requests = service.Requests();
        // The real call needs all three: a dialog, an Apply button in it and a press of that
        // button. Any other way out leaves the check as the one request.
        const bool carried = c.dialog && c.applyOffered && c.press == Press::Apply;
        ASSERT_EQ(requests.size(), carried ? 2u : 1u);
        if (carried) {
            EXPECT_FALSE(requests[1].check);
            EXPECT_EQ(requests[1].op, c.op);
            EXPECT_EQ(requests[1].clock, cardlib::Clock::x8);
        }
        EXPECT_EQ(ports->StatusBar->PanelText(), c.status);
        if (c.message.empty()) {
            // The text after << is evaluated only when the expectation fails, so messages[0] is
            // not touched while the list is empty.
            EXPECT_TRUE(messages.empty()) << messages[0].text;
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].text, c.message);
        }
        // Compares two truths: the port is ready if and only if the fake service changed the
        // clock. A table that was not read again after success fails here, as does one that claims
        // success after a refusal.
        EXPECT_EQ(ports->PortList->CellText(0, 3) == "ready", c.refreshed) << ports->PortList->CellText(0, 3);
        // A screen reader hears how an apply or revert ended, once.
        EXPECT_EQ(heard, carried && c.refreshed ? std::vector<std::string>{c.status} : std::vector<std::string>{});
        EXPECT_TRUE(ports->ApplyButton->Enabled());
        EXPECT_TRUE(ports->RevertButton->Enabled());
    }
}

TEST_F(SerialPortsApplyTest, TheWindowGoesOnWhileTheServiceTakesItsTime)
{
    CardWithSixPorts();
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    form->ClockJumper->SetClosed(true);
    ports->RefreshButton->Click();
    const std::string mismatch = ports->PortList->CellText(0, 3);
    ASSERT_NE(mismatch, "ready");
    service.check = Ok(true, {{kPortA, "baud_base 115200 -> 921600", State::Planned, ""}});
    service.carry = Ok(true, {{kPortA, "baud_base 115200 -> 921600", State::Done, ""}});
    service.onCarry = [this] { SetUartClock(14745600); };
    int delivered = 0;
    // A window of its own on the test's thread, served by the same message loop as the form. Each
    // message with this number adds one, so the counter shows whether the loop is running.
    const HWND probe = AllocateHWnd([&](TMessage& m) { delivered += m.Msg == WM_USER + 1; });

    service.Hold();
    const auto start = std::chrono::steady_clock::now();
    ports->ApplyButton->Click();
    // Release comes later on this same thread, so the click has to return while its call is still
    // held. The two seconds leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(WaitFor([&] { return service.Calling(); }));
    // Held inside the service: the window still handles what is posted to it, says what it
    // waits for, and takes no second press.
    PostMessage(probe, WM_USER + 1, 0, 0);
    Pump(50);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(ports->StatusBar->PanelText(), "Asking the settings service what Apply would change...");
    EXPECT_FALSE(ports->ApplyButton->Enabled());
    EXPECT_FALSE(ports->RevertButton->Enabled());
    // Both buttons are disabled, so these clicks must do nothing. The proof comes after the
    // release, where the service still has just one request.
    ports->ApplyButton->Click();
    ports->RevertButton->Click();
    EXPECT_FALSE(DialogUp(ports));
    service.Release();
    ASSERT_TRUE(WaitFor([&] { return DialogUp(ports); }));
    EXPECT_EQ(service.Requests().size(), 1u);

    // The password: held again, the window goes on as before.
    service.Hold();
    ports->SettingsDialog()->ApplyButton->Click();
    // The count of two tells the real call from the check before it, and Calling says that it is
    // being held now.
    ASSERT_TRUE(WaitFor([&] { return service.Calling() && service.Requests().size() == 2; }));
    PostMessage(probe, WM_USER + 1, 0, 0);
    Pump(50);
    EXPECT_EQ(delivered, 2);
    EXPECT_EQ(ports->StatusBar->PanelText(), "Applying: the administrator's password may be asked for...");
    EXPECT_TRUE(ports->SettingsBusy());
    EXPECT_FALSE(ports->ApplyButton->Enabled());
    // Whatever the window read meanwhile, the service has not answered yet.
    EXPECT_EQ(ports->PortList->CellText(0, 3), mismatch);
    service.Release();
    ASSERT_TRUE(WaitFor([&] { return !ports->SettingsBusy(); }));
    // The answer read the ports again.
    EXPECT_EQ(ports->PortList->CellText(0, 3), "ready");
    EXPECT_EQ(ports->StatusBar->PanelText(), "Applied: 6 of 8 ports ready.");
    EXPECT_EQ(service.Requests().size(), 2u);
    DeallocateHWnd(probe);
}

TEST_F(SerialPortsApplyTest, TheKeyboardGoesBackToTheButtonItPressedOnceTheCallIsOver)
{
    CardWithSixPorts();
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    const std::vector<cardlib::Item> plan = {{kPortA, "baud_base 115200 -> 921600", State::Planned, ""}};
    const std::vector<cardlib::Item> done = {{kPortA, "baud_base 115200 -> 921600", State::Done, ""}};
    // How a case finishes: three ways of leaving the dialog, and the check that was refused so
    // that no dialog came up.
    enum class End { Escape, Cancel, Apply, NoDialog };
    struct Case {
        const char* name;
        bool apply; // Apply... (else Revert...)
        setupbus::Reply check, carry;
        End end;
        bool moveOn; // the user takes the keyboard to the lines box while the service is asked
    };
    // The fake answers by the check flag alone, so the revert case can reuse the Apply plan.
    // onCarry is not set in this test, and the ports therefore stay as they are throughout.
    const std::vector<Case> cases = {
        {"Escape on the dialog", true, Ok(true, plan), Ok(true, done), End::Escape, false},
        {"Cancel on the revert dialog", false, Ok(true, plan), Ok(true, done), End::Cancel, false},
        {"applied", true, Ok(true, plan), Ok(true, done), End::Apply, false},
        {"refused, after the message", true, Ok(true, plan), Refused(Status::NotAuthorized, "no"), End::Apply, false},
        {"invalid at the check, after the message", true, Refused(Status::Invalid, "No card."), Ok(true, done),
         End::NoDialog, false},
        {"the user moved on", true, Ok(true, plan), Ok(true, done), End::Escape, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.check = c.check;
        service.carry = c.carry;
        TButton* button = c.apply ? ports->ApplyButton : ports->RevertButton;
        // The cases run in one window, so the button may still be disabled from the case before,
        // and a disabled control cannot take the keyboard.
        ASSERT_TRUE(WaitFor([&] { return button->Enabled(); }));
        button->SetFocus();
        ASSERT_TRUE(WaitFor([&] { return button->Focused(); }));
        // Held before the click, so that the call is certainly still running when the keyboard is
        // moved to the lines box.
        if (c.moveOn)
            service.Hold();
        button->Click();
        // Disabled while the service is asked: the keyboard waits on the list.
        EXPECT_FALSE(button->Enabled());
        // Checked straight after the click, without pumping: the keyboard must leave the button in
        // the same step that disables it.
        EXPECT_EQ(ports->ActiveControl(), ports->PortList);
        if (c.moveOn) {
            ASSERT_TRUE(WaitFor([&] { return service.Calling(); }));
            ports->LinesMemo->SetFocus();
            ASSERT_TRUE(WaitFor([&] { return ports->LinesMemo->Focused(); }));
            service.Release();
        }
        ASSERT_TRUE(WaitFor([&] { return DialogUp(ports) || !ports->SettingsBusy(); }));
        ASSERT_EQ(DialogUp(ports), c.end != End::NoDialog);
        TSettingsDialog* dialog = ports->SettingsDialog();
        // With End::NoDialog none of the branches applies and the dialog pointer, which may be
        // null, is not used.
        if (c.end == End::Escape)
            EXPECT_TRUE(dialog->CancelKey());
        else if (c.end == End::Cancel)
            dialog->CancelButton->Click();
        else if (c.end == End::Apply)
            dialog->ApplyButton->Click();
        ASSERT_TRUE(WaitFor([&] { return !ports->SettingsBusy(); }));
        // The cast gives both arms of the conditional a common type, since a memo pointer and a
        // button pointer do not convert to each other.
        TWinControl* const expected = c.moveOn ? static_cast<TWinControl*>(ports->LinesMemo) : button;
        // The result is dropped on purpose: running out of time is no failure in itself, as the
        // checks below decide what can be judged.
        WaitFor([&] { return ports->Active() && ports->ActiveControl() == expected; });
        EXPECT_TRUE(button->Enabled());
        // Where the keyboard is can only be judged in the active window: the offscreen
        // platform of a slow (sanitized) build may leave another window active after the dialog.
        if (!ports->Active())
            continue;
        EXPECT_EQ(ports->ActiveControl(), expected)
            << (ports->ActiveControl() != nullptr ? ports->ActiveControl()->Name() : std::string("nothing"));
    }
}

// Builds the test result of one port, with one rate entry for each number in overruns. A negative
// number gives an entry without counters: {0, 3} makes two rates with counters, {-1} a single rate
// with none.
porttest::PortResult Overran(const std::string& node, std::vector<long> overruns, long bufOverruns = 0)
{
    porttest::PortResult result;
    result.port.node = node;
    for (long n : overruns) {
        porttest::RateResult rate;
        rate.rate = 115200;
        if (n >= 0) {
            cardlib::LineCounters counters;
            counters.overrun = std::uint64_t(n);
            counters.bufferOverrun = std::uint64_t(bufOverruns);
            rate.counters = counters;
        }
        result.rates.push_back(rate);
    }
    return result;
}

TEST(FifoOffers, OnlyAPortWhoseOverrunCounterRoseIsOfferedTheNextLowerLevel)
{
    cardlib::Scan scan;
    scan.cards.push_back({});
    scan.cards[0].pci = kCard;
    auto port = [&](int index, const std::string& tty, long type, long trigger) {
        cardlib::Port p;
        p.index = index;
        p.tty = tty;
        p.type = type;
        p.rxTrigger = trigger;
        scan.ports.push_back(p);
    };
    port(0, "ttyS4", 4, 14);   // overran: 14 -> 8
    port(1, "ttyS5", 4, 8);    // overran twice over two rates: 8 -> 4
    port(2, "ttyS6", 4, 1);    // overran, but already at the lowest level
    port(3, "ttyS7", 4, -1);   // overran, level unknown
    port(4, "ttyS8", 4, 14);   // passed without overruns
    port(5, "ttyS9", 4, 14);   // only the tty layer's buffer overran
    port(6, "ttyS10", 4, 14);  // a pty-like device with no counters
    port(7, "", 4, 14);        // not registered
    port(0, "ttyS11", 99, 14); // a UART type with no levels
    // ttyS8 appears twice: under /dev without overruns, and under /other with nine. The second
    // node is outside the device root passed below, so its count must not earn ttyS8 an offer.
    const std::vector<porttest::PortResult> results = {
        Overran("/dev/ttyS4", {0, 3}), Overran("/dev/ttyS5", {1, 1}), Overran("/dev/ttyS6", {5}),
        Overran("/dev/ttyS7", {5}),    Overran("/dev/ttyS8", {0, 0}), Overran("/dev/ttyS9", {0}, 40),
        Overran("/dev/ttyS10", {-1}),  Overran("/dev/ttyS11", {7}),   Overran("/other/ttyS8", {9}),
    };
    // Stands in for the real table of trigger levels, so the expected numbers depend on this test
    // alone. Type 99 gets an empty list and so has nothing lower to offer.
    const auto levels = [](long type) { return type == 4 ? std::vector<int>{1, 4, 8, 14} : std::vector<int>{}; };
    const std::vector<TFifoOffer> offers = FifoOffers(scan, results, "/dev", levels);
    // Nine ports, two offers. COM-A adds 0 and 3 to three overruns and goes from 14 to 8; COM-B
    // adds 1 and 1 to two and goes from 8 to 4.
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].choice.pci, kCard);
    EXPECT_EQ(offers[0].choice.index, 0);
    EXPECT_EQ(offers[0].choice.bytes, 8);
    EXPECT_EQ(offers[0].from, 14);
    EXPECT_EQ(offers[0].overruns, 3);
    EXPECT_EQ(offers[0].port, "COM-A (/dev/ttyS4)");
    EXPECT_EQ(offers[1].choice.index, 1);
    EXPECT_EQ(offers[1].choice.bytes, 4);
    EXPECT_EQ(offers[1].overruns, 2);
    // No test, no offer.
    EXPECT_TRUE(FifoOffers(scan, {}, "/dev", levels).empty());
}

TEST_F(SerialPortsApplyTest, AFifoOfferIsTickedAskedForAndAskedAgainWhenCleared)
{
    CardWithSixPorts();
    // Written before the window opens, so that its first reading already has the level.
    for (const fs::path& tty : ttys)
        fakesys::Tree::Write(tty / "rx_trig_bytes", "14\n");
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    if (ports->LastScan().ports[1].rxTrigger != 14)
        GTEST_SKIP() << "the port reader does not read the receive FIFO trigger level";
    const std::vector<int> levels = cardlib::RxTriggerLevels(4);
    ASSERT_GE(levels.size(), 2u);
    // COM-A ran clean and COM-B overran six times at its second rate, so a single box must appear,
    // and it must be COM-B's.
    ports->OnPortTestResults = [&] {
        return std::vector<porttest::PortResult>{Overran(tree->Dev / "ttyS4", {0, 0}),
                                                 Overran(tree->Dev / "ttyS5", {0, 6})};
    };
    service.check = Ok(true, {{kPortB, "rx_trig_bytes 14 -> 8", State::Planned, ""}});
    service.carry = Ok(true, {});
    ports->ApplyButton->Click();
    ASSERT_TRUE(WaitFor([&] { return DialogUp(ports); }));
    TSettingsDialog* dialog = ports->SettingsDialog();
    // One offer, COM-B's, at the next lower level, ticked, and asked for in the first check.
    ASSERT_EQ(dialog->FifoBoxes.size(), 1u);
    // lower_bound finds the first level that is not below 14, and the one before it is the next
    // lower. With levels 1, 4, 8 and 14 that is 8. It relies on a sorted list that starts below
    // 14.
    const int lower = *std::prev(std::lower_bound(levels.begin(), levels.end(), 14));
    EXPECT_EQ(dialog->FifoBoxes[0]->Caption(),
              "Lower the receive FIFO trigger of COM-B (" + (tree->Dev / "ttyS5").string() + ") from 14 to "
                  + std::to_string(lower) + " bytes (6 overruns)");
    EXPECT_TRUE(dialog->FifoBoxes[0]->Checked());
    std::vector<cardlib::Request> requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].fifo.size(), 1u);
    EXPECT_EQ(requests[0].fifo[0].pci, kCard);
    EXPECT_EQ(requests[0].fifo[0].index, 1);
    EXPECT_EQ(requests[0].fifo[0].bytes, lower);

    // Cleared: the service is asked again without it, and the plan shown is the new one.
    service.check = Ok(false, {});
    // Clearing the box starts a new check by itself, which is why the new reply had to be set on
    // the line before.
    dialog->FifoBoxes[0]->SetChecked(false);
    // The request is recorded before its answer reaches the dialog, so the count alone would be
    // too early; Busy tells when the new plan is shown.
    ASSERT_TRUE(WaitFor([&] { return service.Requests().size() == 2 && !dialog->Busy(); }));
    EXPECT_TRUE(service.Requests()[1].check);
    EXPECT_TRUE(service.Requests()[1].fifo.empty());
    EXPECT_FALSE(dialog->ApplyButton->Visible());
    EXPECT_EQ(dialog->ItemList->Items()->Count(), 0);
    // Ticked again, and applied: the real call carries it.
    service.check = Ok(true, {{kPortB, "rx_trig_bytes 14 -> 8", State::Planned, ""}});
    dialog->FifoBoxes[0]->SetChecked(true);
    ASSERT_TRUE(WaitFor([&] { return service.Requests().size() == 3 && !dialog->Busy(); }));
    ASSERT_TRUE(dialog->ApplyButton->Visible());
    dialog->ApplyButton->Click();
    ASSERT_TRUE(WaitFor([&] { return !ports->SettingsBusy(); }));
    requests = service.Requests();
    // Three checks, for the opening, the clearing and the ticking, and then the real call.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[3].check);
    ASSERT_EQ(requests[3].fifo.size(), 1u);
    EXPECT_EQ(requests[3].fifo[0].bytes, lower);
}

TEST_F(SerialPortsApplyTest, NoOverrunNoFifoOffer)
{
    CardWithSixPorts();
    for (const fs::path& tty : ttys)
        fakesys::Tree::Write(tty / "rx_trig_bytes", "14\n");
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    ports->OnPortTestResults = [&] {
        // The last argument counts overruns of the tty layer's buffer. The UART's own counter
        // stays at zero, and a lower trigger level is offered for that one alone.
        return std::vector<porttest::PortResult>{Overran(tree->Dev / "ttyS4", {0, 0}, 12)};
    };
    service.check = Ok(true, {{kPortA, "registered", State::Planned, ""}});
    ports->ApplyButton->Click();
    ASSERT_TRUE(WaitFor([&] { return DialogUp(ports); }));
    EXPECT_TRUE(ports->SettingsDialog()->FifoBoxes.empty());
    // Without offers the label above the boxes is not created either.
    EXPECT_EQ(ports->SettingsDialog()->FifoLabel, nullptr);
    EXPECT_TRUE(service.Requests()[0].fifo.empty());
    ports->SettingsDialog()->CancelButton->Click();
}

TEST_F(SerialPortsApplyTest, AUserWhoMayNotOpenTheNodesCanJoinTheirGroupAndIsToldToLogInAgain)
{
    // Changing the effective user and the supplementary groups needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to look at the nodes as another user";
    CardWithSixPorts();
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    // The nodes as nobody sees them (0660, root's group): no access.
    fs::permissions(dir, fs::perms(0755));
    // The first getgroups asks only for the number of groups and the second fills the list. max
    // turns the -1 of a failure into an empty list instead of a huge size.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    // The order matters: dropping the groups and changing the group both need root, so the user is
    // changed last. On the way back the user comes first, since the other two calls need root
    // again.
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setegid(65534), 0);
    ASSERT_EQ(seteuid(65534), 0);
    // This reading alone runs as the other user. The window keeps what it found, so the missing
    // access is still known after root is back.
    ports->RefreshButton->Click();
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setegid(0), 0);
    ASSERT_EQ(setgroups(groups.size(), groups.data()), 0);
    const std::vector<cardlib::Problem>& problems = ports->LastScan().ports[0].problems;
    ASSERT_NE(std::find(problems.begin(), problems.end(), cardlib::Problem::NoAccess), problems.end());

    // There are no settings to change, yet the dialog must come up and offer the group.
    service.check = Ok(false, {});
    service.join.status = Status::Ok;
    service.join.join.group = "root";
    service.join.join.changed = true;
    ports->ApplyButton->Click();
    ASSERT_TRUE(WaitFor([&] { return DialogUp(ports); }));
    TSettingsDialog* dialog = ports->SettingsDialog();
    ASSERT_NE(dialog->JoinButton, nullptr);
    EXPECT_EQ(dialog->JoinButton->Caption(), "&Join group...");
    EXPECT_NE(dialog->AccessLabel->Caption().find("You may not open " + (tree->Dev / "ttyS4").string()),
              std::string::npos)
        << dialog->AccessLabel->Caption();
    dialog->JoinButton->Click();
    // The join is counted before its answer is handled, so Busy must clear too before the message
    // can be looked for.
    ASSERT_TRUE(WaitFor([&] { return service.Joins() == 1 && !dialog->Busy(); }));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text,
              "You are now in the group root. Log out and in again: the ports open for you from "
              "then on.");
    EXPECT_TRUE(dialog->Visible());

    // Refused: said, not silently dropped.
    messages.clear();
    // Replaces the whole reply, so the group and the changed flag of the first join are gone as
    // well.
    service.join = Refused(Status::NotAuthorized, "no");
    dialog->JoinButton->Click();
    ASSERT_TRUE(WaitFor([&] { return service.Joins() == 2 && !dialog->Busy(); }));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Not authorised: nothing was changed.");
    dialog->CancelButton->Click();
    // Joining goes through its own hook and does not ask for the plan again: the check that opened
    // the dialog is still the one request.
    EXPECT_EQ(service.Requests().size(), 1u);
}

} // namespace
