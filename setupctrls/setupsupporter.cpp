/*
 * Builds the support windows around the main form and fills one of them from PCI records kept in
 * the registry. BuildForms drives the work: title label, help and technical-support windows, then,
 * only when OnGetCardString is set, the installed-cards window, whose contents decide the wording
 * of the title. It ends by arming a timer on the component's own message window; the tick comes
 * back through WndProc and opens the help. The main form must exist by then, and the File menu
 * must have been handed over. The serial ports window is made on first demand and is given the
 * registry note that filling the card list left behind.
 */
#include "setupsupporter.h"

#include <algorithm>
#include <vector>

#include "boardimage.h"
#include "menus.h"
#include "platform.h"
#include "registry.h"
#include "serialports.h"
#include "stdctrls.h"
#include "twojumper.h"

namespace {

// The id that SetTimer and KillTimer share. WndProc takes every WM_TIMER for this one, so a second
// timer on the same window would need a test of the id there.
constexpr std::uintptr_t kHelpTimer = 1;
// In milliseconds, as SetTimer counts.
constexpr UINT kHelpDelay = 100;
constexpr const char* kNumDevices = "NumDevices";
constexpr const char* kPCICommonConfig = "PCICommonConfig";

// What the scanning driver left: the stored count, and the complete records actually read.
struct TPCIRecords {
    // The number as stored, not clamped: it may be negative or larger than records.size(), so loop
    // over the records and never up to this count.
    int count = 0;
    std::vector<PCI_COMMON_CONFIG> records;
};

// Closes the key on every way out of ReadPCIRecords, also when InvalidDataType throws. It cannot
// be copied, because two copies would close the same key twice.
class TRegKeyCloser {
public:
    explicit TRegKeyCloser(HKEY key) : FKey(key) {}
    ~TRegKeyCloser()
    {
        if (FKey != nullptr)
            RegCloseKey(FKey);
    }
    TRegKeyCloser(const TRegKeyCloser&) = delete;
    TRegKeyCloser& operator=(const TRegKeyCloser&) = delete;

private:
    HKEY FKey;
};

// Any failure reads as 0: no count, no cards.
int ReadDeviceCount(HKEY key)
{
    if (key == nullptr)
        return 0;
    // Four bytes are all a DWORD needs; a longer value makes the query fail with ERROR_MORE_DATA
    // and so reads as 0.
    BYTE data[4] = {};
    DWORD type = REG_NONE;
    DWORD size = sizeof data;
    if (RegQueryValueExA(key, kNumDevices, nullptr, &type, data, &size) != ERROR_SUCCESS)
        return 0;
    // The query also succeeds for a shorter value or another type of the same length, so both are
    // checked before the bytes are used.
    if (type != REG_DWORD || size != sizeof data)
        return 0;
    // Put together low byte first: 03 00 00 00 gives 3. The top byte is widened to unsigned before
    // the shift so that it cannot run into an int's sign bit; FF FF FF FF ends up as -1, which the
    // caller treats as no cards.
    std::uint32_t raw = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    return static_cast<std::int32_t>(raw);
}

// The window only says "No Card Found In Registry"; what kept the records from being read is
// told on stderr, once, and returned for the windows that have room for it.
std::string ReportRegistryTrouble()
{
    const RegFileTrouble trouble = RegLastFileTrouble();
    if (trouble.what.empty())
        return {};
    std::string note = "registry file " + trouble.file + ": " + trouble.what;
    if (trouble.missing)
        note += "; slotscan fills it with this machine's PCI functions";
    WriteMessage(note);
    return note;
}

// From ReadPCIRecords this passes through FillPCIForm to BuildPCIForm, which shows the window and
// then throws it on.
[[noreturn]] void InvalidDataType(const char* valueName)
{
    throw Exception(std::string("Invalid data type for '") + valueName + "'");
}

// Asks for the size first and the data second. A missing key, count or value gives an empty record
// list without an error, while a value of an unfit type or size throws. The note is filled in
// before the first return, so the caller has it on every way out, the throwing ones included.
TPCIRecords ReadPCIRecords(std::string& note)
{
    TPCIRecords result;
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Only the right to query; a missing key is created empty when the file may be written
    // (and no other writer holds it just now: the window does not wait for one).
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, cardlib::kRegistryKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE,
                        nullptr, &key, &disposition)
        != ERROR_SUCCESS)
        key = nullptr;
    note = ReportRegistryTrouble();
    TRegKeyCloser closer(key);

    result.count = ReadDeviceCount(key);
    if (result.count <= 0 || key == nullptr)
        return result;
    // The driver's counts are small; a huge one must not make us allocate without bound.
    int count = std::min(result.count, static_cast<int>(cardlib::kMaxRecords));
    // Follows from the clamped count. A count of 3 allows 3 * 64 = 192 bytes: a value of 256 bytes
    // is refused below, while one of 130 bytes is accepted and yields 130 / 64 = 2 whole records.
    const DWORD allowed = static_cast<DWORD>(count) * sizeof(PCI_COMMON_CONFIG);

    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExA(key, kPCICommonConfig, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return result; // missing: nothing to list, and no error
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_DWORD || size > allowed)
        InvalidDataType(kPCICommonConfig);

    // Taking front() needs at least one element; the early return on a count of 0 or less provides
    // that as long as kMaxRecords is positive.
    std::vector<PCI_COMMON_CONFIG> buffer(static_cast<std::size_t>(count));
    DWORD read = allowed;
    LONG rc = RegQueryValueExA(key, kPCICommonConfig, nullptr, &type, buffer.front().bytes, &read);
    if (rc == ERROR_MORE_DATA)
        InvalidDataType(kPCICommonConfig); // grew since it was measured
    if (rc != ERROR_SUCCESS)
        return result;
    // Only whole records that were actually read: never a card made of undefined bytes.
    buffer.resize(read / sizeof(PCI_COMMON_CONFIG));
    result.records = std::move(buffer);
    return result;
}

