// The support component on the real main window: title line, help, technical-support and
// installed-cards windows, the File-menu entry, the registry read and the help timer.
#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "boardhighlight.h"
#include "boardimage.h"
#include "menus.h"
#include "registry.h"
#include "setupsupporter.h"
#include "stdctrls.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one 64-byte PCI configuration record with just the fields the tests vary: vendor at 0,
// device at 2, the third base address register at 24 and the interrupt line at 60. The other bytes
// stay zero. Numbers go in low byte first, so vendor 0x5A17 is stored as 17 5A.
Bytes Rec(std::uint16_t vendor, std::uint16_t device, std::uint32_t bar2 = 0xE801, std::uint8_t irq = 11)
{
    Bytes r(64, 0);
    r[0] = static_cast<std::uint8_t>(vendor);
    r[1] = static_cast<std::uint8_t>(vendor >> 8);
    r[2] = static_cast<std::uint8_t>(device);
    r[3] = static_cast<std::uint8_t>(device >> 8);
    // Four bytes, lowest first: the default 0xE801 becomes 01 E8 00 00 at offsets 24 to 27.
    for (int i = 0; i < 4; ++i)
        r[24 + i] = static_cast<std::uint8_t>(bar2 >> (8 * i));
    r[60] = irq;
    return r;
}

// Appends the parts in the order given. That order is what the tests rely on when they compare it
// with the order of the cards in the memo.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Writes the bytes as a binary value in .reg syntax. `kind` sets the type tag, so "hex(7)" or
// another tag stores the same bytes under another registry type.
std::string Hex(const Bytes& bytes, const char* kind = "hex")
{
    std::string s = std::string("\"PCICommonConfig\"=") + kind + ":";
    // Two hex digits and the terminating zero need three chars, and a byte cannot print more than
    // "ff".
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        // The comma goes in front of every byte but the first, so 17 5A becomes "17,5a" with
        // nothing trailing.
        s += (i ? "," : "") + std::string(buf);
    }
    return s + "\r\n";
}

// Takes an unsigned number so that a negative count can be written too: 0xFFFFFFFF gives
// dword:ffffffff, which is -1 when read as signed.
std::string Count(std::uint32_t n)
{
    // The text takes 29 characters plus the terminating zero, whatever the number, because %08x
    // prints exactly eight digits for 32 bits.
    char buf[40];
    std::snprintf(buf, sizeof buf, "\"NumDevices\"=dword:%08x\r\n", n);
    return buf;
}

const char* kKeyLine = "[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n";

// The description lines that the memo shows for `record`.
std::vector<std::string> Lines(const Bytes& record)
{
    // The expected text comes from CardDescription itself, so these tests check which records are
    // listed and in what order, not the wording. A record must fit into pcc.bytes, since the copy
    // has no bound of its own.
    PCI_COMMON_CONFIG pcc{};
    std::copy(record.begin(), record.end(), pcc.bytes);
    TStringList l;
    // Going through a string list splits the text into lines, which gives the same form as the
    // Items() read from the memo.
    l.SetText(CardDescription(&pcc));
    return l.Items();
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The title line leaves out the company name; the first line of the help text has it in front of
// the same words.
const std::string kFound = "OCTA-422(485) Series Setup Program";
const std::string kNotFound = "No OCTA-422(485) Series Card Found";
// Also serves as a marker: InstalledCardList derives the expected title from whether a case
// expects this memo text.
const std::vector<std::string> kNoCard = {"No Card Found In Registry"};

// Puts the timer limit back whatever the test does.
struct TimerLimitGuard {
    // Read when the guard is constructed, so the guard has to be declared before the test changes
    // the limit.
    int saved = TimerLimit();
    ~TimerLimitGuard() { SetTimerLimit(saved); }
};

// A board image that counts the Start button's message, to see which board got it.
class ProbeBoard : public TBoardImage {
public:
    using TBoardImage::TBoardImage;
    // Counts the message and still passes it on, so the probe otherwise behaves like a plain board
    // image.
    void Dispatch(TMessage& message) override
    {
        if (message.Msg == WM_SHOWFIRST)
            ++showFirst;
        TBoardImage::Dispatch(message);
    }
    int showFirst = 0;
};

} // namespace

