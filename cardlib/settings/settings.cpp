// The settings' words: the items' states as the wire names them, and the texts slotscan
// prints and the Serial Ports window shows.
#include "settings.h"

namespace cardlib {

namespace {

// ParseItemState searches this table and nothing else, so a state added to the enum but left out
// here would still get its word from ItemStateName yet be refused when read back.
constexpr ItemState kStates[] = {ItemState::Planned,   ItemState::Done,   ItemState::Unchanged, ItemState::Kept,
                                 ItemState::AtRestart, ItemState::Manual, ItemState::Failed};

// What became of an item, after its change: "done", "would be done", ...
std::string StateWords(const Item& item, bool check)
{
    switch (item.state) {
    case ItemState::Planned: return check ? "would be done" : "not done";
    case ItemState::Done: return "done";
    case ItemState::Unchanged: return "already so";
    case ItemState::Kept: return check ? "would be kept for later" : "kept for later";
    case ItemState::AtRestart:
        return check ? "would take effect at the next restart" : "takes effect at the next restart";
    case ItemState::Manual: return "to do by hand";
    case ItemState::Failed: return check ? "would fail" : "failed";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler that
    // warns about unhandled enumerators can point out a new state that has no words here.
    return "failed";
}

} // namespace

// Both ends of the bus must agree on these words, so changing one breaks a peer built with the old
// word. AtRestart goes out as "restart", not as its enumerator's name.
const char* ItemStateName(ItemState state)
{
    switch (state) {
    case ItemState::Planned: return "planned";
    case ItemState::Done: return "done";
    case ItemState::Unchanged: return "unchanged";
    case ItemState::Kept: return "kept";
    case ItemState::AtRestart: return "restart";
    case ItemState::Manual: return "manual";
    case ItemState::Failed: return "failed";
    }
    return "failed";
}

// Compares against ItemStateName itself, so the two directions cannot drift apart. The match is
// exact, case included. On an unknown name `state` keeps its old value, so the caller must test
// the result.
bool ParseItemState(std::string_view name, ItemState& state)
{
    for (ItemState s : kStates)
        if (name == ItemStateName(s)) {
            state = s;
            return true;
        }
    return false;
}

std::string OutcomeText(const Outcome& outcome, bool check)
{
    // A refused or failed request gives this one line; any items in the outcome are not printed.
    if (outcome.result != Outcome::Result::Ok)
        return "Nothing was changed: " + outcome.error + "\n";
    std::string out;
    bool restart = false, kept = false, failed = false, manual = false;
    for (const Item& item : outcome.items) {
        // With check, a Planned item reads "0000:03:00.0 COM-C (/dev/ttyS6): baud_base 115200 ->
        // 921600: would be done".
        out += item.subject + ": " + item.change + ": " + StateWords(item, check);
        // Unchanged items that still wait for a restart say so, like those just done.
        if (!item.reason.empty())
            out += " (" + item.reason + ")";
        out += "\n";
        // The second test looks for words in the reason, so rewording "the next restart" where
        // reasons are made would silence the closing restart line. A Failed item is left out,
        // since its change will not come with a restart even if its reason mentions one.
        restart |= item.state == ItemState::AtRestart
            || (item.state != ItemState::Failed && item.reason.find("the next restart") != std::string::npos);
        kept |= item.state == ItemState::Kept;
        failed |= item.state == ItemState::Failed;
        manual |= item.state == ItemState::Manual;
    }
    // Needs every flag clear as well as `changed`: an Unchanged item that still waits for a
    // restart sets `restart`, and then "Nothing to change" would contradict the line printed
    // below.
    if (!outcome.changed && !failed && !manual && !kept && !restart) {
        out += outcome.items.empty() ? "Nothing to change: no settings of octa-setup are kept on this machine.\n"
                                     : "Nothing to change: the ports and files are already as chosen.\n";
    }
    if (kept)
        out += check ? "Settings kept for later (see why above) would take effect when the port is next added or at "
                       "the next boot.\n"
                     : "Settings kept for later (see why above) take effect when the port is next added or at the "
                       "next boot.\n";
    if (manual)
        out += "Some changes must be made by hand: see above.\n";
    if (restart)
        out += check ? "Some changes would take effect only at the next restart.\n"
                     : "Some changes take effect only at the next restart.\n";
    if (failed)
        out += check ? "Some changes would fail: see above.\n" : "Some changes failed: see above.\n";
    return out;
}

} // namespace cardlib
