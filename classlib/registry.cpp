// HKEY_LOCAL_MACHINE kept as a regedit export file; see registry.h.
//
// Text is handled internally in code page 1252, the encoding the "A" functions hand out, so a
// Unicode (version 5.00) file is converted once when read and everything downstream is 8-bit.

#include "registry.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct HKEY__ {
    std::string file;   // registry file the key was opened from
    std::string path;   // normalised key path below HKEY_LOCAL_MACHINE
    DWORD access = 0;
    RegKey snapshot;    // the key's values as they were when it was opened
};

namespace {

HKEY__ gLocalMachine;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Far beyond any real registry file; keeps a stray huge file from exhausting memory.
constexpr std::size_t kMaxFileSize = std::size_t(256) << 20;
constexpr std::string_view kAnsiHeader = "REGEDIT4";
constexpr std::string_view kUnicodeHeader = "Windows Registry Editor Version 5.00";

// --- text helpers ----------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    return s.substr(i);
}

std::string_view TrimRight(std::string_view s)
{
    std::size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1]))
        --n;
    return s.substr(0, n);
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// Upper case in code page 1252, as the registry compares names without regard to case.
unsigned char FoldByte(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<unsigned char>(c - 0x20);
    switch (c) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return c;
    }
}

std::string Fold(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(FoldByte(static_cast<unsigned char>(c)));
    return r;
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldByte(static_cast<unsigned char>(a[i])) != FoldByte(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && SameName(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 1..8 hex digits and nothing else.
bool ParseHex32(std::string_view s, DWORD& value)
{
    if (s.empty() || s.size() > 8)
        return false;
    value = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0)
            return false;
        value = (value << 4) | static_cast<DWORD>(d);
    }
    return true;
}

// Key paths: backslash separated, empty components dropped ("a\\\\b\\" is "a\\b").
std::string NormalizePath(std::string_view path)
{
    std::string r;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('\\', i);
        if (j == std::string_view::npos)
            j = path.size();
        if (j > i) {
            if (!r.empty())
                r += '\\';
            r.append(path.substr(i, j - i));
        }
        i = j + 1;
    }
    return r;
}

// --- code page 1252 --------------------------------------------------------------------------

// Unicode code points of bytes 0x80..0x9F; the five unused bytes map to themselves.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendCp1252(std::string& out, char32_t cp)
{
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        out += static_cast<char>(cp);
        return;
    }
    for (std::size_t i = 0; i < kCp1252High.size(); ++i)
        if (kCp1252High[i] == cp) {
            out += static_cast<char>(0x80 + i);
            return;
        }
    out += '?';
}

std::string Utf16LeToCp1252(const std::uint8_t* p, std::size_t n)
{
    std::string out;
    out.reserve(n / 2);
    std::size_t i = 0;
    while (i + 1 < n) {
        char32_t u = static_cast<char32_t>(p[i] | (p[i + 1] << 8));
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            char32_t v = static_cast<char32_t>(p[i] | (p[i + 1] << 8));
            if (v >= 0xDC00 && v <= 0xDFFF) {
                i += 2;
                AppendCp1252(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                continue;
            }
        }
        AppendCp1252(out, u); // a lone surrogate becomes '?'
    }
    return out;
}

// Bytes that are not valid UTF-8 are taken as code page 1252, so a file saved in the wrong
// encoding still reads sensibly.
std::string Utf8ToCp1252(const std::uint8_t* p, std::size_t n)
{
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = len != 0 && len <= n - i;
        char32_t cp = 0;
        if (ok) {
            cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len && ok; ++k) {
                const std::uint8_t b = p[i + k];
                ok = (b & 0xC0) == 0x80;
                cp = (cp << 6) | (b & 0x3F);
            }
            if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)))
                ok = false;
            if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))
                ok = false;
        }
        if (!ok) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        AppendCp1252(out, cp);
        i += len;
    }
    return out;
}

// --- file helpers ----------------------------------------------------------------------------

std::string DirName(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// 0 or an errno value. Only regular files are read: a device or FIFO named by mistake must
// neither block nor be taken for a registry.
int ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return EFBIG;
    }
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::close(fd);
            return e;
        }
        if (got == 0)
            break;
        if (bytes.size() + static_cast<std::size_t>(got) > kMaxFileSize) {
            ::close(fd);
            return EFBIG;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return 0;
}

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}


} // namespace