// Gives each test its own registry file in a temporary directory, named through SETUP_REGISTRY.
// The file does not exist after SetUp: a test writes it with WriteRegistry and then shows the
// window or sends WM_SETUPSUPPORT, because the registry is read when the support windows are built
// and not when the main window is constructed.
class SupportTest : public MainFormTest {
protected:
    void SetUp() override
    {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters
        // in place.
        char tmpl[] = "/tmp/setupsupporter_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        regPath = dir + "/registry.reg";
        // Set before the base class runs, so the path is already in place when the main window
        // comes up.
        setenv("SETUP_REGISTRY", regPath.c_str(), 1);
        MainFormTest::SetUp();
        TestApplication().SetMainForm(form);
    }
    void TearDown() override
    {
        // The base goes first, while the variable and the directory still exist; only then are
        // they removed.
        MainFormTest::TearDown();
        unsetenv("SETUP_REGISTRY");
        std::filesystem::remove_all(dir);
    }
    // A fresh main window, as SetUp made it (for tables of cases).
    void Rebuild()
    {
        // The support windows are built once per main window, so a new case needs a new one. The
        // old messages are dropped as well, or the error boxes of one case would count in the
        // next. The registry file is left alone until WriteRegistry replaces it.
        delete form;
        messages.clear();
        form = new TMainForm(&TestApplication());
        // The global and the application both have to be pointed at the new window, since the old
        // one has just been deleted.
        MainForm = form;
        TestApplication().SetMainForm(form);
    }
    // Replaces the whole file, so nothing from an earlier case remains. With `withKey` false the
    // values land under an unrelated key and the expected key is absent. Call it before the window
    // is shown.
    void WriteRegistry(const std::string& values, bool withKey = true)
    {
        std::ofstream out(regPath, std::ios::binary | std::ios::trunc);
        out << "REGEDIT4\r\n\r\n" << (withKey ? kKeyLine : "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n") << values;
    }
    // Fetched from the form at each call, so it stays right after Rebuild; a pointer kept across
    // Rebuild would dangle.
    TSetupSupporter* Sup() const { return form->SetSup; }
    // A hidden probe board placed before the layout's, so that it is the first board.
    ProbeBoard* AddProbeBoard()
    {
        // Owned by the form, so the caller must not delete it. It has to be added before the test
        // shows the window and after any Rebuild.
        auto* probe = new ProbeBoard(form);
        probe->SetVisible(false);
        probe->SetParent(form);
        // Needs the parent to be set first, because the back of the z-order is index 0 among the
        // parent's controls.
        probe->SendToBack();
        return probe;
    }
    // Tells a missing label from an empty one: "" means the label was made but its caption was not
    // set, as after a build that stopped early.
    std::string Title() const { return Sup()->HeaderLabel() ? Sup()->HeaderLabel()->Caption() : "<no label>"; }
    // Needs the installed-cards window to exist; it is null when the list is not built.
    std::vector<std::string> Memo() const { return Sup()->PCIForm()->PCIMemo->Lines()->Items(); }
    std::vector<std::string> Errors() const
    {
        std::vector<std::string> texts;
        for (const ShownMessage& m : messages)
            texts.push_back(m.text);
        return texts;
    }
    // The help has opened (first tick) and nothing is pending.
    void WaitForHelp()
    {
        // Gives up after 50 rounds without failing, so tests that need the help open check
        // Visible() afterwards.
        for (int i = 0; i < 50 && Sup()->HelpPending(); ++i)
            Pump(20);
    }

    std::string dir;
    std::string regPath;
};

TEST_F(SupportTest, ConstructionValuesAndTheLoadedSettings)
{
    // Built without an owner or layout, so it shows the bare constructor values. MultiPort, for
    // example, is false here and true in the component loaded from the layout below.
    TSetupSupporter fresh(nullptr);
    EXPECT_TRUE(fresh.ChangeButtons);
    EXPECT_NE(fresh.ChangeButtons, TSetupSupporter::kDefaultChangeButtons) << "declared False, constructed True";
    EXPECT_TRUE(fresh.bSeries);
    EXPECT_EQ(fresh.Channels, 8);
    EXPECT_FALSE(fresh.MultiPort);
    EXPECT_FALSE(fresh.UseCardNameB);
    EXPECT_FALSE(fresh.HelpPending());
    // The component has its own window before any form is built; the help timer is attached to it.
    EXPECT_TRUE(IsWindow(fresh.WindowHandle()));
    EXPECT_EQ(fresh.FHelpForm, nullptr);

    TSetupSupporter* sup = Sup();
    EXPECT_EQ(sup->CardName(), "OCTA-422(485)");
    EXPECT_TRUE(sup->ChangeButtons);
    EXPECT_TRUE(sup->bSeries);
    EXPECT_TRUE(sup->MultiPort);
    EXPECT_EQ(sup->Channels, 8);
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // test.
    EXPECT_EQ(sup->CallHow.rfind("Monday", 0), 0u);
}

