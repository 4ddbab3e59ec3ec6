// The lines of a regedit export as text: characters and names in code page 1252, names
// compared without regard to case, and the key lines and value lines read and written. The
// file model (registry_format.cpp) is built on these; nothing here knows the model. Only the
// registry units include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "registry_value.h"

namespace regtext {

using Text32 = std::u32string;
using View32 = std::u32string_view;

// --- characters ------------------------------------------------------------------------------

// The "A" view of Unicode text: characters code page 1252 lacks become '?', and `lossy` says so.
std::string ToAnsi(View32 s, bool& lossy);
Text32 FromAnsi(std::string_view s);

// Registry names compare without regard to case, as Windows does: by simple upper case.
char32_t FoldBeyondAscii(char32_t c);
inline char32_t Fold(char32_t c)
{
    if (c < 0x80)
        return c >= 'a' && c <= 'z' ? c - 0x20 : c;
    return FoldBeyondAscii(c);
}

// The comparison form of a name (a key for hash maps), from Unicode or from code page 1252.
Text32 FoldedKey(View32 s);
Text32 FoldedAnsi(std::string_view s);

// `s` is exactly `ascii`; `s` is `upper` without regard to case; `s` starts so.
bool Equals(View32 s, std::string_view ascii);
bool SameAscii(View32 s, std::string_view upper);
bool StartsWithNoCase(View32 s, std::string_view upper);

inline bool IsBlank(char32_t c)
{
    return c == ' ' || c == '\t';
}
View32 TrimLeft(View32 s);
View32 TrimRight(View32 s);
View32 Trim(View32 s);

// Key paths: backslash separated, empty components dropped ("a\\\\b\\" is "a\\b").
template <class S>
S NormalizePath(const S& path)
{
    S r;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('\\', i);
        if (j == S::npos)
            j = path.size();
        if (j > i) {
            if (!r.empty())
                r += '\\';
            r.append(path, i, j - i);
        }
        i = j + 1;
    }
    return r;
}

// --- key lines -------------------------------------------------------------------------------

enum class KeyLine { Other, Key, Deletion };

// "[root\\path]" and "[-root\\path]" of HKEY_LOCAL_MACHINE, with `path` normalised; Other for
// other roots, malformed lines and a deletion of the root itself (an import cannot delete a
// root key). `t` starts at the '['.
KeyLine ParseKeyLine(View32 t, Text32& path);

// --- values ----------------------------------------------------------------------------------

// One value as read: its name as written and its data in the "A" view.
struct ParsedValue {
    Text32 name;
    RegValue value;
    bool lossy = false;    // the "A" view lost characters: the data cannot be compared or rewritten from it
    bool deletion = false; // "name"=-: an import deletes the value
};

// Parses the value whose first line is `first`; `more` hands out the following lines one by one
// (false when there are none left) for hex lists continued with '\'. Returns the number of lines
// taken (at least one); `ok` is false for lines that are no value and for deletions ("name"=-),
// which set `out.deletion`.
std::size_t ParseValue(const Text32& first, const std::function<bool(Text32&)>& more, bool unicode, ParsedValue& out,
                       bool& ok);

// Names cannot hold line breaks in this format; keep the file's structure intact.
Text32 OneLine(Text32 s);

// One value as regedit writes it; continuation lines are separated by '\n'. `unicode`: the
// version 5.00 form, which keeps string types as UTF-16LE.
Text32 Format(const RegValue& v, bool unicode);

} // namespace regtext