// Name, size and style in one change of the font: a label measures its text again at every
// change, and every face on the way is one more font for the toolkit to find and load.
void SetFontAtOnce(TFont* target, const char* name, int size, TFontStyles style)
{
    // Starts as a copy of the target's font, so that whatever is not set here is carried over by
    // the final Assign.
    TFont font;
    font.Assign(target);
    font.SetName(name);
    font.SetSize(size);
    font.SetStyle(style);
    target->Assign(&font);
}

// The support windows' text box: read-only, vertical scroll bar, at (8, 8) 305 x 89.
TMemo* AddTextMemo(TForm* form, const char* name)
{
    auto* memo = new TMemo(form);
    memo->SetName(name);
    memo->SetParent(form);
    memo->SetBounds(8, 8, 305, 89);
    memo->SetReadOnly(true);
    memo->SetScrollBars(ssVertical);
    return memo;
}

// The support windows' buttons: 73 x 25 at the top 105, all of them cancel buttons.
TButton* AddButton(TForm* form, const char* name, const char* caption, int left)
{
    auto* button = new TButton(form);
    button->SetName(name);
    button->SetParent(form);
    button->SetCaption(caption);
    button->SetBounds(left, 105, 73, 25);
    button->SetCancel(true);
    return button;
}

} // namespace

TSetupSupporter::TSetupSupporter(TComponent* AOwner) : TComponent(AOwner)
{
    FHelpPending = false;
    // The timer needs a window to deliver to, and this component has none of its own on screen.
    // The callback holds `this`, so the handle must not outlive the component; the destructor
    // gives it back.
    FWindowHandle = AllocateHWnd([this](TMessage& message) { WndProc(message); });
    UseCardNameB = false;
    MultiPort = false;
    Channels = 8;
    ChangeButtons = true;
    bSeries = true;
}

// The quoted names are the keys a layout uses, so they have to stay as they are even if a field is
// renamed. Values set through them replace those from the constructor.
void TSetupSupporter::DefineProperties()
{
    TComponent::DefineProperties();
    RegisterStringProperty("CompanyName", [this](const std::string& v) { CompanyName = v; });
    RegisterStringProperty("CardNameA", [this](const std::string& v) { CardNameA = v; });
    RegisterStringProperty("CardNameB", [this](const std::string& v) { CardNameB = v; });
    RegisterBoolProperty("UseCardNameB", [this](bool v) { UseCardNameB = v; });
    RegisterStringProperty("CallHow", [this](const std::string& v) { CallHow = v; });
    RegisterBoolProperty("MultiPort", [this](bool v) { MultiPort = v; });
    RegisterIntProperty("Channels", [this](int v) {
        // Checked before the cast to eight bits, where 256 would quietly become 0.
        if (v < 0 || v > 255)
            throw EPropertyError("Channels must lie between 0 and 255");
        Channels = static_cast<std::uint8_t>(v);
    });
    RegisterBoolProperty("ChangeButtons", [this](bool v) { ChangeButtons = v; });
    RegisterBoolProperty("bSeries", [this](bool v) { bSeries = v; });
    RegisterEvent("OnBeginCalib", OnBeginCalib);
    RegisterEvent("OnGetCardString", OnGetCardString);
    RegisterEvent("OnGetCalibString", OnGetCalibString);
    RegisterEvent("OnStopButtonClick", OnStopButtonClick);
    RegisterEvent("OnStartButtonClick", OnStartButtonClick);
}