TEST_F(SupportTest, InstalledCardList)
{
    // The two cards differ in device, address and interrupt, so their order in the memo can be
    // checked.
    const Bytes card422 = Rec(0x5A17, 0x2A41, 0xE801, 11);
    const Bytes card485 = Rec(0x5A17, 0x2A42, 0xD001, 5);
    // Same device number as card422 but another vendor: a match on the device alone would list it
    // wrongly.
    const Bytes other = Rec(0x8086, 0x2A41);
    // The reverse case, with the right vendor and a device that is not in the family.
    const Bytes unknownDevice = Rec(0x5A17, 0x1234);
    Bytes many;
    // Puts one card at index 0 and the other at index 69, with 68 foreign records between them.
    // Code that stopped at 64 records would lose the second card.
    for (int i = 0; i < 70; ++i)
        many = Cat({many, i == 0 ? card422 : i == 69 ? card485 : other});
    // Half a record that still holds the vendor and device numbers, so reading it as a card would
    // be noticed. With card422 in front the value is 96 bytes: one whole record, although the
    // count says 3.
    Bytes halfCard(card485.begin(), card485.begin() + 32);

    struct Case {
        const char* name;
        std::string registry;
        bool withKey;
        std::vector<std::string> memo;
    };
    // Missing, zero, negative or non-numeric counts and missing records all end as "no card"
    // without an error box. The type tag hex(7) is accepted, because its data is still handled as
    // binary.
    const std::vector<Case> cases = {
        {"other vendor, then a card", Count(2) + Hex(Cat({other, card422})), true, Lines(card422)},
        {"two cards in registry order", Count(2) + Hex(Cat({card485, card422})), true,
         Join({Lines(card485), Lines(card422)})},
        {"only other vendors", Count(2) + Hex(Cat({other, other})), true, kNoCard},
        {"family vendor, unknown device", Count(1) + Hex(unknownDevice), true, kNoCard},
        {"count 0", Count(0) + Hex(card422), true, kNoCard},
        {"count negative", Count(0xFFFFFFFF) + Hex(card422), true, kNoCard},
        {"count missing", Hex(card422), true, kNoCard},
        {"count not a number", "\"NumDevices\"=\"1\"\r\n" + Hex(card422), true, kNoCard},
        {"records missing", Count(2), true, kNoCard},
        {"key missing", "", false, kNoCard},
        {"more than 64 records", Count(70) + Hex(many), true, Join({Lines(card422), Lines(card485)})},
        {"short value: only whole records", Count(3) + Hex(Cat({card422, halfCard})), true, Lines(card422)},
        {"binary of another type", Count(1) + Hex(card485, "hex(7)"), true, Lines(card485)},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case uses the window from SetUp; later cases need a fresh one because a window
        // builds its support forms only once.
        if (!first)
            Rebuild();
        first = false;
        WriteRegistry(c.registry, c.withKey);
        ShowMainForm();
        ASSERT_NE(Sup()->PCIForm(), nullptr);
        EXPECT_TRUE(Sup()->PCIForm()->Visible());
        EXPECT_EQ(Memo(), c.memo);
        EXPECT_EQ(Title(), c.memo == kNoCard ? kNotFound : kFound);
        EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages[0].text);
    }
    // The missing key was created, so the driver's values have a place to go.
    RegFile reg;
    ASSERT_TRUE(reg.Load(regPath));
    EXPECT_NE(reg.FindKey(cardlib::kRegistryKey), nullptr);
}

