// The lines of a regedit export as text; see registry_text_p.h.

#include "registry_text_p.h"

#include <algorithm>

#include "sysutils.h"

namespace regtext {

namespace {

// Version 5.00 keeps string data as UTF-16LE; the "A" view is code page 1252.
std::string Utf16LeToAnsi(const std::vector<std::uint8_t>& d, bool& lossy)
{
    Text32 text;
    std::size_t i = 0;
    while (i + 1 < d.size()) {
        char32_t u = static_cast<char32_t>(d[i] | (d[i + 1] << 8));
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < d.size()) {
            char32_t v = static_cast<char32_t>(d[i] | (d[i + 1] << 8));
            if (v >= 0xDC00 && v <= 0xDFFF) {
                i += 2;
                u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
            }
        }
        text += u;
    }
    if (i < d.size())
        lossy = true; // an odd last byte has no character
    return ToAnsi(text, lossy);
}

std::vector<std::uint8_t> AnsiToUtf16Le(const std::vector<std::uint8_t>& d)
{
    std::vector<std::uint8_t> out;
    out.reserve(2 * d.size());
    for (std::uint8_t b : d) {
        const char32_t u = Cp1252ToUnicode(b);
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// A quoted name or string starting at s[pos] == '"'; regedit escapes only \\ and \" and we
// keep any other backslash as it stands. pos ends after the closing quote.
bool ParseQuoted(View32 s, std::size_t& pos, Text32& out)
{
    if (pos >= s.size() || s[pos] != '"')
        return false;
    ++pos;
    while (pos < s.size()) {
        const char32_t c = s[pos++];
        if (c == '"')
            return true;
        if (c == '\\' && pos < s.size()) {
            const char32_t e = s[pos++];
            if (e != '\\' && e != '"')
                out += '\\';
            out += e;
            continue;
        }
        out += c;
    }
    return false;
}

// "01,02, ab" with an optional comma at the end (left by a continuation).
bool ParseHexList(View32 s, std::vector<std::uint8_t>& out)
{
    s = Trim(s);
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t comma = s.find(',', pos);
        const View32 token = Trim(s.substr(pos, comma == View32::npos ? View32::npos : comma - pos));
        DWORD b = 0;
        if (token.empty() || token.size() > 2 || !HexToUInt32(token, b))
            return false;
        out.push_back(static_cast<std::uint8_t>(b));
        if (comma == View32::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

// A continuation line of a hex list holds nothing but hex digits, commas, blanks and '\'.
bool LooksLikeHexData(View32 line)
{
    const View32 t = Trim(line);
    if (t.empty())
        return false;
    for (char32_t c : t)
        if (HexDigitValue(c) < 0 && c != ',' && c != '\\' && !IsBlank(c))
            return false;
    return true;
}

// The name of a value line, `"name"` or `@` for the default value, and the '=' after it;
// `rest` is the text after the '='. False for a line that is no value.
bool ParseValueName(View32 line, ParsedValue& out, View32& rest)
{
    std::size_t pos = line.size() - TrimLeft(line).size();
    if (pos < line.size() && line[pos] == '@')
        ++pos;
    else if (!ParseQuoted(line, pos, out.name))
        return false;
    out.value.name = ToAnsi(out.name, out.lossy);
    rest = TrimLeft(line.substr(pos));
    if (rest.empty() || rest[0] != '=')
        return false;
    rest = TrimLeft(rest.substr(1));
    return true;
}

// "text": REG_SZ, kept with its terminating NUL as the calls hand it out.
bool ParseStringData(View32 rest, ParsedValue& out)
{
    std::size_t p = 0;
    Text32 text;
    if (!ParseQuoted(rest, p, text) || !Trim(rest.substr(p)).empty())
        return false;
    out.value.type = REG_SZ;
    const std::string a = ToAnsi(text, out.lossy);
    out.value.data.assign(a.begin(), a.end());
    out.value.data.push_back(0);
    return true;
}

// The digits of dword:XXXXXXXX; REG_DWORD, little-endian.
bool ParseDwordData(View32 digits, ParsedValue& out)
{
    DWORD d = 0;
    if (!HexToUInt32(TrimRight(digits), d))
        return false;
    out.value.type = REG_DWORD;
    out.value.data = {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8),
                      static_cast<std::uint8_t>(d >> 16), static_cast<std::uint8_t>(d >> 24)};
    return true;
}

// The type after "hex": ":" is REG_BINARY, "(N):" type N. `spec` then starts at the data.
bool ParseHexType(View32& spec, DWORD& type)
{
    if (!spec.empty() && spec[0] == ':') {
        type = REG_BINARY;
        spec = spec.substr(1);
        return true;
    }
    if (spec.empty() || spec[0] != '(')
        return false;
    const std::size_t close = spec.find(')');
    if (close == View32::npos || close + 1 >= spec.size() || spec[close + 1] != ':'
        || !HexToUInt32(spec.substr(1, close - 1), type))
        return false;
    spec = spec.substr(close + 2);
    return true;
}

// The hex list that starts with `spec`, with its continuation lines: "...,\" followed by
// indented lines of hex data. Returns the number of lines taken.
std::size_t GatherHexLines(View32 spec, const std::function<bool(Text32&)>& more, Text32& data)
{
    data.assign(spec);
    std::size_t used = 1;
    Text32 next;
    for (;;) {
        const View32 t = TrimRight(data);
        if (t.empty() || t.back() != '\\')
            break;
        data.resize(t.size() - 1);
        next.clear();
        if (!more(next) || !LooksLikeHexData(next))
            break;
        data += next;
        ++used;
    }
    return used;
}

// The bytes of a hex value; the types that hold text are UTF-16LE in a version 5.00 file,
// and the "A" view of them is code page 1252.
std::size_t ParseHexData(View32 spec, const std::function<bool(Text32&)>& more, bool unicode, ParsedValue& out,
                         bool& ok)
{
    Text32 data;
    const std::size_t used = GatherHexLines(spec, more, data);
    if (!ParseHexList(data, out.value.data))
        return used;
    const DWORD type = out.value.type;
    if (unicode && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
        const std::string a = Utf16LeToAnsi(out.value.data, out.lossy);
        out.value.data.assign(a.begin(), a.end());
    }
    ok = true;
    return used;
}

Text32 Quote(const Text32& s)
{
    Text32 r = U"\"";
    for (char32_t c : OneLine(s)) {
        if (c == '\\' || c == '"')
            r += '\\';
        r += c;
    }
    r += '"';
    return r;
}

// REG_SZ data that reads back the same from a quoted string: one trailing NUL, no other
// control characters.
bool IsPlainString(const std::vector<std::uint8_t>& d)
{
    if (d.empty() || d.back() != 0)
        return false;
    for (std::size_t i = 0; i + 1 < d.size(); ++i)
        if (d[i] < 0x20)
            return false;
    return true;
}

void AppendAscii(Text32& s, std::string_view a)
{
    for (char c : a)
        s += static_cast<unsigned char>(c);
}

} // namespace

// --- characters ------------------------------------------------------------------------------

std::string ToAnsi(View32 s, bool& lossy)
{
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) {
        std::uint8_t b = '?';
        if (!UnicodeToCp1252(cp, b))
            lossy = true;
        out += static_cast<char>(b);
    }
    return out;
}

Text32 FromAnsi(std::string_view s)
{
    Text32 out;
    out.reserve(s.size());
    for (char c : s)
        out += Cp1252ToUnicode(static_cast<std::uint8_t>(c));
    return out;
}

Text32 FoldedKey(View32 s)
{
    Text32 out(s);
    for (char32_t& c : out)
        c = Fold(c);
    return out;
}

Text32 FoldedAnsi(std::string_view s)
{
    return FoldedKey(FromAnsi(s));
}

bool Equals(View32 s, std::string_view ascii)
{
    return std::equal(s.begin(), s.end(), ascii.begin(), ascii.end(),
                      [](char32_t a, char b) { return a == static_cast<unsigned char>(b); });
}

bool SameAscii(View32 s, std::string_view upper)
{
    if (s.size() != upper.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (Fold(s[i]) != static_cast<unsigned char>(upper[i]))
            return false;
    return true;
}

View32 TrimLeft(View32 s)
{
    std::size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    return s.substr(i);
}

View32 TrimRight(View32 s)
{
    std::size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1]))
        --n;
    return s.substr(0, n);
}