// The timer is stopped while the window it belongs to still exists. The support windows are not
// freed here, since the main form owns them.
TSetupSupporter::~TSetupSupporter()
{
    KillTimer(FWindowHandle, kHelpTimer);
    DeallocateHWnd(FWindowHandle);
}

std::string TSetupSupporter::CardName() const
{
    return UseCardNameB ? CardNameB : CardNameA;
}

// The order matters: the header label must exist before its caption is set at the end. If
// BuildPCIForm throws, the caption stays unset and the help timer is not armed. Each call makes a
// new set of windows, so this is for one call only.
void TSetupSupporter::BuildForms()
{
    TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
    if (main == nullptr)
        throw EComponentError("The support windows need the main window");
    const std::string cardName = CardName();
    // A screen reader names the photograph after the card.
    for (int i = 0; i < main->ControlCount(); ++i)
        if (auto* board = dynamic_cast<TBoardImage*>(main->Controls(i)))
            board->SetAccessibleName(cardName + " board");
    BuildHeaderLabel(main);
    BuildHelpForm(main, cardName);
    BuildTechForm(main);
    // Without OnGetCardString nothing can describe a card, so no list is built and the title is
    // the ordinary one. The branch for no cards may use FPCIForm, because `found` turns false only
    // through BuildPCIForm, which has created it.
    bool found = true;
    if (OnGetCardString)
        found = BuildPCIForm(main, cardName);
    if (found) {
        // For a card name "ABC" with bSeries set the title is "ABC Series Setup Program", or "No
        // ABC Series Card Found" when none was listed. Without bSeries the latter is just "No ABC
        // Found".
        FHeaderLabel->SetCaption(cardName + (bSeries ? " Series" : "") + " Setup Program");
    } else {
        FPCIForm->PCIMemo->SetText("No Card Found In Registry");
        FHeaderLabel->SetCaption("No " + cardName + (bSeries ? " Series Card" : "") + " Found");
    }
    // Set before the call, because UpdateTimer starts the timer only while the help is pending.
    FHelpPending = true;
    UpdateTimer();
}

// The parent comes last, so the label joins the main form with its font and alignment in place.
// The caption waits for BuildForms, which knows only after the search whether a card was found.
void TSetupSupporter::BuildHeaderLabel(TForm* main)
{
    FHeaderLabel = new TLabel(main);
    FHeaderLabel->SetName("HeaderLabel");
    FHeaderLabel->SetAlign(alTop);
    FHeaderLabel->SetAlignment(taCenter);
    SetFontAtOnce(FHeaderLabel->Font(), "Arial", 18, fsBold);
    FHeaderLabel->Font()->SetColor(clBlack);
    FHeaderLabel->SetParent(main);
}

