// A stand-in for the settings library's carrying out, linked into the service and slotscan of
// a test build only while cardlib/settings holds no Carry of its own (tests/setupd/
// CMakeLists.txt decides). It acts on test trees only: on this machine it does nothing and
// says so. It keeps the library's promises the bus tests rely on: a pci that is no card of
// the tree is Invalid, a check changes nothing, applying what is applied changes nothing,
// revert removes the file it wrote.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "metrics.h"
#include "settings.h"

namespace ports {

namespace {

// Answers the settings library's calls against a directory tree instead of the running machine.
// OpenTreeMachine wraps a tree's root in a Machine and OpenMachine wraps an empty root, which
// Carry and JoinGroup take as the sign to refuse. Carry checks a request against the ports scanned
// below the root, builds the whole settings text in memory, and only then reports, removes or
// replaces the file. JoinGroup runs no command: it writes the command line to a log below the
// root, and that log is its memory of who has joined.
class StandInMachine : public Machine {
public:
    explicit StandInMachine(std::string root) : root_(std::move(root)) {}
    std::string Root() const override { return root_; }

private:
    std::string root_;
};

// False means the file could not be opened, and text is then left as it was. An empty file still
// counts as read and gives an empty text.
bool Read(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

Outcome Fail(Outcome::Result result, std::string error)
{
    Outcome outcome;
    outcome.result = result;
    outcome.error = std::move(error);
    return outcome;
}

} // namespace

bool ParseItemState(std::string_view name, ItemState& state)
{
    // A name outside this list leaves state untouched and gives false, so a new state has to be
    // added here before its name can be parsed.
    for (ItemState s : {ItemState::Planned, ItemState::Done, ItemState::Unchanged, ItemState::Kept,
                        ItemState::AtRestart, ItemState::Manual, ItemState::Failed})
        if (name == ItemStateName(s)) {
            state = s;
            return true;
        }
    return false;
}

std::string OutcomeText(const Outcome& outcome, bool check)
{
    std::string text;
    // One line per item: subject "a", change "written" and reason "r" give "a: written (<state>:
    // r)"; without a reason the colon goes too.
    for (const Item& item : outcome.items)
        text += item.subject + ": " + item.change + " (" + ItemStateName(item.state)
            + (item.reason.empty() ? "" : ": " + item.reason) + ")\n";
    if (!outcome.changed)
        text += check ? "Nothing would change.\n" : "Nothing to change.\n";
    return text;
}

std::unique_ptr<Machine> OpenMachine()
{
    return std::make_unique<StandInMachine>("");
}

std::unique_ptr<Machine> OpenTreeMachine(const std::string& root)
{
    return std::make_unique<StandInMachine>(root);
}

Outcome Carry(const Request& request, Machine& machine)
{
    if (machine.Root().empty())
        return Fail(Outcome::Result::Failed, "this build carries a test stand-in, not the settings library");
    Options options;
    options.sysfsRoot = machine.Root() + "/sys";
    options.devRoot = machine.Root() + "/dev";
    const Scan scan = ReadPorts(options);
    std::string conf = std::string("clock ") + ClockName(request.clock) + "\n";
    // The choices are checked before the file is touched, and for a revert as well, so an Invalid
    // request leaves the tree as it was.
    for (const FifoChoice& choice : request.fifo) {
        bool card = false;
        for (const Card& c : scan.cards)
            card = card || c.pci == choice.pci;
        if (!card)
            return Fail(Outcome::Result::Invalid, choice.pci + " is no OCTA card of this machine");
        if (choice.index < 0 || choice.index > 7 || choice.bytes < 1 || choice.bytes > 255)
            return Fail(Outcome::Result::Invalid, "no such port or level");
        conf +=
            "rx_trigger " + choice.pci + " " + std::to_string(choice.index) + " " + std::to_string(choice.bytes) + "\n";
    }
    const std::string path = machine.Root() + kSettingsFile;
    std::string old;
    // Kept apart from the text, because a missing file and an empty one both leave old empty.
    const bool exists = Read(path, old);
    Outcome outcome;
    Item item;
    item.subject = kSettingsFile;
    if (request.op == Request::Op::Revert) {
        outcome.changed = exists;
        item.change = "removed";
        // A missing file is Unchanged even in a check; Planned is said only where a real run would
        // remove something.
        item.state = !exists ? ItemState::Unchanged : request.check ? ItemState::Planned : ItemState::Done;
        if (exists && !request.check)
            std::filesystem::remove(path);
    } else {
        // The whole text is compared, so the same request carried out twice finds its own output
        // and writes nothing the second time.
        outcome.changed = !exists || old != conf;
        item.change = "written";
        item.state = !outcome.changed ? ItemState::Unchanged : request.check ? ItemState::Planned : ItemState::Done;
        if (outcome.changed && !request.check) {
            // A fresh tree may lack the folder the settings file lives in.
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::string error;
            if (!ReplaceFile(path, conf, error))
                return Fail(Outcome::Result::Failed, error);
        }
    }
    outcome.items.push_back(item);
    return outcome;
}

JoinOutcome JoinGroup(uid_t uid, Machine& machine)
{
    JoinOutcome join;
    if (machine.Root().empty()) {
        join.result = Outcome::Result::Failed;
        join.error = "this build carries a test stand-in, not the settings library";
        return join;
    }
    const passwd* pw = ::getpwuid(uid);
    // A uid without a passwd entry goes by its number, so 4242 becomes the user "4242".
    join.user = pw ? pw->pw_name : std::to_string(uid);
    join.group = "dialout";
    const std::string log = machine.Root() + "/commands.log";
    const std::string line = "gpasswd -a " + join.user + " dialout\n";
    std::string old;
    // The result can be ignored: without a log, old stays empty, the line is not found, and the
    // join counts as a change.
    Read(log, old);
    join.changed = old.find(line) == std::string::npos;
    if (join.changed)
        std::ofstream(log, std::ios::app) << line;
    return join;
}

bool ApplyKept(Machine&, const std::string&, std::string&)
{
    return true;
}

std::vector<int> RxTriggerLevels(long type)
{
    return type == 4 ? std::vector<int>{1, 4, 8, 14} : std::vector<int>{};
}

} // namespace ports
