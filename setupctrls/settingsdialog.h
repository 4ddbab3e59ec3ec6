// TSettingsDialog: what "Apply..." or "Revert..." in the Serial Ports window would change, port
// by port and file by file, as the settings service planned it, shown before any password is
// asked. The user applies (reverts) or cancels; Escape cancels. Where the port test saw a port's
// receive FIFO overrun it offers a lower trigger level for that port, ticked; where this user
// may not open a port's node it offers to join the node's group. The dialog only shows and
// asks: the Serial Ports window makes the calls and tells it what came back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "forms.h"
#include "porttest.h"
#include "settings.h"

class TLabel;
class TButton;
class TCheckBox;
class TListView;

// A lower receive FIFO trigger level for a port whose overrun counter rose in the port test.
struct TFifoOffer {
    cardlib::FifoChoice choice; // the port's card and letter, and the lower level
    std::string port;           // "COM-C (/dev/ttyS6)"
    int from = 0;               // the level the kernel has now
    long overruns = 0;          // what the test's counters saw, over all its rates
};

// The offers for the ports of `scan` that overran in `results` (the node's port under
// `devRoot`): the next lower level of those `levels` gives for the port's UART type than the
// port has now. None for a port whose level is unknown or already the lowest.
std::vector<TFifoOffer> FifoOffers(const cardlib::Scan& scan, const std::vector<porttest::PortResult>& results,
                                   const std::string& devRoot, const std::function<std::vector<int>(long)>& levels);

// When an item takes effect, in words: "now", "at the next restart: <why>", ...
std::string ItemWhen(const cardlib::Item& item);

class TSettingsDialog : public TForm {
public:
    // `access`: why this user may not open some ports' nodes, empty when all may be opened;
    // `canJoin`: the service may add the user to the nodes' group.
    TSettingsDialog(TComponent* AOwner, cardlib::Request::Op op, std::vector<TFifoOffer> offers,
                    const std::string& access, bool canJoin);
    ~TSettingsDialog() override;
    std::string ClassName() const override { return "TSettingsDialog"; }

    TLabel* HeadingLabel = nullptr;
    TListView* ItemList = nullptr;
    TLabel* FifoLabel = nullptr;
    std::vector<TCheckBox*> FifoBoxes; // one per offer, in the offers' order
    TLabel* AccessLabel = nullptr;
    TButton* JoinButton = nullptr; // only with `canJoin`
    TButton* ApplyButton = nullptr;
    TButton* CancelButton = nullptr;

    const std::vector<TFifoOffer>& Offers() const { return FOffers; }
    // The levels of the ticked offers: what the request carries.
    std::vector<cardlib::FifoChoice> FifoChoices() const;
    // What the service planned: the items, and Apply only when something would change.
    void ShowPlan(const cardlib::Outcome& outcome);
    // While the service is asked again (the FIFO choice changed) or the user joins the group:
    // the heading says what is asked, and Apply waits for the answer. Empty: done.
    void SetBusy(const std::string& doing);
    bool Busy() const { return !FBusy.empty(); }

    // The user pressed Apply (Revert): the dialog has hidden.
    std::function<void()> OnConfirm;
    // Cancel, Close, Escape or the window's close box: the dialog has hidden.
    std::function<void()> OnCancel;
    // A FIFO offer was ticked or cleared.
    std::function<void()> OnFifoChanged;
    // Join group was pressed.
    std::function<void()> OnJoin;

private:
    void BuildList(bool apply);
    void BuildFifoOffers(int& top, int& order);
    void BuildAccess(const std::string& access, bool canJoin, int& top, int& order);
    void BuildButtons(bool apply, int& top, int& order);
    void ShowHeading();
    cardlib::Request::Op FOp;
    std::vector<TFifoOffer> FOffers;
    bool FChanged = false;
    bool FConfirmed = false;
    std::string FBusy;
};