RegistryWriteLock::RegistryWriteLock(const std::string& file)
{
    FFd = ::open(DirName(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FFd >= 0)
        while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

RegistryWriteLock::~RegistryWriteLock()
{
    if (FFd >= 0)
        ::close(FFd);
}

const HKEY HKEY_LOCAL_MACHINE = &gLocalMachine;

std::string RegistryFilePath()
{
    const char* env = std::getenv("SETUP_REGISTRY");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultRegistryPath);
}

// --- RegFile ---------------------------------------------------------------------------------

struct RegFile::Impl {
    // Splits on '\n', dropping '\r' before it; tells whether the first line ended in CRLF.
    static std::vector<std::string_view> SplitLines(std::string_view text, bool& crlf)
    {
        std::vector<std::string_view> lines;
        bool first = true;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t nl = text.find('\n', start);
            std::size_t end = nl == std::string_view::npos ? text.size() : nl;
            std::size_t len = end - start;
            bool cr = len > 0 && text[end - 1] == '\r';
            // Stray carriage returns before a line end belong to the line end.
            while (len > 0 && text[start + len - 1] == '\r')
                --len;
            if (first && nl != std::string_view::npos) {
                crlf = cr;
                first = false;
            }
            lines.push_back(text.substr(start, len));
            if (nl == std::string_view::npos)
                break;
            start = nl + 1;
        }
        return lines;
    }

    // The text in code page 1252. Whether it is an export file at all is up to its header.
    static std::string Decode(const std::vector<std::uint8_t>& bytes)
    {
        std::string text;
        const std::uint8_t* p = bytes.data();
        const std::size_t n = bytes.size();
        if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
            text = Utf16LeToCp1252(p + 2, n - 2);
        } else if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
            text = Utf8ToCp1252(p + 3, n - 3);
        } else {
            // No byte order mark: the header line, which is ASCII, tells the encoding.
            std::string_view raw(reinterpret_cast<const char*>(p), n);
            bool crlf = true;
            std::string_view header;
            for (std::string_view line : SplitLines(raw, crlf))
                if (!Trim(line).empty()) {
                    header = Trim(line);
                    break;
                }
            if (header == kUnicodeHeader)
                text = Utf8ToCp1252(p, n);
            else
                text.assign(raw);
        }
        return text;
    }

    // Parses "[root\\path]"; true for HKEY_LOCAL_MACHINE keys, false for other roots, key
    // deletions and malformed lines.
    static bool ParseKeyLine(std::string_view t, std::string& path)
    {
        std::size_t close = t.rfind(']');
        if (t.empty() || t[0] != '[' || close == std::string_view::npos || close < 1)
            return false;
        std::string_view inside = t.substr(1, close - 1);
        if (!inside.empty() && inside[0] == '-')
            return false;
        std::size_t bs = inside.find('\\');
        std::string_view root = Trim(inside.substr(0, bs));
        if (!SameName(root, "HKEY_LOCAL_MACHINE") && !SameName(root, "HKLM"))
            return false;
        path = NormalizePath(bs == std::string_view::npos ? std::string_view() : inside.substr(bs + 1));
        return true;
    }

    // A quoted name or string starting at s[pos] == '"'; regedit escapes only \\ and \" and we
    // keep any other backslash as it stands. pos ends after the closing quote.
    static bool ParseQuoted(std::string_view s, std::size_t& pos, std::string& out)
    {
        if (pos >= s.size() || s[pos] != '"')
            return false;
        ++pos;
        while (pos < s.size()) {
            char c = s[pos++];
            if (c == '"')
                return true;
            if (c == '\\' && pos < s.size()) {
                char e = s[pos++];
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
    static bool ParseHexList(std::string_view s, std::vector<std::uint8_t>& out)
    {
        s = Trim(s);
        std::size_t pos = 0;
        while (pos < s.size()) {
            std::size_t comma = s.find(',', pos);
            std::string_view token = Trim(s.substr(pos, comma == std::string_view::npos ? s.npos : comma - pos));
            if (token.empty() || token.size() > 2)
                return false;
            DWORD b = 0;
            if (!ParseHex32(token, b))
                return false;
            out.push_back(static_cast<std::uint8_t>(b));
            if (comma == std::string_view::npos)
                break;
            pos = comma + 1;
        }
        return true;
    }

    // A continuation line of a hex list holds nothing but hex digits, commas, blanks and '\'.
    static bool LooksLikeHexData(std::string_view line)
    {
        std::string_view t = Trim(line);
        if (t.empty())
            return false;
        for (char c : t)
            if (HexDigit(c) < 0 && c != ',' && c != '\\' && !IsBlank(c))
                return false;
        return true;
    }

    // Parses the value starting at lines[i]; returns the number of lines it takes (at least
    // one). `ok` is false for lines that do not parse and for deletions ("name"=-).
    static std::size_t ParseValue(const std::vector<std::string_view>& lines, std::size_t i,
                                  bool unicode, RegValue& value, bool& ok, bool& verbatim)
    {
        ok = false;
        verbatim = true;
        std::string_view line = lines[i];
        std::size_t pos = line.size() - TrimLeft(line).size();
        value = RegValue();
        if (pos < line.size() && line[pos] == '@') {
            ++pos;
        } else if (!ParseQuoted(line, pos, value.name)) {
            return 1;
        }
        std::string_view rest = TrimLeft(line.substr(pos));
        if (rest.empty() || rest[0] != '=')
            return 1;
        rest = TrimLeft(rest.substr(1));

        if (!rest.empty() && rest[0] == '"') {
            std::size_t p = 0;
            std::string text;
            if (!ParseQuoted(rest, p, text) || !Trim(rest.substr(p)).empty())
                return 1;
            value.type = REG_SZ;
            value.data.assign(text.begin(), text.end());
            value.data.push_back(0);
            ok = true;
            return 1;
        }
        if (StartsWithNoCase(rest, "dword:")) {
            DWORD d = 0;
            if (!ParseHex32(TrimRight(rest.substr(6)), d))
                return 1;
            value.type = REG_DWORD;
            value.data = {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8),
                          static_cast<std::uint8_t>(d >> 16), static_cast<std::uint8_t>(d >> 24)};
            ok = true;
            return 1;
        }
        if (!StartsWithNoCase(rest, "hex"))
            return 1; // includes "name"=- (a deletion, which we do not apply)

        std::string_view spec = rest.substr(3);
        if (!spec.empty() && spec[0] == ':') {
            value.type = REG_BINARY;
            spec = spec.substr(1);
        } else if (!spec.empty() && spec[0] == '(') {
            std::size_t close = spec.find(')');
            if (close == std::string_view::npos || close + 1 >= spec.size() || spec[close + 1] != ':'
                || !ParseHex32(spec.substr(1, close - 1), value.type))
                return 1;
            spec = spec.substr(close + 2);
        } else {
            return 1;
        }

        // Gather the continuation lines: "...,\" followed by indented lines of hex data.
        std::string data(spec);
        std::size_t used = 1;
        for (;;) {
            std::string_view t = TrimRight(data);
            if (t.empty() || t.back() != '\\')
                break;
            data.resize(t.size() - 1);
            if (i + used >= lines.size() || !LooksLikeHexData(lines[i + used]))
                break;
            data.append(lines[i + used]);
            ++used;
        }
        if (!ParseHexList(data, value.data))
            return used;
        if (unicode && (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ)) {
            // Version 5.00 stores string data as UTF-16LE; the "A" view is code page 1252, and
            // our REGEDIT4 output writes the converted bytes.
            std::string converted = Utf16LeToCp1252(value.data.data(), value.data.size());
            value.data.assign(converted.begin(), converted.end());
            verbatim = false;
        }
        ok = true;
        return used;
    }

    static std::size_t IndexOf(const RegFile& f, const std::string& normalized)
    {
        auto it = f.FIndex.find(Fold(normalized));
        if (it != f.FIndex.end() && it->second < f.FKeys.size()
            && SameName(f.FKeys[it->second].path, normalized))
            return it->second;
        // RegKey::path is public and may have been changed through FindKey: look it up slowly.
        for (std::size_t k = 0; k < f.FKeys.size(); ++k)
            if (SameName(f.FKeys[k].path, normalized))
                return k;
        return kNone;
    }

    static std::size_t AddKey(RegFile& f, const std::string& normalized)
    {
        std::size_t k = IndexOf(f, normalized);
        if (k != kNone)
            return k;
        f.FKeys.push_back(RegKey{normalized, {}});
        f.FIndex[Fold(normalized)] = f.FKeys.size() - 1;
        return f.FKeys.size() - 1;
    }

    static const RegValue* FindIn(const RegKey& key, std::string_view name)
    {
        for (const RegValue& v : key.values)
            if (SameName(v.name, name))
                return &v;
        return nullptr;
    }

    static bool Same(const RegValue& a, const RegValue& b)
    {
        return a.type == b.type && a.data == b.data && SameName(a.name, b.name);
    }

    // Names cannot hold line breaks in this format; keep the file's structure intact.
    static std::string OneLine(std::string_view s)
    {
        std::string r(s);
        for (char& c : r)
            if (c == '\r' || c == '\n')
                c = '?';
        return r;
    }

    static std::string Quote(std::string_view s)
    {
        std::string r = "\"";
        for (char c : OneLine(s)) {
            if (c == '\\' || c == '"')
                r += '\\';
            r += c;
        }
        r += '"';
        return r;
    }

    // REG_SZ data that reads back the same from a quoted string: one trailing NUL, no other
    // control characters.
    static bool IsPlainString(const std::vector<std::uint8_t>& d)
    {
        if (d.empty() || d.back() != 0)
            return false;
        for (std::size_t i = 0; i + 1 < d.size(); ++i)
            if (d[i] < 0x20)
                return false;
        return true;
    }

    // One value in REGEDIT4 form; continuation lines are separated by '\n'.
    static std::string Format(const RegValue& v)
    {
        static const char* const kDigits = "0123456789abcdef";
        std::string s = v.name.empty() ? std::string("@") : Quote(v.name);
        s += '=';
        if (v.type == REG_SZ && IsPlainString(v.data)) {
            s += Quote(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
            return s;
        }
        if (v.type == REG_DWORD && v.data.size() == 4) {
            DWORD d = static_cast<DWORD>(v.data[0]) | static_cast<DWORD>(v.data[1]) << 8
                    | static_cast<DWORD>(v.data[2]) << 16 | static_cast<DWORD>(v.data[3]) << 24;
            s += "dword:";
            for (int shift = 28; shift >= 0; shift -= 4)
                s += kDigits[(d >> shift) & 0xF];
            return s;
        }
        if (v.type == REG_BINARY) {
            s += "hex:";
        } else {
            std::string t;
            DWORD type = v.type;
            do {
                t.insert(t.begin(), kDigits[type & 0xF]);
                type >>= 4;
            } while (type != 0);
            s += "hex(" + t + "):";
        }
        // Wrapped like regedit: a line ends after the comma that reaches column 76, and the
        // next one starts with two spaces.
        std::size_t col = s.size();
        for (std::size_t i = 0; i < v.data.size(); ++i) {
            s += kDigits[v.data[i] >> 4];
            s += kDigits[v.data[i] & 0xF];
            col += 2;
            if (i + 1 < v.data.size()) {
                s += ',';
                ++col;
                if (col >= 76) {
                    s += "\\\n  ";
                    col = 2;
                }
            }
        }
        return s;
    }
};

bool RegFile::Parse(const std::vector<std::uint8_t>& bytes, std::string* error)
{
    *this = RegFile();
    const std::string text = Impl::Decode(bytes);
    bool crlf = true;
    const std::vector<std::string_view> lines = Impl::SplitLines(text, crlf);

    std::size_t h = 0;
    while (h < lines.size() && Trim(lines[h]).empty())
        ++h;
    if (h == lines.size() || (Trim(lines[h]) != kAnsiHeader && Trim(lines[h]) != kUnicodeHeader)) {
        if (error != nullptr)
            *error = h == lines.size() ? "empty file, no REGEDIT4 header"
                                       : "no REGEDIT4 or \"Windows Registry Editor Version 5.00\" header";
        return false;
    }
    const bool unicode = Trim(lines[h]) == kUnicodeHeader;
    FCrlf = crlf;
    for (std::size_t i = 0; i < h; ++i)
        FItems.push_back(Item{Item::Text, std::string(lines[i]), 0, {}, true});
    FItems.push_back(Item{Item::Header, std::string(lines[h]), 0, {}, true});

    // Value names per key, folded, for "the later line wins" without quadratic lookups.
    std::vector<std::unordered_map<std::string, std::size_t>> names;
    std::size_t current = kNone;
    for (std::size_t i = h + 1; i < lines.size();) {
        const std::string_view line = lines[i];
        const std::string_view t = TrimLeft(line);
        Item item;
        item.text.assign(line);
        if (t.empty() || t[0] == ';') {
            ++i;
        } else if (t[0] == '[') {
            ++i;
            std::string path;
            current = kNone;
            if (Impl::ParseKeyLine(t, path)) {
                current = Impl::AddKey(*this, path);
                names.resize(FKeys.size());
                item.kind = Item::Key;
                item.key = current;
            }
        } else if (current == kNone) {
            ++i; // values of other roots, deleted keys or a broken key line
        } else {
            RegValue value;
            bool ok = false;
            bool verbatim = true;
            std::size_t used = Impl::ParseValue(lines, i, unicode, value, ok, verbatim);
            for (std::size_t k = 1; k < used; ++k) {
                item.text += '\n';
                item.text.append(lines[i + k]);
            }
            i += used;
            if (ok) {
                RegKey& key = FKeys[current];
                auto [it, added] = names[current].try_emplace(Fold(value.name), key.values.size());
                if (added)
                    key.values.push_back(value);
                else
                    key.values[it->second] = value;
                item.kind = Item::Value;
                item.key = current;
                item.value = std::move(value);
                item.verbatim = verbatim;
            }
        }
        FItems.push_back(std::move(item));
    }
    return true;
}

std::string RegFile::Serialize() const
{
    const std::string_view eol = FCrlf ? "\r\n" : "\n";
    std::string out;
    auto put = [&](std::string_view text) {
        for (char c : text) {
            if (c == '\n')
                out += eol;
            else
                out += c;
        }
        out += eol;
    };

    // Values the text already names (per key), and the item after which a key's new values go.
    std::vector<std::unordered_set<std::string>> named(FKeys.size());
    std::vector<std::size_t> last(FKeys.size(), kNone);
    bool header = false;
    for (std::size_t i = 0; i < FItems.size(); ++i) {
        const Item& item = FItems[i];
        header = header || item.kind == Item::Header;
        if ((item.kind == Item::Key || item.kind == Item::Value) && item.key < FKeys.size()) {
            last[item.key] = i;
            if (item.kind == Item::Value)
                named[item.key].insert(Fold(item.value.name));
        }
    }
    if (!header) {
        put(kAnsiHeader);
        out += eol;
    }

    for (std::size_t i = 0; i < FItems.size(); ++i) {
        const Item& item = FItems[i];
        const bool keyed = (item.kind == Item::Key || item.kind == Item::Value) && item.key < FKeys.size();
        if (item.kind == Item::Header) {
            put(kAnsiHeader);
        } else if (item.kind == Item::Value && keyed) {
            if (const RegValue* v = Impl::FindIn(FKeys[item.key], item.value.name)) {
                if (item.verbatim && Impl::Same(*v, item.value))
                    put(item.text);
                else
                    put(Impl::Format(*v));
            }
        } else if (item.kind != Item::Value) {
            put(item.text);
        }
        if (keyed && last[item.key] == i)
            for (const RegValue& v : FKeys[item.key].values)
                if (named[item.key].count(Fold(v.name)) == 0)
                    put(Impl::Format(v));
    }

    // Keys the text does not have yet go at the end, each followed by a blank line as regedit
    // writes them.
    const std::string blankLine = std::string(eol) + std::string(eol);
    for (std::size_t k = 0; k < FKeys.size(); ++k) {
        if (last[k] != kNone)
            continue;
        if (out.size() < blankLine.size() || out.compare(out.size() - blankLine.size(), blankLine.size(), blankLine) != 0)
            out += eol;
        const std::string& path = FKeys[k].path;
        put("[HKEY_LOCAL_MACHINE" + (path.empty() ? std::string() : "\\" + Impl::OneLine(path)) + "]");
        for (const RegValue& v : FKeys[k].values)
            put(Impl::Format(v));
        out += eol;
    }
    return out;
}

RegKey* RegFile::FindKey(const std::string& path)
{
    std::size_t k = Impl::IndexOf(*this, NormalizePath(path));
    return k == kNone ? nullptr : &FKeys[k];
}

RegKey& RegFile::CreateKey(const std::string& path)
{
    return FKeys[Impl::AddKey(*this, NormalizePath(path))];
}

const RegValue* RegFile::FindValue(const std::string& path, const std::string& name) const
{
    std::size_t k = Impl::IndexOf(*this, NormalizePath(path));
    return k == kNone ? nullptr : Impl::FindIn(FKeys[k], name);
}

void RegFile::SetValue(const std::string& path, const RegValue& value)
{
    RegKey& key = CreateKey(path);
    for (RegValue& v : key.values)
        if (SameName(v.name, value.name)) {
            // The name keeps the spelling it has, as on Windows.
            v.type = value.type;
            v.data = value.data;
            return;
        }
    key.values.push_back(value);
}

bool RegFile::Load(const std::string& path, std::string* error)
{
    std::vector<std::uint8_t> bytes;
    if (int e = ReadWholeFile(path, bytes); e != 0) {
        *this = RegFile();
        if (error != nullptr)
            *error = "cannot read " + path + ": " + std::strerror(e);
        errno = e;
        return false;
    }
    std::string why;
    if (!Parse(bytes, &why)) {
        if (error != nullptr)
            *error = path + ": not a registry file (" + why + ")";
        errno = EBADMSG;
        return false;
    }
    return true;
}

bool RegFile::SaveAtomic(const std::string& path, std::string* error) const
{
    auto fail = [&](const std::string& what, int e) {
        if (error != nullptr)
            *error = what + ": " + std::strerror(e);
        errno = e;
        return false;
    };

    // Replace the file a symbolic link points to, not the link.
    std::string target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    const std::string dir = DirName(target);
    const std::size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    const std::string text = Serialize();
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "/." + base + "." + std::to_string(::getpid()) + "."
             + std::to_string(counter.fetch_add(1)) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return fail("cannot write " + path, errno);
    }
    if (fd < 0)
        return fail("cannot write " + path, EEXIST);

    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // Keep the mode and, where we may, the owner of the file we replace.
        ::fchmod(fd, st.st_mode & 07777);
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // not permitted for ordinary users: the file becomes ours, as any rewrite would
        }
    }
    if (!WriteAll(fd, text) || ::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail("cannot write " + path, e);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail("cannot write " + path, e);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail("cannot replace " + path, e);
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// --- Win32-like calls ------------------------------------------------------------------------

namespace {

std::mutex gMutex;          // guards gHandles and serialises this process's file updates
std::set<HKEY> gHandles;    // every handle handed out and not yet closed

enum class Loaded { Ok, Missing, Unreadable, Unparseable };

Loaded LoadRegistry(const std::string& file, RegFile& reg)
{
    std::vector<std::uint8_t> bytes;
    int e = ReadWholeFile(file, bytes);
    if (e == ENOENT || e == ENOTDIR) {
        reg = RegFile();
        return Loaded::Missing;
    }
    if (e == EINVAL || e == EISDIR || e == EFBIG)
        return Loaded::Unparseable;
    if (e != 0)
        return Loaded::Unreadable;
    return reg.Parse(bytes) ? Loaded::Ok : Loaded::Unparseable;
}

LONG LoadError(Loaded result)
{
    return result == Loaded::Unparseable ? ERROR_BADDB : ERROR_ACCESS_DENIED;
}

// Our handle or HKEY_LOCAL_MACHINE; nullptr for anything else. Call with gMutex held.
HKEY__* Lookup(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return &gLocalMachine;
    return gHandles.count(key) != 0 ? key : nullptr;
}

} // namespace

// A key with no line of its own exists when a key below it has one (regedit creates the
// parents of every key it imports).
bool RegFileHasKeyBelow(const RegFile& reg, const std::string& path)
{
    const std::string prefix = path + "\\";
    for (const RegKey& k : reg.FKeys)
        if (k.path.size() > prefix.size() && SameName(std::string_view(k.path).substr(0, prefix.size()), prefix))
            return true;
    return false;
}

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD /*reserved*/, char* /*keyClass*/,
                     DWORD /*options*/, DWORD samDesired, void* /*securityAttributes*/,
                     HKEY* result, DWORD* disposition)
{
    if (result == nullptr || subKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    for (const char* p = subKey; *p != '\0'; ++p)
        if (*p == '\r' || *p == '\n')
            return ERROR_INVALID_PARAMETER; // a key line cannot hold them
    std::lock_guard<std::mutex> guard(gMutex);
    HKEY__* parent = Lookup(key);
    if (parent == nullptr)
        return ERROR_INVALID_HANDLE;
    const std::string file = parent == &gLocalMachine ? RegistryFilePath() : parent->file;
    const std::string path = NormalizePath(parent->path + "\\" + subKey);

    RegistryWriteLock lock(file);
    RegFile reg;
    const Loaded loaded = LoadRegistry(file, reg);
    if (loaded == Loaded::Unreadable || loaded == Loaded::Unparseable)
        return LoadError(loaded);

    DWORD how = REG_OPENED_EXISTING_KEY;
    const RegKey* existing = reg.FindKey(path);
    if (existing == nullptr && !path.empty() && !RegFileHasKeyBelow(reg, path)) {
        reg.CreateKey(path);
        if (!reg.SaveAtomic(file))
            return ERROR_ACCESS_DENIED; // quietly: the caller decides what to tell the user
        how = REG_CREATED_NEW_KEY;
    }
    auto* handle = new HKEY__;
    handle->file = file;
    handle->path = path;
    handle->access = samDesired;
    if (existing != nullptr)
        handle->snapshot = *existing;
    handle->snapshot.path = path;
    gHandles.insert(handle);
    *result = handle;
    if (disposition != nullptr)
        *disposition = how;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData)
{
    if (reserved != nullptr || (data != nullptr && cbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(gMutex);
    HKEY__* handle = Lookup(key);
    if (handle == nullptr)
        return ERROR_INVALID_HANDLE;
    RegKey root;
    const RegKey* values = &handle->snapshot;
    if (handle == &gLocalMachine) {
        // The root has no snapshot of its own: read it now.
        RegFile reg;
        const Loaded loaded = LoadRegistry(RegistryFilePath(), reg);
        if (loaded == Loaded::Unreadable || loaded == Loaded::Unparseable)
            return LoadError(loaded);
        if (const RegKey* k = reg.FindKey(""))
            root = *k;
        values = &root;
    } else if ((handle->access & KEY_QUERY_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    const std::string_view name = valueName != nullptr ? valueName : "";
    const RegValue* value = nullptr;
    for (const RegValue& v : values->values)
        if (SameName(v.name, name)) {
            value = &v;
            break;
        }
    if (value == nullptr)
        return ERROR_FILE_NOT_FOUND;
    const DWORD size = static_cast<DWORD>(value->data.size());
    if (type != nullptr)
        *type = value->type;
    if (data == nullptr) {
        if (cbData != nullptr)
            *cbData = size;
        return ERROR_SUCCESS;
    }
    if (*cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0)
        std::memcpy(data, value->data.data(), size);
    *cbData = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, const char* valueName, DWORD /*reserved*/, DWORD type,
                    const BYTE* data, DWORD cbData)
{
    if (data == nullptr && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    const std::string name = valueName != nullptr ? valueName : "";
    if (name.find_first_of("\r\n") != std::string::npos)
        return ERROR_INVALID_PARAMETER; // a value line cannot hold them
    std::lock_guard<std::mutex> guard(gMutex);
    HKEY__* handle = Lookup(key);
    if (handle == nullptr)
        return ERROR_INVALID_HANDLE;
    const bool root = handle == &gLocalMachine;
    if (!root && (handle->access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    const std::string file = root ? RegistryFilePath() : handle->file;

    RegistryWriteLock lock(file);
    RegFile reg;
    const Loaded loaded = LoadRegistry(file, reg);
    if (loaded == Loaded::Unreadable || loaded == Loaded::Unparseable)
        return LoadError(loaded);
    RegValue value;
    value.name = name;
    value.type = type;
    if (cbData != 0)
        value.data.assign(data, data + cbData);
    reg.SetValue(handle->path, value);
    if (!reg.SaveAtomic(file)) {
        const int e = errno;
        return (e == EACCES || e == EPERM || e == EROFS || e == ENOENT || e == ENOTDIR)
                   ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
    }
    if (!root) {
        // The handle sees what it wrote, as on Windows.
        bool replaced = false;
        for (RegValue& v : handle->snapshot.values)
            if (SameName(v.name, name)) {
                v.type = value.type;
                v.data = value.data;
                replaced = true;
                break;
            }
        if (!replaced)
            handle->snapshot.values.push_back(value);
    }
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS; // predefined keys may be closed and stay usable
    std::lock_guard<std::mutex> guard(gMutex);
    if (gHandles.erase(key) == 0)
        return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}
