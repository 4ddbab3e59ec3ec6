// The registry file's model: the keys and values of a regedit export, read and written; see
// registry_format.h. The syntax of its lines is registry_text's.
//
// The file is kept as the bytes that were read. Parsing walks it once and indexes the key
// lines; a key's values are decoded when the key is first looked at. Writing copies the source
// and splices in only the lines of values that changed and the keys that were added, encoded
// the way the file is (code page 1252, UTF-8 or UTF-16LE), so nothing that is not ours changes
// by a single byte, and both directions stay linear in the size of the file.

#include "registry_format.h"
#include "registry_file_p.h"
#include "registry_text_p.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

using namespace regtext;

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::string_view kAnsiHeader = "REGEDIT4";
constexpr std::string_view kUnicodeHeader = "Windows Registry Editor Version 5.00";

// Folded value names to their slots. A key may hold hundreds of thousands of values: the names
// share one buffer and the table is open addressing, so there is no allocation per name.
class NameIndex {
public:
    // The slot of `folded`, or kNone.
    std::uint32_t Find(View32 folded) const { return Find(folded, Hash(folded)); }

    // `folded` gets the next slot, Size(); it must not be there yet.
    void Add(View32 folded)
    {
        FStart.push_back(static_cast<std::uint32_t>(FNames.size()));
        FNames.append(folded);
        FHash.push_back(Hash(folded));
        if (FHash.size() * 2 > FTable.size()) {
            std::vector<std::uint32_t>(std::max<std::size_t>(16, FTable.size() * 2)).swap(FTable);
            for (std::uint32_t slot = 0; slot < FHash.size(); ++slot)
                Place(slot);
        } else {
            Place(static_cast<std::uint32_t>(FHash.size() - 1));
        }
    }

    std::uint32_t Size() const { return static_cast<std::uint32_t>(FHash.size()); }

private:
    static std::uint64_t Hash(View32 s) { return std::hash<View32>()(s); }

    View32 Name(std::uint32_t slot) const
    {
        const std::size_t end = slot + 1 < FStart.size() ? FStart[slot + 1] : FNames.size();
        return View32(FNames).substr(FStart[slot], end - FStart[slot]);
    }

    std::uint32_t Find(View32 folded, std::uint64_t hash) const
    {
        if (FTable.empty())
            return kNone;
        const std::size_t mask = FTable.size() - 1;
        for (std::size_t i = hash & mask; FTable[i] != 0; i = (i + 1) & mask) {
            const std::uint32_t slot = FTable[i] - 1;
            if (FHash[slot] == hash && Name(slot) == folded)
                return slot;
        }
        return kNone;
    }

    void Place(std::uint32_t slot)
    {
        const std::size_t mask = FTable.size() - 1;
        std::size_t i = FHash[slot] & mask;
        while (FTable[i] != 0)
            i = (i + 1) & mask;
        FTable[i] = slot + 1;
    }

    Text32 FNames;                     // every name, back to back
    std::vector<std::uint32_t> FStart; // where each slot's name starts in FNames
    std::vector<std::uint64_t> FHash;
    std::vector<std::uint32_t> FTable; // slot + 1; 0 when free
};

// --- the source text ---------------------------------------------------------------------------

enum class Encoding : std::uint8_t { Ansi, Utf8, Utf16 };

struct Line {
    std::size_t begin;   // first byte
    std::size_t content; // end of the text: before the line break and carriage returns before it
    std::size_t next;    // first byte of the next line
    bool broken;         // ends in a line break (the last line of a file may not)
};

// The file's bytes read as lines of characters in its encoding.
struct Source {
    const std::uint8_t* p = nullptr;
    std::size_t begin = 0; // after the byte order mark
    std::size_t end = 0;   // end of whole characters units (UTF-16: an odd last byte is left out)
    Encoding enc = Encoding::Ansi;

    std::size_t Width() const { return enc == Encoding::Utf16 ? 2 : 1; }
    char32_t Unit(std::size_t at) const
    {
        return enc == Encoding::Utf16 ? static_cast<char32_t>(p[at] | (p[at + 1] << 8)) : p[at];
    }

