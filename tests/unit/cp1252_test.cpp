// Code page 1252 and its users: every byte has one character and comes back as itself, through
// the registry file in each of its encodings, the RTF reader and the captions handed to Qt.

#include "graphics_qt.h"
#include "registry.h"
#include "rtf.h"
#include "sysutils.h"

#include <gtest/gtest.h>

#include <QString>

#include <set>
#include <string_view>

namespace {

// The bytes from..255 in order.
std::string Bytes(int from)
{
    std::string s;
    for (int b = from; b < 256; ++b)
        s += static_cast<char>(b);
    return s;
}

std::vector<std::uint8_t> Sz(const std::string& s)
{
    std::vector<std::uint8_t> d(s.begin(), s.end());
    d.push_back(0);
    return d;
}

// UTF-8 text as the bytes of code page 1252; a character without one fails the test.
std::string Utf8ToAnsi(const std::string& utf8)
{
    std::string out;
    for (char32_t cp : QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toUcs4()) {
        std::uint8_t b = '?';
        EXPECT_TRUE(UnicodeToCp1252(cp, b)) << "U+" << std::hex << static_cast<unsigned>(cp);
        out += static_cast<char>(b);
    }
    return out;
}

std::string RtfText(const std::string& rtf)
{
    std::string text;
    for (const RtfParagraph& p : ParseRtf(rtf).paragraphs)
        text += p.Text();
    return text;
}

} // namespace

TEST(Cp1252, EveryByteHasOneCharacterAndComesBack)
{
    std::set<char32_t> seen;
    for (int b = 0; b < 256; ++b) {
        const char32_t cp = Cp1252ToUnicode(static_cast<std::uint8_t>(b));
        EXPECT_TRUE(seen.insert(cp).second) << "byte " << b << " shares its character";
        std::uint8_t back = 0;
        EXPECT_TRUE(UnicodeToCp1252(cp, back)) << b;
        EXPECT_EQ(back, b);
    }
    const struct {
        std::uint8_t byte;
        char32_t cp;
    } rule[] = {
        {0x41, 0x41},   {0x7F, 0x7F},   {0x80, 0x20AC}, {0x81, 0x0081}, {0x8D, 0x008D}, {0x8F, 0x008F},
        {0x90, 0x0090}, {0x93, 0x201C}, {0x9D, 0x009D}, {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xFF, 0x00FF},
    };
    for (const auto& r : rule)
        EXPECT_EQ(Cp1252ToUnicode(r.byte), r.cp) << static_cast<int>(r.byte);
    // Characters the code page lacks have no byte, and the byte given is left alone.
    for (char32_t cp :
         {char32_t(0x80), char32_t(0x9F), char32_t(0x100), char32_t(0x20AD), char32_t(0xFFFD), char32_t(0x1F600)}) {
        std::uint8_t b = '?';
        EXPECT_FALSE(UnicodeToCp1252(cp, b)) << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(b, '?');
    }
}

// Names and string data of every byte, written into a REGEDIT4, a UTF-16LE and a UTF-8 file
// (quoted, and as hex where control characters force it) and read back.
TEST(Cp1252, RegistryFileKeepsEveryByte)
{
    const std::vector<RegValue> values = {
        {Bytes(0x20), REG_SZ, Sz(Bytes(0x20))},
        {"Control", REG_SZ, Sz(Bytes(1))},
        {"Expand", REG_EXPAND_SZ, Sz(Bytes(1))},
    };
    // Version 5.00 in UTF-16LE with its byte order mark.
    std::string utf16Header = "\xFF\xFE";
    for (char c : std::string_view("Windows Registry Editor Version 5.00\r\n")) {
        utf16Header += c;
        utf16Header += '\0';
    }
    for (const std::string& header :
         {std::string("REGEDIT4\r\n"), std::string("Windows Registry Editor Version 5.00\r\n"), utf16Header}) {
        SCOPED_TRACE(header.substr(0, 8));
        RegFile f;
        ASSERT_TRUE(f.Parse(std::vector<std::uint8_t>(header.begin(), header.end())));
        for (const RegValue& v : values)
            f.SetValue("K\\" + Bytes(0x80), v);
        const std::string out = f.Serialize();
        RegFile back;
        ASSERT_TRUE(back.Parse(std::vector<std::uint8_t>(out.begin(), out.end())));
        const RegKey* key = back.FindKey("K\\" + Bytes(0x80));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->path, "K\\" + Bytes(0x80));
        ASSERT_EQ(key->values.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(key->values[i].name, values[i].name);
            EXPECT_EQ(key->values[i].type, values[i].type);
            EXPECT_EQ(key->values[i].data, values[i].data) << values[i].name;
        }
        EXPECT_EQ(back.Serialize(), out);
    }
}

TEST(Cp1252, RtfTextKeepsEveryByte)
{
    static const char* const kHex = "0123456789abcdef";
    std::string escaped;
    for (int b = 0; b < 256; ++b) {
        escaped += "\\'";
        escaped += kHex[b >> 4];
        escaped += kHex[b & 0xF];
    }
    EXPECT_EQ(Utf8ToAnsi(RtfText("{\\rtf1\\ansi\\ansicpg1252 " + escaped + "}")), Bytes(0));
    // Raw 8-bit text reads the same; only the characters of the syntax are not text.
    std::string raw;
    for (char c : Bytes(0x20))
        if (c != '\\' && c != '{' && c != '}')
            raw += c;
    EXPECT_EQ(Utf8ToAnsi(RtfText("{\\rtf1\\ansi " + raw + "}")), raw);
}

TEST(Cp1252, CaptionsKeepEveryByte)
{
    const QString caption = FromAnsi(Bytes(0));
    ASSERT_EQ(caption.size(), 256);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(static_cast<char32_t>(caption[b].unicode()), Cp1252ToUnicode(static_cast<std::uint8_t>(b))) << b;
    EXPECT_EQ(ToAnsi(caption), Bytes(0));
    // What code page 1252 cannot hold becomes '?', one for each UTF-16 unit.
    EXPECT_EQ(ToAnsi(QString::fromUtf8("a\u0100\uFFFD\U0001F600b")), "a????b");
}
