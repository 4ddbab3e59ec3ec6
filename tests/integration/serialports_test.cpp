// The Serial Ports window in the real main window: opened from the File menu below the
// installed-cards entry, filled from a fake sysfs tree, following the clock jumper, with the
// registry file's trouble shown, its lines copied and its rules saved; and the port test in
// it, on ports that are pseudo-terminals with a wire of the test's own.

#include "fixture.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "clipbrd.h"
#include "comctrls.h"
#include "dialogs.h"
#include "fakesys.h"
#include "menus.h"
#include "messages.h"
#include "porttestsession.h"
#include "ptycard.h"
#include "serialports.h"
#include "setupsupporter.h"
#include "stdctrls.h"
#include "twojumper.h"
#include "wiringpicture.h"

// After the program's own headers: the toolkit's "slots" is a macro.
#include <QAccessible>
#include <QWidget>

namespace fs = std::filesystem;

namespace {

// The one PCI address shared by the fake card and by the ttys attached to it; the port table is
// expected to show it in its first column.
constexpr const char* kCard = "0000:03:00.0";

// Each test gets a sysfs and device tree of its own under a fresh temporary folder, reached
// through environment variables, so the results don't depend on the machine's real ports. A test
// first fills the tree, or puts a card on a wire, and then calls Open, because the window is
// expected to show what it finds on opening. Later changes, such as to the jumper, are followed by
// a click on Refresh.
class SerialPortsTest : public MainFormTest {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/serialports_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tree = std::make_unique<fakesys::Tree>(dir);
        // The variables are set before the base SetUp, so that whatever it creates already sees
        // the fake tree. The last argument replaces a value inherited from the shell.
        setenv("SETUP_SYSFS_ROOT", tree->Root.c_str(), 1);
        setenv("SETUP_DEV_ROOT", tree->Dev.c_str(), 1);
        // No registry file: the installed-cards window says why on stderr, and this window too.
        setenv("SETUP_REGISTRY", (dir / "missing" / "registry.reg").c_str(), 1);
        MainFormTest::SetUp();
    }
    void TearDown() override
    {
        // The hook is static and outlives a test, while the hooks set here capture locals by
        // reference. Left in place it would refer to variables that are gone.
        TSaveDialog::SetExecuteHook(nullptr);
        MainFormTest::TearDown();
        // The environment is undone only after the base TearDown, so the forms never see the real
        // roots while they are being closed. The folder goes last.
        unsetenv("SETUP_SYSFS_ROOT");
        unsetenv("SETUP_DEV_ROOT");
        unsetenv("SETUP_REGISTRY");
        fs::remove_all(dir);
    }
    // A claimed card whose six first ports the kernel registered at 1X in ttyS4..ttyS9.
    void CardWithSixPorts()
    {
        tree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
        // Each port takes eight I/O addresses: k = 0 gives 0xE800 and k = 5 gives 0xE828. The two
        // ports left out, COM-G and COM-H, would therefore follow at 0xE830 and 0xE838. The clock
        // of 1843200 is 16 times the baud base of 115200.
        for (int k = 0; k < 6; ++k)
            tree->AddTty(4 + k, kCard, fakesys::Layout::New, 4, 0xE800 + 8 * k, 17, 1843200, k);
        // ttyS1 belongs to no card and has type 0, which makes it the free slot that the proposed
        // setserial line is expected to use.
        tree->AddTty(1, "", fakesys::Layout::New, 0);
    }
    // The result holds the device nodes in port order, so node[0] is COM-A and node[7] is COM-H.
    // The wire's loops, pairs and paces are set after this call and before Start.
    std::vector<std::string> CardOnWire(wire::Wire& wire) { return AddCardOnWire(*tree, wire, kCard); }
    // Lets the window work until its test has ended; false when it has not within `ms`.
    static bool WaitForTest(TSerialPortsForm* ports, int ms)
    {
        // The test advances while messages are pumped, so a plain sleep would not do here. The
        // limit counts pump steps of 10, not a clock, so slow handlers can stretch the real wait
        // beyond it.
        for (int waited = 0; ports->PortTest().Running() && waited < ms; waited += 10)
            Pump(10);
        return !ports->PortTest().Running();
    }
    template <class Predicate>
    static bool WaitFor(Predicate ready, int ms)
    {
        for (int waited = 0; !ready() && waited < ms; waited += 10)
            Pump(10);
        // The condition is asked once more after the loop, so one that comes true during the last
        // pump still counts.
        return ready();
    }
    static void UserSelects(TListView* list, const std::vector<int>& rows)
    {
        // The old selection is dropped first, since SetSelected adds rows one by one. The handler
        // is then called with the whole selection in place. An empty list of rows leaves nothing
        // selected, which for the port test means all ports that have a node.
        list->SetItemIndex(-1);
        for (int row : rows)
            list->SetSelected(row, true);
        list->OnSelectItem(list);
    }
    TSerialPortsForm* Open()
    {
        ShowMainForm();
        // The entry is taken by its position, second in the File menu, so this helper depends on
        // the order that the first test checks.
        TMenuItem* entry = form->File1->Items(1);
        entry->Click();
        Pump(20);
        return form->SetSup->SerialPortsForm();
    }