// The first literal opens an RTF group that the last "}" closes, so each piece added between them
// must keep its braces balanced. The numbers after \cf index the colour table from 0: white for
// normal text, then yellow, blue and red for the three kinds of circle. Reordering the table would
// recolour the text.
std::string TSetupSupporter::HelpText(const std::string& cardName) const
{
    // Names come from the layout and may hold RTF's own characters.
    const std::string company = RtfEscape(CompanyName);
    const std::string card = RtfEscape(cardName);
    std::string t;
    t +=
        "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033{\\fonttbl{\\f0\\fswiss\\fprq2\\fcharset0 Verdana;}}"
        "{\\colortbl\\red255\\green255\\blue255;\\red255\\green255\\blue64;\\red64\\green64\\blue255;\\red255\\green64\\blue64;}"
        "\\viewkind4\\uc1\\pard\\f0\\fs24\\cf0\r\n";
    t += company + " " + card + (bSeries ? " Series" : "") + " Setup Program\\par\\par\r\n";
    t += "This program will help you configure the option jumpers and settings associated with this product. "
         "You should have the product in-hand when first using this program.\\par\\par\r\n";
    t += "{\\cf1\\fs32\\b Yellow circles} provide information on configuring jumpers and switches.\\par\\par\r\n";
    t += "{\\cf2\\fs32\\b Blue circles} are informational only. They provide information on standard and optional "
         "features of the product family.\\par\\par\r\n";
    t += "{\\cf3\\fs32\\b Red circles} handle calibration and types of configuration that require actually "
         "controlling the hardware device. Run this setup program again once the card is installed. ";
    t += "Repeat the {\\cf1 setup circles} (using the same settings) to configure this program, then perform the "
         "{\\cf3 calibration circles}.\\par\\par\r\n";
    t += "{\\fs32\\b General Tips:} Recommended monitor resolution for this setup program is 1280x960 or larger. "
         "On a lower resolution the screen will get crowded quickly. On a higher resolution you will probably want "
         "to resize these screens larger.\\par\\par\r\n";
    t += "Mouse over the highlight circles to see configuration or information popups for {\\cf1 setup}, "
         "{\\cf2 features}, and {\\cf3 calibration}. Click a highlight circle to make its popup remain on-screen. ";
    t += "You can have all or as many of these popups onscreen at the same time as you desire.\\par\\par\r\n";
    if (MultiPort) {
        // The first space after \emdash only ends the control word and is not shown; the second
        // one is the visible space.
        t += "{\\fs32\\b Note:} Make sure to set the jumpers for each option group \\emdash  the configuration "
             "options for each port are handled identically; ";
        t += "this program only shows the setup once, but you need to perform this setup for each group of "
             "options on your device.\\par\\par\r\n";
    }
    // The same condition under which BuildForms goes on to make that menu entry, so the help does
    // not mention an entry that is not offered.
    if (OnGetCardString) {
        t += "To see a list of " + card + " cards installed, click \"Display " + card
            + " Cards Installed\" under the File menu.\\par\\par\r\n";
    }
    t += "}";
    return t;
}

// Lays the window out at its small design size, fits it, then anchors and scales it. The anchors
// must come after the fit and before the scaling: earlier they would react to the fitting, later
// the text box would not grow with the window.
void TSetupSupporter::BuildHelpForm(TForm* main, const std::string& cardName)
{
    THelpForm* form = new THelpForm(main);
    FHelpForm = form;
    form->SetName("HelpForm");
    form->SetCaption("Help");
    form->SetFormStyle(fsStayOnTop);
    form->SetPosition(poMainFormCenter);

    form->HelpLabel = new TLabel(form);
    form->HelpLabel->SetName("HelpLabel");
    form->HelpLabel->SetParent(form);
    form->HelpLabel->SetAlign(alTop);
    form->HelpLabel->SetAlignment(taCenter);
    // The font first: the label measures its text at each change.
    SetFontAtOnce(form->HelpLabel->Font(), "Arial", 12, fsBold);
    form->HelpLabel->SetCaption("How to use this program");

    form->HelpRich = new TRichEdit(form);
    form->HelpRich->SetName("HelpRich");
    form->HelpRich->SetParent(form);
    form->HelpRich->SetBounds(0, 24, 305, 73);
    form->HelpRich->SetReadOnly(true);
    form->HelpRich->SetScrollBars(ssVertical);
    form->HelpRich->SetColor(RGB(0, 32, 0));
    form->HelpRich->LoadRtf(HelpText(cardName));

    // Both are cancel buttons; Close comes first, so Esc closes rather than starts.
    form->CloseButton = AddButton(form, "CloseButton", "Close", 0);
    form->CloseButton->OnClick = [this](TObject* sender) { CloseButtonClick(sender); };
    form->StartButton = AddButton(form, "StartButton", "Start", 0);
    form->StartButton->OnClick = [form](TObject* sender) { form->StartButtonClick(sender); };

    // Narrowed first, because the top-aligned label spans the client width and FitToContents
    // counts the label too.
    form->SetClientWidth(form->HelpRich->Width());
    FitToContents(form);
    // The fit ends at the buttons' lower edge; this adds a margin of 8 below them.
    form->SetClientHeight(form->ClientHeight() + 8);
    form->HelpRich->SetAnchors(akLeft | akTop | akRight | akBottom);
    TButton* close = form->CloseButton;
    // Centres Close at one third of the width and Start at two thirds. With a client width of 305
    // and buttons 73 wide, the left edges are 101 - 36 = 65 and 203 - 36 = 167.
    close->SetLeft(form->ClientWidth() / 3 - close->Width() / 2);
    AnchorToBottomOnly(close);
    TButton* start = form->StartButton;
    start->SetLeft((form->ClientWidth() * 2) / 3 - start->Width() / 2);
    AnchorToBottomOnly(start);
    // Without a Screen the height counts as 0, for which HelpScaleFactor returns 1 and the size
    // stays as it is.
    form->ScaleToScreen(Screen != nullptr ? Screen->Height() : 0);
}