TEST_F(SupportTest, RecordsOfTheWrongTypeStopTheBuildWithAnErrorBox)
{
    const Bytes card = Rec(0x5A17, 0x2A41);
    // The last case is real binary data, but 128 bytes for a count of 1, which allows 64. It ends
    // in the same message as the wrong types.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"string", "\"PCICommonConfig\"=\"abc\"\r\n"},
        {"expandable string", "\"PCICommonConfig\"=hex(2):61,00\r\n"},
        {"32-bit number", "\"PCICommonConfig\"=dword:00000001\r\n"},
        {"longer than count x 64", Hex(Cat({card, card}))},
    };
    bool first = true;
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        if (!first)
            Rebuild();
        first = false;
        WriteRegistry(Count(1) + value);
        ShowMainForm();
        // Leaves time for a tick, so a timer started by mistake would have opened the help before
        // the checks.
        Pump(250);
        EXPECT_EQ(Errors(), std::vector<std::string>{"Invalid data type for 'PCICommonConfig'."});
        ASSERT_NE(Sup()->PCIForm(), nullptr);
        EXPECT_TRUE(Sup()->PCIForm()->Visible());
        EXPECT_TRUE(Memo().empty());
        // The label exists but has no text: the error left the build before the title was set.
        EXPECT_EQ(Title(), "");
        EXPECT_FALSE(Sup()->FHelpForm->Visible()) << "the timer never started";
        form->Howtousethisprogram1->Click();
        EXPECT_TRUE(Sup()->FHelpForm->Visible()) << "the Help menu still shows it";
    }
}

TEST_F(SupportTest, SettingsChangeTheTextsAndWhatIsBuilt)
{
    struct Case {
        const char* name;
        // Runs on the loaded component before the window is shown, since the texts are made during
        // the build.
        std::function<void(TSetupSupporter*)> set;
        std::string firstLine;
        bool note;
        bool list;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"as the layout stores it", [](TSetupSupporter*) {}, "Quorvex OCTA-422(485) Series Setup Program", true, true,
         kFound},
        {"card name B", [](TSetupSupporter* s) { s->UseCardNameB = true; },
         "Quorvex OCTA-422(485)-LX Series Setup Program", true, true, "OCTA-422(485)-LX Series Setup Program"},
        {"no series, no multi-port, no handler",
         [](TSetupSupporter* s) {
             // With all three off, the word "Series" drops out of the texts, the jumper note is
             // missing from the help, and neither the list window nor its menu entry is made.
             s->bSeries = false;
             s->MultiPort = false;
             s->OnGetCardString = nullptr;
         },
         "Quorvex OCTA-422(485) Setup Program", false, false, "OCTA-422(485) Setup Program"},
        {"empty company", [](TSetupSupporter* s) { s->CompanyName.clear(); }, " OCTA-422(485) Series Setup Program",
         true, true, kFound},
        // Names are escaped for the RTF document: a brace must not end it early.
        {"RTF characters in the names",
         [](TSetupSupporter* s) {
             // Backslash and braces are RTF syntax, and \xe9 is a single byte above 127. All of
             // them must come back unchanged in the plain text.
             s->CompanyName = "ACME {EU} \\ Caf\xe9";
             s->CardNameA = "X}{";
         },
         "ACME {EU} \\ Caf\xe9 X}{ Series Setup Program", true, true, "X}{ Series Setup Program"},
    };
    const Bytes card = Rec(0x5A17, 0x2A41);
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first)
            Rebuild();
        first = false;
        WriteRegistry(Count(1) + Hex(card));
        c.set(Sup());
        // Taken after the settings are applied, so the menu, caption and help checks follow the
        // card name in use, for instance the one ending in -LX.
        const std::string cardName = Sup()->CardName();
        ShowMainForm();
        std::string text = Sup()->FHelpForm->HelpRich->PlainText();
        // Compares the first line only; if there were no line break, find would return npos and
        // the whole text would be compared.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
        EXPECT_EQ(text.find("Note: Make sure to set the jumpers") != std::string::npos, c.note);
        const std::string listLine = "To see a list of " + cardName + " cards installed, click \"Display " + cardName
            + " Cards Installed\" under the File menu.";
        EXPECT_EQ(text.find(listLine) != std::string::npos, c.list);
        EXPECT_NE(text.find("General Tips: Recommended monitor resolution"), std::string::npos);
        EXPECT_EQ(Title(), c.title);
        EXPECT_EQ(Sup()->PCIForm() != nullptr, c.list);
        // The display entry goes in at the top of the File menu. Without it the exit entry is
        // still first.
        TMenuItem* top = form->File1->Items(0);
        if (c.list) {
            EXPECT_EQ(top->Name(), "DisplayPCI");
            EXPECT_EQ(top->Caption(), "Display " + cardName + " Cards Installed");
            EXPECT_EQ(Sup()->PCIForm()->Caption(), cardName + " Cards installed");
        } else {
            EXPECT_EQ(top, form->Exit2);
        }
        EXPECT_TRUE(messages.empty());
    }
}