    Line LineAt(std::size_t from) const
    {
        std::size_t nl = end;
        const std::uint8_t* q = p + from;
        while (q < p + end) {
            q = static_cast<const std::uint8_t*>(std::memchr(q, '\n', static_cast<std::size_t>(p + end - q)));
            if (q == nullptr)
                break;
            const std::size_t at = static_cast<std::size_t>(q - p);
            if (enc != Encoding::Utf16 || ((at - begin) % 2 == 0 && p[at + 1] == 0)) {
                nl = at;
                break;
            }
            ++q;
        }
        const std::size_t w = Width();
        std::size_t content = nl;
        // Stray carriage returns before a line break belong to the line break.
        while (content > from && Unit(content - w) == '\r')
            content -= w;
        return {from, content, nl < end ? nl + w : end, nl < end};
    }

    // The first character that is not a blank at or after `at` (before `stop`), or `stop`.
    std::size_t SkipBlanks(std::size_t at, std::size_t stop) const
    {
        while (at < stop && IsBlank(Unit(at)))
            at += Width();
        return at;
    }

    // Characters of [from, to) appended to `out`. UTF-8 bytes that are not valid UTF-8 are
    // taken as code page 1252, so a file saved in the wrong encoding still reads sensibly.
    void Decode(std::size_t from, std::size_t to, Text32& out) const
    {
        if (enc == Encoding::Ansi) {
            for (std::size_t i = from; i < to; ++i)
                out += Cp1252ToUnicode(p[i]);
        } else if (enc == Encoding::Utf16) {
            std::size_t i = from;
            while (i + 1 < to) {
                char32_t u = Unit(i);
                i += 2;
                if (u >= 0xD800 && u <= 0xDBFF && i + 1 < to) {
                    const char32_t v = Unit(i);
                    if (v >= 0xDC00 && v <= 0xDFFF) {
                        i += 2;
                        u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
                    }
                }
                out += u; // a lone surrogate stays itself: a name no "A" call can spell
            }
        } else {
            std::size_t i = from;
            while (i < to) {
                const std::uint8_t c = p[i];
                if (c < 0x80) {
                    out += c;
                    ++i;
                    continue;
                }
                const std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2
                    : (c >= 0xE0 && c <= 0xEF)                   ? 3
                    : (c >= 0xF0 && c <= 0xF4)                   ? 4
                                                                 : 0;
                bool ok = len != 0 && len <= to - i;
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
                    out += Cp1252ToUnicode(c);
                    ++i;
                    continue;
                }
                out += cp;
                i += len;
            }
        }
    }

    // Characters in the file's encoding. What we write came from code page 1252, so every
    // character has its byte there.
    void Encode(View32 s, std::string& out) const
    {
        if (enc == Encoding::Ansi) {
            for (char32_t cp : s) {
                std::uint8_t b = '?';
                UnicodeToCp1252(cp, b);
                out += static_cast<char>(b);
            }
            return;
        }
        for (char32_t cp : s) {
            if (enc == Encoding::Utf8)
                AppendUtf8(out, cp);
            else
                AppendUtf16Le(cp, out);
        }
    }

    static void AppendUtf16Le(char32_t cp, std::string& out)
    {
        const auto unit = [&out](char32_t u) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>((u >> 8) & 0xFF);
        };
        if (cp < 0x10000) {
            unit(cp);
        } else {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
};

} // namespace

std::string NormalizeKeyPath(const std::string& path)
{
    return NormalizePath(path);
}

std::u32string FoldedName(std::string_view ansi)
{
    return FoldedAnsi(ansi);
}

// --- RegFile -----------------------------------------------------------------------------------

