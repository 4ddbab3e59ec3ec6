/*
 * Builds and runs the dialog that shows what an apply or a revert would change before it is
 * confirmed. FifoOffers first turns port test overruns into suggested lower FIFO triggers, which
 * the constructor takes and shows as ticked boxes. The constructor stacks the controls from top to
 * bottom, passing a running height and tab order through the Build methods. ShowPlan then fills
 * the list from a service outcome, and SetBusy marks a call under way; both end in ShowHeading,
 * which sets the heading and enables Apply. The dialog carries nothing out itself: the user's
 * decisions leave through the On... callbacks.
 */
#include "settingsdialog.h"

#include <algorithm>

#include "comctrls.h"
#include "stdctrls.h"

namespace {

constexpr int kWidth = 560;
// The list shows a card's eight ports and the settings, rules and GRUB files with a row to
// spare, unscrolled: what Apply will change is read whole before it is confirmed.
constexpr int kListHeight = 216;
// The 46 is the list's top as BuildList sets it, so the two must change together: 46 + 216 + 8
// puts the next control at 270.
constexpr int kBelowList = 46 + kListHeight + 8;

// A port without a tty has no node and gives an empty string; with devRoot "/dev", tty "ttyS4"
// gives "/dev/ttyS4".
std::string NodeOf(const cardlib::Port& port, const std::string& devRoot)
{
    return port.tty.empty() ? std::string() : devRoot + "/" + port.tty;
}

} // namespace

// Makes at most one offer per port, in scan order, and only where overruns were counted and a
// lower trigger exists. `levels` gives the trigger levels for a port type and is asked only once a
// port has overruns.
std::vector<TFifoOffer> FifoOffers(const cardlib::Scan& scan, const std::vector<porttest::PortResult>& results,
                                   const std::string& devRoot, const std::function<std::vector<int>(long)>& levels)
{
    std::vector<TFifoOffer> offers;
    for (const cardlib::Port& port : scan.ports) {
        const std::string node = NodeOf(port, devRoot);
        // The card index is checked here because scan.cards is indexed with it below; a negative
        // trigger gives no level to lower from.
        if (node.empty() || port.rxTrigger < 0 || port.card >= scan.cards.size())
            continue;
        // The hardware overrun alone: the FIFO filled before the driver emptied it. A full
        // buffer of the tty layer (bufOverrun) is the reader's pace, which no trigger changes.
        long overruns = 0;
        // Results are matched by node path, so devRoot must be the one the test's nodes were built
        // with, or nothing matches. Overruns add up over all rates and over repeated results for
        // the same node: 2 at one rate and 3 at another make 5.
        for (const porttest::PortResult& result : results)
            if (result.port.node == node)
                for (const porttest::RateResult& rate : result.rates)
                    if (rate.counters && rate.counters->overrun > 0)
                        overruns += rate.counters->overrun;
        if (overruns == 0)
            continue;
        // Finds the nearest level below the present one, whatever order the levels come in. With
        // levels 1, 4, 8 and 14, a trigger of 14 gives 8; a trigger of 1 leaves -1, and no offer
        // is made.
        int lower = -1;
        for (int level : levels(port.type))
            if (level < port.rxTrigger && level > lower)
                lower = level;
        if (lower < 1)
            continue;
        TFifoOffer offer;
        offer.choice.pci = scan.cards[port.card].pci;
        offer.choice.index = port.index;
        offer.choice.bytes = lower;
        offer.port = port.Letter() + " (" + node + ")";
        offer.from = static_cast<int>(port.rxTrigger);
        offer.overruns = overruns;
        offers.push_back(std::move(offer));
    }
    return offers;
}

std::string ItemWhen(const cardlib::Item& item)
{
    // Adds the service's reason after a colon when there is one, and leaves the bare word
    // otherwise.
    auto with = [&](const char* when) { return item.reason.empty() ? std::string(when) : when + (": " + item.reason); };
    switch (item.state) {
    case cardlib::ItemState::Planned: return "now";
    case cardlib::ItemState::Done: return "done";
    case cardlib::ItemState::Unchanged: return "already so";
    case cardlib::ItemState::Kept: return with("kept for later");
    case cardlib::ItemState::AtRestart: return with("at the next restart");
    case cardlib::ItemState::Manual: return with("by hand");
    case cardlib::ItemState::Failed: return with("failed");
    }
    // Reached only by a state outside the cases above, which is shown as a failure rather than as
    // done.
    return with("failed");
}

