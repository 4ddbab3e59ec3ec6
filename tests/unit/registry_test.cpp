// The registry file layer: reading both export formats, writing REGEDIT4 without losing
// anything, and the Win32-like calls the program uses.

#include "registry.h"
#include "registry_text_p.h"
#include "tempregistry.h"

#include <gtest/gtest.h>

#include <QChar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The characters taken over as they stand, with no terminator added. A plain literal reaches the
// string_view by way of const char*, so it ends at its first NUL; input that contains a NUL has to
// come from a std::string, as ansi does further down, or from a list of bytes.
Bytes B(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// A UTF-16LE file with byte order mark.
Bytes Utf16(std::u16string_view s)
{
    // The mark FF FE comes first even when the text is empty, which Utf16NoBom relies on when it
    // drops two bytes.
    Bytes b{0xFF, 0xFE};
    for (char16_t c : s) {
        // Low byte first: U+20AC becomes AC 20. A character beyond U+FFFF is already two char16_t
        // in the literal, so its halves follow each other in the order UTF-16LE wants.
        b.push_back(static_cast<std::uint8_t>(c & 0xFF));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return b;
}

// UTF-16LE without byte order mark: text appended to a UTF-16 file.
Bytes Utf16NoBom(std::u16string_view s)
{
    // Encodes with the mark and cuts it off again. A second mark in the middle of a file would be
    // a character of the text, so whatever is appended to a file that already begins with one must
    // go through here.
    Bytes b = Utf16(s);
    return Bytes(b.begin() + 2, b.end());
}

// Widens each char on its own, so the text must be ASCII: a byte above 0x7F would need a real
// conversion, not a cast.
std::u16string U16(std::string_view ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Joins ready-made byte strings without looking at them, so one expected file can be built from
// pieces of different kinds, such as UTF-16 text followed by one odd byte.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Control bytes and bytes above 0x7E as \xNN, for failure messages.
std::string Printable(std::string_view s)
{
    std::string out;
    // Backslash, x, two digits and the terminator take five bytes.
    char hex[8];
    // The loop variable is unsigned on purpose. As a signed char, 0xE9 would be widened to a
    // negative int and %02X would print FFFFFFE9.
    for (unsigned char c : s) {
        // Line feeds pass through so that a long file stays readable in the message, while a
        // carriage return shows as \x0D; the difference between the two kinds of line end is often
        // what a failing case is about.
        if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Truncates and writes in place, so a file that already exists keeps its inode. The stream is
// flushed and closed when the function returns, and a registry call made right after it finds the
// whole content.
void WriteBytes(const fs::path& p, const Bytes& b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reads the bytes as they are, line ends included. A file that can't be opened gives the same
// empty string as an empty one, so tests that care about the difference look at the folder listing
// or ask whether the file exists.
std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lets a test tell an untouched file from one that was replaced by a new file with the same text,
// which comparing contents can't show. The result is 0 when the path can't be examined.
ino_t Inode(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Sorted because the order of a directory iteration is unspecified. Names that begin with a dot
// are included, so a temporary file left behind by a write shows up here.
std::vector<std::string> Listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Adds nothing to the shared fixture. The tests below use FDir as the folder and FRegistry as the
// registry.reg in it that the calls read and write.
class TempDir : public TempRegistryTest {};

constexpr const char* kParams = "Software\\SLOTSCAN\\KBusCfg\\Parameters";
const std::string kParamsPath = kParams;
// The line that opens the key kParams in a file. The two spellings must change together: tests
// pass the one to the calls and expect the other in the file's text.
constexpr const char* kParamsLine = "[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]";

// --- reader --------------------------------------------------------------------------------

struct Expect {
    const char* key;
    // The empty name stands for the key's default value, which the file writes as @.
    const char* name;
    // When false, the lookup must return nothing, and type and data are fillers that no check
    // reads.
    bool present;
    DWORD type;
    Bytes data;
};

struct ReaderCase {
    const char* what;
    Bytes file;
    std::vector<Expect> expect;
};

// Data of a string value as the reader stores it: one byte per character and one NUL at the end.
// Sz("abc") is therefore four bytes, which is also the size the query calls report for it.
Bytes Sz(std::string_view s)
{
    Bytes b = B(s);
    b.push_back(0);
    return b;
}

// Each case is a whole file with the lookups to make in it. The keys and names looked up are
// sometimes spelled in another case than the file has, because finding them must not depend on it.
std::vector<ReaderCase> ReaderCases()
{
    // Numbers are stored low byte first, so dword:0000001a becomes 1a 00 00 00. In version 5.00
    // files hex(2) and hex(7) hold UTF-16LE and are converted to code page 1252, so e9,00 becomes
    // the one byte e9, while plain hex with the same bytes stays two bytes. A character the code
    // page lacks, such as U+4E2D, becomes a question mark. A continuation may have blanks after
    // its backslash and a tab before the next byte.
    return {
        {"every value type in REGEDIT4",
         B("REGEDIT4\r\n\r\n; comment\r\n[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n"
           "@=\"default\"\r\n"
           "\"Str\"=\"a\\\"b\\\\c\"\r\n"
           "\"Na\\\"me\"=\"\"\r\n"
           "\"Dw\"=dword:0000001a\r\n"
           "\"Short\"=DWORD:1A\r\n"
           "\"Bin\"=hex:01,02,ff\r\n"
           "\"Exp\"=hex(2):25,41,25,00\r\n"
           "\"Multi\"=hex(7):61,00,62,00,00\r\n"
           "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
           "\"None\"=hex(0):\r\n"
           "\"Cont\"=hex:00,01,02,\\\r\n  03,04,\\   \r\n\t05\r\n"
           "\"After\"=dword:00000007\r\n"),
         {{"Software\\Test", "", true, REG_SZ, Sz("default")},
          {"Software\\Test", "Str", true, REG_SZ, Sz("a\"b\\c")},
          {"Software\\Test", "Na\"me", true, REG_SZ, Sz("")},
          {"Software\\Test", "Dw", true, REG_DWORD, {0x1a, 0, 0, 0}},
          {"Software\\Test", "Short", true, REG_DWORD, {0x1a, 0, 0, 0}},
          {"Software\\Test", "Bin", true, REG_BINARY, {1, 2, 0xff}},
          {"Software\\Test", "Exp", true, REG_EXPAND_SZ, Sz("%A%")},
          {"Software\\Test", "Multi", true, REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
          {"Software\\Test", "Qword", true, 11, {1, 0, 0, 0, 0, 0, 0, 0}},
          {"Software\\Test", "None", true, REG_NONE, {}},
          {"Software\\Test", "Cont", true, REG_BINARY, {0, 1, 2, 3, 4, 5}},
          {"Software\\Test", "After", true, REG_DWORD, {7, 0, 0, 0}}}},
        {"HKLM abbreviation, names and paths in any case, code page 1252 text",
         B("\n  \nREGEDIT4\n[HKLM\\SOFTWARE\\\\Mixed\\]\n\"Value\"=dword:00000001\n\"Caf\xe9\"=\"\x80\"\n"),
         {{"software\\mixed", "VALUE", true, REG_DWORD, {1, 0, 0, 0}},
          {"Software\\Mixed", "CAF\xc9", true, REG_SZ, Sz("\x80")}}},
        {"malformed lines are skipped, the rest loads as an import leaves it",
         B("REGEDIT4\n"
           "\"Orphan\"=\"before any key\"\n"
           "[HKEY_LOCAL_MACHINE\\K]\n"
           "\"Good\"=dword:00000001\n"
           "\"BadDword\"=dword:xyz\n"
           "\"Long\"=dword:123456789\n"
           "\"BadHex\"=hex:01,zz\n"
           "\"Gap\"=hex:01,,02\n"
           "\"BadType\"=hex(x):01\n"
           "\"Unterminated=\"x\n"
           "novalue\n"
           "\"NoEquals\" \"x\"\n"
           "\"Trailing\"=\"x\" junk\n"
           "\"Word\"=str:x\n"
           "\"Del\"=-\n"
           "\"Good2\"=\"still read\"\n"
           "[HKEY_CURRENT_USER\\K]\n\"Other\"=\"other root\"\n"
           "[-HKEY_LOCAL_MACHINE\\K]\n\"AfterDelete\"=\"x\"\n"
           "[HKEY_LOCAL_MACHINE\\K\n\"AfterBroken\"=\"x\"\n"
           "[HKEY_LOCAL_MACHINE\\K]\n\"Good\"=dword:00000002\n"),
         {{"K", "Good", true, REG_DWORD, {2, 0, 0, 0}},
          {"K", "Good2", false, 0, {}}, // read, then deleted with the key
          {"", "Orphan", false, 0, {}},
          {"K", "BadDword", false, 0, {}},
          {"K", "Long", false, 0, {}},
          {"K", "BadHex", false, 0, {}},
          {"K", "Gap", false, 0, {}},
          {"K", "BadType", false, 0, {}},
          {"K", "Trailing", false, 0, {}},
          {"K", "Word", false, 0, {}},
          {"K", "Del", false, 0, {}},
          {"K", "Other", false, 0, {}},
          {"K", "AfterDelete", false, 0, {}},
          {"K", "AfterBroken", false, 0, {}}}},
        {"version 5.00 in UTF-16LE",
         Utf16(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Uni]\r\n"
               u"\"Caf\u00e9\"=\"\u20ac 5 \u4e2d\"\r\n"
               u"\"Exp\"=hex(2):25,00,41,00,25,00,00,00\r\n"
               u"\"Multi\"=hex(7):61,00,00,00,e9,00,00,00,00,00\r\n"
               u"\"Bin\"=hex:e9,00\r\n"),
         {{"Software\\Uni", "Caf\xe9", true, REG_SZ, Sz("\x80 5 ?")},
          {"Software\\Uni", "Exp", true, REG_EXPAND_SZ, Sz("%A%")},
          {"Software\\Uni", "Multi", true, REG_MULTI_SZ, {'a', 0, 0xe9, 0, 0}},
          {"Software\\Uni", "Bin", true, REG_BINARY, {0xe9, 0}}}},
        {"version 5.00 in UTF-8 with byte order mark",
         B("\xef\xbb\xbfWindows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\U]\r\n"
           "\"Caf\xc3\xa9\"=\"\xe2\x82\xac \xe4\xb8\xad\"\r\n"),
         {{"U", "Caf\xe9", true, REG_SZ, Sz("\x80 ?")}}},
        {"version 5.00 in UTF-8 without byte order mark",
         B("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\U]\n\"\xc3\xa9\"=hex(2):e9,00,00,00\n"),
         {{"U", "\xe9", true, REG_EXPAND_SZ, Sz("\xe9")}}},
    };
}

TEST(RegFileReader, ReadsEveryFormTheExportFormatHas)
{
    for (const ReaderCase& c : ReaderCases()) {
        SCOPED_TRACE(c.what);
        RegFile f;
        std::string error;
        // An assertion, since lookups in a file that did not parse would only add misleading
        // failures. The cost is that the first file that fails ends the whole test.
        ASSERT_TRUE(f.Parse(c.file, &error)) << error;
        for (const Expect& e : c.expect) {
            SCOPED_TRACE(std::string(e.key) + " / " + e.name);
            const RegValue* v = f.FindValue(e.key, e.name);
            // Checks both directions: a value that should be there and is missing, and one that a
            // damaged or deleted line should not have left behind.
            ASSERT_EQ(v != nullptr, e.present);
            if (v != nullptr) {
                EXPECT_EQ(v->type, e.type);
                EXPECT_EQ(v->data, e.data);
            }
        }
    }
}

TEST(RegFileReader, RejectsFilesWithoutHeader)
{
    // Each entry comes close to a valid start: a wrong version number, a comment ahead of the
    // header, a key with no header at all, a byte order mark with nothing behind it, and UTF-16
    // that ends in half a character. Blank lines before the header are no reason to refuse a file,
    // as the second reader case shows, but a file made of nothing else is refused.
    const std::vector<Bytes> files = {B(""),
                                      B("\r\n \n"),
                                      B("REGEDIT5\n"),
                                      B("; comment first\nREGEDIT4\n"),
                                      B("[HKEY_LOCAL_MACHINE\\X]\n\"a\"=\"b\"\n"),
                                      B("Windows Registry Editor Version 4.00\n"),
                                      Bytes{0xFF, 0xFE},
                                      Utf16(u"garbage\r\n"),
                                      Bytes{0xFF, 0xFE, 'R', 0, 'E'}};
    for (const Bytes& file : files) {
        RegFile f;
        std::string error;
        EXPECT_FALSE(f.Parse(file, &error)) << std::string(file.begin(), file.end());
        // A refusal must come with a reason, because the caller has nothing else to show the user.
        EXPECT_FALSE(error.empty());
    }
}

// Cut and damaged files must neither crash nor read out of bounds (run under the sanitizers),
// and whatever parses must survive a rewrite.
TEST(RegFileReader, SurvivesTruncatedAndDamagedInput)
{
    // One seed for each encoding, filled with things that can be cut in the middle: an escaped
    // backslash before a closing quote, hex lists continued on the next line, a surrogate pair,
    // and UTF-8 sequences that are already incomplete in the seed.
    const std::vector<Bytes> seeds = {
        B("REGEDIT4\r\n[HKLM\\A]\r\n@=\"d\\\\\"\r\n\"b\"=hex(7):61,00,\\\r\n  62,00\r\n\"c\"=dword:1\r\n[-HKLM\\B]\r\n"),
        Utf16(
            u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"\u00e9\"=hex(2):41,\\\r\n  00,\U0001F600\r\n"),
        B("\xef\xbb\xbfWindows Registry Editor Version 5.00\n[HKLM\\\xc3]\n\"\xf0\x9f\x98\"=\"\xe2\x82\"\n")};
    for (const Bytes& seed : seeds) {
        // The upper bound is included, so the complete seed is tried as well. For the UTF-16 seed
        // every odd length ends in half a code unit.
        for (std::size_t len = 0; len <= seed.size(); ++len) {
            Bytes cut(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(len));
            // Variant 0 is the bare cut. The others also overwrite the middle byte with a NUL,
            // with a backslash that may start an escape or a continuation, or with FF, which can't
            // occur in UTF-8. The index len / 2 lies inside the buffer whenever it isn't empty:
            // length 1 gives 0, length 5 gives 2.
            for (int variant = 0; variant < 4; ++variant) {
                Bytes b = cut;
                if (variant > 0 && !b.empty())
                    b[len / 2] = static_cast<std::uint8_t>(variant == 1 ? 0x00 : variant == 2 ? '\\' : 0xFF);
                RegFile f;
                // A refusal is a good outcome here, since many short cuts have no complete header.
                // Only files that were accepted go on to the rewrite.
                if (!f.Parse(b))
                    continue;
                std::string text = f.Serialize();
                RegFile again;
                ASSERT_TRUE(again.Parse(Bytes(text.begin(), text.end()))) << text;
                // The second output is compared with the first: once written, a file must come out
                // the same on every further pass, or each save would change it a little more.
                EXPECT_EQ(again.Serialize(), text);
            }
        }
    }
}

// --- writer --------------------------------------------------------------------------------

TEST(RegFileWriter, WritesValuesThatReadBackTheSame)
{
    // Multiplying by 7 modulo 256 reaches every byte value within the first 256 steps, because 7
    // is odd. The remaining 44 bytes repeat the start, and the whole is long enough to be broken
    // over many lines.
    Bytes big(300);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    // Several of these don't fit the short forms. A quoted string always reads back with one
    // terminator, so abc without one, the REG_SZ with no data and the text with a line break need
    // another form to keep their exact bytes. The same goes for a dword of three bytes and for a
    // type number that has no name.
    const std::vector<RegValue> values = {
        {"", REG_SZ, Sz("default")},
        {"quote\"and\\slash", REG_SZ, Sz("C:\\dir\\\"x\" \xe9\x80")},
        {"empty", REG_SZ, Sz("")},
        {"line break", REG_SZ, Sz("a\r\nb")},
        {"no terminator", REG_SZ, B("abc")},
        {"nothing", REG_SZ, {}},
        {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {"odd dword", REG_DWORD, {1, 2, 3}},
        {"binary", REG_BINARY, big},
        {"empty binary", REG_BINARY, {}},
        {"multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
        {"strange type", 0x12345678, {1}},
    };
    RegFile f;
    // A header with nothing else is a valid, empty registry. Its CRLF is the only line end in the
    // file and sets the one used for all lines added below.
    ASSERT_TRUE(f.Parse(B("REGEDIT4\r\n")));
    for (const RegValue& v : values)
        f.SetValue("Software\\W", v);
    const std::string text = f.Serialize();

    RegFile back;
    ASSERT_TRUE(back.Parse(Bytes(text.begin(), text.end())));
    for (const RegValue& v : values) {
        SCOPED_TRACE(v.name);
        const RegValue* r = back.FindValue("Software\\W", v.name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, v.type);
        EXPECT_EQ(r->data, v.data);
    }
    // Lines stay within regedit's width.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        // Must stop the test: npos + 2 wraps round to 1, and the loop would start again near the
        // beginning without ever ending.
        ASSERT_NE(end, std::string::npos) << "every line ends in CRLF";
        // The length is counted without the CRLF but with the backslash that marks a continuation.
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
        start = end + 2;
    }
}

TEST(RegFileWriter, WrapsHexListsLikeRegedit)
{
    // With its name, equals sign and hex: the first line has 22 characters before the data.
    // Eighteen bytes at three characters each and the backslash bring it to 77. The next line
    // holds two blanks, 25 bytes and the backslash, 78 in all, and the last 21 bytes complete the
    // 64.
    RegValue v{"PCICommonConfig", REG_BINARY, {}};
    for (int i = 0; i < 64; ++i)
        v.data.push_back(static_cast<std::uint8_t>(i));
    RegFile f;
    ASSERT_TRUE(f.Parse(B("REGEDIT4\n\n")));
    f.SetValue("K", v);
    // The added lines end in a bare line feed, as the header does. The header is already followed
    // by a blank line, so none is put in front of the new key, but one is written after it.
    EXPECT_EQ(f.Serialize(),
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n"
              "\"PCICommonConfig\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,\\\n"
              "  12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,\\\n"
              "  2b,2c,2d,2e,2f,30,31,32,33,34,35,36,37,38,39,3a,3b,3c,3d,3e,3f\n\n");
}

TEST(RegFileWriter, KeepsEveryLineItDoesNotChange)
{
    // Mixes spellings the writer itself would not produce, such as the short root name, four
    // blanks before a continued line and dword:1, with comments, another root and a line that is
    // no value. None of these may be normalised when something else in the file changes.
    const std::string source =
        "REGEDIT4\n"
        "\n"
        "; header comment\n"
        "[HKLM\\Software\\A]\n"
        "\"Keep\"=hex:01,02,\\\n"
        "    03\n"
        "; inside A\n"
        "\"Str\"=\"x\"\n"
        "\"Odd\"=dword:1\n"
        "\n"
        "[HKEY_CURRENT_USER\\Other]\n"
        "\"U\"=\"u\"\n"
        "not a value\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\Software\\B]\n"
        "\"Old\"=dword:00000001\n";
    RegFile f;
    ASSERT_TRUE(f.Parse(B(source)));
    // Checked before any change, so that a failure further down can only come from the changes.
    EXPECT_EQ(f.Serialize(), source);

    // The three ways a value gets in. New has no line yet and goes after the last value of its
    // section, ahead of the blank line. OLD replaces the number in an existing line, which keeps
    // the spelling Old. Software\C has no section, so one is added at the end with a blank line on
    // either side.
    f.SetValue("software\\a", RegValue{"New", REG_DWORD, {5, 0, 0, 0}});
    f.SetValue("Software\\B", RegValue{"OLD", REG_DWORD, {2, 0, 0, 0}});
    f.SetValue("Software\\C", RegValue{"Bin", REG_BINARY, {0}});
    EXPECT_EQ(f.Serialize(),
              "REGEDIT4\n"
              "\n"
              "; header comment\n"
              "[HKLM\\Software\\A]\n"
              "\"Keep\"=hex:01,02,\\\n"
              "    03\n"
              "; inside A\n"
              "\"Str\"=\"x\"\n"
              "\"Odd\"=dword:1\n"
              "\"New\"=dword:00000005\n"
              "\n"
              "[HKEY_CURRENT_USER\\Other]\n"
              "\"U\"=\"u\"\n"
              "not a value\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Software\\B]\n"
              "\"Old\"=dword:00000002\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Software\\C]\n"
              "\"Bin\"=hex:00\n"
              "\n");
}

// People point the programs at exports they already have: a rewrite keeps the file's own
// header, encoding and line ends, and every byte of what it does not change.
TEST(RegFileWriter, KeepsEveryByteOfWhatItDoesNotChange)
{
    const std::string params = kParamsLine;
    struct Case {
        const char* what;
        Bytes source;
        // Applied to the parsed file after it has been shown to serialize unchanged, so expected
        // differs from source by this change alone.
        std::function<void(RegFile&)> change;
        Bytes expected;
    };
    // Creates the key without a value, which must add nothing but the line of the key and the
    // blank lines around it.
    auto createOurs = [](RegFile& f) { f.CreateKey(kParamsPath); };
    // Two values in a fixed order. Depending on the file, each replaces an existing line or is
    // added, and added ones appear in the order in which they are set here.
    auto storeScan = [](RegFile& f) {
        f.SetValue(kParamsPath, RegValue{"NumDevices", REG_DWORD, {2, 0, 0, 0}});
        f.SetValue(kParamsPath, RegValue{"PCICommonConfig", REG_BINARY, {1, 2}});
    };
    // Holds names and text that code page 1252 has no characters for. If the writer built the file
    // again from the converted values, they would come back as question marks; the expected bytes
    // show that the original lines are kept.
    const std::u16string other =
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\\u4e2d\u6587\\\u03a9]\r\n"
        u"\"\u0418\u043c\u044f\"=\"\u20ac \u4e2d \U0001F600\"\r\n"
        u"\"Path\"=hex(2):43,00,3a,00,5c,00,00,00\r\n"
        u"[HKEY_CURRENT_USER\\\u00e9]\r\n@=\"x\"\r\n";
    const Bytes utf16 = Utf16(other);
    // Our key has two sections here, spelled differently. NumDevices is replaced in the first,
    // where it stands in lower case, while PCICommonConfig is new and goes into the second, the
    // last one. That one ends without a line break, so a break is needed before the new line.
    const std::string utf8Other =
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\xe4\xb8\xad]\n"
        "\"Bad\"=\"\xff\xfe \xc3 \xe2\x82\"\n" // not UTF-8: kept as it is
        "[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\n"
        "\"numdevices\"=dword:1\n"
        "; the scan\n"
        "\n"
        "[HKLM\\Software\\Slotscan\\KBusCfg\\Parameters]\n"
        "\"Kept\"=\"\xc3\xa9\""; // no line break at the end
    // The suffix at the end makes this a std::string with its full length, so that the NUL in the
    // comment line doesn't cut the text short there.
    const std::string ansi =
        "\r\n  REGEDIT4 \r\n"
        "[HKEY_LOCAL_MACHINE\\A]\r\r\n" // a stray carriage return
        "\"\x80\xe9\"=\"caf\xe9\" \n"   // a line break of another kind, a trailing blank
        ";\0nul\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n"
        "\"PCICommonConfig\"=hex:ff,\\\r\n   ee\r\n"
        "\"Deleted\"=-"s;
    // Derived from the source rather than written out, so that everything outside the two edits is
    // the same by construction.
    std::string ansiStored = ansi;
    const std::size_t pci = ansi.find("\"PCICommonConfig\"");
    // Replaces the text from the opening quote of the name up to the last digit on the continued
    // line. The search text is five characters long, hence the 5. Two lines of the file become
    // one, and the CRLF that followed the list stays.
    ansiStored.replace(pci, ansi.find("   ee") + 5 - pci, "\"PCICommonConfig\"=hex:01,02");
    ansiStored += "\r\n\"NumDevices\"=dword:00000002\r\n"; // after the deletion, which has no line break
    // Appended text has to be in the file's own encoding and carries no second byte order mark. In
    // the case with an odd last byte, that byte can't be part of a character, so new text goes in
    // front of it; behind it, every added code unit would be shifted by one byte.
    const std::vector<Case> cases = {
        {"UTF-16LE export that lacks our key: the key is added in UTF-16LE", utf16, createOurs,
         Cat({utf16, Utf16NoBom(u"\r\n" + U16(params) + u"\r\n\r\n")})},
        {"UTF-16LE export: the scan is stored in UTF-16LE", utf16, storeScan,
         Cat({utf16,
              Utf16NoBom(u"\r\n" + U16(params)
                         + u"\r\n\"NumDevices\"=dword:00000002\r\n"
                           u"\"PCICommonConfig\"=hex:01,02\r\n\r\n")})},
        {"UTF-16LE with an odd last byte: it stays last", Cat({utf16, B("\x0d")}), createOurs,
         Cat({utf16, Utf16NoBom(u"\r\n" + U16(params) + u"\r\n\r\n"), B("\x0d")})},
        {"UTF-8 with bytes that are not UTF-8, our key in two places, no final line break", B(utf8Other), storeScan,
         B("Windows Registry Editor Version 5.00\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\xe4\xb8\xad]\n"
           "\"Bad\"=\"\xff\xfe \xc3 \xe2\x82\"\n"
           "[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\n"
           "\"numdevices\"=dword:00000002\n"
           "; the scan\n"
           "\n"
           "[HKLM\\Software\\Slotscan\\KBusCfg\\Parameters]\n"
           "\"Kept\"=\"\xc3\xa9\"\n"
           "\"PCICommonConfig\"=hex:01,02\n")},
        {"UTF-8 with byte order mark: the same value again changes nothing", Cat({B("\xef\xbb\xbf"), B(utf8Other)}),
         [](RegFile& f) {
             // The file says dword:1 under numdevices, which is the same number. The line must
             // stay as it is and not be respelled as dword:00000001.
             f.SetValue(kParamsPath, RegValue{"NUMDEVICES", REG_DWORD, {1, 0, 0, 0}});
         },
         Cat({B("\xef\xbb\xbf"), B(utf8Other)})},
        {"REGEDIT4 with stray carriage returns, a NUL, other line breaks, a deletion at the end", B(ansi), storeScan,
         B(ansiStored)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegFile f;
        std::string error;
        ASSERT_TRUE(f.Parse(c.source, &error)) << error;
        // The conversion takes the string with its length, so a NUL inside the file takes part in
        // the comparison.
        EXPECT_EQ(B(f.Serialize()), c.source) << "read and written unchanged";
        c.change(f);
        const std::string out = f.Serialize();
        EXPECT_EQ(B(out), c.expected) << Printable(out);
        RegFile back;
        ASSERT_TRUE(back.Parse(B(out), &error)) << error;
        EXPECT_NE(back.FindKey(kParamsPath), nullptr);
        // The changed file must be as stable as the original: reading and writing it again alters
        // nothing.
        EXPECT_EQ(back.Serialize(), out);
    }
}

// Values of the string types in a version 5.00 file are UTF-16LE there and read back the same.
TEST(RegFileWriter, WritesStringsOfUnicodeFilesAsUnicode)
{
    // Chosen for the bytes where code page 1252 and Unicode part ways: 0x80 is U+20AC and 0x9F is
    // U+0178. 0x81 has no character in the code page and must come back all the same. The binary
    // value must not be converted at all, even though its name is.
    const std::vector<RegValue> values = {
        {"Str", REG_SZ, Sz("caf\xe9 \x80")},      {"Line", REG_SZ, Sz("a\r\nb")},
        {"Exp", REG_EXPAND_SZ, Sz("%PATH%\x9f")}, {"Multi", REG_MULTI_SZ, {'a', 0, 0x81, 0, 0}},
        {"\xe9t\xe9", REG_BINARY, {0xe9}},
    };
    // The same values go through a UTF-16LE and a UTF-8 file, since both have the version 5.00
    // header and differ only in how their lines are encoded.
    for (const Bytes& source :
         {Utf16(u"Windows Registry Editor Version 5.00\r\n"), B("Windows Registry Editor Version 5.00\n")}) {
        RegFile f;
        ASSERT_TRUE(f.Parse(source));
        for (const RegValue& v : values)
            f.SetValue("K", v);
        const std::string out = f.Serialize();
        RegFile back;
        ASSERT_TRUE(back.Parse(B(out)));
        for (const RegValue& v : values) {
            SCOPED_TRACE(v.name);
            const RegValue* r = back.FindValue("K", v.name);
            ASSERT_NE(r, nullptr) << Printable(out);
            EXPECT_EQ(r->type, v.type);
            EXPECT_EQ(r->data, v.data);
        }
    }
    // The loop shows that values survive a round trip; this shows what is on disk. The plain
    // string is written as text in quotes. The expandable one becomes a hex list of UTF-16LE
    // units, where 0x9F turns into 78,01 and the terminator takes two bytes.
    RegFile f;
    ASSERT_TRUE(f.Parse(Utf16(u"Windows Registry Editor Version 5.00\r\n")));
    f.SetValue("K", values[0]);
    f.SetValue("K", values[2]);
    EXPECT_EQ(B(f.Serialize()),
              Utf16(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n"
                    u"\"Str\"=\"caf\u00e9 \u20ac\"\r\n"
                    u"\"Exp\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,78,01,00,00\r\n\r\n"));
}

// A whole-machine export: every key is found, keys written in several places are one key.
TEST(RegFileReader, IndexesEveryKeyOfALargeFile)
{
    std::string text = "REGEDIT4\n";
    // Large enough that a search through all keys for each lookup would be felt in the test's run
    // time.
    constexpr int kKeys = 3000;
    for (int k = 0; k < kKeys; ++k)
        text += "[HKEY_LOCAL_MACHINE\\Soft\\K" + std::to_string(k) + "]\n\"V\"=dword:" + std::to_string(k % 10) + "\n";
    // Every seventh key gets a second section written differently: short root name, other case and
    // a trailing backslash. All of that must lead to the key that already exists and not to a new
    // one.
    for (int k = 0; k < kKeys; k += 7)
        text += "[HKLM\\SOFT\\k" + std::to_string(k) + "\\]\n\"W\"=\"again\"\n";
    RegFile f;
    ASSERT_TRUE(f.Parse(B(text)));
    for (int k = 0; k < kKeys; ++k) {
        const RegKey* key = f.FindKey("soft\\K" + std::to_string(k));
        ASSERT_NE(key, nullptr) << k;
        // Key 14 has V and W, key 15 only V. The count is asserted first because the next line
        // reads the first value.
        ASSERT_EQ(key->values.size(), k % 7 == 0 ? 2u : 1u) << k;
        EXPECT_EQ(key->values[0].data[0], k % 10);
    }
    // One past the last number that was written.
    EXPECT_EQ(f.FindKey("Soft\\K" + std::to_string(kKeys)), nullptr);
    EXPECT_TRUE(f.HasKeyBelow("SOFT"));
    // K10 and K100 begin with the same letters but are not below K1. Only a whole path component
    // counts, so a plain comparison of prefixes would go wrong here.
    EXPECT_FALSE(f.HasKeyBelow("Soft\\K1"));
    EXPECT_EQ(f.Serialize(), text);
}

// --- deletions -------------------------------------------------------------------------------

// A file is read the way an import applies it, line by line: "[-key]" deletes the key with
// every key below it, "name"=- deletes a value, and a key line after a deletion creates the
// key (and the keys above it) anew.
TEST(RegFileReader, AppliesDeletionsInOrderAsAnImportDoes)
{
    // Each group of keys covers one rule, and the table below says what must be left of it. The
    // last line of the A group brings back only the keys, not the values x, y and z they had
    // before.
    const std::string text =
        "REGEDIT4\n"
        "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:1\n\"y\"=dword:1\n\"x\"=-\n"
        "[HKEY_LOCAL_MACHINE\\A\\B]\n\"z\"=\"1\"\n"
        "[-HKEY_LOCAL_MACHINE\\A]\n\"AfterDeletion\"=\"not in any key\"\n"
        "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n" // creates A and A\B again, empty
        "[HKLM\\D]\n\"v\"=\"1\"\n\"w\"=\"1\"\n@=\"d\"\n"
        "  [-hklm\\d]\n" // any spelling of the name
        "[HKEY_LOCAL_MACHINE\\D]\n\"w\"=\"2\"\n\"v\"=\"2\"\n\"V\" = -\n@=-\n"
        "[HKEY_LOCAL_MACHINE\\E\\F]\n\"e\"=\"1\"\n[-HKEY_LOCAL_MACHINE\\E]\n"
        "[HKEY_LOCAL_MACHINE\\G\\H]\n[-HKEY_LOCAL_MACHINE\\G\\H]\n"      // G stays: only H is deleted
        "[HKEY_LOCAL_MACHINE\\R]\n\"r\"=\"1\"\n[-HKEY_LOCAL_MACHINE]\n"; // a root is not deleted
    RegFile f;
    ASSERT_TRUE(f.Parse(B(text)));
    struct Key {
        const char* path;
        bool ownLine; // FindKey finds it
        bool exists;  // it, or a key below it, has a line after its last deletion
        std::vector<std::pair<const char*, const char*>> values; // name and REG_SZ text, all there are
    };
    // In D the value v is written again after the key was deleted, but then removed under the name
    // V, and the default value is removed as well, so only w with its new text is left. A, A\B and
    // G have no line of their own that still counts; they exist because a deeper key does or
    // because only the key below was deleted.
    const Key keys[] = {
        {"A", false, true, {}},          {"A\\B", false, true, {}},  {"A\\B\\C", true, true, {}},
        {"D", true, true, {{"w", "2"}}}, {"E", false, false, {}},    {"E\\F", false, false, {}},
        {"G", false, true, {}},          {"G\\H", false, false, {}}, {"R", true, true, {{"r", "1"}}},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(k.path);
        const RegKey* key = f.FindKey(k.path);
        ASSERT_EQ(key != nullptr, k.ownLine);
        // A key counts as existing if it has a live line of its own or a live key beneath it.
        // FindKey alone would miss the parents.
        EXPECT_EQ(key != nullptr || f.HasKeyBelow(k.path), k.exists);
        if (key == nullptr)
            continue;
        // Must stop the test on a mismatch, since the loop below uses the same index for both
        // lists.
        ASSERT_EQ(key->values.size(), k.values.size());
        for (std::size_t i = 0; i < k.values.size(); ++i) {
            EXPECT_EQ(key->values[i].name, k.values[i].first);
            EXPECT_EQ(key->values[i].data, Sz(k.values[i].second));
        }
    }
    EXPECT_EQ(f.FindValue("A", "y"), nullptr);
    EXPECT_EQ(f.FindValue("D", "v"), nullptr);
    EXPECT_EQ(f.FindValue("D", ""), nullptr);
    // Deleted entries disappear from lookups only. Their lines and the deletions themselves stay
    // in the text.
    EXPECT_EQ(f.Serialize(), text);
}

// What an import of `text` (REGEDIT4 or 5.00 in code page 1252, '\n' line ends) leaves:
// key -> value name -> the value's text after '=', continuations joined, blanks dropped. Written
// apart from the reader under test, the plain way, to check the writer against.
std::map<std::string, std::map<std::string, std::string>> Import(const std::string& text)
{
    std::map<std::string, std::map<std::string, std::string>> keys;
    auto fold = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    auto pathOf = [&](std::string inside) { // "HKLM\\A\\B" -> "A\\B"
        // The name of the root is dropped, so the long and the short spelling give the same path.
        // A root without a key gives the empty path.
        const std::size_t bs = inside.find('\\');
        return fold(bs == std::string::npos ? "" : inside.substr(bs + 1));
    };
    // Points into the map. Adding other keys doesn't move an entry of a std::map, but erasing one
    // frees it, which is why a deletion line sets this back to null. Values that follow a deletion
    // then belong to no key.
    std::map<std::string, std::string>* current = nullptr;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        // A loop, because the joined line can itself end in another continuation. At the end of
        // the text the next line is empty, and the loop ends once the backslashes are used up.
        while (!line.empty() && line.back() == '\\') {
            std::string next;
            std::getline(in, next);
            line.pop_back();
            line += next;
        }
        // Removes blanks inside quoted text too. That does no harm to the comparison, because both
        // texts compared have gone through this function.
        line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
        if (line.rfind("[-", 0) == 0) {
            const std::string path = pathOf(line.substr(2, line.find(']') - 2));
            // The backslash added to the prefix keeps neighbours apart: deleting A removes A and
            // A\B but leaves AB. The iterator is taken from erase, as the erased one is no longer
            // valid.
            for (auto it = keys.begin(); it != keys.end();)
                it = it->first == path || it->first.rfind(path + "\\", 0) == 0 ? keys.erase(it) : std::next(it);
            current = nullptr;
        } else if (line.rfind("[", 0) == 0) {
            const std::string path = pathOf(line.substr(1, line.find(']') - 1));
            // A key line creates its parents as well: A\B\C enters A and A\B as empty keys unless
            // they are there already.
            for (std::size_t bs = path.find('\\'); bs != std::string::npos; bs = path.find('\\', bs + 1))
                keys[path.substr(0, bs)];
            current = &keys[path];
        } else if (current != nullptr && line.find('=') != std::string::npos) {
            const std::size_t eq = line.find('=');
            // The quotes stay part of the name, so an entry is looked up as "NUMDEVICES" with its
            // quotes, while the default value is a bare @.
            const std::string name = fold(line.substr(0, eq));
            const std::string value = line.substr(eq + 1);
            if (value == "-")
                current->erase(name);
            else
                (*current)[name] = value;
        }
    }
    return keys;
}

// Code page 1252 text as the file of another encoding: the header becomes version 5.00's.
Bytes Encoded(const std::string& ansi, int encoding)
{
    // The encoding is the index into the list of names in the test below: 0 is REGEDIT4, 1 is
    // UTF-8, 2 is UTF-8 with a byte order mark, 3 is UTF-16LE. Only this header is replaced, so
    // the text must begin with it.
    const std::string header = "REGEDIT4";
    std::string text = ansi;
    if (encoding != 0)
        text.replace(0, header.size(), "Windows Registry Editor Version 5.00");
    std::u16string wide;
    // Handles 0x80 and otherwise takes the byte as the code point, which is right for ASCII and
    // from 0xA0 up. A test text with another byte between 0x81 and 0x9F would need its own mapping
    // here.
    for (unsigned char c : text)
        wide += c == 0x80 ? u'\u20ac' : static_cast<char16_t>(c);
    if (encoding == 0)
        return B(text);
    if (encoding == 3)
        return Utf16(wide);
    std::string utf8 = encoding == 2 ? "\xef\xbb\xbf" : "";
    // Written out by hand so that the expectation doesn't depend on the converter under test.
    // U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC. Each unit comes from a single byte, so
    // surrogates can't occur.
    for (char16_t c : wide) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return B(utf8);
}

// A rewrite is the last word in the file: importing the result gives exactly the new values,
// whatever the file deletes later, and every other byte stays, in every encoding.
TEST(RegFileWriter, ARewriteIsTheLastWordInTheFile)
{
    // Building blocks shared by source and expectation. They use bare line feeds because Import
    // splits lines at those, and num and pci are spelled exactly as the writer formats a value it
    // adds.
    const std::string ours = "[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\n";
    const std::string other = "[HKEY_LOCAL_MACHINE\\Other]\n\"Caf\xe9\"=\"\x80\"\n";
    const std::string num = "\"NumDevices\"=dword:00000002\n";
    const std::string pci = "\"PCICommonConfig\"=hex:01,02\n";
    struct Case {
        const char* what;
        std::string source;
        std::string expected;
    };
    // Where a value goes depends on what still counts at the end of the file. A line that still
    // holds is replaced where it stands, together with its continuation. A value that was deleted
    // or never set goes after the last line of the key's last live section, even if that line is a
    // deletion. If no section of the key is live, a new one is added at the end, also when a key
    // below keeps the path alive.
    const Case cases[] = {
        {"a value deleted later in its section: set after the deletion",
         "REGEDIT4\n" + ours + "\"NumDevices\"=dword:00000001\n\"Keep\"=\"k\"\n\"NumDevices\"=-\n\n" + other,
         "REGEDIT4\n" + ours + "\"NumDevices\"=dword:00000001\n\"Keep\"=\"k\"\n\"NumDevices\"=-\n" + num + pci + "\n"
             + other},
        {"the key deleted later: a section of its own at the end",
         "REGEDIT4\n" + ours
             + "\"NumDevices\"=dword:00000001\n\n[-HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\"
               "Parameters]\n"
             + other,
         "REGEDIT4\n" + ours
             + "\"NumDevices\"=dword:00000001\n\n[-HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\"
               "Parameters]\n"
             + other + "\n" + ours + num + pci + "\n"},
        {"a key above deleted later, with a key below created after it",
         "REGEDIT4\n" + ours
             + "\"PCICommonConfig\"=hex:ff\n[-HKLM\\software\\slotscan]\n"
               "[HKLM\\Software\\SLOTSCAN\\KBusCfg\\Parameters\\Sub]\n\"s\"=\"1\"\n",
         "REGEDIT4\n" + ours
             + "\"PCICommonConfig\"=hex:ff\n[-HKLM\\software\\slotscan]\n"
               "[HKLM\\Software\\SLOTSCAN\\KBusCfg\\Parameters\\Sub]\n\"s\"=\"1\"\n\n"
             + ours + num + pci + "\n"},
        {"deleted and written again: the later section takes the values",
         "REGEDIT4\n" + ours + "\"NumDevices\"=dword:00000001\n[-HKLM\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\n"
             + ours + "\"Kept\"=\"x\"\n\n" + other,
         "REGEDIT4\n" + ours + "\"NumDevices\"=dword:00000001\n[-HKLM\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\n"
             + ours + "\"Kept\"=\"x\"\n" + num + pci + "\n" + other},
        {"set twice: the last word is replaced, the earlier one is kept",
         "REGEDIT4\n" + ours + "\"NumDevices\"=-\n\"PCICommonConfig\"=hex:00\n" + other + ours
             + "\"numdevices\"=dword:00000007\n\"PCICommonConfig\"=hex:03,\\\n  04\n",
         "REGEDIT4\n" + ours + "\"NumDevices\"=-\n\"PCICommonConfig\"=hex:00\n" + other + ours
             + "\"numdevices\"=dword:00000002\n\"PCICommonConfig\"=hex:01,02\n"},
        {"deletions of other keys and values change nothing",
         "REGEDIT4\n" + ours
             + "\"NumDevices\"=dword:00000001\n\"Other\"=-\n"
               "[-HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters\\Sub]\n[-HKLM\\Other]\n",
         "REGEDIT4\n" + ours + "\"NumDevices\"=dword:00000002\n\"Other\"=-\n" + pci
             + "[-HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters\\Sub]\n[-HKLM\\Other]\n"},
    };
    const char* const encodings[] = {"REGEDIT4", "UTF-8", "UTF-8 with byte order mark", "UTF-16LE"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The expectation itself, checked against a plain import.
        auto imported = Import(c.source);
        // The source's own result plus our two values is what the expected file must import to.
        // The index creates the key if the file had deleted it, but not its parents, so a new case
        // has to leave those in place or the comparison fails for the wrong reason.
        imported["SOFTWARE\\SLOTSCAN\\KBUSCFG\\PARAMETERS"]["\"NUMDEVICES\""] = "dword:00000002";
        imported["SOFTWARE\\SLOTSCAN\\KBUSCFG\\PARAMETERS"]["\"PCICOMMONCONFIG\""] = "hex:01,02";
        EXPECT_EQ(Import(c.expected), imported);
        // The same case in all four encodings; the added lines must come out in the encoding of
        // the file, which comparing with the encoded expectation shows.
        for (int e = 0; e < 4; ++e) {
            SCOPED_TRACE(encodings[e]);
            RegFile f;
            ASSERT_TRUE(f.Parse(Encoded(c.source, e)));
            f.SetValue(kParamsPath, RegValue{"NumDevices", REG_DWORD, {2, 0, 0, 0}});
            f.SetValue(kParamsPath, RegValue{"PCICommonConfig", REG_BINARY, {1, 2}});
            const std::string out = f.Serialize();
            EXPECT_EQ(B(out), Encoded(c.expected, e)) << Printable(out);
            RegFile back;
            ASSERT_TRUE(back.Parse(B(out)));
            const RegValue* n = back.FindValue(kParamsPath, "NumDevices");
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->data, Bytes({2, 0, 0, 0}));
        }
    }
}

// --- Win32-like calls ----------------------------------------------------------------------

using RegistryCalls = TempDir;

// Several tests compare the file with this text or with a changed copy, so an edit here reaches
// beyond the queries. It has one value for each situation of interest: the default value, a
// number, a string of four bytes with its terminator and a blob of five.
const char* const kQueryFile =
    "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n"
    "@=\"dflt\"\r\n\"NumDevices\"=dword:00000002\r\n\"Name\"=\"abc\"\r\n\"Blob\"=hex:01,02,03,04,05\r\n";

TEST_F(RegistryCalls, QueryReturnsTypeSizeAndDataTheWin32Way)
{
    WriteBytes(FRegistry, B(kQueryFile));
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    struct Case {
        const char* name;
        int buffer; // -1: no buffer, size query only
        LONG rc;
        DWORD type;
        DWORD size;
        Bytes data; // expected buffer start; for ERROR_MORE_DATA the untouched fill
    };
    // With too small a buffer the call reports the type and the size needed and leaves the buffer
    // alone, even when three of four bytes would fit. A size query gives the same answers but
    // succeeds. For a missing value neither type nor size is touched, so both keep what the caller
    // put in. A null name and an empty one both mean the default value.
    const Case cases[] = {
        {"NumDevices", -1, ERROR_SUCCESS, REG_DWORD, 4, {}},
        {"NumDevices", 4, ERROR_SUCCESS, REG_DWORD, 4, {2, 0, 0, 0}},
        {"numdevices", 64, ERROR_SUCCESS, REG_DWORD, 4, {2, 0, 0, 0}},
        {"NumDevices", 3, ERROR_MORE_DATA, REG_DWORD, 4, {0xCC, 0xCC, 0xCC}},
        {"Name", 3, ERROR_MORE_DATA, REG_SZ, 4, {0xCC, 0xCC, 0xCC}},
        {"Name", 4, ERROR_SUCCESS, REG_SZ, 4, Sz("abc")},
        {"Blob", 16, ERROR_SUCCESS, REG_BINARY, 5, {1, 2, 3, 4, 5}},
        {"Blob", 0, ERROR_MORE_DATA, REG_BINARY, 5, {}},
        {nullptr, 16, ERROR_SUCCESS, REG_SZ, 5, Sz("dflt")},
        {"", 16, ERROR_SUCCESS, REG_SZ, 5, Sz("dflt")},
        {"Missing", 16, ERROR_FILE_NOT_FOUND, 0xEEEE, 16, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " buffer " + std::to_string(c.buffer));
        // Filled with a pattern so that bytes the call left alone can be told from bytes it wrote.
        // The buffer is always 64 bytes long, whatever smaller size the call is told.
        Bytes buffer(64, 0xCC);
        DWORD type = 0xEEEE;
        // On the way in this is the room in the buffer, on the way out the size of the value.
        DWORD size = c.buffer < 0 ? 0 : static_cast<DWORD>(c.buffer);
        EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, c.buffer < 0 ? nullptr : buffer.data(), &size), c.rc);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.data.size())), c.data);
    }
    DWORD size = 4;
    BYTE small[4];
    // A buffer without a size can't be filled, as nothing says how long it is. With both missing,
    // the call only answers whether the value exists.
    EXPECT_EQ(RegQueryValueExA(key, "NumDevices", nullptr, nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(key, "NumDevices", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

    // Values come from the file as it was at open time.
    WriteBytes(FRegistry,
               B("REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n"
                 "\"NumDevices\"=dword:00000009\r\n"));
    EXPECT_EQ(RegQueryValueExA(key, "NumDevices", nullptr, nullptr, small, &size), ERROR_SUCCESS);
    EXPECT_EQ(small[0], 2);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // Opening again is what picks up the new content. The pointer for the disposition may be null
    // when the caller doesn't need it.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "NumDevices", nullptr, nullptr, small, &size), ERROR_SUCCESS);
    EXPECT_EQ(small[0], 9);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryCalls, HandlesAreCheckedAndAccessIsEnforced)
{
    WriteBytes(FRegistry, B(kQueryFile));
    HKEY writeOnly = nullptr;
    // The key exists in the file, so opening it with write access alone changes nothing there; the
    // right is checked when the handle is used.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &writeOnly, nullptr),
              ERROR_SUCCESS);
    BYTE buffer[8];
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(writeOnly, "NumDevices", nullptr, nullptr, buffer, &size), ERROR_ACCESS_DENIED);

    HKEY readOnly = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &readOnly, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(readOnly, "X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
    // The refused write must not have reached the disk either.
    EXPECT_EQ(ReadText(FRegistry), kQueryFile);

    // Never dereferenced: anything we did not hand out is refused.
    long notAKey = 0;
    // Null, the address of a real object that is no key, and a plain number cast to a handle.
    // Handles have to be looked up among those given out, since reading through any of these could
    // crash.
    const HKEY bogus[] = {nullptr, reinterpret_cast<HKEY>(&notAKey),
                          reinterpret_cast<HKEY>(std::uintptr_t{0x80000001})};
    for (HKEY h : bogus) {
        HKEY out = nullptr;
        size = sizeof buffer;
        EXPECT_EQ(RegQueryValueExA(h, "NumDevices", nullptr, nullptr, buffer, &size), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegSetValueExA(h, "X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCreateKeyExA(h, "X", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(RegCloseKey(writeOnly), ERROR_SUCCESS);
    // Closing takes the handle out of the set of valid ones, so both a second close and a later
    // query are refused.
    EXPECT_EQ(RegCloseKey(writeOnly), ERROR_INVALID_HANDLE);
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(writeOnly, "NumDevices", nullptr, nullptr, buffer, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_SUCCESS);
    // The root was never opened, yet closing it succeeds.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryCalls, CreatingAMissingKeyKeepsTheRestOfTheFile)
{
    const std::string source =
        "REGEDIT4\n\n; keep me\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"A\"=hex:01,\\\n  02\n"
        "\n[HKEY_CURRENT_USER\\Software\\X]\n\"B\"=\"b\"\n";
    WriteBytes(FRegistry, B(source));

    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The file is only added to, in its own line ends: a blank line, the key and another blank
    // line. The comment, the continued hex list and the key under the other root stay as they
    // were.
    EXPECT_EQ(ReadText(FRegistry), source + "\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\n\n");
    EXPECT_EQ(Listing(FDir), std::vector<std::string>{"registry.reg"}) << "no temporary file left";
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "NumDevices", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // Existing keys, their parents and relative opens from a handle leave the file alone.
    const std::string created = ReadText(FRegistry);
    // The text alone couldn't show that opening a key wrote the same content back; a file replaced
    // in that way would have another inode.
    const ino_t inode = Inode(FRegistry);
    HKEY software = nullptr;
    // The first path is our key in another spelling. The other two have no line in the file and
    // exist only as parents of keys that do, which still counts as opening and not as creating.
    for (const char* path : {"SOFTWARE\\slotscan\\KBusCfg\\Parameters", "Software\\SLOTSCAN", "Software"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
        // Kept open for the relative paths below, which are joined to the path behind the handle.
        if (std::string(path) == "Software")
            software = key;
        else
            RegCloseKey(key);
    }
    ASSERT_EQ(RegCreateKeyExA(software, "Slotscan\\KBusCfg\\Parameters", 0, nullptr, 0, KEY_READ, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);
    EXPECT_EQ(ReadText(FRegistry), created);
    EXPECT_EQ(Inode(FRegistry), inode);

    // Created relative to the handle, but the file gets the full path. The file already ends in a
    // blank line from the key added before, so only the one after the new key is added.
    ASSERT_EQ(RegCreateKeyExA(software, "New", 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(ReadText(FRegistry), created + "[HKEY_LOCAL_MACHINE\\Software\\New]\n\n");
    RegCloseKey(key);
    RegCloseKey(software);
}

// setup sees what an import of the file leaves: values deleted later are not there, and a key
// deleted later is created again at the end of the file, after the deletion.
TEST_F(RegistryCalls, TheProgramSeesWhatAnImportLeaves)
{
    const std::string params = kParamsLine;
    struct Case {
        const char* what;
        std::string source;
        DWORD disposition;
        std::string appended; // to the source by the open
        bool hasCount;
    };
    // In the middle case a key above ours is deleted, which takes ours with it. The open therefore
    // reports a new key and writes its line after the deletion. The other two have a live line for
    // the key, so the file stays as it is.
    const Case cases[] = {
        {"the count deleted later", "REGEDIT4\n" + params + "\n\"NumDevices\"=dword:00000001\n\"NumDevices\"=-\n",
         REG_OPENED_EXISTING_KEY, "", false},
        {"the key deleted later",
         "REGEDIT4\n" + params + "\n\"NumDevices\"=dword:00000001\n[-HKLM\\Software\\SLOTSCAN]\n", REG_CREATED_NEW_KEY,
         "\n" + params + "\n\n", false},
        {"deleted, then written again",
         "REGEDIT4\n[-HKLM\\Software\\SLOTSCAN]\n" + params + "\n\"NumDevices\"=dword:00000003\n",
         REG_OPENED_EXISTING_KEY, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(FRegistry, B(c.source));
        HKEY key = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key, &disposition),
            ERROR_SUCCESS);
        EXPECT_EQ(disposition, c.disposition);
        EXPECT_EQ(ReadText(FRegistry), c.source + c.appended);
        DWORD count = 0, size = sizeof count;
        EXPECT_EQ(RegQueryValueExA(key, "NumDevices", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size),
                  c.hasCount ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        // Also shows that a failed query leaves the caller's variable at zero.
        EXPECT_EQ(count, c.hasCount ? 3u : 0u);
        RegCloseKey(key);
    }
}

TEST_F(RegistryCalls, AMissingFileStartsAsAnEmptyRegistry)
{
    // No file is written first. With none to take them from, the header is REGEDIT4 and the lines
    // end in CRLF, and the file is created although the key is opened for queries only.
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(ReadText(FRegistry),
              "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n\r\n");
    RegCloseKey(key);
}

TEST_F(RegistryCalls, AnUnparseableFileFailsAndIsNeverRewritten)
{
    // An empty file is not treated like a missing one: it is refused, and nothing is put into it.
    // The last entry names a key the test asks for, but under an unknown header nothing in the
    // file counts.
    const std::vector<std::string> files = {"", "garbage\n[HKEY_LOCAL_MACHINE\\X]\n",
                                            "REGEDIT5\n[HKEY_LOCAL_MACHINE\\Software]\n"};
    for (const std::string& content : files) {
        SCOPED_TRACE(content);
        WriteBytes(FRegistry, B(content));
        const ino_t inode = Inode(FRegistry);
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_BADDB);
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
                  ERROR_BADDB);
        EXPECT_EQ(ReadText(FRegistry), content);
        // Content, inode and folder listing together show that no write was even begun.
        EXPECT_EQ(Inode(FRegistry), inode);
        EXPECT_EQ(Listing(FDir), std::vector<std::string>{"registry.reg"});
    }
}

// Runs `call` in a child process without root rights (as "nobody" when we are root); returns
// its result, or -1. `outputFile` receives what the child wrote on stdout and stderr.
int AsUnprivileged(const fs::path& outputFile, const std::function<int()>& call)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the rights are dropped, because the unprivileged user may not be able to
        // create a file there. The output goes to a file and not to the test's own capture, so the
        // parent can read it when the child is gone.
        int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0)
            ::_exit(100);
        // The group has to go first: once the user id is no longer root's, the process may not
        // change its group any more. The child leaves through _exit so that it doesn't flush the
        // parent's copied output buffers or run its exit handlers.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(101);
        ::_exit(call());
    }
    int status = 0;
    // A child that was ended by a signal also gives -1, so a crash can't pass for a result.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    // An exit status holds only 0 to 255, so the call must return a value in that range. 100 and
    // 101 mean that the child could not be set up.
    return WEXITSTATUS(status);
}

TEST_F(RegistryCalls, WhereTheFileMayNotBeWrittenCreatingFailsQuietly)
{
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // A plain file used as a folder. Like a missing folder and a new name in /proc, it refuses the
    // creation even to root, so this part needs no child process.
    const fs::path file = FDir / "afile";
    WriteBytes(file, B("x"));
    const std::vector<fs::path> places = {FDir / "missing" / "registry.reg", file / "registry.reg",
                                          "/proc/setup-registry-test.reg"};
    for (const fs::path& place : places) {
        SCOPED_TRACE(place);
        ::setenv("SETUP_REGISTRY", place.c_str(), 1);
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key, nullptr),
                  ERROR_ACCESS_DENIED);
        EXPECT_FALSE(fs::exists(place));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The missing folder was not created on the way, and no temporary file was left.
    EXPECT_EQ(Listing(FDir), std::vector<std::string>{"afile"});

    // A folder the user may read but not write: opening works, creating does not.
    const fs::path shared = FDir / "shared";
    fs::create_directory(shared);
    WriteBytes(shared / "registry.reg", B(kQueryFile));
    fs::permissions(FDir, fs::perms::all);
    // Nobody may write to the folder, not even its owner, so this also holds when the tests run
    // without root. The file itself is readable by all, which is enough to open a key that exists.
    fs::permissions(shared,
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec
                        | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(shared / "registry.reg",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ::setenv("SETUP_REGISTRY", (shared / "registry.reg").c_str(), 1);
    const fs::path output = FDir / "child-output";
    // Returns a function for the child to run. It keeps only the pointer, so the path must outlive
    // it, as string literals do. The return code becomes the child's exit status.
    auto open = [](const char* path) {
        return [path] {
            HKEY key = nullptr;
            LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key, nullptr);
            if (rc == ERROR_SUCCESS)
                RegCloseKey(key);
            return static_cast<int>(rc);
        };
    };
    EXPECT_EQ(AsUnprivileged(output, open(kParams)), ERROR_SUCCESS);
    EXPECT_EQ(AsUnprivileged(output, open("Software\\Missing")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadText(output), "");
    EXPECT_EQ(ReadText(shared / "registry.reg"), kQueryFile);
    EXPECT_EQ(Listing(shared), std::vector<std::string>{"registry.reg"});
}

TEST_F(RegistryCalls, SetValueWritesAtomicallyAndTheHandleSeesIt)
{
    WriteBytes(FRegistry, B(kQueryFile));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The number 3 as a dword, low byte first.
    const BYTE count[4] = {3, 0, 0, 0};
    const BYTE blob[2] = {0xAB, 0xCD};
    EXPECT_EQ(RegSetValueExA(key, "numdevices", 0, REG_DWORD, count, 4), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "New", 0, REG_BINARY, blob, 2), ERROR_SUCCESS);
    // A size without data is refused, and so is a name with a line break, which would not fit on
    // the one line a value name has in the file.
    EXPECT_EQ(RegSetValueExA(key, "Bad", 0, REG_BINARY, nullptr, 2), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(key, "Line\nBreak", 0, REG_BINARY, blob, 2), ERROR_INVALID_PARAMETER);

    BYTE buffer[8];
    DWORD size = sizeof buffer;
    // The handle shows its own write, unlike changes made to the file from outside. The value was
    // set as numdevices and is found as NumDevices.
    EXPECT_EQ(RegQueryValueExA(key, "NumDevices", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(buffer[0], 3);
    RegCloseKey(key);

    // One number changed in place and one line added after the last value. The two refused calls
    // left no trace.
    EXPECT_EQ(ReadText(FRegistry),
              "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n"
              "@=\"dflt\"\r\n\"NumDevices\"=dword:00000003\r\n\"Name\"=\"abc\"\r\n\"Blob\"=hex:01,02,03,04,05\r\n"
              "\"New\"=hex:ab,cd\r\n");
    EXPECT_EQ(Listing(FDir), std::vector<std::string>{"registry.reg"});
}

// A child process holding an flock, on what `open` opens in it, until this object goes (or
// 30 s have passed, so that a test which wrongly waits for the lock fails instead of hanging).
struct FlockHolder {
    // Stays or becomes -1 when the lock is not held, which is why the tests assert that it is
    // positive before they go on.
    pid_t pid = -1;
    // Write end of a pipe the child reads from. Nothing is ever written to it; closing it is the
    // signal to let go.
    int release = -1;
    explicit FlockHolder(const std::function<int()>& open)
    {
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::alarm(30);
            ::close(done[1]);
            // Runs in the child, so a process id used in the callback is the child's. The child
            // has closed its copy of the pipe's write end first, because otherwise its read would
            // never see the end of the pipe.
            const int fd = open();
            char c = 1;
            // The byte is sent only after the lock is held. The constructor waits for it, so a
            // test never starts ahead of the lock.
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], &c, 1) != 1)
                ::_exit(1);
            ::read(done[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        char c = 0;
        // The parent has closed its own write end by now. If the child fails and exits, the read
        // then returns 0 instead of waiting for ever.
        if (::read(ready[0], &c, 1) != 1)
            pid = -1;
        ::close(ready[0]);
        release = done[1];
    }
    ~FlockHolder()
    {
        // The order matters: the child ends only after this pipe is closed, so waiting first would
        // hang until its alarm. When the wait returns the child is gone, and the lock with it.
        if (release >= 0)
            ::close(release);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
};

// Reading needs no lock; creating a missing key never waits for one: the window would freeze.
TEST_F(RegistryCalls, AWriterHoldingTheLockNeverMakesTheOpenWait)
{
    const std::string withoutKey = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"A\"=dword:00000001\r\n";
    WriteBytes(FRegistry, B(withoutKey));
    HKEY key = nullptr;
    DWORD disposition = 0;
    {
        // The lock is on the folder, not on the registry file, and that is what makes creating a
        // key in it fail. The block limits how long it is held.
        const FlockHolder writer([this] { return ::open(FDir.c_str(), O_RDONLY | O_DIRECTORY); });
        ASSERT_GT(writer.pid, 0);
        EXPECT_EQ(
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key, &disposition),
            ERROR_SHARING_VIOLATION);
        // The attempt that was turned away left the file as it was.
        EXPECT_EQ(ReadText(FRegistry), withoutKey);
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Other", 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key,
                                  &disposition),
                  ERROR_SUCCESS)
            << "an existing key opens";
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(key, "A", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
        RegCloseKey(key);
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key,
                                  &disposition),
                  ERROR_SUCCESS)
            << "a parent opens";
        RegCloseKey(key);
    }
    // The same call as before now succeeds, as the holder's destructor has waited for the child.
    // The earlier failure was therefore due to the lock and nothing else.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key, &disposition),
              ERROR_SUCCESS)
        << "free again: created";
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(key);
}

// A pid that no process has: a child that has already ended.
pid_t DeadPid()
{
    // The wait is part of the job: until a child is collected its number still belongs to a
    // process entry, and a check whether the process exists would say yes.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Temporary files of writers that died (SIGKILL, a crash) go with the next write; those of
// writers still at work, and files that only look alike, stay.
TEST_F(RegistryCalls, AWriteRemovesTheTemporaryFilesOfDeadWritersOnly)
{
    WriteBytes(FRegistry, B(kQueryFile));
    const std::string dead = std::to_string(DeadPid());
    // Name of the registry file with a dot in front, process number, counter and tmp. Two
    // counters, since one dead writer can leave more than one file.
    const std::vector<std::string> orphans = {".registry.reg." + dead + ".0.tmp", ".registry.reg." + dead + ".17.tmp"};
    // A live writer: its process runs and holds an flock on its temporary file.
    const FlockHolder writer([this] {
        // Built in the child, so the name carries the child's own number. The test puts the same
        // name together from writer.pid below.
        const std::string name = (FDir / (".registry.reg." + std::to_string(::getpid()) + ".0.tmp")).string();
        return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    });
    ASSERT_GT(writer.pid, 0);
    const std::string live = ".registry.reg." + std::to_string(writer.pid) + ".0.tmp";
    // The second entry has a running process but no lock, which is enough to keep it. Each of the
    // rest misses the pattern in some way: another ending, a process number with a letter, no
    // counter, no leading dot, or the name of another registry file.
    const std::vector<std::string> kept = {live,
                                           ".registry.reg." + std::to_string(::getppid())
                                               + ".0.tmp", // its process runs: maybe still writing
                                           ".registry.reg.bak",
                                           ".registry.reg.12x.0.tmp",
                                           ".registry.reg." + dead + ".tmp",
                                           "registry.reg." + dead + ".0.tmp",
                                           ".other.reg." + dead + ".0.tmp",
                                           "notes.tmp"};
    for (const std::string& name : orphans)
        WriteBytes(FDir / name, B("half a registry"));
    // The live file exists already; the child made it and holds it locked.
    for (const std::string& name : kept)
        if (name != live)
            WriteBytes(FDir / name, B("not ours to remove"));

    HKEY key = nullptr;
    // A new key forces a write, and the write does the clearing up.
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(key);
    // The complete listing is compared, so it shows in one go that the orphans are gone, that
    // everything else stayed and that this write left no temporary file of its own.
    std::vector<std::string> expected = kept;
    expected.push_back("registry.reg");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(FDir), expected);
}

// What is wrong with the file is told once, with the file's name; the open fails (or, for a
// file that is not there, starts one).
TEST_F(RegistryCalls, TellsWhatIsWrongWithTheFile)
{
    // Opening a FIFO for reading normally waits until somebody writes to it. The call has to
    // notice what it is and refuse, or this test would hang.
    const fs::path fifo = FDir / "fifo.reg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path loop = FDir / "loop.reg";
    // A link to itself, which can never be resolved. The target is relative to the folder the link
    // is in, as it is for the dangling link below.
    fs::create_symlink("loop.reg", loop);
    const fs::path dangling = FDir / "dangling.reg";
    fs::create_symlink("nowhere.reg", dangling);
    const fs::path folder = FDir / "folder.reg";
    fs::create_directory(folder);
    const fs::path huge = FDir / "huge.reg";
    WriteBytes(huge, B("REGEDIT4\r\n"));
    fs::resize_file(huge, (std::uintmax_t(256) << 20) + 1); // sparse: costs no disk
    const fs::path text = FDir / "text.reg";
    WriteBytes(text, B("just some text\n"));
    const fs::path good = FDir / "good.reg";
    WriteBytes(good, B(kQueryFile));

    struct Case {
        fs::path file;
        LONG rc;
        const char* says; // in RegLastFileTrouble().what; "" for no trouble
        bool missing;
    };
    // Being missing is a trouble even where the open succeeds and creates the file. A dangling
    // link is not reported as missing: the name is there, only its target isn't. The good file
    // comes first, and every later row replaces the report of the one before.
    const Case cases[] = {
        {good, ERROR_SUCCESS, "", false},
        {FDir / "missing.reg", ERROR_SUCCESS, "no such file", true}, // created
        {FDir / "nofolder" / "registry.reg", ERROR_ACCESS_DENIED, "no such file", true},
        {fifo, ERROR_BADDB, "FIFO", false},
        {"/dev/zero", ERROR_BADDB, "device", false},
        {folder, ERROR_BADDB, "folder", false},
        {loop, ERROR_ACCESS_DENIED, "loop of symbolic links", false},
        {dangling, ERROR_ACCESS_DENIED, "symbolic link to a file that does not exist", false},
        {huge, ERROR_BADDB, "larger than 256 MiB", false},
        {text, ERROR_BADDB, "not a registry file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ::setenv("SETUP_REGISTRY", c.file.c_str(), 1);
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key, nullptr),
                  c.rc);
        if (c.rc == ERROR_SUCCESS)
            RegCloseKey(key);
        const RegFileTrouble trouble = RegLastFileTrouble();
        EXPECT_EQ(trouble.file, c.file.string());
        EXPECT_EQ(trouble.missing, c.missing);
        // An empty text has to be compared for equality, because a search for it succeeds in any
        // string.
        if (*c.says == '\0')
            EXPECT_EQ(trouble.what, "");
        else
            EXPECT_NE(trouble.what.find(c.says), std::string::npos) << trouble.what;
    }
    EXPECT_TRUE(fs::is_symlink(dangling)) << "a dangling link is not replaced by a file";
    EXPECT_FALSE(fs::exists(FDir / "nowhere.reg"));

    // A file we may not read (root reads anything: try as nobody).
    const fs::path secret = FDir / "secret.reg";
    WriteBytes(secret, B(kQueryFile));
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(FDir, fs::perms::all);
    ::setenv("SETUP_REGISTRY", secret.c_str(), 1);
    const fs::path output = FDir / "child-output";
    EXPECT_EQ(AsUnprivileged(output,
                             [] {
                                 // The report is kept in the memory of the process that made the
                                 // call, so it has to be checked here in the child. Only the
                                 // verdict goes back, as exit status 0 or 1.
                                 HKEY key = nullptr;
                                 const LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0,
                                                                 KEY_QUERY_VALUE, nullptr, &key, nullptr);
                                 const std::string what = RegLastFileTrouble().what;
                                 return rc == ERROR_ACCESS_DENIED && what == "Permission denied" ? 0 : 1;
                             }),
              0);
}

