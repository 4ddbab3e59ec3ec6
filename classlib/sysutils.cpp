/*
 * Locale-free text helpers that work on their arguments alone and share no state. Case folding
 * goes byte by byte and changes only A to Z, so bytes from 0x80 up pass through unchanged. The
 * other functions build a new string, while AppendUtf8 extends the caller's.
 */
#include "sysutils.h"

namespace {
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}

bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

std::string LowerCase(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

std::string StripHotkey(std::string_view caption)
{
    std::string out;
    out.reserve(caption.size());
    for (std::size_t i = 0; i < caption.size(); ++i) {
        // The increment steps onto the marked character, which is copied unexamined: "a&&b" gives
        // "a&b".
        if (caption[i] == '&' && ++i == caption.size())
            break;
        out += caption[i];
    }
    return out;
}

std::string IntToHex(std::uint64_t value, int digits, HexCase letters)
{
    const char* const alphabet = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    char buffer[16];
    int n = 0;
    // Digits come out lowest first, at most 16 for 64 bits, and 0 still yields one.
    do {
        buffer[n++] = alphabet[value & 0xF];
        value >>= 4;
    } while (value != 0);
    // 0x1A with digits 4 has n = 2, so "00" goes before the reversed "1A".
    std::string out(digits > n ? static_cast<std::size_t>(digits - n) : 0, '0');
    while (n > 0)
        out += buffer[--n];
    return out;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC takes this branch and becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