// Plain text for a memo, so CompanyName goes in without the RTF escaping that HelpText needs.
// CallHow lands in the middle of a sentence, after "You can call us", and has to read on from
// there.
std::string TSetupSupporter::TechText() const
{
    return "There are several ways to get technical support. First and fastest is to skim the relevant sections "
           "of the manual. However, some questions require personal assistance, and " +
           CompanyName + " stands ready to provide that help. You can call us " + CallHow +
           " for any of your product questions.\r\n\r\n"
           "In order to provide the best and fastest support possible, we ask that you be at your computer when "
           "you call, and have the " +
           CompanyName + " product manual and Software Master CD at hand.";
}

void TSetupSupporter::BuildTechForm(TForm* main)
{
    TTechForm* form = new TTechForm(main);
    FTechForm = form;
    form->SetName("TechForm");
    form->SetCaption("Technical Support");
    form->SetFormStyle(fsStayOnTop);
    form->SetPosition(poDefault);

    form->TechMemo = AddTextMemo(form, "TechMemo");
    form->TechMemo->SetText(TechText());

    form->CloseButton = AddButton(form, "CloseButton", "Close", 165);
    form->CloseButton->OnClick = [this](TObject* sender) { CloseButtonClick(sender); };

    // The memo and the button together cover 8 to 313 across and 8 to 130 down, so the client area
    // becomes 305 x 122 and the memo moves to (0, 0).
    FitToContents(form);
    form->TechMemo->SetAnchors(akLeft | akTop | akRight | akBottom);
    // Centred only now that the width is final: (305 - 73) / 2 = 116.
    form->CloseButton->SetLeft((form->ClientWidth() - form->CloseButton->Width()) / 2);
    AnchorToBottomOnly(form->CloseButton);
}

bool TSetupSupporter::BuildPCIForm(TForm* main, const std::string& cardName)
{
    // Comes before the window, so the menu entries are there even when reading the records throws.
    AddFileMenuEntries(cardName);

    TPCIForm* form = new TPCIForm(main);
    FPCIForm = form;
    form->SetName("PCIForm");
    form->SetCaption(cardName + " Cards installed");
    form->SetFormStyle(fsStayOnTop);
    form->SetPosition(poDefault);

    form->PCIMemo = AddTextMemo(form, "PCIMemo");
    SetFontAtOnce(form->PCIMemo->Font(), "Arial", 10, fsBold);

    // Centred on the outer width of the new window, not on the fitted client area.
    form->CloseButton = AddButton(form, "CloseButton", "Close", (form->Width() - 73) / 2);
    form->CloseButton->OnClick = [this](TObject* sender) { CloseButtonClick(sender); };

    FitToContents(form);
    form->PCIMemo->SetAnchors(akLeft | akTop | akRight | akBottom);
    AnchorToBottomOnly(form->CloseButton);
    // On screen from here on, also when reading the records fails. Shown only now that it
    // is laid out (a window shrunk while mapped may keep stale pixels below its controls) and
    // filled (a list filled on screen is laid out for the screen once more); nothing is
    // painted before this handler returns, so the order is not seen.
    bool found = false;
    try {
        found = FillPCIForm();
    } catch (...) {
        form->SetVisible(true);
        throw;
    }
    form->SetVisible(true);
    return found;
}

// Inserting at 0 and then at 1 puts both entries above whatever the menu already holds, the card
// list first. Without a File menu nothing is added, but BuildPCIForm still makes its window.
void TSetupSupporter::AddFileMenuEntries(const std::string& cardName)
{
    TMenuItem* file = FFileMenu;
    if (file == nullptr)
        return;
    auto* item = new TMenuItem(file);
    item->SetName("DisplayPCI");
    item->SetCaption("Display " + cardName + " Cards Installed");
    item->OnClick = [this](TObject* sender) { ShowPCIForm(sender); };
    file->Insert(0, item);
    auto* ports = new TMenuItem(file);
    ports->SetName("SerialPorts");
    ports->SetCaption("Serial &Ports");
    ports->OnClick = [this](TObject* sender) { ShowSerialPorts(sender); };
    file->Insert(1, ports);
}