// The entries go only into the File menu the main window hands over; without it the window
// is still built and shown.
TEST_F(SupportTest, MenuEntryOnlyInTheFileMenuHandedOver)
{
    Sup()->SetFileMenu(nullptr);
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    ShowMainForm();
    // Only the exit entry is left, so the serial ports entry is missing too, not just the one for
    // the cards.
    EXPECT_EQ(form->File1->Count(), 1);
    EXPECT_EQ(form->File1->Items(0), form->Exit2);
    ASSERT_NE(Sup()->PCIForm(), nullptr);
    EXPECT_TRUE(Sup()->PCIForm()->Visible());
    EXPECT_EQ(Title(), kFound);
}

TEST_F(SupportTest, MenuEntryShowsTheCardsAgainAndCloseHidesEachWindow)
{
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    ShowMainForm();
    WaitForHelp();
    ASSERT_EQ(form->File1->Count(), 3);
    TMenuItem* entry = form->File1->Items(0);
    EXPECT_EQ(form->File1->Items(1)->Name(), "SerialPorts");
    EXPECT_EQ(form->File1->Items(2), form->Exit2);
    // Owned by the menu rather than by the support component, so it is freed together with the
    // menu.
    EXPECT_EQ(entry->Owner(), form->File1);

    TPCIForm* pci = Sup()->PCIForm();
    pci->CloseButton->Click();
    EXPECT_FALSE(pci->Visible());
    entry->Click();
    EXPECT_TRUE(pci->Visible());
    // The path of the Escape key; the true result says the window had a cancel button to press.
    EXPECT_TRUE(pci->CancelKey());
    EXPECT_FALSE(pci->Visible());

    TTechForm* tech = Sup()->FTechForm;
    form->TechnicalSupport1->Click();
    EXPECT_TRUE(tech->Visible());
    tech->CloseButton->Click();
    EXPECT_FALSE(tech->Visible());

    THelpForm* help = Sup()->FHelpForm;
    EXPECT_TRUE(help->Visible());
    help->CloseButton->Click();
    EXPECT_FALSE(help->Visible());
    EXPECT_EQ(Sup()->PCIForm()->PCIMemo->Lines()->Count(), 10) << "kept while hidden";
}

TEST_F(SupportTest, BuildsOnceAndOpensTheHelpOnceAfterTheFirstShow)
{
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    // Straight after building nothing is open yet; the timer is running.
    form->Perform(WM_SETUPSUPPORT, 0, 0);
    // The forms exist as soon as the message returns. The card list is already open, while the
    // help waits for the timer tick.
    THelpForm* help = Sup()->FHelpForm;
    ASSERT_NE(help, nullptr);
    EXPECT_FALSE(help->Visible());
    EXPECT_FALSE(Sup()->FTechForm->Visible());
    EXPECT_TRUE(Sup()->PCIForm()->Visible());
    EXPECT_TRUE(Sup()->HelpPending());
    EXPECT_EQ(Sup()->HeaderLabel()->Parent(), form);
    EXPECT_EQ(Sup()->HeaderLabel()->Owner(), form);
    EXPECT_EQ(help->Owner(), form);
    EXPECT_EQ(help->HelpRich->Owner(), help);
    EXPECT_EQ(help->FormStyle(), fsStayOnTop);
    EXPECT_EQ(Sup()->FTechForm->FormStyle(), fsStayOnTop);
    EXPECT_EQ(Sup()->PCIForm()->FormStyle(), fsStayOnTop);
    EXPECT_EQ(help->Position(), poMainFormCenter);
    EXPECT_EQ(Sup()->FTechForm->Position(), poDefault);
    EXPECT_EQ(Sup()->PCIForm()->Position(), poDefault);
    // The same colour that the screen grab in the scaling test looks for as 0x002000.
    EXPECT_EQ(help->HelpRich->Color(), RGB(0, 32, 0));
    EXPECT_TRUE(help->HelpRich->ReadOnly());
    EXPECT_EQ(help->HelpLabel->Caption(), "How to use this program");

    WaitForHelp();
    EXPECT_FALSE(Sup()->HelpPending());
    EXPECT_TRUE(help->Visible());
    // KillTimer fails when the window has no timer with that id, which shows that the first tick
    // ended the timer.
    EXPECT_FALSE(KillTimer(Sup()->WindowHandle(), 1)) << "the timer stopped for good";

    help->Hide();
    // A timer that kept repeating would fire in this pause and open the help again.
    Pump(300);
    EXPECT_FALSE(help->Visible()) << "hiding does not bring it back";
}

