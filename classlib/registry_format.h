// The registry file's text: the regedit export format, as a model of keys and values that
// reads any export and writes it back changed only where we changed it.
//
// Reading takes "REGEDIT4" (8-bit, code page 1252) and "Windows Registry Editor Version 5.00"
// (UTF-16LE with BOM, or UTF-8). People point the programs at exports they already have, so a
// rewrite keeps the file's own header, encoding and line ends and every byte it does not change;
// a file started from nothing is REGEDIT4. A file that cannot be parsed makes every open fail
// and is never rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry_value.h"
#include "sysutils.h"

struct RegKey {
    std::string path; // full path below the root, e.g. "Software\\SLOTSCAN\\KBusCfg\\Parameters"
    std::vector<RegValue> values;
};

// Key paths as the file and the calls spell them: backslash separated, empty components
// dropped ("a\\\\b\\" is "a\\b").
std::string NormalizeKeyPath(const std::string& path);
// The form in which registry names (code page 1252) compare: without regard to case, as
// Windows compares them.
std::u32string FoldedName(std::string_view ansi);

// Names and string data are seen in code page 1252, as the "A" calls hand them out; names are
// compared without regard to case. Parsing indexes the keys only; a key's values are read
// when it is first looked at, so the cost of a file is one pass plus the keys used.
class RegFile {
public:
    RegFile();
    ~RegFile();
    RegFile(RegFile&&) noexcept;
    RegFile& operator=(RegFile&&) noexcept;

    // Parses the text of an export file; false (and `error` set) when it is not one.
    bool Parse(const std::vector<std::uint8_t>& bytes, std::string* error = nullptr);
    bool Parse(std::vector<std::uint8_t>&& bytes, std::string* error = nullptr);
    // The file with the changes made: every byte of the source that no change touches is kept.
    std::string Serialize() const;

    // Pointers stay valid until the next CreateKey or SetValue.
    const RegKey* FindKey(const std::string& path);
    void CreateKey(const std::string& path); // adds it when missing
    const RegValue* FindValue(const std::string& path, const std::string& name);
    void SetValue(const std::string& path, const RegValue& value);
    // A key with no line of its own exists when a key below it has one (regedit creates the
    // parents of every key it imports).
    bool HasKeyBelow(const std::string& path) const;

    // Reads and parses `path`; false when missing or unparseable. `missing` tells a file that
    // does not exist (this is then an empty registry) from one that cannot be read.
    bool Load(const std::string& path, std::string* error = nullptr, bool* missing = nullptr);
    // Replaces `path` atomically: a temporary file in the same folder, renamed over it. A
    // symbolic link is followed to its target; a file we may not write, or whose owner we could
    // not keep, is left alone. Temporary files of writers that died are removed. The caller
    // holds RegistryWriteLock.
    bool SaveAtomic(const std::string& path, std::string* error = nullptr) const;

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};