struct RegFile::Impl {
    // One key line of the source; a section runs from it to the next key line.
    struct Section {
        std::uint32_t begin;
        std::uint32_t next; // the key's next section; kNone at its last; kOther: not one of ours
    };
    static constexpr std::uint32_t kOther = 0xFFFFFFFE;
    // A key the source names, by a key line or a deletion line: its sections, the hash of its
    // folded path, the line that names it first, and its last deletion ("[-path]"; 0 for none:
    // the header comes first, so no deletion line starts at 0).
    struct KeyEntry {
        std::uint32_t first; // kNone: only deletions name it
        std::uint32_t last;
        std::uint64_t hash;
        std::uint32_t named;
        std::uint32_t deleted;
    };
    // A key that was looked at or added: its values in the order they first appear, and for
    // each whether an import leaves it there, where its last word stands in the source (from
    // the start of its first line to the end of the text of its last; the line break stays),
    // and what changed.
    struct Open {
        RegKey view;  // every value ever named, present or not
        RegKey shown; // the present ones, when some are not
        bool shownStale = true;
        std::vector<std::uint8_t> present;    // an import leaves the value there
        std::vector<std::uint8_t> lossy;      // the "A" view lost characters of the value
        std::vector<std::uint8_t> changed;    // set since it was read: to be written
        std::vector<std::uint32_t> wordBegin; // kNone: no line of the source sets it last
        std::vector<std::uint32_t> wordEnd;
        std::size_t absent = 0; // values not present
        NameIndex byName;
        std::size_t insertAt = 0; // new values go here: after the last value line of the key's last section
        bool breakFirst = false;  // ... which is the last line and has no line break
        bool inSource = false;    // the source has a section of it that an import keeps
        bool dirty = false;

        const RegKey& Values()
        {
            if (absent == 0)
                return view;
            if (shownStale) {
                shown.path = view.path;
                shown.values.clear();
                for (std::size_t i = 0; i < view.values.size(); ++i)
                    if (present[i])
                        shown.values.push_back(view.values[i]);
                shownStale = false;
            }
            return shown;
        }

        void SetPresent(std::uint32_t slot, bool on)
        {
            if (present[slot] != static_cast<std::uint8_t>(on)) {
                present[slot] = on;
                if (on)
                    --absent;
                else
                    ++absent;
            }
            shownStale = true;
        }
    };

    std::vector<std::uint8_t> bytes;
    bool parsed = false; // bytes hold a file with a header
    Source src;
    bool unicode = false;   // version 5.00: string data as UTF-16LE
    bool crlf = true;       // line breaks of new lines: those of the file's first line
    bool deletions = false; // the source deletes a key of ours somewhere
    std::vector<Section> sections;
    std::vector<KeyEntry> keys;
    std::vector<std::uint32_t> table;      // open addressing over `keys`: index + 1, 0 when free
    std::unordered_map<Text32, Open> open; // by folded path
    std::vector<const Text32*> added;      // folded paths of keys written at the end, in order

    static std::uint64_t Hash(View32 folded) { return std::hash<View32>()(folded); }

    // The folded path of a source key, from the line that names it first.
    Text32 FoldedPathOf(const KeyEntry& k) const
    {
        const Line line = src.LineAt(k.named);
        Text32 text, path;
        src.Decode(src.SkipBlanks(line.begin, line.content), line.content, text);
        ParseKeyLine(text, path);
        return FoldedKey(path);
    }