TEST_F(SupportTest, TheFirstShowBuildsOnceAndCentresTheHelp)
{
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    ShowMainForm();
    // Hiding and showing again goes through the show handling a second time, where a second build
    // would make another set of forms.
    form->Hide();
    Pump(20);
    form->Show();
    WaitForHelp();
    int helpForms = 0;
    for (int i = 0; i < Screen->FormCount(); ++i)
        helpForms += Screen->Forms(i)->ClassName() == "THelpForm";
    EXPECT_EQ(helpForms, 1);
    THelpForm* help = Sup()->FHelpForm;
    ASSERT_TRUE(help->Visible());
    // Centred over the main window and clamped to the screen. The class library places the
    // client area where the frame should go on a first show, so allow the frame's width.
    EXPECT_NEAR(help->Left(), std::max(0, form->Left() + (form->Width() - help->Width()) / 2), help->FrameLeft());
    // The max covers a help window taller than the main window: at Top 20 and 100 pixels taller,
    // the centred position would be 20 - 50 = -30, which becomes 0.
    EXPECT_NEAR(help->Top(), std::max(0, form->Top() + (form->Height() - help->Height()) / 2), help->FrameTop());
    EXPECT_TRUE(messages.empty());
}

TEST_F(SupportTest, HelpWindowScalesWithTheScreenAndKeepsItsAnchors)
{
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    ShowMainForm();
    THelpForm* help = Sup()->FHelpForm;
    // The expected layout follows from the client size alone; only the button positions are passed
    // in, because their rounding is easier to read as numbers in the table.
    auto check = [help](int w, int h, int closeLeft, int startLeft) {
        EXPECT_EQ(help->ClientWidth(), w);
        EXPECT_EQ(help->ClientHeight(), h);
        EXPECT_EQ(help->HelpLabel->Left(), 0);
        EXPECT_EQ(help->HelpLabel->Top(), 0);
        EXPECT_EQ(help->HelpLabel->Width(), w);
        // The text area takes up all the growth. For a 781 x 353 client it is 781 wide and 73 +
        // 215 = 288 high, ending at 312, 8 pixels above the buttons at 320.
        EXPECT_EQ(help->HelpRich->BoundsRect(), Bounds(0, 24, 305 + (w - 305), 73 + (h - 138)));
        EXPECT_EQ(help->CloseButton->BoundsRect(), Bounds(closeLeft, h - 8 - 25, 73, 25));
        EXPECT_EQ(help->StartButton->BoundsRect(), Bounds(startLeft, h - 8 - 25, 73, 25));
    };
    // The size is 305 x 138 times screen / 300, rounded. For 768 the factor is 2.56, giving 780.8
    // and 353.28, so 781 x 353; the Close centre is 781 * 101 / 305 = 258.6, so 259. Below 300 the
    // factor stays 1.
    struct Case {
        int screen;
        int w, h, closeCentre, startCentre;
    };
    // Centres stay at 101/305 and 203/305 of the width.
    const std::vector<Case> cases = {{600, 610, 276, 202, 406},   {768, 781, 353, 259, 520}, {800, 813, 368, 269, 541},
                                     {1024, 1041, 471, 345, 693}, {300, 305, 138, 101, 203}, {200, 305, 138, 101, 203}};
    {
        SCOPED_TRACE("as built for this screen");
        // The forms were already scaled to the real screen during the build, so the test needs a
        // table row for that height and fails if there is none.
        auto it = std::find_if(cases.begin(), cases.end(), [](const Case& c) { return c.screen == Screen->Height(); });
        ASSERT_NE(it, cases.end()) << "screen height " << Screen->Height();
        check(it->w, it->h, it->closeCentre - 36, it->startCentre - 36);
    }
    // Back to the unscaled size the anchors were taken at, then the other screens.
    help->SetClientWidth(305);
    help->SetClientHeight(138);
    {
        SCOPED_TRACE("unscaled");
        // The button centres 101 and 203 less 36, half of the 73-pixel width rounded down, give 65
        // and 167.
        check(305, 138, 65, 167);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        // Starts each case from the unscaled size, so that the result does not depend on the row
        // before it.
        help->SetClientWidth(305);
        help->SetClientHeight(138);
        help->ScaleToScreen(c.screen);
        check(c.w, c.h, c.closeCentre - 36, c.startCentre - 36);
    }
    EXPECT_DOUBLE_EQ(HelpScaleFactor(1024), 1024.0 / 300.0);
    // One below the 300-line base would give a factor under 1; it is held at 1.0, so the window
    // does not shrink.
    EXPECT_DOUBLE_EQ(HelpScaleFactor(299), 1.0);

    // Dark green behind the text.
    help->Show();
    Pump(50);
    int w = 0, h = 0;
    std::vector<std::uint32_t> pixels = Grab(help, &w, &h);
    ASSERT_GT(w, 0);
    const std::uint32_t green = 0x002000; // 0xRRGGBB from the grab
    std::size_t greens = std::count(pixels.begin(), pixels.end(), green);
    // A quarter is a loose bound that leaves room for the text, the label, the buttons and the
    // frame.
    EXPECT_GT(greens, pixels.size() / 4);
}

