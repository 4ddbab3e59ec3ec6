// Fuzzes the installed-card list: the support component reading NumDevices and
// PCICommonConfig from the registry and listing the cards it finds.
//
// Each input becomes a registry file (in a private temporary folder named by SETUP_REGISTRY),
// then a small main window gets a real TSetupSupporter and BuildForms runs on it, in an
// offscreen application. Input layout:
//
//   byte 0      flags: bits 0-1 how NumDevices is stored (0 dword:, 1 hex(4): of its four bytes,
//               2 not at all, 3 as a string); bit 2 PCICommonConfig missing; bit 3 the values sit
//               under another key; bit 4 the file is "Windows Registry Editor Version 5.00" in
//               UTF-16LE; bit 5 NumDevices as hex(4) holds only three bytes; bit 6 the main
//               window has no File menu
//   byte 1      registry type of PCICommonConfig (3 is written hex:, any other hex(N):)
//   bytes 2-5   NumDevices, little-endian
//   bytes 6-    PCICommonConfig
//
// The expected list is worked out from the values the registry file holds: records are
// taken only whole, only up to NumDevices, only of the family's vendor, and a string or
// number type, or more bytes than NumDevices records, raise "Invalid data type". Every line
// in the list must come from one complete 64-byte record; a mismatch aborts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "forms.h"
#include "menus.h"
#include "registry.h"
#include "setupsupporter.h"
#include "startup.h"
#include "stdctrls.h"

namespace {

constexpr const char* kNoCard = "No Card Found In Registry";

std::string gDir;
std::string gRegistry;

[[noreturn]] void Finding(const std::string& what)
{
    std::fprintf(stderr, "cardlist_fuzz: %s\n", what.c_str());
    std::abort();
}

std::string Hex(const std::uint8_t* p, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += IntToHex(p[i], 2, HexCase::Lower);
    return s;
}

// hex list as regedit writes it, wrapped with continuation lines.
std::string HexList(const std::vector<std::uint8_t>& bytes)
{
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            s += (i % 25 == 0) ? ",\\\r\n  " : ",";
        s += Hex(&bytes[i], 1);
    }
    return s;
}

// The description a handler gives: the record itself, so that the list shows where each
// line came from; a second line for some, none for records of device low byte 0.
std::string Describe(const PCI_COMMON_CONFIG& record)
{
    if (record.bytes[2] == 0)
        return {};
    std::string text = "card " + Hex(record.bytes, sizeof record.bytes);
    if (record.bytes[3] & 1)
        text += "\r\n  irq " + Hex(&record.bytes[60], 1);
    return text;
}

struct Input {
    unsigned flags = 0;
    DWORD pciType = REG_BINARY;
    std::uint8_t count[4] = {};
    std::vector<std::uint8_t> records;
};

std::string RegistryText(const Input& in)
{
    std::string t = (in.flags & 16) ? "Windows Registry Editor Version 5.00\r\n\r\n" : "REGEDIT4\r\n\r\n";
    t += (in.flags & 8) ? "[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\Other]\r\n"
                        : std::string("[HKEY_LOCAL_MACHINE\\") + cardlib::kRegistryKey + "]\r\n";
    const std::uint32_t count =
        in.count[0] | (in.count[1] << 8) | (in.count[2] << 16) | (static_cast<std::uint32_t>(in.count[3]) << 24);
    switch (in.flags & 3) {
    case 0: t += "\"NumDevices\"=dword:" + IntToHex(count, 8, HexCase::Lower) + "\r\n"; break;
    case 1: t += "\"NumDevices\"=hex(4):" + HexList({in.count, in.count + ((in.flags & 32) ? 3 : 4)}) + "\r\n"; break;
    case 2: break;
    case 3: t += "\"NumDevices\"=\"" + std::to_string(count) + "\"\r\n"; break;
    }
    if (!(in.flags & 4)) {
        const std::string type =
            in.pciType == REG_BINARY ? "hex:" : "hex(" + IntToHex(in.pciType, 0, HexCase::Lower) + "):";
        t += "\"PCICommonConfig\"=" + type + HexList(in.records) + "\r\n";
    }
    if (!(in.flags & 16))
        return t;
    std::string wide = "\xFF\xFE";
    for (char c : t) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

struct Expected {
    bool error = false;
    std::vector<std::string> lines; // empty: no card found
};

std::vector<std::string> SplitCrLf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 2;
    }
}