// Without SETUP_REGISTRY: root's file is the machine-wide one; a user without root has one
// under the XDG state folder, used when there is no machine-wide file. Readers and writers
// (setup and slotscan) always agree.
TEST_F(RegistryCalls, DefaultFileForRootAndForUsers)
{
    struct Env {
        const char* xdg; // nullptr: unset
        const char* home;
        const char* expect;
    };
    // An XDG variable that is set but empty counts as unset, and the folder under HOME is used.
    const Env envs[] = {
        {"/state", "/home/u", "/state/octa-setup/registry.reg"},
        {"", "/home/u", "/home/u/.local/state/octa-setup/registry.reg"},
        {nullptr, "/home/u", "/home/u/.local/state/octa-setup/registry.reg"},
    };
    // The values are copied before anything is changed, as the pointers from getenv may not
    // outlive a setenv. The optional keeps an unset XDG variable apart from an empty one, so that
    // it can be put back the same way.
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    const char* oldXdg = std::getenv("XDG_STATE_HOME");
    const std::optional<std::string> savedXdg = oldXdg ? std::optional<std::string>(oldXdg) : std::nullopt;
    ::unsetenv("SETUP_REGISTRY");
    for (const Env& e : envs) {
        SCOPED_TRACE(e.expect);
        if (e.xdg != nullptr)
            ::setenv("XDG_STATE_HOME", e.xdg, 1);
        else
            ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", e.home, 1);
        // Asked for directly, so the path for users is covered even when the tests run as root and
        // the general function gives the machine-wide one.
        EXPECT_EQ(UserRegistryPath(), e.expect);
        // The link itself is examined, not its target, so a dangling link at the machine-wide path
        // counts as a file that is there.
        const bool machineWide = ::geteuid() == 0 || fs::exists(fs::symlink_status(kMachineRegistryPath));
        EXPECT_EQ(RegistryFilePath(RegistryRole::Writer), machineWide ? kMachineRegistryPath : e.expect);
        EXPECT_EQ(RegistryFilePath(RegistryRole::Reader), RegistryFilePath(RegistryRole::Writer));
    }
    ::setenv("XDG_STATE_HOME", "/state", 1);
    const fs::path output = FDir / "child-output";
    // With a machine-wide file present the answer would depend on the machine, so the check is
    // left out there. The child inherits the XDG folder set just above.
    if (!fs::exists(fs::symlink_status(kMachineRegistryPath))) {
        EXPECT_EQ(AsUnprivileged(output,
                                 [] {
                                     return RegistryFilePath(RegistryRole::Writer) == "/state/octa-setup/registry.reg"
                                             && RegistryFilePath(RegistryRole::Reader)
                                                 == "/state/octa-setup/registry.reg"
                                         ? 0
                                         : 1;
                                 }),
                  0)
            << "a user without root, on a machine without the machine-wide file, uses their own";
    }
    ::setenv("SETUP_REGISTRY", "/named.reg", 1);
    // A file named by the variable wins over every default, for both roles and for root as well.
    EXPECT_EQ(RegistryFilePath(RegistryRole::Writer), "/named.reg");
    EXPECT_EQ(RegistryFilePath(RegistryRole::Reader), "/named.reg");
    ::setenv("HOME", savedHome.c_str(), 1);
    if (savedXdg)
        ::setenv("XDG_STATE_HOME", savedXdg->c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

} // namespace

// Names compare by Unicode's simple upper case, from a table of the reader's own since it
// needs no toolkit: it must fold every code point as Qt (which it used before) does, or a
// name that matched a key in an existing file would stop matching it.
TEST(RegistryNames, FoldEveryCodePointAsQtDoes)
{
    // Counts all mismatches but reports only the first ten, since a wrong table could differ in
    // thousands of places. The count goes up inside the condition, after the comparison, so
    // matching code points don't add to it.
    int differences = 0;
    // Runs over the whole range up to U+10FFFF, surrogates and unassigned code points included, so
    // there is no gap where the two could differ unnoticed.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const char32_t want = QChar::toUpper(c);
        if (regtext::Fold(c) != want && ++differences <= 10)
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " folds to U+"
                          << static_cast<unsigned>(regtext::Fold(c)) << ", Qt has U+" << static_cast<unsigned>(want);
    }
    EXPECT_EQ(differences, 0);
}