TEST_F(SupportTest, TechnicalSupportAndInstalledCardWindowGeometry)
{
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    ShowMainForm();
    TTechForm* tech = Sup()->FTechForm;
    EXPECT_EQ(tech->Caption(), "Technical Support");
    EXPECT_EQ(tech->ClientWidth(), 305);
    EXPECT_EQ(tech->ClientHeight(), 122);
    EXPECT_EQ(tech->TechMemo->BoundsRect(), Bounds(0, 0, 305, 89));
    // Exactly centred: (305 - 73) / 2 = 116. The button of the installed-cards window sits one
    // pixel further left, and that difference carries through the resizing below.
    EXPECT_EQ(tech->CloseButton->BoundsRect(), Bounds(116, 97, 73, 25));
    EXPECT_TRUE(tech->TechMemo->ReadOnly());
    EXPECT_EQ(tech->TechMemo->ScrollBars(), ssVertical);
    ASSERT_EQ(tech->TechMemo->Lines()->Count(), 3);
    const std::string& first = tech->TechMemo->Lines()->Strings(0);
    EXPECT_NE(first.find("and Quorvex stands ready to provide that help. You can call us " + Sup()->CallHow
                         + " for any of your product questions."),
              std::string::npos);
    EXPECT_EQ(tech->TechMemo->Lines()->Strings(1), "");
    EXPECT_EQ(tech->TechMemo->Lines()->Strings(2).rfind("In order to provide", 0), 0u);

    TPCIForm* pci = Sup()->PCIForm();
    EXPECT_EQ(pci->ClientWidth(), 305);
    EXPECT_EQ(pci->ClientHeight(), 122);
    EXPECT_EQ(pci->PCIMemo->BoundsRect(), Bounds(0, 0, 305, 89));
    EXPECT_EQ(pci->CloseButton->BoundsRect(), Bounds(115, 97, 73, 25)) << "not centred again";
    EXPECT_EQ(pci->PCIMemo->Font()->Name(), "Arial");
    EXPECT_EQ(pci->PCIMemo->Font()->Size(), 10);
    EXPECT_EQ(pci->PCIMemo->Font()->Style(), static_cast<TFontStyles>(fsBold));

    // Resizing: the memos stretch, the buttons keep their bottom distance and relative centre.
    tech->SetClientWidth(610);
    tech->SetClientHeight(222);
    EXPECT_EQ(tech->TechMemo->BoundsRect(), Bounds(0, 0, 610, 189));
    // The old centre is 116 + 36 = 152, and doubling the width moves it to 304. The button touched
    // the bottom edge before (97 + 25 = 122) and still does (197 + 25 = 222).
    EXPECT_EQ(tech->CloseButton->BoundsRect(), Bounds(304 - 36, 197, 73, 25));
    pci->SetClientWidth(610);
    pci->SetClientHeight(222);
    EXPECT_EQ(pci->PCIMemo->BoundsRect(), Bounds(0, 0, 610, 189));
    // Starting from 115 the centre is 151, so it ends at 302, two pixels left of the other
    // window's button.
    EXPECT_EQ(pci->CloseButton->BoundsRect(), Bounds(302 - 36, 197, 73, 25));
}

