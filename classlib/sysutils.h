// Basic types, exceptions and string helpers of the class library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Root of every error the class library and the components raise. Message() is the text
// that the application's standard handler shows.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

class EInvalidCast : public Exception {
public:
    EInvalidCast() : Exception("Invalid class typecast") {}
};

class EOutOfResources : public Exception {
public:
    using Exception::Exception;
};

class EComponentError : public Exception {
public:
    using Exception::Exception;
};

// Case-insensitive comparison of ASCII letters, as the old library's SameText.
bool SameText(std::string_view a, std::string_view b);
std::string LowerCase(std::string_view s);
// A caption as it reads without its access keys, the old library's rule: an '&' marks the next
// character and is not shown, "&&" shows one '&', and a last lone '&' is dropped.
// "&Baud Multiplier" -> "Baud Multiplier", "Baud && Rate" -> "Baud & Rate".
std::string StripHotkey(std::string_view caption);
// Hexadecimal, padded with zeros to at least `digits` (0: as many as the value needs), in
// upper-case digits as the old library's IntToHex, or lower-case where the text read back wants
// them (sysfs and lspci names of PCI functions, regedit's hex bytes). Every writer of hex text in
// the program goes through this; a "0x" before it is the caller's.
enum class HexCase { Upper, Lower };
std::string IntToHex(std::uint64_t value, int digits, HexCase letters = HexCase::Upper);

// The value of one hexadecimal digit (either case), -1 for anything else (a negative `char`
// included). Every reader of hex text in the program (layouts, the registry file, RTF escapes,
// lspci dumps) goes through this.
inline int HexDigitValue(char32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Exactly `text` as a number: 1 to 8 hex digits and nothing else.
template <class Char>
bool HexToUInt32(std::basic_string_view<Char> text, std::uint32_t& value)
{
    if (text.empty() || text.size() > 8)
        return false;
    value = 0;
    for (Char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0)
            return false;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

// Code page 1252, the character set of the program's 8-bit strings. It is Latin-1 except for
// 0x80..0x9F, where it has typographic characters. Its five unassigned bytes 0x81, 0x8D,
// 0x8F, 0x90 and 0x9D stand for the C1 control characters of the same number (U+0081, U+008D,
// U+008F, U+0090, U+009D), as Windows' own conversion has them: every byte then has exactly one
// character and comes back as itself, so no registry value, RTF text or caption loses a byte on
// its way through Unicode and back.
inline constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98-9F
};

inline char32_t Cp1252ToUnicode(std::uint8_t byte)
{
    return byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte;
}

// The byte of `cp` in code page 1252; false, and `byte` left as it was, when it has none.
inline bool UnicodeToCp1252(char32_t cp, std::uint8_t& byte)
{
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        byte = static_cast<std::uint8_t>(cp);
        return true;
    }
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == cp) {
            byte = static_cast<std::uint8_t>(0x80 + i);
            return true;
        }
    return false;
}

// `cp` in UTF-8; a code point that is no character (a surrogate, beyond U+10FFFF) becomes
// U+FFFD, the replacement character.
void AppendUtf8(std::string& out, char32_t cp);

// Checked downcast in the manner of the old `as` operator: raises EInvalidCast on a mismatch.
template <class T, class U>
T* As(U* object)
{
    if (object == nullptr)
        return nullptr;
    T* result = dynamic_cast<T*>(object);
    if (result == nullptr)
        throw EInvalidCast();
    return result;
}
