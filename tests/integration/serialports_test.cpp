// The Serial Ports window in the real main window: opened from the File menu below the
// installed-cards entry, filled from a fake sysfs tree, following the clock jumper, with the
// registry file's trouble shown, its lines copied and its rules saved.

#include "fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "clipbrd.h"
#include "comctrls.h"
#include "dialogs.h"
#include "fakesys.h"
#include "menus.h"
#include "messages.h"
#include "serialports.h"
#include "setupsupporter.h"
#include "stdctrls.h"
#include "twojumper.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCard = "0000:03:00.0";

class SerialPortsTest : public MainFormTest {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/serialports_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tree = std::make_unique<fakesys::Tree>(dir);
        setenv("SETUP_SYSFS_ROOT", tree->Root.c_str(), 1);
        setenv("SETUP_DEV_ROOT", tree->Dev.c_str(), 1);
        // No registry file: the installed-cards window says why on stderr, and this window too.
        setenv("SETUP_REGISTRY", (dir / "missing" / "registry.reg").c_str(), 1);
        MainFormTest::SetUp();
    }
    void TearDown() override
    {
        TSaveDialog::SetExecuteHook(nullptr);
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
        for (int k = 0; k < 6; ++k)
            tree->AddTty(4 + k, kCard, fakesys::Layout::New, 4, 0xE800 + 8 * k, 17, 1843200, k);
        tree->AddTty(1, "", fakesys::Layout::New, 0);
    }
    TSerialPortsForm* Open()
    {
        ShowMainForm();
        TMenuItem* entry = form->File1->Items(1);
        entry->Click();
        Pump(20);
        return form->SetSup->SerialPortsForm();
    }

    fs::path dir;
    std::unique_ptr<fakesys::Tree> tree;
};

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
    ASSERT_EQ(list->Columns()->Count(), 10);
    EXPECT_EQ(list->Columns()->Items(3)->Caption(), "State");
    const std::vector<std::string> rowA = {
        kCard,     "COM-A",  "/dev/ttyS4", "ready",    "0xE800",
        "17 (17)", "115200", "16550A",     "OCTA-422", "by jumper, unseen by the kernel"};
    for (int c = 0; c < 10; ++c)
        EXPECT_EQ(list->CellText(0, c), rowA[static_cast<std::size_t>(c)]) << "column " << c;
    EXPECT_EQ(list->CellText(6, 2), "none");
    EXPECT_EQ(list->CellText(6, 3), "not registered by the kernel");
    // One free slot for two missing ports: one line, and the kernel's limit named.
    const std::string lines = ports->LinesMemo->Text();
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

TEST_F(SerialPortsTest, TheClockFollowsTheJumperAndTheLinesGoToTheClipboardAndAFile)
{
    CardWithSixPorts();
    TSerialPortsForm* ports = Open();
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(ports->Clock(), ports::Clock::x1);
    form->ClockJumper->SetClosed(true); // 8X
    ports->RefreshButton->Click();
    EXPECT_EQ(ports->Clock(), ports::Clock::x8);
    EXPECT_EQ(ports->PortList->CellText(0, 3),
              "clocked for 1X while the jumper is at 8X: a rate of 9600 really sends 76800");

    ports->CopySetserialButton->Click();
    EXPECT_EQ(Clipboard()->AsText(), ports::SetserialLines(ports->LastScan(), ports::Clock::x8));
    const std::string copied = Clipboard()->AsText();
    EXPECT_EQ(copied.substr(0, copied.find('\n')),
              "setserial /dev/ttyS4 port 0xE800 irq 17 uart 16550A baud_base 921600");
    ports->CopyUdevButton->Click();
    EXPECT_EQ(Clipboard()->AsText(), ports::UdevRules(ports->LastScan()));

    const fs::path saved = dir / "it's mine.rules";
    std::string proposed;
    TSaveDialog::SetExecuteHook([&](TSaveDialog& d) {
        proposed = d.FileName;
        d.FileName = saved.string();
        return true;
    });
    ports->SaveUdevButton->Click();
    EXPECT_EQ(proposed, "60-octa-serial.rules");
    std::ifstream in(saved, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), ports::UdevRules(ports->LastScan()));
    ASSERT_EQ(messages.size(), 1u);
    // The saved name is quoted for the shell, its own quote included.
    EXPECT_NE(messages[0].text.find("sudo install -m 0644 '" + dir.string() + "/it'\\''s mine.rules' "),
              std::string::npos)
        << messages[0].text;

    // A file that cannot be written is an error box, and nothing else happens.
    messages.clear();
    TSaveDialog::SetExecuteHook([&](TSaveDialog& d) {
        d.FileName = (dir / "no" / "such" / "folder.rules").string();
        return true;
    });
    CallGuarded([&] { ports->SaveUdevButton->Click(); }); // as the button's own click is
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text.rfind("Cannot save " + (dir / "no" / "such" / "folder.rules").string(), 0), 0u)
        << messages[0].text;
    // Cancelled: nothing at all.
    messages.clear();
    TSaveDialog::SetExecuteHook([](TSaveDialog&) { return false; });
    ports->SaveUdevButton->Click();
    EXPECT_TRUE(messages.empty());
}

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
    EXPECT_EQ(ports->PortList->Width(), 744 + 200);
    EXPECT_EQ(ports->PortList->Height(), 232 + 100);
    EXPECT_EQ(ports->CloseButton->Left() + ports->CloseButton->Width(), ports->ClientWidth() - 8);
    EXPECT_EQ(ports->CloseButton->Top(), 440 + 100);
    EXPECT_EQ(ports->LinesMemo->Top(), 304 + 100);
    EXPECT_EQ(ports->RefreshButton->Left(), 8);
}

} // namespace