TEST_F(SupportTest, StartHidesTheHelpAndOpensTheFirstPopupOfTheFirstBoard)
{
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    // A board image (of a derived class) placed before the layout's: it is the one asked.
    ProbeBoard* probe = AddProbeBoard();
    // The test depends on the probe being the first control; otherwise the counts below would say
    // nothing about which board is asked.
    ASSERT_EQ(form->Controls(0), probe);
    ShowMainForm();
    WaitForHelp();
    THelpForm* help = Sup()->FHelpForm;
    ASSERT_TRUE(help->Visible());
    help->StartButton->Click();
    EXPECT_FALSE(help->Visible());
    EXPECT_EQ(probe->showFirst, 1);
    // The layout's own board would pin this popup if the message reached it as well.
    EXPECT_FALSE(form->ClockHighlight->Pinned()) << "only the first board is asked";
}

TEST_F(SupportTest, StartPinsTheBaudMultiplierPopup)
{
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    ShowMainForm();
    WaitForHelp();
    form->Howtousethisprogram1->Click(); // the same from the Help menu
    THelpForm* help = Sup()->FHelpForm;
    help->StartButton->Click();
    EXPECT_FALSE(help->Visible());
    EXPECT_TRUE(form->ClockHighlight->Pinned());
    ASSERT_NE(form->ClockHighlight->Popup(), nullptr);
    EXPECT_TRUE(form->ClockHighlight->Popup()->Visible());
    EXPECT_EQ(form->ClockHighlight->Popup()->Caption(), "Baud Multiplier");
}

TEST_F(SupportTest, EscapeHitsCloseNotStart)
{
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    ProbeBoard* probe = AddProbeBoard();
    ShowMainForm();
    WaitForHelp();
    THelpForm* help = Sup()->FHelpForm;
    ASSERT_TRUE(help->Visible());
    // The focus is put on Start on purpose: Escape must press the cancel button and not the
    // focused one.
    help->StartButton->SetFocus();
    EXPECT_TRUE(help->CancelKey());
    EXPECT_FALSE(help->Visible());
    EXPECT_EQ(probe->showFirst, 0);
    EXPECT_FALSE(form->ClockHighlight->Pinned());
}

TEST_F(SupportTest, RefusedTimerIsReportedAndTheHelpMenuStillWorks)
{
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    {
        TimerLimitGuard guard;
        // With a limit of 0 no timer is granted, so the build fails at its timer step.
        SetTimerLimit(0);
        // Here the exception ends up as a message box; the next test calls BuildForms directly and
        // sees it thrown.
        ShowMainForm();
        Pump(250);
    }
    EXPECT_EQ(Errors(), std::vector<std::string>{"Not enough timers available."});
    EXPECT_EQ(Title(), kFound) << "the title was set before the timer";
    EXPECT_FALSE(Sup()->FHelpForm->Visible());
    form->Howtousethisprogram1->Click();
    EXPECT_TRUE(Sup()->FHelpForm->Visible());
}

TEST_F(SupportTest, RefusedTimerRaisesOutOfResourcesFromBuildForms)
{
    WriteRegistry(Count(0));
    TimerLimitGuard guard;
    SetTimerLimit(0);
    EXPECT_THROW(Sup()->BuildForms(), EOutOfResources);
    // The help still counts as pending although no timer runs, which is what lets UpdateTimer try
    // again.
    EXPECT_TRUE(Sup()->HelpPending());
    // Restored by hand because the rest of the test needs a timer; the guard later sets the same
    // value once more, which changes nothing.
    SetTimerLimit(guard.saved);
    Sup()->UpdateTimer(); // usable again once timers are free
    WaitForHelp();
    EXPECT_TRUE(Sup()->FHelpForm->Visible());
}

TEST_F(SupportTest, DestroyedBeforeTheFirstTickLeavesNoTimer)
{
    WriteRegistry(Count(1) + Hex(Rec(0x5A17, 0x2A41)));
    form->Perform(WM_SETUPSUPPORT, 0, 0);
    ASSERT_TRUE(Sup()->HelpPending());
    // Read before the delete, because the component goes with the form and can no longer be asked
    // for its handle.
    HWND wnd = Sup()->WindowHandle();
    delete form;
    // Both pointers are cleared so that later code, TearDown included, does not reach the deleted
    // window through them.
    form = nullptr;
    MainForm = nullptr;
    EXPECT_FALSE(IsWindow(wnd));
    EXPECT_FALSE(KillTimer(wnd, 1));
    EXPECT_EQ(TestApplication().MainForm(), nullptr);
    // Gives a leftover tick or queued message the chance to arrive and cause an error box.
    Pump(250);
    EXPECT_TRUE(messages.empty());
}