    fs::path dir;
    std::unique_ptr<fakesys::Tree> tree;
};

// Covers the way in, the first filling and the way out. Six of the card's eight ports are
// registered, so one scan yields both ready rows and missing ones, and only one free slot is there
// to offer for the two missing ports.
TEST_F(SerialPortsTest, OpenedFromTheFileMenuBetweenTheInstalledCardsAndExit)
{
    CardWithSixPorts();
    TSerialPortsForm* ports = Open();
    ASSERT_EQ(form->File1->Count(), 3);
    EXPECT_EQ(form->File1->Items(0)->Name(), "DisplayPCI");
    EXPECT_EQ(form->File1->Items(1)->Caption(), "Serial &Ports");
    EXPECT_EQ(form->File1->Items(2), form->Exit2);
    EXPECT_EQ(form->File1->Items(0)->Caption(), "Display OCTA-422(485) Cards Installed");

    ASSERT_NE(ports, nullptr);
    EXPECT_TRUE(ports->Visible());
    EXPECT_EQ(ports->Caption(), "Serial Ports");
    EXPECT_EQ(ports->Owner(), form);
    EXPECT_EQ(ports->SummaryLabel->Caption(), "1 card, 8 ports, 6 ready; clock jumper at 1X (baud base 115200).");
    // The installed-cards window keeps its text; the reason is shown here.
    EXPECT_EQ(form->SetSup->PCIForm()->PCIMemo->Text(), "No Card Found In Registry\r\n");
    const std::string note = form->SetSup->RegistryNote();
    EXPECT_NE(note.find("slotscan fills it with this machine's PCI functions"), std::string::npos) << note;
    EXPECT_EQ(ports->RegistryLabel->Caption(), "Installed cards: " + note);

    // The table: one row per port, the state beside the node.
    TListView* list = ports->PortList;
    ASSERT_EQ(list->Items()->Count(), 8);
    ASSERT_EQ(list->Columns()->Count(), 11);
    EXPECT_EQ(list->Columns()->Items(3)->Caption(), "State");
    // Row 0 is the port made with k = 0: ttyS4 at 0xE800 on interrupt 17. The eleven cells match
    // the eleven columns asserted above, which keeps the loop's index in range.
    const std::vector<std::string> rowA = {
        kCard,     "COM-A",  "/dev/ttyS4", "ready",    "0xE800",
        "17 (17)", "115200", "16550A",     "OCTA-422", "by jumper, unseen by the kernel",
        ""};
    for (int c = 0; c < 11; ++c)
        EXPECT_EQ(list->CellText(0, c), rowA[static_cast<std::size_t>(c)]) << "column " << c;
    // Row 6 is COM-G, the first port without a tty. Its row is still there, with words in place of
    // a node.
    EXPECT_EQ(list->CellText(6, 2), "none");
    EXPECT_EQ(list->CellText(6, 3), "not registered by the kernel");
    // One free slot for two missing ports: one line, and the kernel's limit named.
    const std::string lines = ports->LinesMemo->Text();
    // 0xE830 is 0xE800 + 6 * 8, the address of COM-G. The blank line and the # right after it
    // prove that no second command follows for COM-H. The memo breaks its lines with CR LF.
    EXPECT_NE(lines.find("setserial lines (as root):\r\n"
                         "setserial /dev/ttyS1 port 0xE830 irq 17 uart 16550A baud_base 115200\r\n\r\n#"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("add 8250.nr_uarts=8"), std::string::npos) << lines;
    EXPECT_TRUE(ports->CopySetserialButton->Enabled());

    // Close hides, the menu shows it again; Esc is the Close button.
    ports->CloseButton->Click();
    EXPECT_FALSE(ports->Visible());
    form->File1->Items(1)->Click();
    EXPECT_TRUE(ports->Visible());
    EXPECT_TRUE(ports->CancelKey());
    EXPECT_FALSE(ports->Visible());
}

// The order matters: the jumper is closed and the window refreshed first, so that the table, the
// clipboard and the saved file are all checked against a scan at 8X.
TEST_F(SerialPortsTest, TheClockFollowsTheJumperAndTheLinesGoToTheClipboardAndAFile)
{
    CardWithSixPorts();
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(ports->Clock(), cardlib::Clock::x1);
    form->ClockJumper->SetClosed(true); // 8X
    ports->RefreshButton->Click();
    EXPECT_EQ(ports->Clock(), cardlib::Clock::x8);
    // A port registered with a baud base of 115200 runs eight times too fast once the jumper is at
    // 8X: 9600 * 8 = 76800.
    EXPECT_EQ(ports->PortList->CellText(0, 3),
              "clocked for 1X while the jumper is at 8X: a rate of 9600 really sends 76800");

    ports->CopySetserialButton->Click();
    // This compares the clipboard with the library's own text for the same scan. The check of the
    // first line below pins the actual words, so an error shared by both sides would still show.
    EXPECT_EQ(Clipboard()->AsText(), cardlib::SetserialLines(ports->LastScan(), cardlib::Clock::x8));
    const std::string copied = Clipboard()->AsText();
    // 921600 is 115200 * 8. Cutting at the LF and comparing exactly also shows that the copied
    // text has no CR, unlike the text in the memo.
    EXPECT_EQ(copied.substr(0, copied.find('\n')),
              "setserial /dev/ttyS4 port 0xE800 irq 17 uart 16550A baud_base 921600");
    ports->CopyUdevButton->Click();
    EXPECT_EQ(Clipboard()->AsText(), cardlib::UdevRules(ports->LastScan()));

    // The space and the apostrophe are there on purpose, to exercise the quoting in the message
    // that follows the save.
    const fs::path saved = dir / "it's mine.rules";
    std::string proposed;
    // The hook stands in for the user: it notes the name the dialog offers before replacing it
    // with a path in the test's folder. Returning true accepts the dialog, false cancels it.
    TSaveDialog::SetExecuteHook([&](TSaveDialog& d) {
        proposed = d.FileName;
        d.FileName = saved.string();
        return true;
    });
    ports->SaveUdevButton->Click();
    EXPECT_EQ(proposed, "60-octa-serial.rules");
    std::ifstream in(saved, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), cardlib::UdevRules(ports->LastScan()));
    ASSERT_EQ(messages.size(), 1u);
    // The saved name is quoted for the shell, its own quote included.
    EXPECT_NE(messages[0].text.find("sudo install -m 0644 '" + dir.string() + "/it'\\''s mine.rules' "),
              std::string::npos)
        << messages[0].text;

    // A file that cannot be written is an error box, and nothing else happens.
    messages.clear();
    TSaveDialog::SetExecuteHook([&](TSaveDialog& d) {
        // The folders no and such do not exist, so the file cannot be created there.
        d.FileName = (dir / "no" / "such" / "folder.rules").string();
        return true;
    });
    CallGuarded([&] { ports->SaveUdevButton->Click(); }); // as the button's own click is
    ASSERT_EQ(messages.size(), 1u);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with these words. The rest of the message is left open. The same idiom serves as a
    // prefix test further down.
    EXPECT_EQ(messages[0].text.rfind("Cannot save " + (dir / "no" / "such" / "folder.rules").string(), 0), 0u)
        << messages[0].text;
    // Cancelled: nothing at all.
    messages.clear();
    TSaveDialog::SetExecuteHook([](TSaveDialog&) { return false; });
    ports->SaveUdevButton->Click();
    EXPECT_TRUE(messages.empty());
}