View32 Trim(View32 s)
{
    return TrimRight(TrimLeft(s));
}

bool StartsWithNoCase(View32 s, std::string_view upper)
{
    return s.size() >= upper.size() && SameAscii(s.substr(0, upper.size()), upper);
}

// --- key lines -------------------------------------------------------------------------------

KeyLine ParseKeyLine(View32 t, Text32& path)
{
    const std::size_t close = t.rfind(']');
    if (t.empty() || t[0] != '[' || close == View32::npos || close < 1)
        return KeyLine::Other;
    View32 inside = t.substr(1, close - 1);
    const bool deletion = !inside.empty() && inside[0] == '-';
    if (deletion)
        inside = inside.substr(1);
    const std::size_t bs = inside.find('\\');
    const View32 root = Trim(inside.substr(0, bs));
    if (!SameAscii(root, "HKEY_LOCAL_MACHINE") && !SameAscii(root, "HKLM"))
        return KeyLine::Other;
    path = NormalizePath(Text32(bs == View32::npos ? View32() : inside.substr(bs + 1)));
    if (deletion)
        return path.empty() ? KeyLine::Other : KeyLine::Deletion;
    return KeyLine::Key;
}

// --- values ----------------------------------------------------------------------------------

std::size_t ParseValue(const Text32& first, const std::function<bool(Text32&)>& more, bool unicode, ParsedValue& out,
                       bool& ok)
{
    ok = false;
    out = ParsedValue();
    View32 rest;
    if (!ParseValueName(first, out, rest))
        return 1;
    if (TrimRight(rest) == U"-") {
        out.deletion = true;
        return 1;
    }
    if (!rest.empty() && rest[0] == '"') {
        ok = ParseStringData(rest, out);
        return 1;
    }
    if (StartsWithNoCase(rest, "DWORD:")) {
        ok = ParseDwordData(rest.substr(6), out);
        return 1;
    }
    if (!StartsWithNoCase(rest, "HEX"))
        return 1;
    View32 spec = rest.substr(3);
    if (!ParseHexType(spec, out.value.type))
        return 1;
    return ParseHexData(spec, more, unicode, out, ok);
}

