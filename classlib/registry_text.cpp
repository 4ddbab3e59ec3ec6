// The lines of a regedit export as text; see registry_text_p.h.

#include "registry_text_p.h"

#include <algorithm>
#include <iterator>

#include "sysutils.h"

namespace regtext {

namespace {

// Version 5.00 keeps string data as UTF-16LE; the "A" view is code page 1252.
std::string Utf16LeToAnsi(const std::vector<std::uint8_t>& d, bool& lossy)
{
    Text32 text;
    std::size_t i = 0;
    // Units are read low byte first. The test on i + 1 keeps both reads inside d and leaves an odd
    // last byte for the check after the loop.
    while (i + 1 < d.size()) {
        char32_t u = static_cast<char32_t>(d[i] | (d[i + 1] << 8));
        i += 2;
        // A surrogate pair is joined into one code point, so a character outside code page 1252
        // costs one '?' and not two. The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < d.size()) {
            char32_t v = static_cast<char32_t>(d[i] | (d[i + 1] << 8));
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // The second unit is consumed only when it completes the pair; otherwise the next
                // pass reads it again as a character of its own.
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

// The way back from Utf16LeToAnsi, for Format. Each byte gives exactly two, low byte first: 0x80
// is the euro sign U+20AC and becomes AC 20. Two bytes are enough because code page 1252 has no
// character above U+FFFF.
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
    // Without an opening quote pos stays where it was. `out` is appended to and never cleared, so
    // the caller passes it in empty.
    if (pos >= s.size() || s[pos] != '"')
        return false;
    ++pos;
    while (pos < s.size()) {
        const char32_t c = s[pos++];
        if (c == '"')
            return true;
        // `\\` gives one backslash and `\"` a quote that does not end the string, while `\n` stays
        // two characters. A backslash that is the last character of the text has nothing to
        // escape; it is added as it stands and the string then fails as unclosed.
        if (c == '\\' && pos < s.size()) {
            const char32_t e = s[pos++];
            if (e != '\\' && e != '"')
                out += '\\';
            out += e;
            continue;
        }
        out += c;
    }
    // The text ended before a closing quote. `out` holds what was read up to there, so callers
    // must go by the result and not by `out`.
    return false;
}

// "01,02, ab" with an optional comma at the end (left by a continuation).
bool ParseHexList(View32 s, std::vector<std::uint8_t>& out)
{
    s = Trim(s);
    std::size_t pos = 0;
    // An empty list skips the loop and succeeds with no bytes, so `hex:` with nothing after it is
    // a valid empty value. After a trailing comma pos equals the size and the loop ends the same
    // way.
    while (pos < s.size()) {
        const std::size_t comma = s.find(',', pos);
        const View32 token = Trim(s.substr(pos, comma == View32::npos ? View32::npos : comma - pos));
        DWORD b = 0;
        // With at most two digits the number fits a byte and the cast below loses nothing. An
        // empty token between two commas, as in "01,,02", makes the whole list fail.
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
    // A blank line is no hex data, so it ends a list. The next value line or key line ends it too,
    // since the '"', '@' or '[' it starts with is not among the characters allowed here.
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
    // The offset of the first character that is not blank, taken from the difference in length: 2
    // for a line indented by two. On a blank line it equals the size, and ParseQuoted then refuses
    // it.
    std::size_t pos = line.size() - TrimLeft(line).size();
    if (pos < line.size() && line[pos] == '@')
        ++pos;
    else if (!ParseQuoted(line, pos, out.name))
        return false;
    // For `@` nothing was put into out.name, so the default value is the one with the empty name.
    // Format relies on the same rule when it writes `@`.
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
    // Only blanks may follow the closing quote; `"a" b` is refused as a whole rather than cut
    // short.
    if (!ParseQuoted(rest, p, text) || !Trim(rest.substr(p)).empty())
        return false;
    out.value.type = REG_SZ;
    const std::string a = ToAnsi(text, out.lossy);
    out.value.data.assign(a.begin(), a.end());
    // The file does not spell the terminating NUL: `"ab"` becomes 61 62 00 and `""` a single 00.
    // Format takes this byte off again before it quotes.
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
    // Lowest byte first: dword:00000102 is stored as 02 01 00 00.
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
    // The size test comes before spec[close + 1] is read, so a text that ends at the ')' fails
    // instead of being read past its end. In "(7):61,00" close is 2, the type digits are "7" and
    // the data starts at index 4. The digits are hex, so "(b)" is type 11.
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
    // The line the value starts on counts as the first, so the result is at least 1.
    std::size_t used = 1;
    Text32 next;
    for (;;) {
        const View32 t = TrimRight(data);
        if (t.empty() || t.back() != '\\')
            break;
        // Drops the backslash together with any blanks after it. The comma before it stays and
        // separates the last byte from the first one of the next line.
        data.resize(t.size() - 1);
        next.clear();
        // A line that is no hex data was already fetched through `more` but is not counted in
        // `used`. The caller therefore has to move on by the returned count, not by the number of
        // lines it handed out, or it would lose that line.
        if (!more(next) || !LooksLikeHexData(next))
            break;
        // The indentation goes in too; ParseHexList trims blanks around each byte, so `01,\` and `
        // 02` join to "01,  02" and read as two bytes.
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
    // A bad list still reports the lines it spans, so its continuation lines are passed over with
    // it. `ok` is left as ParseValue set it, which is false.
    if (!ParseHexList(data, out.value.data))
        return used;
    const DWORD type = out.value.type;
    // Needs the type that ParseHexType stored beforehand. In an 8-bit file these types already
    // hold single-byte text, and REG_BINARY or other types keep their bytes in either kind of
    // file.
    if (unicode && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
        const std::string a = Utf16LeToAnsi(out.value.data, out.lossy);
        out.value.data.assign(a.begin(), a.end());
    }
    ok = true;
    return used;
}

// Writes what ParseQuoted reads back: the same two characters are escaped. Line breaks are
// replaced first, because a raw one would split the value over two lines of the file.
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
    // ParseStringData adds exactly one NUL, so data that is empty or lacks it would come back
    // longer from a quoted string. Format writes such data as hex instead.
    if (d.empty() || d.back() != 0)
        return false;
    // The last byte is left out because it is the NUL checked above. A second NUL, a tab or a line
    // break further in sends the value to hex.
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
        // One byte comes out for each code point, '?' where code page 1252 has none. `lossy` is
        // set but never cleared, so one flag can collect the losses of a value's name and its
        // data.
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

// --- case -------------------------------------------------------------------------------------

namespace {

// Unicode's simple upper-case mappings beyond ASCII, as runs: the characters first, first +
// stride, ... up to last map to themselves plus delta. Generated from the Unicode character
// database as Qt 6.4 has it, which this reader used before it left the toolkit behind; the
// registry test checks every code point against Qt's QChar::toUpper, so names that compared
// equal then compare equal now.
struct FoldRun {
    char32_t first;
    char32_t last;
    // Signed, since many lower-case characters lie above their capitals but some lie below: 0x00FF
    // plus 121 is 0x0178.
    std::int32_t delta;
    // 2 where capitals and small letters alternate, so that a run covers the small ones and steps
    // over the capitals between them.
    std::uint32_t stride;
};

// clang-format off
constexpr FoldRun kFoldRuns[] = {
    {0x000B5, 0x000B5, 743, 1}, {0x000E0, 0x000F6, -32, 1}, {0x000F8, 0x000FE, -32, 1},
    {0x000FF, 0x000FF, 121, 1}, {0x00101, 0x0012F, -1, 2}, {0x00131, 0x00131, -232, 1},
    {0x00133, 0x00137, -1, 2}, {0x0013A, 0x00148, -1, 2}, {0x0014B, 0x00177, -1, 2},
    {0x0017A, 0x0017E, -1, 2}, {0x0017F, 0x0017F, -300, 1}, {0x00180, 0x00180, 195, 1},
    {0x00183, 0x00185, -1, 2}, {0x00188, 0x00188, -1, 1}, {0x0018C, 0x0018C, -1, 1},
    {0x00192, 0x00192, -1, 1}, {0x00195, 0x00195, 97, 1}, {0x00199, 0x00199, -1, 1},
    {0x0019A, 0x0019A, 163, 1}, {0x0019E, 0x0019E, 130, 1}, {0x001A1, 0x001A5, -1, 2},
    {0x001A8, 0x001A8, -1, 1}, {0x001AD, 0x001AD, -1, 1}, {0x001B0, 0x001B0, -1, 1},
    {0x001B4, 0x001B6, -1, 2}, {0x001B9, 0x001B9, -1, 1}, {0x001BD, 0x001BD, -1, 1},
    {0x001BF, 0x001BF, 56, 1}, {0x001C5, 0x001C5, -1, 1}, {0x001C6, 0x001C6, -2, 1},
    {0x001C8, 0x001C8, -1, 1}, {0x001C9, 0x001C9, -2, 1}, {0x001CB, 0x001CB, -1, 1},
    {0x001CC, 0x001CC, -2, 1}, {0x001CE, 0x001DC, -1, 2}, {0x001DD, 0x001DD, -79, 1},
    {0x001DF, 0x001EF, -1, 2}, {0x001F2, 0x001F2, -1, 1}, {0x001F3, 0x001F3, -2, 1},
    {0x001F5, 0x001F5, -1, 1}, {0x001F9, 0x0021F, -1, 2}, {0x00223, 0x00233, -1, 2},
    {0x0023C, 0x0023C, -1, 1}, {0x0023F, 0x00240, 10815, 1}, {0x00242, 0x00242, -1, 1},
    {0x00247, 0x0024F, -1, 2}, {0x00250, 0x00250, 10783, 1}, {0x00251, 0x00251, 10780, 1},
    {0x00252, 0x00252, 10782, 1}, {0x00253, 0x00253, -210, 1}, {0x00254, 0x00254, -206, 1},
    {0x00256, 0x00257, -205, 1}, {0x00259, 0x00259, -202, 1}, {0x0025B, 0x0025B, -203, 1},
    {0x0025C, 0x0025C, 42319, 1}, {0x00260, 0x00260, -205, 1}, {0x00261, 0x00261, 42315, 1},
    {0x00263, 0x00263, -207, 1}, {0x00265, 0x00265, 42280, 1}, {0x00266, 0x00266, 42308, 1},
    {0x00268, 0x00268, -209, 1}, {0x00269, 0x00269, -211, 1}, {0x0026A, 0x0026A, 42308, 1},
    {0x0026B, 0x0026B, 10743, 1}, {0x0026C, 0x0026C, 42305, 1}, {0x0026F, 0x0026F, -211, 1},
    {0x00271, 0x00271, 10749, 1}, {0x00272, 0x00272, -213, 1}, {0x00275, 0x00275, -214, 1},
    {0x0027D, 0x0027D, 10727, 1}, {0x00280, 0x00280, -218, 1}, {0x00282, 0x00282, 42307, 1},
    {0x00283, 0x00283, -218, 1}, {0x00287, 0x00287, 42282, 1}, {0x00288, 0x00288, -218, 1},
    {0x00289, 0x00289, -69, 1}, {0x0028A, 0x0028B, -217, 1}, {0x0028C, 0x0028C, -71, 1},
    {0x00292, 0x00292, -219, 1}, {0x0029D, 0x0029D, 42261, 1}, {0x0029E, 0x0029E, 42258, 1},
    {0x00345, 0x00345, 84, 1}, {0x00371, 0x00373, -1, 2}, {0x00377, 0x00377, -1, 1},
    {0x0037B, 0x0037D, 130, 1}, {0x003AC, 0x003AC, -38, 1}, {0x003AD, 0x003AF, -37, 1},
    {0x003B1, 0x003C1, -32, 1}, {0x003C2, 0x003C2, -31, 1}, {0x003C3, 0x003CB, -32, 1},
    {0x003CC, 0x003CC, -64, 1}, {0x003CD, 0x003CE, -63, 1}, {0x003D0, 0x003D0, -62, 1},
    {0x003D1, 0x003D1, -57, 1}, {0x003D5, 0x003D5, -47, 1}, {0x003D6, 0x003D6, -54, 1},
    {0x003D7, 0x003D7, -8, 1}, {0x003D9, 0x003EF, -1, 2}, {0x003F0, 0x003F0, -86, 1},
    {0x003F1, 0x003F1, -80, 1}, {0x003F2, 0x003F2, 7, 1}, {0x003F3, 0x003F3, -116, 1},
    {0x003F5, 0x003F5, -96, 1}, {0x003F8, 0x003F8, -1, 1}, {0x003FB, 0x003FB, -1, 1},
    {0x00430, 0x0044F, -32, 1}, {0x00450, 0x0045F, -80, 1}, {0x00461, 0x00481, -1, 2},
    {0x0048B, 0x004BF, -1, 2}, {0x004C2, 0x004CE, -1, 2}, {0x004CF, 0x004CF, -15, 1},
    {0x004D1, 0x0052F, -1, 2}, {0x00561, 0x00586, -48, 1}, {0x010D0, 0x010FA, 3008, 1},
    {0x010FD, 0x010FF, 3008, 1}, {0x013F8, 0x013FD, -8, 1}, {0x01C80, 0x01C80, -6254, 1},
    {0x01C81, 0x01C81, -6253, 1}, {0x01C82, 0x01C82, -6244, 1}, {0x01C83, 0x01C84, -6242, 1},
    {0x01C85, 0x01C85, -6243, 1}, {0x01C86, 0x01C86, -6236, 1}, {0x01C87, 0x01C87, -6181, 1},
    {0x01C88, 0x01C88, 35266, 1}, {0x01D79, 0x01D79, 35332, 1}, {0x01D7D, 0x01D7D, 3814, 1},
    {0x01D8E, 0x01D8E, 35384, 1}, {0x01E01, 0x01E95, -1, 2}, {0x01E9B, 0x01E9B, -59, 1},
    {0x01EA1, 0x01EFF, -1, 2}, {0x01F00, 0x01F07, 8, 1}, {0x01F10, 0x01F15, 8, 1},
    {0x01F20, 0x01F27, 8, 1}, {0x01F30, 0x01F37, 8, 1}, {0x01F40, 0x01F45, 8, 1},
    {0x01F51, 0x01F57, 8, 2}, {0x01F60, 0x01F67, 8, 1}, {0x01F70, 0x01F71, 74, 1},
    {0x01F72, 0x01F75, 86, 1}, {0x01F76, 0x01F77, 100, 1}, {0x01F78, 0x01F79, 128, 1},
    {0x01F7A, 0x01F7B, 112, 1}, {0x01F7C, 0x01F7D, 126, 1}, {0x01FB0, 0x01FB1, 8, 1},
    {0x01FBE, 0x01FBE, -7205, 1}, {0x01FD0, 0x01FD1, 8, 1}, {0x01FE0, 0x01FE1, 8, 1},
    {0x01FE5, 0x01FE5, 7, 1}, {0x0214E, 0x0214E, -28, 1}, {0x02170, 0x0217F, -16, 1},
    {0x02184, 0x02184, -1, 1}, {0x024D0, 0x024E9, -26, 1}, {0x02C30, 0x02C5F, -48, 1},
    {0x02C61, 0x02C61, -1, 1}, {0x02C65, 0x02C65, -10795, 1}, {0x02C66, 0x02C66, -10792, 1},
    {0x02C68, 0x02C6C, -1, 2}, {0x02C73, 0x02C73, -1, 1}, {0x02C76, 0x02C76, -1, 1},
    {0x02C81, 0x02CE3, -1, 2}, {0x02CEC, 0x02CEE, -1, 2}, {0x02CF3, 0x02CF3, -1, 1},
    {0x02D00, 0x02D25, -7264, 1}, {0x02D27, 0x02D27, -7264, 1}, {0x02D2D, 0x02D2D, -7264, 1},
    {0x0A641, 0x0A66D, -1, 2}, {0x0A681, 0x0A69B, -1, 2}, {0x0A723, 0x0A72F, -1, 2},
    {0x0A733, 0x0A76F, -1, 2}, {0x0A77A, 0x0A77C, -1, 2}, {0x0A77F, 0x0A787, -1, 2},
    {0x0A78C, 0x0A78C, -1, 1}, {0x0A791, 0x0A793, -1, 2}, {0x0A794, 0x0A794, 48, 1},
    {0x0A797, 0x0A7A9, -1, 2}, {0x0A7B5, 0x0A7C3, -1, 2}, {0x0A7C8, 0x0A7CA, -1, 2},
    {0x0A7D1, 0x0A7D1, -1, 1}, {0x0A7D7, 0x0A7D9, -1, 2}, {0x0A7F6, 0x0A7F6, -1, 1},
    {0x0AB53, 0x0AB53, -928, 1}, {0x0AB70, 0x0ABBF, -38864, 1}, {0x0FF41, 0x0FF5A, -32, 1},
    {0x10428, 0x1044F, -40, 1}, {0x104D8, 0x104FB, -40, 1}, {0x10597, 0x105A1, -39, 1},
    {0x105A3, 0x105B1, -39, 1}, {0x105B3, 0x105B9, -39, 1}, {0x105BB, 0x105BC, -39, 1},
    {0x10CC0, 0x10CF2, -64, 1}, {0x118C0, 0x118DF, -32, 1}, {0x16E60, 0x16E7F, -32, 1},
    {0x1E922, 0x1E943, -34, 1},
};
// clang-format on

} // namespace

char32_t FoldBeyondAscii(char32_t c)
{
    // Finds the first run that starts after c; the one before it is the only run that can hold c.
    // This needs the table sorted by `first` with no overlapping runs, so a new entry must go in
    // its place.
    const auto run = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                                      [](char32_t x, const FoldRun& r) { return x < r.first; });
    // c lies below the first run, and there is no entry before it to look at.
    if (run == std::begin(kFoldRuns))
        return c;
    const FoldRun& r = *(run - 1);
    // c may fall in the gap after the run or between its steps. In the run from 0x101 to 0x12F
    // with stride 2, 0x103 becomes 0x102, while 0x102 is one off the step and stays.
    if (c > r.last || (c - r.first) % r.stride != 0)
        return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
}

Text32 FoldedKey(View32 s)
{
    // Folds character by character in a copy, so the key has the same length as the name and
    // serves for comparing, not for writing back.
    Text32 out(s);
    for (char32_t& c : out)
        c = Fold(c);
    return out;
}

Text32 FoldedAnsi(std::string_view s)
{
    // Folding works on Unicode characters, so the code page 1252 bytes are converted first.
    return FoldedKey(FromAnsi(s));
}

bool Equals(View32 s, std::string_view ascii)
{
    // Given both ends of both ranges, std::equal is false for different lengths. Case counts here,
    // unlike in SameAscii.
    return std::equal(s.begin(), s.end(), ascii.begin(), ascii.end(),
                      [](char32_t a, char b) { return a == static_cast<unsigned char>(b); });
}

bool SameAscii(View32 s, std::string_view upper)
{
    if (s.size() != upper.size())
        return false;
    // Only s is folded, so `upper` must already be in upper case, as "HKLM" and "DWORD:" are; a
    // small letter in it would never match.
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
    // The test on n comes first so that text of nothing but blanks ends as an empty view instead
    // of reading before its start.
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
    // The size test lets SameAscii see a piece of exactly the length it compares; a shorter text
    // is no match.
    return s.size() >= upper.size() && SameAscii(s.substr(0, upper.size()), upper);
}

// --- key lines -------------------------------------------------------------------------------

KeyLine ParseKeyLine(View32 t, Text32& path)
{
    // The last ']' closes the line, so a key name may itself contain one, and text after it is
    // ignored. The '[' must be the very first character, so a line with blanks before it counts as
    // Other.
    const std::size_t close = t.rfind(']');
    if (t.empty() || t[0] != '[' || close == View32::npos || close < 1)
        return KeyLine::Other;
    View32 inside = t.substr(1, close - 1);
    const bool deletion = !inside.empty() && inside[0] == '-';
    if (deletion)
        inside = inside.substr(1);
    // Without a backslash bs is npos, and the substr below then takes the whole text as the root.
    const std::size_t bs = inside.find('\\');
    const View32 root = Trim(inside.substr(0, bs));
    // Keys under another root are reported as Other with `path` untouched. Both the long and the
    // short spelling of this root are taken, in any case.
    if (!SameAscii(root, "HKEY_LOCAL_MACHINE") && !SameAscii(root, "HKLM"))
        return KeyLine::Other;
    // The path is kept without its root: `[-HKLM\Software\A]` is a Deletion of `Software\A`. A
    // line with the root alone gives an empty path, which is a valid Key.
    path = NormalizePath(Text32(bs == View32::npos ? View32() : inside.substr(bs + 1)));
    // Deleting the root itself is not accepted as a deletion. `path` has been overwritten by then,
    // so it means something only when the result is not Other.
    if (deletion)
        return path.empty() ? KeyLine::Other : KeyLine::Deletion;
    return KeyLine::Key;
}

// --- values ----------------------------------------------------------------------------------

std::size_t ParseValue(const Text32& first, const std::function<bool(Text32&)>& more, bool unicode, ParsedValue& out,
                       bool& ok)
{
    // Both outputs are reset first, so nothing of an earlier value is left when a branch below
    // returns early. Each return gives the number of lines taken, at least 1 even on failure, so a
    // caller can always step forward.
    ok = false;
    out = ParsedValue();
    View32 rest;
    if (!ParseValueName(first, out, rest))
        return 1;
    // `"name"=-` removes a value. `ok` stays false because there is no data, so `deletion` is what
    // tells this line from one that could not be read.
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
    // Data of an unknown form takes its one line and leaves `ok` false, with the name already
    // filled in.
    if (!StartsWithNoCase(rest, "HEX"))
        return 1;
    View32 spec = rest.substr(3);
    // A malformed type stops here before `more` is called, so lines after it are not taken as its
    // continuation.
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
    // The reverse of ParseValue: the shortest form that reads back to the same bytes is tried
    // first, and hex takes whatever the string and dword forms cannot hold.
    Text32 s = v.name.empty() ? Text32(U"@") : Quote(FromAnsi(v.name));
    s += '=';
    if (v.type == REG_SZ && IsPlainString(v.data)) {
        // Leaves out the terminating NUL that ParseStringData will add. IsPlainString has made
        // sure there is at least one byte, so size() - 1 cannot wrap round.
        return s + Quote(FromAnsi(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1)));
    }
    // A REG_DWORD with any other number of bytes falls through to the hex form, which keeps its
    // length.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        // Each byte is widened to DWORD before the shift, so a top byte of 0x80 or more does not
        // run into the sign bit of an int.
        const DWORD d = static_cast<DWORD>(v.data[0]) | static_cast<DWORD>(v.data[1]) << 8
            | static_cast<DWORD>(v.data[2]) << 16 | static_cast<DWORD>(v.data[3]) << 24;
        AppendAscii(s, "dword:" + IntToHex(d, 8, HexCase::Lower));
        return s;
    }
    if (v.type == REG_BINARY) {
        AppendAscii(s, "hex:");
    } else {
        AppendAscii(s, "hex(" + IntToHex(v.type, 0, HexCase::Lower) + "):");
    }
    // These must be the same types that ParseHexData converts back; a type listed in only one of
    // the two places would change its bytes on every rewrite of a version 5.00 file.
    const bool wide = unicode && (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ);
    const std::vector<std::uint8_t> data = wide ? AnsiToUtf16Le(v.data) : v.data;
    // Wrapped like regedit: a line ends after the comma that reaches column 76, and the next
    // one starts with two spaces.
    std::size_t col = s.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
        AppendAscii(s, IntToHex(data[i], 2, HexCase::Lower));
        col += 2;
        // The comma and the wrap come only when another byte follows, so a value never ends in a
        // comma or an open continuation.
        if (i + 1 < data.size()) {
            s += ',';
            ++col;
            // A continuation line starts at column 2 and each byte with its comma takes 3, so it
            // holds 25 bytes: 2 + 24 * 3 = 74 goes on, 2 + 25 * 3 = 77 wraps. The first line holds
            // fewer the longer the name is.
            if (col >= 76) {
                AppendAscii(s, "\\\n  ");
                col = 2;
            }
        }
    }
    return s;
}

} // namespace regtext