// What the list must show, from the values as the registry file holds them.
Expected Expect(const std::string& fileText, const Input& in)
{
    RegFile reg;
    if (!reg.Parse({fileText.begin(), fileText.end()}))
        Finding("the registry file written for this input does not parse");
    Expected e;
    const RegValue* num = reg.FindValue(cardlib::kRegistryKey, "NumDevices");
    const RegValue* pci = reg.FindValue(cardlib::kRegistryKey, "PCICommonConfig");
    if (pci != nullptr && !(in.flags & 16) && (pci->type != in.pciType || pci->data != in.records))
        Finding("PCICommonConfig does not read back as written");
    if (num == nullptr || num->type != REG_DWORD || num->data.size() != 4)
        return e;
    const auto count = static_cast<std::int32_t>(num->data[0] | (num->data[1] << 8) | (num->data[2] << 16)
                                                 | (static_cast<std::uint32_t>(num->data[3]) << 24));
    if (count <= 0 || pci == nullptr)
        return e;
    const std::size_t records = std::min(static_cast<std::size_t>(count), cardlib::kMaxRecords);
    if (pci->type == REG_SZ || pci->type == REG_EXPAND_SZ || pci->type == REG_DWORD
        || pci->data.size() > records * sizeof(PCI_COMMON_CONFIG)) {
        e.error = true;
        return e;
    }
    for (std::size_t i = 0; (i + 1) * sizeof(PCI_COMMON_CONFIG) <= pci->data.size(); ++i) {
        PCI_COMMON_CONFIG record;
        std::copy_n(pci->data.begin() + static_cast<std::ptrdiff_t>(i * sizeof record), sizeof record, record.bytes);
        if ((record.bytes[0] | (record.bytes[1] << 8)) != cardlib::kVendorID)
            continue;
        const std::string text = Describe(record);
        if (text.empty())
            continue;
        for (std::string& line : SplitCrLf(text))
            e.lines.push_back(std::move(line));
    }
    return e;
}

std::string Show(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& line : lines)
        s += "  [" + line + "]\n";
    return s;
}

void RemoveDir()
{
    std::filesystem::remove_all(gDir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string base = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    std::string tmpl = base + "/cardlist_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        Finding("cannot make a temporary folder in " + base);
    gDir = tmpl;
    gRegistry = gDir + "/registry.reg";
    std::atexit(RemoveDir);
    ::setenv("SETUP_REGISTRY", gRegistry.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // Our own arguments: the toolkit must not see (or eat) libFuzzer's.
    static int argc = 1;
    static char name[] = "cardlist_fuzz";
    static char* argv[] = {name, nullptr};
    auto* app = new TApplication;
    StartClassLibrary(*app, argc, argv);
    app->SetTitle("Setup");
    app->SetMessageBoxHook([](const std::string& text, const std::string&, TMsgDlgType, TMsgDlgButtons) {
        Finding("unexpected error box: " + text);
        return 0;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6)
        return 0;
    Input in;
    in.flags = data[0];
    in.pciType = data[1];
    std::copy_n(data + 2, 4, in.count);
    in.records.assign(data + 6, data + size);

    const std::string text = RegistryText(in);
    {
        std::FILE* f = std::fopen(gRegistry.c_str(), "wb");
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
            Finding("cannot write " + gRegistry);
    }
    const Expected expected = Expect(text, in);

    auto* main = new TForm(Application);
    Application->SetMainForm(main);
    if (!(in.flags & 64)) {
        auto* menu = new TMainMenu(main);
        auto* file = new TMenuItem(menu);
        file->SetCaption("&File");
        menu->Items()->Add(file);
        main->SetMenu(menu);
    }
    auto* sup = new TSetupSupporter(main);
    sup->CardNameA = "OCTA-422(485)";
    sup->OnGetCardString = [](TObject*, PPCI_COMMON_CONFIG pcc) { return Describe(*pcc); };

    bool raised = false;
    try {
        sup->BuildForms();
    } catch (const Exception& e) {
        raised = true;
        if (std::string(e.what()) != "Invalid data type for 'PCICommonConfig'")
            Finding(std::string("unexpected error: ") + e.what());
    }
    if (raised != expected.error)
        Finding(raised ? "an error where the list should be built"
                       : "no error for PCICommonConfig of a wrong type or size");
    if (sup->PCIForm() == nullptr || !sup->PCIForm()->Visible())
        Finding("the installed-cards window is not on screen");
    const std::vector<std::string>& memo = sup->PCIForm()->PCIMemo->Lines()->Items();
    const std::vector<std::string> want = raised ? std::vector<std::string>{}
        : expected.lines.empty()                 ? std::vector<std::string>{kNoCard}
                                                 : expected.lines;
    if (memo != want)
        Finding("list differs\n--- shown ---\n" + Show(memo) + "--- expected ---\n" + Show(want));
    const std::string title = sup->HeaderLabel()->Caption();
    const std::string wantTitle = raised ? ""
        : expected.lines.empty()         ? "No OCTA-422(485) Series Card Found"
                                         : "OCTA-422(485) Series Setup Program";
    if (title != wantTitle)
        Finding("title '" + title + "', expected '" + wantTitle + "'");

    delete main;
    Application->SetMainForm(nullptr);
    return 0;
}