Text32 OneLine(Text32 s)
{
    for (char32_t& c : s)
        if (c == '\r' || c == '\n')
            c = '?';
    return s;
}

Text32 Format(const RegValue& v, bool unicode)
{
    static const char* const kDigits = "0123456789abcdef";
    Text32 s = v.name.empty() ? Text32(U"@") : Quote(FromAnsi(v.name));
    s += '=';
    if (v.type == REG_SZ && IsPlainString(v.data)) {
        return s + Quote(FromAnsi(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1)));
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        const DWORD d = static_cast<DWORD>(v.data[0]) | static_cast<DWORD>(v.data[1]) << 8
            | static_cast<DWORD>(v.data[2]) << 16 | static_cast<DWORD>(v.data[3]) << 24;
        AppendAscii(s, "dword:");
        for (int shift = 28; shift >= 0; shift -= 4)
            s += static_cast<unsigned char>(kDigits[(d >> shift) & 0xF]);
        return s;
    }
    if (v.type == REG_BINARY) {
        AppendAscii(s, "hex:");
    } else {
        std::string t;
        DWORD type = v.type;
        do {
            t.insert(t.begin(), kDigits[type & 0xF]);
            type >>= 4;
        } while (type != 0);
        AppendAscii(s, "hex(" + t + "):");
    }
    const bool wide = unicode && (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ);
    const std::vector<std::uint8_t> data = wide ? AnsiToUtf16Le(v.data) : v.data;
    // Wrapped like regedit: a line ends after the comma that reaches column 76, and the next
    // one starts with two spaces.
    std::size_t col = s.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
        s += static_cast<unsigned char>(kDigits[data[i] >> 4]);
        s += static_cast<unsigned char>(kDigits[data[i] & 0xF]);
        col += 2;
        if (i + 1 < data.size()) {
            s += ',';
            ++col;
            if (col >= 76) {
                AppendAscii(s, "\\\n  ");
                col = 2;
            }
        }
    }
    return s;
}

} // namespace regtext
