// HKEY_LOCAL_MACHINE as a text file in the regedit export format.
//
// The file is named by the environment variable SETUP_REGISTRY, else kDefaultRegistryPath.
// Reading takes "REGEDIT4" (8-bit, code page 1252) and "Windows Registry Editor Version 5.00"
// (UTF-16LE with BOM, or UTF-8); writing produces REGEDIT4. A file that cannot be parsed
// makes every open fail and is never rewritten.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "sysutils.h"

struct HKEY__;
using HKEY = HKEY__*;
extern const HKEY HKEY_LOCAL_MACHINE;

constexpr const char* kDefaultRegistryPath = "/var/lib/setup/registry.reg";
// SETUP_REGISTRY when set and not empty, else kDefaultRegistryPath.
std::string RegistryFilePath();

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_CANTWRITE = 1013;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens `subKey` under `key`, creating it (empty) when missing and the file may be written.
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                     DWORD samDesired, void* securityAttributes, HKEY* result, DWORD* disposition);
// Win32 semantics: with data == nullptr only type and size are returned; a buffer too small
// gives ERROR_MORE_DATA with *cbData set to the size needed.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData);
// Needs KEY_SET_VALUE; writes the file atomically.
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD cbData);
LONG RegCloseKey(HKEY key);

// Writers hold this while they read, change and replace the registry file: an exclusive
// flock on the file's folder (the folder, since the file itself is replaced by rename), so
// the program creating a key and slotscan storing its scan never lose each other's changes.
class RegistryWriteLock {
public:
    explicit RegistryWriteLock(const std::string& file);
    ~RegistryWriteLock();
    RegistryWriteLock(const RegistryWriteLock&) = delete;
    RegistryWriteLock& operator=(const RegistryWriteLock&) = delete;

private:
    int FFd = -1;
};

// The file model behind the calls above, for tools and tests.
struct RegValue {
    std::string name;   // empty for the default value "@"
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> data;
};

struct RegKey {
    std::string path;   // full path below the root, e.g. "Software\\SLOTSCAN\\KBusCfg\\Parameters"
    std::vector<RegValue> values;
};

class RegFile {
public:
    // Parses the text of an export file; false (and `error` set) when it is not one.
    bool Parse(const std::vector<std::uint8_t>& bytes, std::string* error = nullptr);
    // REGEDIT4 text with every key, value and comment kept.
    std::string Serialize() const;

    // Pointers and references stay valid until the next CreateKey or SetValue.
    RegKey* FindKey(const std::string& path);            // case-insensitive
    RegKey& CreateKey(const std::string& path);          // adds it when missing
    const RegValue* FindValue(const std::string& path, const std::string& name) const;
    void SetValue(const std::string& path, const RegValue& value);

    // Reads and parses `path`; false when missing or unparseable.
    bool Load(const std::string& path, std::string* error = nullptr);
    // Writes to a temporary file in the same folder and renames it over `path`.
    bool SaveAtomic(const std::string& path, std::string* error = nullptr) const;

private:
    struct Impl;
    friend struct Impl;
    friend bool RegFileHasKeyBelow(const RegFile& reg, const std::string& path);
    // One piece of the source text in file order, so that a rewrite keeps what it does not change.
    struct Item {
        enum Kind : std::uint8_t { Text, Header, Key, Value };
        Kind kind = Text;
        std::string text;        // the physical lines as read (code page 1252), joined by '\n'
        std::size_t key = 0;     // Key, Value: index into FKeys
        RegValue value;          // Value: as read
        bool verbatim = true;    // Value: `text` may be written back as it is
    };
    std::vector<RegKey> FKeys;
    std::vector<Item> FItems;
    std::unordered_map<std::string, std::size_t> FIndex; // folded key path -> FKeys index
    bool FCrlf = true;                                     // line ends of the source
};