TSettingsDialog::TSettingsDialog(TComponent* AOwner, cardlib::Request::Op op, std::vector<TFifoOffer> offers,
                                 const std::string& access, bool canJoin)
    : TForm(AOwner), FOp(op), FOffers(std::move(offers))
{
    const bool apply = op == cardlib::Request::Op::Apply;
    SetName(apply ? "ApplySettingsDialog" : "RevertSettingsDialog");
    SetCaption(apply ? "Apply Port Settings" : "Revert Port Settings");
    SetPosition(poOwnerFormCenter);
    // The size first: anchors keep the distances the controls have when they are set.
    const int offersHeight = FOffers.empty() ? 0 : 34 + 24 * static_cast<int>(FOffers.size()) + 4;
    SetClientWidth(kWidth);
    // Must add up the same heights by which the Build methods advance `top`. Two offers and an
    // access note give 270 + 86 + 40 + 37 = 433; the buttons then start at 400 and end at 425, 8
    // above the bottom edge.
    SetClientHeight(kBelowList + offersHeight + (access.empty() ? 0 : 40) + 37);

    HeadingLabel = new TLabel(this);
    HeadingLabel->SetName("HeadingLabel");
    HeadingLabel->SetParent(this);
    HeadingLabel->SetAutoSize(false);
    HeadingLabel->SetWordWrap(true);
    HeadingLabel->SetBounds(8, 8, kWidth - 16, 34);
    HeadingLabel->SetAnchors(akLeft | akTop | akRight);

    BuildList(apply);
    int top = kBelowList;
    // Tab stop 0 is the list's; each Build method takes the next numbers, so the call order is
    // also the keyboard order.
    int order = 1;
    if (!FOffers.empty())
        BuildFifoOffers(top, order);
    if (!access.empty())
        BuildAccess(access, canJoin, top, order);
    BuildButtons(apply, top, order);

    // However it hides but through Apply, nothing is done.
    OnHide = [this](TObject*) {
        if (!FConfirmed && OnCancel)
            OnCancel();
    };
    ShowHeading();
}

TSettingsDialog::~TSettingsDialog()
{
    // The window hides as it goes; that is no cancel of anything.
    OnHide = nullptr;
}

// The list of what the call changes, port by port and file by file: the first tab stop.
void TSettingsDialog::BuildList(bool apply)
{
    ItemList = new TListView(this);
    ItemList->SetName("ItemList");
    ItemList->SetParent(this);
    ItemList->SetCaption(apply ? "Changes to apply" : "Changes to revert");
    ItemList->SetBounds(8, 46, kWidth - 16, kListHeight);
    // Only the list is anchored to both top and bottom, so it takes up any change in height while
    // the controls below keep their distance from the bottom edge.
    ItemList->SetAnchors(akLeft | akTop | akRight | akBottom);
    for (const char* caption : {"Port or file", "Change", "When"}) {
        TListColumn* column = ItemList->Columns()->Add();
        column->SetCaption(caption);
        column->SetWidth(-1);
    }

    ItemList->SetTabOrder(0);
}

// A check box for each port whose receive FIFO the port test saw overrun, ticked.
void TSettingsDialog::BuildFifoOffers(int& top, int& order)
{
    FifoLabel = new TLabel(this);
    FifoLabel->SetName("FifoLabel");
    FifoLabel->SetParent(this);
    FifoLabel->SetAutoSize(false);
    FifoLabel->SetWordWrap(true);
    FifoLabel->SetBounds(8, top, kWidth - 16, 32);
    FifoLabel->SetAnchors(akLeft | akRight | akBottom);
    FifoLabel->SetCaption(
        "The port test saw the receive FIFO overrun on these ports. A lower trigger level "
        "has the driver empty it sooner:");
    top += 34;
    // Box i belongs to FOffers[i]; FifoChoices relies on the two vectors keeping the same order.
    for (std::size_t i = 0; i < FOffers.size(); ++i) {
        const TFifoOffer& offer = FOffers[i];
        auto* box = new TCheckBox(this);
        box->SetName("FifoBox" + std::to_string(i));
        box->SetParent(this);
        box->SetCaption("Lower the receive FIFO trigger of " + offer.port + " from " + std::to_string(offer.from)
                        + " to " + std::to_string(offer.choice.bytes) + " bytes (" + std::to_string(offer.overruns)
                        + (offer.overruns == 1 ? " overrun)" : " overruns)"));
        box->SetBounds(16, top, kWidth - 24, 21);
        box->SetAnchors(akLeft | akRight | akBottom);
        // Ticked before the handler is attached, so the initial tick is not reported as a change.
        box->SetChecked(true);
        box->OnClick = [this](TObject*) {
            if (OnFifoChanged)
                OnFifoChanged();
        };
        box->SetTabOrder(order++);
        FifoBoxes.push_back(box);
        top += 24;
    }
    top += 4;
}