    // The source key with this folded path, or kNone.
    std::uint32_t Lookup(View32 folded, std::uint64_t hash) const
    {
        if (table.empty())
            return kNone;
        const std::size_t mask = table.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = table[i];
            if (slot == 0)
                return kNone;
            const KeyEntry& k = keys[slot - 1];
            if (k.hash == hash && FoldedPathOf(k) == folded)
                return slot - 1;
        }
    }

    void Insert(std::uint32_t key)
    {
        const std::size_t mask = table.size() - 1;
        std::size_t i = keys[key].hash & mask;
        while (table[i] != 0)
            i = (i + 1) & mask;
        table[i] = key + 1;
    }

    void Grow()
    {
        std::vector<std::uint32_t>(std::max<std::size_t>(64, table.size() * 2)).swap(table);
        for (std::uint32_t k = 0; k < keys.size(); ++k)
            Insert(k);
    }

    // Where the import last deletes this key, itself or a key above it; 0 when nowhere. Only
    // the sections after it count: a deletion takes every value and key below with it.
    std::uint32_t LastDeletion(View32 folded) const
    {
        if (!deletions)
            return 0;
        std::uint32_t last = 0;
        for (std::size_t end = 0;; ++end) {
            end = folded.find('\\', end);
            const View32 prefix = folded.substr(0, end);
            const std::uint32_t k = Lookup(prefix, Hash(prefix));
            if (k != kNone)
                last = std::max(last, keys[k].deleted);
            if (end == View32::npos)
                return last;
        }
    }

    // New lines get the line break of the file's first line.
    void NoteLineBreak(const Line& line, bool& first)
    {
        if (!first || !line.broken)
            return;
        const std::size_t w = src.Width();
        crlf = line.next - line.begin >= 2 * w && src.Unit(line.next - 2 * w) == '\r';
        first = false;
    }

    bool Index(std::string* error)
    {
        const std::uint8_t* p = bytes.data();
        const std::size_t n = bytes.size();
        src = Source{p, 0, n, Encoding::Ansi};
        if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE)
            src = Source{p, 2, 2 + (n - 2) / 2 * 2, Encoding::Utf16};
        else if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
            src = Source{p, 3, n, Encoding::Utf8};

        // The header: the first line that is not blank. Without a byte order mark it also tells
        // the encoding, being ASCII either way.
        std::size_t at = src.begin;
        bool firstBreak = true;
        Line line{};
        Text32 header;
        for (;;) {
            if (at >= src.end) {
                if (error != nullptr)
                    *error = "empty file, no REGEDIT4 header";
                return false;
            }
            line = src.LineAt(at);
            NoteLineBreak(line, firstBreak);
            src.Decode(line.begin, line.content, header);
            if (!Trim(header).empty())
                break;
            header.clear();
            at = line.next;
        }
        const View32 h = Trim(header);
        const bool ansiHeader = Equals(h, kAnsiHeader);
        unicode = Equals(h, kUnicodeHeader);
        if (!ansiHeader && !unicode) {
            if (error != nullptr)
                *error = "no REGEDIT4 or \"Windows Registry Editor Version 5.00\" header";
            return false;
        }
        if (src.enc == Encoding::Ansi && unicode)
            src.enc = Encoding::Utf8;

        // Key lines and deletions, in one pass.
        Text32 text, path;
        for (at = line.next; at < src.end;) {
            line = src.LineAt(at);
            NoteLineBreak(line, firstBreak);
            const std::size_t start = src.SkipBlanks(line.begin, line.content);
            if (start < line.content && src.Unit(start) == '[') {
                text.clear();
                src.Decode(start, line.content, text);
                const auto begin = static_cast<std::uint32_t>(line.begin);
                const KeyLine kind = ParseKeyLine(text, path);
                // A deletion line holds no values: what follows it up to the next key line is
                // not ours, as after a key of another root.
                const auto section = static_cast<std::uint32_t>(sections.size());
                sections.push_back({begin, kind == KeyLine::Key ? kNone : kOther});
                if (kind != KeyLine::Other) {
                    const Text32 folded = FoldedKey(path);
                    const std::uint64_t hash = Hash(folded);
                    std::uint32_t current = Lookup(folded, hash);
                    if (current == kNone) {
                        current = static_cast<std::uint32_t>(keys.size());
                        keys.push_back({kNone, kNone, hash, begin, 0});
                        if (keys.size() * 2 > table.size())
                            Grow();
                        else
                            Insert(current);
                    }
                    KeyEntry& k = keys[current];
                    if (kind == KeyLine::Deletion) {
                        k.deleted = begin;
                        deletions = true;
                    } else if (k.first == kNone) {
                        k.first = k.last = section;
                    } else {
                        sections[k.last].next = section;
                        k.last = section;
                    }
                }
            }
            at = line.next;
        }
        parsed = true;
        return true;
    }

    std::size_t SectionEnd(std::uint32_t s) const { return s + 1 < sections.size() ? sections[s + 1].begin : src.end; }

    // A value read from the source: a later line sets it again, in the place of the first.
    static std::uint32_t Put(Open& o, View32 fold, RegValue value, bool lossy)
    {
        std::uint32_t slot = o.byName.Find(fold);
        if (slot == kNone) {
            slot = o.byName.Size();
            o.byName.Add(fold);
            o.view.values.push_back(std::move(value));
            o.present.push_back(1);
            o.lossy.push_back(lossy);
            o.changed.push_back(0);
            o.wordBegin.push_back(kNone);
            o.wordEnd.push_back(kNone);
        } else {
            o.view.values[slot] = std::move(value);
            o.lossy[slot] = lossy;
            o.SetPresent(slot, true);
        }
        return slot;
    }

    // Reads the values of source key `key` into `o` as an import leaves them: the sections
    // after `deleted` in order, a later line winning, "name"=- deleting.
    void Materialize(std::uint32_t key, std::uint32_t deleted, Open& o) const
    {
        Text32 text;
        ParsedValue v;
        for (std::uint32_t s = keys[key].first; s != kNone; s = sections[s].next) {
            if (sections[s].begin < deleted)
                continue;
            o.inSource = true;
            const std::size_t end = SectionEnd(s);
            Line line = src.LineAt(sections[s].begin);
            o.insertAt = line.next;
            o.breakFirst = !line.broken;
            std::size_t at = line.next;
            while (at < end) {
                line = src.LineAt(at);
                const std::size_t start = src.SkipBlanks(line.begin, line.content);
                if (start == line.content || src.Unit(start) == ';') {
                    at = line.next;
                    continue;
                }
                Line last = line;
                auto more = [&](Text32& out) {
                    if (last.next >= end)
                        return false;
                    last = src.LineAt(last.next);
                    src.Decode(last.begin, last.content, out);
                    return true;
                };
                bool ok = false;
                text.clear();
                src.Decode(line.begin, line.content, text);
                const std::size_t used = ParseValue(text, more, unicode, v, ok);
                // `more` may have looked one line past the value; the value ends at line `used`.
                last = line;
                for (std::size_t k = 1; k < used; ++k)
                    last = src.LineAt(last.next);
                at = last.next;
                if (!ok && !v.deletion)
                    continue;
                // New values go after the last line that sets or deletes one, so that no
                // deletion of theirs follows them.
                o.insertAt = last.next;
                o.breakFirst = !last.broken;
                for (char32_t& c : v.name)
                    c = Fold(c);
                if (v.deletion) {
                    const std::uint32_t slot = o.byName.Find(v.name);
                    if (slot != kNone) {
                        o.SetPresent(slot, false);
                        o.wordBegin[slot] = o.wordEnd[slot] = kNone;
                    }
                    continue;
                }
                const std::uint32_t slot = Put(o, v.name, std::move(v.value), v.lossy);
                o.wordBegin[slot] = static_cast<std::uint32_t>(line.begin);
                o.wordEnd[slot] = static_cast<std::uint32_t>(last.content);
            }
        }
    }

    // The key with this path (as the "A" calls spell it); nullptr when an import of the source
    // leaves it without a line of its own and `create` is false. A key the import deletes and
    // that is created again is written at the end, after every deletion.
    Open* Find(const std::string& path, bool create)
    {
        const std::string normalized = NormalizePath(path);
        Text32 folded = FoldedAnsi(normalized);
        if (auto it = open.find(folded); it != open.end())
            return &it->second;
        const std::uint32_t key = Lookup(folded, Hash(folded));
        const std::uint32_t deleted = key != kNone ? LastDeletion(folded) : 0;
        const bool live = key != kNone && keys[key].last != kNone && sections[keys[key].last].begin > deleted;
        if (!live && !create)
            return nullptr;
        auto [it, isNew] = open.try_emplace(std::move(folded));
        Open& o = it->second;
        o.view.path = normalized;
        if (live) {
            Materialize(key, deleted, o);
        } else {
            o.dirty = true;
            added.push_back(&it->first);
        }
        return &o;
    }

    // Text of ours in the file's encoding, '\n' written as the file's line break.
    std::string Encode(const Text32& s) const
    {
        Text32 t;
        t.reserve(s.size() + 8);
        for (char32_t c : s) {
            if (c == '\n' && crlf)
                t += '\r';
            t += c;
        }
        std::string out;
        src.Encode(t, out);
        return out;
    }

    // Line breaks at the end of the source's text, blank lines counted by their break (a
    // carriage return alone does not end a line).
    int TrailingBreaks() const
    {
        int breaks = 0;
        const std::size_t w = src.Width();
        for (std::size_t at = src.end; at >= src.begin + w && breaks < 2;) {
            at -= w;
            const char32_t c = src.Unit(at);
            if (c == '\n')
                ++breaks;
            else if (c != '\r')
                break;
        }
        return breaks;
    }

    struct Edit {
        std::size_t begin;
        std::size_t end;
        std::string bytes;
    };

    // A changed value takes the place of its last word in the source; one that has none there
    // (new, or deleted by a later line) goes after the last value line of the key's last
    // section. Either way no later line of the file deletes or sets it again.
    template <class Sink>
    void Emit(Sink& put) const
    {
        if (!parsed) {
            // A registry started from nothing.
            const std::string start = std::string(kAnsiHeader) + "\r\n\r\n";
            put(reinterpret_cast<const std::uint8_t*>(start.data()), start.size());
            EmitAdded(put, 2);
            return;
        }
        std::vector<Edit> edits;
        for (const auto& [folded, o] : open) {
            if (!o.dirty || !o.inSource)
                continue;
            Text32 lines;
            if (o.breakFirst)
                lines += '\n';
            bool any = false;
            for (std::size_t i = 0; i < o.view.values.size(); ++i) {
                if (!o.changed[i] || !o.present[i])
                    continue;
                if (o.wordBegin[i] != kNone) {
                    edits.push_back({o.wordBegin[i], o.wordEnd[i], Encode(Format(o.view.values[i], unicode))});
                } else {
                    lines += Format(o.view.values[i], unicode) + U"\n";
                    any = true;
                }
            }
            if (any)
                edits.push_back({o.insertAt, o.insertAt, Encode(lines)});
        }
        std::sort(edits.begin(), edits.end(),
                  [](const Edit& a, const Edit& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
        const std::uint8_t* p = bytes.data();
        std::size_t pos = 0;
        for (const Edit& e : edits) {
            put(p + pos, e.begin - pos);
            put(reinterpret_cast<const std::uint8_t*>(e.bytes.data()), e.bytes.size());
            pos = e.end;
        }
        put(p + pos, src.end - pos);
        const bool insertedAtEnd = !edits.empty() && edits.back().begin == src.end && edits.back().end == src.end;
        EmitAdded(put, insertedAtEnd ? 1 : TrailingBreaks());
        put(p + src.end, bytes.size() - src.end); // an odd last byte of a UTF-16 file
    }

    // Keys the source does not have, or deletes for good, go at the end, after a blank line,
    // each followed by a blank line as regedit writes them. `breaks`: line breaks the text
    // ends with so far.
    template <class Sink>
    void EmitAdded(Sink& put, int breaks) const
    {
        if (added.empty())
            return;
        Text32 text;
        for (int i = breaks; i < 2; ++i)
            text += '\n';
        for (const Text32* folded : added) {
            const Open& o = open.at(*folded);
            text += U"[HKEY_LOCAL_MACHINE";
            if (!o.view.path.empty())
                text += U"\\" + OneLine(FromAnsi(o.view.path));
            text += U"]\n";
            for (std::size_t i = 0; i < o.view.values.size(); ++i)
                if (o.present[i])
                    text += Format(o.view.values[i], unicode) + U"\n";
            text += '\n';
        }
        // (A registry started from nothing has the defaults: code page 1252, CRLF.)
        const std::string out = Encode(text);
        put(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    }
};

RegFile::RegFile() : FImpl(std::make_unique<Impl>()) {}
RegFile::~RegFile() = default;
RegFile::RegFile(RegFile&&) noexcept = default;
RegFile& RegFile::operator=(RegFile&&) noexcept = default;

bool RegFile::Parse(const std::vector<std::uint8_t>& bytes, std::string* error)
{
    return Parse(std::vector<std::uint8_t>(bytes), error);
}

bool RegFile::Parse(std::vector<std::uint8_t>&& bytes, std::string* error)
{
    FImpl = std::make_unique<Impl>();
    if (bytes.size() > kMaxRegistryFileSize) {
        if (error != nullptr)
            *error = "larger than " + std::to_string(kMaxRegistryFileSize >> 20) + " MiB";
        return false;
    }
    FImpl->bytes = std::move(bytes);
    if (FImpl->Index(error))
        return true;
    FImpl = std::make_unique<Impl>();
    return false;
}

std::string RegFile::Serialize() const
{
    std::string out;
    auto put = [&](const std::uint8_t* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); };
    FImpl->Emit(put);
    return out;
}

const RegKey* RegFile::FindKey(const std::string& path)
{
    Impl::Open* o = FImpl->Find(path, false);
    return o != nullptr ? &o->Values() : nullptr;
}

void RegFile::CreateKey(const std::string& path)
{
    FImpl->Find(path, true);
}

const RegValue* RegFile::FindValue(const std::string& path, const std::string& name)
{
    Impl::Open* o = FImpl->Find(path, false);
    if (o == nullptr)
        return nullptr;
    const std::uint32_t slot = o->byName.Find(FoldedAnsi(name));
    return slot != kNone && o->present[slot] ? &o->view.values[slot] : nullptr;
}

void RegFile::SetValue(const std::string& path, const RegValue& value)
{
    Impl::Open& o = *FImpl->Find(path, true);
    const Text32 folded = FoldedAnsi(value.name);
    const std::uint32_t slot = o.byName.Find(folded);
    o.shownStale = true;
    if (slot == kNone) {
        o.byName.Add(folded);
        o.view.values.push_back(value);
        o.present.push_back(1);
        o.lossy.push_back(0);
        o.changed.push_back(1);
        o.wordBegin.push_back(kNone);
        o.wordEnd.push_back(kNone);
        o.dirty = true;
        return;
    }
    RegValue& v = o.view.values[slot];
    // The same value again changes nothing, not even its spelling in the file.
    if (o.present[slot] && !o.lossy[slot] && v.type == value.type && v.data == value.data)
        return;
    // The name keeps the spelling it has, as on Windows.
    v.type = value.type;
    v.data = value.data;
    o.SetPresent(slot, true);
    o.lossy[slot] = 0;
    o.changed[slot] = 1;
    o.dirty = true;
}

bool RegFile::HasKeyBelow(const std::string& path) const
{
    const Text32 folded = FoldedAnsi(NormalizePath(path));
    const Text32 prefix = folded + U"\\";
    auto below = [&](const Text32& f) { return f.compare(0, prefix.size(), prefix) == 0; };
    // A key below counts when an import creates it after the last deletion of this one.
    const std::uint32_t deleted = FImpl->LastDeletion(folded);
    for (const Impl::KeyEntry& k : FImpl->keys)
        if (k.last != kNone && FImpl->sections[k.last].begin > deleted && below(FImpl->FoldedPathOf(k)))
            return true;
    for (const Text32* f : FImpl->added)
        if (below(*f))
            return true;
    return false;
}

bool RegFile::Load(const std::string& path, std::string* error, bool* missing)
{
    FImpl = std::make_unique<Impl>();
    std::vector<std::uint8_t> bytes;
    const ReadResult r = ReadWholeFile(path, bytes);
    if (missing != nullptr)
        *missing = r.missing;
    if (r.error != 0) {
        if (error != nullptr)
            *error = "cannot read " + path + ": " + r.what;
        errno = r.error;
        return false;
    }
    std::string why;
    if (!Parse(std::move(bytes), &why)) {
        if (error != nullptr)
            *error = path + ": not a registry file (" + why + ")";
        errno = EBADMSG;
        return false;
    }
    return true;
}

bool RegFile::SaveAtomic(const std::string& path, std::string* error) const
{
    return ReplaceFileAtomic(
        path, [this](const ByteSink& put) { FImpl->Emit(put); }, error);
}