// The tree is not empty: it has a PCI function and a working tty, neither of them the card's. The
// empty table thus shows that foreign hardware is left out, not merely that nothing was there to
// read.
TEST_F(SerialPortsTest, NoCardOnThisBusSaysSoAndOffersNothingToCopy)
{
    tree->AddFunction("0000:00:00.0", 0x8086, 0x1237);
    tree->AddTty(0, "", fakesys::Layout::Old, 4, 0x3F8, 4);
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(ports->SummaryLabel->Caption(), "No card of the family on this PCI bus.");
    EXPECT_EQ(ports->PortList->Items()->Count(), 0);
    EXPECT_FALSE(ports->CopySetserialButton->Enabled());
    EXPECT_FALSE(ports->CopyUdevButton->Enabled());
    EXPECT_FALSE(ports->SaveUdevButton->Enabled());
    // Refresh stays usable, as it is the way to scan again without reopening the window.
    EXPECT_TRUE(ports->RefreshButton->Enabled());
}

TEST_F(SerialPortsTest, ResizingKeepsTheTableAndTheButtonsInTheWindow)
{
    CardWithSixPorts();
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    const int w = ports->ClientWidth(), h = ports->ClientHeight();
    ports->SetClientWidth(w + 200);
    ports->SetClientHeight(h + 100);
    Pump(20);
    // The first number in each sum is the size or place before resizing. The table takes up all
    // the extra room, 944 by 332, so what lies below it moves down by the same 100, while Refresh
    // keeps its distance from the left edge.
    EXPECT_EQ(ports->PortList->Width(), 744 + 200);
    EXPECT_EQ(ports->PortList->Height(), 232 + 100);
    EXPECT_EQ(ports->CloseButton->Left() + ports->CloseButton->Width(), ports->ClientWidth() - 8);
    EXPECT_EQ(ports->CloseButton->Top(), 440 + 100);
    EXPECT_EQ(ports->LinesMemo->Top(), 304 + 100);
    EXPECT_EQ(ports->RefreshButton->Left(), 8);
}