// Why the user cannot reach the ports, and the way to join the group that can.
void TSettingsDialog::BuildAccess(const std::string& access, bool canJoin, int& top, int& order)
{
    AccessLabel = new TLabel(this);
    AccessLabel->SetName("AccessLabel");
    AccessLabel->SetParent(this);
    AccessLabel->SetAutoSize(false);
    AccessLabel->SetWordWrap(true);
    // With the Join button the label ends at 432, leaving 8 before the button at 440.
    AccessLabel->SetBounds(8, top, canJoin ? kWidth - 136 : kWidth - 16, 34);
    AccessLabel->SetAnchors(akLeft | akRight | akBottom);
    AccessLabel->SetCaption(access);
    if (canJoin) {
        JoinButton = new TButton(this);
        JoinButton->SetName("JoinButton");
        JoinButton->SetParent(this);
        JoinButton->SetCaption("&Join group...");
        JoinButton->SetBounds(kWidth - 120, top + 4, 112, 25);
        JoinButton->SetAnchors(akRight | akBottom);
        JoinButton->OnClick = [this](TObject*) {
            if (OnJoin)
                OnJoin();
        };
        JoinButton->SetTabOrder(order++);
    }
    top += 40;
}

void TSettingsDialog::BuildButtons(bool apply, int& top, int& order)
{
    ApplyButton = new TButton(this);
    ApplyButton->SetName("ApplyButton");
    ApplyButton->SetParent(this);
    ApplyButton->SetCaption(apply ? "&Apply" : "&Revert");
    ApplyButton->SetBounds(kWidth - 166, top + 4, 75, 25);
    ApplyButton->SetAnchors(akRight | akBottom);
    ApplyButton->SetDefault(true);
    ApplyButton->SetTabOrder(order++);
    ApplyButton->OnClick = [this](TObject*) {
        if (!FChanged || Busy())
            return;
        // Set before Hide, because the OnHide handler would otherwise take this for a cancel.
        FConfirmed = true;
        Hide();
        if (OnConfirm)
            OnConfirm();
    };

    CancelButton = new TButton(this);
    CancelButton->SetName("CancelButton");
    CancelButton->SetParent(this);
    CancelButton->SetCaption("Cancel");
    CancelButton->SetBounds(kWidth - 83, top + 4, 75, 25);
    CancelButton->SetAnchors(akRight | akBottom);
    CancelButton->SetCancel(true);
    CancelButton->SetTabOrder(order++);
    // Hiding is enough: OnHide reports the cancel, as it does for any other way of closing.
    CancelButton->OnClick = [this](TObject*) { Hide(); };
}

// Reads the boxes as they stand now; an unticked offer is left out, so the result may be empty.
std::vector<cardlib::FifoChoice> TSettingsDialog::FifoChoices() const
{
    std::vector<cardlib::FifoChoice> choices;
    for (std::size_t i = 0; i < FOffers.size() && i < FifoBoxes.size(); ++i)
        if (FifoBoxes[i]->Checked())
            choices.push_back(FOffers[i].choice);
    return choices;
}

// Replaces the whole plan, so it can be called again after the ticked boxes change. Whether there
// is anything to confirm comes from outcome.changed, not from the number of rows.
void TSettingsDialog::ShowPlan(const cardlib::Outcome& outcome)
{
    FChanged = outcome.changed;
    TListItems* items = ItemList->Items();
    items->BeginUpdate();
    items->Clear();
    // What is already so is no change to confirm.
    for (const cardlib::Item& item : outcome.items) {
        if (item.state == cardlib::ItemState::Unchanged)
            continue;
        TListItem* row = items->Add();
        row->SetCaption(item.subject);
        row->SubItems()->Add(item.change);
        row->SubItems()->Add(ItemWhen(item));
    }
    items->EndUpdate();
    // With nothing to change, Apply disappears and the remaining button reads Close, since there
    // is nothing left to cancel.
    ApplyButton->SetVisible(FChanged);
    CancelButton->SetCaption(FChanged ? "Cancel" : "Close");
    ShowHeading();
}

// The text becomes the heading and keeps Apply disabled; an empty text ends the busy state and
// brings back the heading for the current plan.
void TSettingsDialog::SetBusy(const std::string& doing)
{
    FBusy = doing;
    ShowHeading();
}

// A call under way takes precedence over the plan, and an empty plan over the apply or revert
// text. Run it after each change of FBusy or FChanged, or the heading and the Apply button go
// stale.
void TSettingsDialog::ShowHeading()
{
    const bool apply = FOp == cardlib::Request::Op::Apply;
    std::string text;
    if (!FBusy.empty())
        text = FBusy;
    else if (!FChanged)
        text = apply ? "Nothing to change: the ports and files are already as these settings make them."
                     : "Nothing to revert: this program keeps no settings for the ports on this machine.";
    else if (apply)
        text =
            "Apply makes these changes now and keeps them for every boot. The administrator's password is "
            "asked when you press Apply.";
    else
        text =
            "Revert removes the settings, rules and files this program keeps for the ports. The "
            "administrator's password is asked when you press Revert.";
    HeadingLabel->SetCaption(text);
    // The boxes and Join stay enabled, where the keyboard may be: a press meanwhile is heard
    // once the service has answered.
    ApplyButton->SetEnabled(FBusy.empty() && FChanged);
}