// A record is listed only if its vendor passes IsFamilyVendor and OnGetCardString returns some
// text for it. The event must be set, as calling an empty std::function throws; BuildForms checks
// that before it comes this way.
bool TSetupSupporter::FillPCIForm()
{
    TPCIForm* form = FPCIForm;
    TPCIRecords found = ReadPCIRecords(FRegistryNote);
    bool cardFound = false;
    if (found.count >= 1) {
        std::vector<std::string> lines;
        TStringList split;
        for (const PCI_COMMON_CONFIG& record : found.records) {
            if (!cardlib::IsFamilyVendor(record.bytes))
                continue;
            // The pointer leads into the local record list, which is gone when this method
            // returns, so a handler must not keep it.
            std::string text = OnGetCardString(this, &record);
            if (text.empty())
                continue;
            // A description of several lines makes several memo lines.
            split.SetText(text);
            lines.insert(lines.end(), split.Items().begin(), split.Items().end());
            cardFound = true;
        }
        // With a count of 1 or more but nothing listed, this empties the memo; BuildForms then
        // writes its own line there because the result is false.
        form->PCIMemo->Lines()->Assign(lines);
    }
    return cardFound;
}

// The menu entry is added before the window is created, hence the test.
void TSetupSupporter::ShowPCIForm(TObject*)
{
    if (FPCIForm != nullptr)
        FPCIForm->ShowAndRaise();
}

void TSetupSupporter::ShowSerialPorts(TObject*)
{
    TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
    if (main == nullptr)
        return;
    if (FSerialPortsForm == nullptr) {
        // Made once, owned by the main form and reused at later openings. The clock callback reads
        // FClockJumper at the moment it is asked, so a jumper handed over afterwards still counts.
        FSerialPortsForm = new TSerialPortsForm(main);
        // The card's clock follows the main window's clock jumper.
        FSerialPortsForm->OnGetClock = [this] { return JumperClock(FClockJumper); };
    }
    // Repeated at each opening, not just the first. The note is the one from filling the card
    // list; the registry is not read again here for it.
    FSerialPortsForm->SetRegistryNote(FRegistryNote);
    FSerialPortsForm->Refresh();
    FSerialPortsForm->ShowAndRaise();
}

// Serves the Close buttons of the help, technical-support and installed-cards windows by hiding
// the sender's parent. That works because each button sits directly on its form; inside a panel,
// only the panel would vanish. The window is kept, so it can be shown again.
void TSetupSupporter::CloseButtonClick(TObject* Sender)
{
    auto* control = As<TControl>(Sender);
    if (control != nullptr && control->Parent() != nullptr)
        control->Parent()->Hide();
}

// Stops the timer first in any case, so a repeated call restarts the delay, and a call with
// nothing pending just switches it off.
void TSetupSupporter::UpdateTimer()
{
    KillTimer(FWindowHandle, kHelpTimer);
    // SetTimer reports failure by returning 0.
    if (FHelpPending && SetTimer(FWindowHandle, kHelpTimer, kHelpDelay) == 0)
        throw EOutOfResources("Not enough timers available");
}

void TSetupSupporter::WndProc(TMessage& message)
{
    if (message.Msg == WM_TIMER) {
        // A standard exception from the tick is handed to the application here instead of
        // travelling out through the window's message callback.
        try {
            TimerTick();
        } catch (const std::exception& e) {
            if (Application != nullptr)
                Application->HandleException(e);
        }
        return;
    }
    message.Result = DefWindowProc(FWindowHandle, message.Msg, message.WParam, message.LParam);
}

void TSetupSupporter::TimerTick()
{
    // KillTimer does not take back a WM_TIMER that is already queued, so a late tick can still
    // arrive.
    if (!FHelpPending)
        return;
    FHelpForm->ShowAndRaise();
    // SetTimer's timer repeats; clearing the flag and then calling UpdateTimer is what makes it
    // fire for the help only once. If showing the help throws, the flag stays set and the next
    // tick tries again.
    FHelpPending = false;
    UpdateTimer();
}