// The pixel a colour makes in a grab of the screen.
std::uint32_t Rgb(TColor c)
{
    // A TColor has red in its lowest byte and a grabbed pixel has blue there, so the outer bytes
    // change places and green stays: 0x123456 becomes 0x563412.
    return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

// Looks for at least one pixel of exactly this colour. The right and bottom edges are exclusive,
// and the area must lie inside the grab, as the index is not checked. The top byte of a pixel is
// masked off because it carries no colour.
bool HasColour(const std::vector<std::uint32_t>& pixels, int width, const TRect& area, TColor colour)
{
    for (int y = area.Top; y < area.Bottom; ++y)
        for (int x = area.Left; x < area.Right; ++x)
            if ((pixels[static_cast<std::size_t>(y * width + x)] & 0xFFFFFF) == Rgb(colour))
                return true;
    return false;
}

// One run over eight ports holds all three kinds of wiring, and every view of the result is
// checked against it: table, picture, accessibility, report and announcements. The wire has to be
// running before the test is started, or no port would get an answer.
TEST_F(SerialPortsTest, FindingTheWiringOfAWholeCardShowsEachPortInTheTableThePictureAndTheReport)
{
    wire::Wire wire;
    const std::vector<std::string> node = CardOnWire(wire);
    wire.Loop(0);
    wire.Loop(1);
    wire.Pair(2, 3);
    wire.Pair(4, 7); // 5 and 6 have nothing on them
    wire.Start();
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    std::vector<std::string> heard;
    // Hooked up before the click, so that no announcement is missed; the counts at the end need
    // them all.
    ports->PortTest().OnAnnounce = [&](const std::string& text) { heard.push_back(text); };

    EXPECT_EQ(ports->TestButton->Caption(), "&Test all ports");
    ports->FindRadio->SetChecked(true);
    // One rate and a small amount keep the run short, as finding the wiring covers the whole card.
    ports->RatesBox->SetText("115200");
    ports->AmountBox->SetText("4096 bytes");
    ports->TestButton->Click();
    EXPECT_TRUE(ports->PortTest().Running());
    EXPECT_FALSE(ports->TestButton->Enabled());
    EXPECT_TRUE(ports->StopButton->Enabled());
    ASSERT_TRUE(WaitForTest(ports, 60000));
    EXPECT_TRUE(ports->TestButton->Enabled());
    EXPECT_FALSE(ports->StopButton->Enabled());
    EXPECT_EQ(ports->OverallBar->Position(), 100);

    // In words in the table: what each port found.
    TListView* list = ports->PortList;
    const int col = TSerialPortsForm::kTestColumn;
    for (int row : {0, 1, 2, 3, 4, 7})
        EXPECT_EQ(list->CellText(row, col).rfind("pass: ", 0), 0u) << row << ": " << list->CellText(row, col);
    for (int row : {5, 6})
        EXPECT_EQ(list->CellText(row, col), "no answer: connected to nothing that answers") << row;

    // The picture: the loops over A and B, the cables C-D and E-H, nothing on F and G.
    const std::vector<TWiringPort>& drawn = ports->WiringPicture->Ports();
    ASSERT_EQ(drawn.size(), 8u);
    // A looped port is its own peer, a cabled one names the other end, and a port without an
    // answer has an empty peer. With 4 wired to 7, entry 4 is node[7] and entry 7 is node[4].
    const std::vector<std::string> peers = {node[0], node[1], node[3], node[2], node[7], "", "", node[4]};
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(drawn[i].peer, peers[i]) << drawn[i].letter;
    const std::string said = ports->WiringPicture->AccessibleDescription();
    EXPECT_NE(said.find("COM-C (" + node[2] + "): cable to COM-D (" + node[3] + "), pass."), std::string::npos) << said;
    EXPECT_NE(said.find("COM-A (" + node[0] + "): looped, pass."), std::string::npos) << said;
    EXPECT_NE(said.find("COM-F (" + node[5] + "): no answer."), std::string::npos) << said;
    Pump(20);
    int w = 0, h = 0;
    const std::vector<std::uint32_t> pixels = Grab(ports->WiringPicture, &w, &h);
    ASSERT_GT(w * h, 0);
    // The strip 17 pixels high directly over a port's box, where its loop or the end of its cable
    // is drawn.
    auto above = [&](std::size_t port) {
        const TRect r = ports->WiringPicture->PortRect(port);
        return TRect{r.Left, r.Top - 17, r.Right, r.Top};
    };
    EXPECT_TRUE(HasColour(pixels, w, above(0), TWiringPicture::kLoopColor));
    EXPECT_TRUE(HasColour(pixels, w, above(1), TWiringPicture::kLoopColor));
    for (std::size_t port : {2u, 3u, 4u, 7u})
        EXPECT_TRUE(HasColour(pixels, w, above(port), TWiringPicture::kCableColor)) << port;
    // The E-H cable passes over F and G higher up; right above them, nothing.
    for (std::size_t port : {5u, 6u}) {
        const TRect r = ports->WiringPicture->PortRect(port);
        // Only the lowest 6 pixels are searched for the cable colour, because the full strip could
        // catch the E-H cable on its way across. No loop passes over F or G, so that colour is
        // looked for in the whole strip.
        EXPECT_FALSE(HasColour(pixels, w, TRect{r.Left, r.Top - 6, r.Right, r.Top}, TWiringPicture::kCableColor));
        EXPECT_FALSE(HasColour(pixels, w, above(port), TWiringPicture::kLoopColor)) << port;
    }

    // A screen reader finds the picture as an image that tells the wiring, and the bar as a
    // progress bar with its value.
    QAccessibleInterface* picture = QAccessible::queryAccessibleInterface(ports->WiringPicture->Widget());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->role(), QAccessible::Graphic);
    EXPECT_EQ(picture->text(QAccessible::Name), "Wiring found");
    EXPECT_EQ(picture->text(QAccessible::Description).toStdString(), said);
    EXPECT_TRUE(ports->WiringPicture->TabStop());
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(ports->OverallBar->Widget());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
    EXPECT_EQ(bar->text(QAccessible::Name), "Port test progress");
    ASSERT_NE(bar->valueInterface(), nullptr);
    EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 100);

    // The full report of the port the user selects, beside the picture.
    UserSelects(list, {2});
    // The report ends its lines with LF and the memo with CR LF. Stepping on by 2 passes the pair
    // just written; a step of 1 would land on its LF and replace it for ever. For a LF at 1 the
    // search goes on at 3.
    std::string report = porttest::PortReport(ports->PortTest().Find(node[2])->result);
    for (std::size_t at = 0; (at = report.find('\n', at)) != std::string::npos; at += 2)
        report.replace(at, 1, "\r\n");
    // Only the beginning of the memo is compared, so text after the report does not matter.
    EXPECT_EQ(ports->ReportMemo->Text().substr(0, report.size()), report);
    EXPECT_EQ(ports->TestButton->Caption(), "&Test the selected port");

    // A screen reader heard each port's result once, the quarters in order, and the end.
    for (const char* letter : {"COM-A ", "COM-B ", "COM-C ", "COM-D ", "COM-E ", "COM-F ", "COM-G ", "COM-H "})
        EXPECT_EQ(
            std::count_if(heard.begin(), heard.end(), [&](const std::string& t) { return t.rfind(letter, 0) == 0; }), 1)
            << letter;
    std::vector<std::string> quarters;
    for (const std::string& t : heard)
        if (t.rfind("Port test ", 0) == 0 && t.find("% done") != std::string::npos)
            quarters.push_back(t);
    // No more than three are allowed, since the end has its own announcement, and a quick run may
    // give fewer. Sorting as text equals sorting by number as long as the percentages have two
    // digits. The set shows that none is repeated.
    EXPECT_LE(quarters.size(), 3u);
    EXPECT_TRUE(std::is_sorted(quarters.begin(), quarters.end()));
    EXPECT_EQ(std::set<std::string>(quarters.begin(), quarters.end()).size(), quarters.size());
    ASSERT_FALSE(heard.empty());
    // Six pass: the two loops and both ends of the two cables. COM-F and COM-G are the two that do
    // not.
    EXPECT_EQ(heard.back(), "Port test finished: 6 of 8 ports passed");
}

termios SettingsOf(const std::string& node)
{
    termios t{};
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process, and
    // O_NONBLOCK keeps open from waiting for a carrier. If opening fails, the check records it and
    // the caller gets settings that are all zero.
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << node;
    if (fd >= 0) {
        tcgetattr(fd, &t);
        close(fd);
    }
    return t;
}

TEST_F(SerialPortsTest, ClosingTheWindowMidTestStopsItAndPutsThePortsBack)
{
    wire::Wire wire;
    const std::vector<std::string> node = CardOnWire(wire);
    for (int k = 0; k < 8; ++k)
        wire.Loop(k);
    for (int k = 0; k < 8; ++k)
        wire.Pace(k, 2000); // bytes a second: 30 seconds at 9600 would take 18
    wire.Start();
    // Read before the window opens, so that the comparison at the end is with settings the program
    // has not touched.
    const termios before = SettingsOf(node[0]);
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    std::vector<std::string> heard;
    ports->PortTest().OnAnnounce = [&](const std::string& text) { heard.push_back(text); };

    UserSelects(ports->PortList, {0, 1});
    EXPECT_EQ(ports->TestButton->Caption(), "&Test the selected ports");
    ports->RatesBox->SetText("9600");
    ports->AmountBox->SetText("30 seconds");
    ports->TestButton->Click();
    ASSERT_EQ(ports->PortTest().Ports().size(), 2u);

    // Progress arrives while the window goes on working: per port in the table and the
    // picture, and for the whole run in the bar.
    ASSERT_TRUE(WaitFor([&] { return ports->PortTest().Ports()[0].done >= 0.1; }, 20000));
    Pump(20);
    EXPECT_EQ(ports->PortList->CellText(0, TSerialPortsForm::kTestColumn).rfind("testing ", 0), 0u);
    EXPECT_EQ(ports->PortList->CellText(2, TSerialPortsForm::kTestColumn), "");
    EXPECT_GT(ports->OverallBar->Position(), 0);
    EXPECT_LT(ports->OverallBar->Position(), 100);
    int w = 0, h = 0;
    const std::vector<std::uint32_t> pixels = Grab(ports->WiringPicture, &w, &h);
    const TRect box = ports->WiringPicture->PortRect(0);
    // A patch of 3 by 3 pixels in the lower left corner just inside the box, where progress begins
    // to fill. For the idle port the whole width of that strip is searched, and it must have none
    // of the colour.
    EXPECT_TRUE(HasColour(pixels, w, TRect{box.Left + 2, box.Bottom - 5, box.Left + 5, box.Bottom - 2},
                          TWiringPicture::kCableColor));
    const TRect idle = ports->WiringPicture->PortRect(2);
    EXPECT_FALSE(HasColour(pixels, w, TRect{idle.Left + 2, idle.Bottom - 5, idle.Right - 2, idle.Bottom - 2},
                           TWiringPicture::kCableColor));

    ports->CloseButton->Click();
    EXPECT_FALSE(ports->Visible());
    // Hiding the window does not end the test at once. Messages must still be pumped until the
    // stop has gone through, and only then are the results and the port settings final.
    ASSERT_TRUE(WaitForTest(ports, 10000)); // stopped within a bounded time, not after 18 s
    for (const TPortTestState& state : ports->PortTest().Ports())
        EXPECT_EQ(state.result.result, porttest::Outcome::stopped) << state.port.node;
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), "Port test stopped: 0 of 2 ports passed");
    EXPECT_EQ(ports->StatusBar->PanelText(), "Port test stopped.");
    // A stopped loopback proves no loop: none is drawn.
    Pump(20);
    const std::vector<std::uint32_t> ended = Grab(ports->WiringPicture, &w, &h);
    const TRect first = ports->WiringPicture->PortRect(0);
    EXPECT_FALSE(
        HasColour(ended, w, TRect{first.Left, first.Top - 17, first.Right, first.Top}, TWiringPicture::kLoopColor));
    const termios after = SettingsOf(node[0]);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST_F(SerialPortsTest, TheTestRunsWhatTheUserChoseOrSaysWhyNot)
{
    CardWithSixPorts(); // COM-G and COM-H have no node
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    // The entries are filled in by position, so a new field must be added to every case. They hold
    // pointers to the window's radio buttons, which is why the table is built after Open.
    struct Case {
        std::vector<int> rows;
        TRadioButton* wiring;
        std::string rates, amount;
        std::size_t ports;      // when it can run
        std::vector<long> plan; // its rates
        double seconds;
        std::uint64_t bytes;
        std::string error; // when it cannot
    };
    const std::vector<long> standard = porttest::DefaultRates(cardlib::Clock::x1);
    // An empty selection stands for the six ports that have a node, not for all eight. Choosing
    // rows 6 and 7 by hand is an error instead, as neither has one.
    const std::vector<Case> cases = {
        {{}, ports->LoopbackRadio, "Standard rates", "2 seconds", 6, standard, 2, 0, ""},
        {{1, 3}, ports->PairRadio, "9600, 115200", "4096 bytes", 2, {9600, 115200}, 0, 4096, ""},
        {{0}, ports->FindRadio, "57600", "5 s", 1, {57600}, 5, 0, ""},
        {{6, 7},
         ports->LoopbackRadio,
         "",
         "1 second",
         0,
         {},
         0,
         0,
         "The selected ports have no node: the kernel has not registered them."},
        {{2},
         ports->PairRadio,
         "",
         "1 second",
         0,
         {},
         0,
         0,
         "A pair test needs two ports: select both ends of the cable."},
        {{}, ports->LoopbackRadio, "9600, 12345", "1 second", 0, {}, 0, 0, "No serial port can be set to 12345 baud."},
        {{},
         ports->LoopbackRadio,
         "fast",
         "1 second",
         0,
         {},
         0,
         0,
         "Rates are numbers apart by commas, e.g. 9600, 115200; \"fast\" is not a rate."},
        {{},
         ports->LoopbackRadio,
         "",
         "0 seconds",
         0,
         {},
         0,
         0,
         "Say how much each rate sends: seconds (up to 86400) or a number of bytes, e.g. \"5 seconds\"."},
        {{}, ports->LoopbackRadio, "", "5 minutes", 0, {}, 0, 0, "\"minutes\" is neither seconds nor bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rates + " / " + c.amount);
        UserSelects(ports->PortList, c.rows);
        c.wiring->SetChecked(true);
        ports->RatesBox->SetText(c.rates);
        ports->AmountBox->SetText(c.amount);
        porttest::Plan plan;
        std::string error;
        // TestPlan succeeds exactly when it leaves the error empty. Plan and error are new for
        // each case, so nothing is carried over from the one before.
        EXPECT_EQ(ports->TestPlan(plan, error), c.error.empty());
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) {
            // The Test button says the same and starts nothing.
            ports->TestButton->Click();
            EXPECT_FALSE(ports->PortTest().Running());
            EXPECT_EQ(ports->StatusBar->PanelText(), c.error);
            continue;
        }
        EXPECT_EQ(plan.ports.size(), c.ports);
        EXPECT_EQ(plan.rates, c.plan);
        EXPECT_EQ(plan.seconds, c.seconds);
        // Zero seconds means that the amount is given in bytes. For a timed plan the byte count is
        // not checked.
        if (c.seconds == 0) {
            EXPECT_EQ(plan.bytes, c.bytes);
        }
    }
    // The standard rates follow the clock jumper.
    form->ClockJumper->SetClosed(true);
    ports->RefreshButton->Click();
    UserSelects(ports->PortList, {});
    ports->RatesBox->SetText("Standard rates");
    ports->AmountBox->SetText("1 second");
    porttest::Plan plan;
    std::string error;
    ASSERT_TRUE(ports->TestPlan(plan, error)) << error;
    EXPECT_EQ(plan.rates, porttest::DefaultRates(cardlib::Clock::x8));
}

} // namespace
