// HKEY_LOCAL_MACHINE as a text file in the regedit export format.
//
// The file is named by the environment variable SETUP_REGISTRY, else DefaultRegistryPath().
// Reading takes "REGEDIT4" (8-bit, code page 1252) and "Windows Registry Editor Version 5.00"
// (UTF-16LE with BOM, or UTF-8). People point the programs at exports they already have, so a
// rewrite keeps the file's own header, encoding and line ends and every byte it does not change;
// a file started from nothing is REGEDIT4. A file that cannot be parsed makes every open fail
// and is never rewritten.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sysutils.h"

struct HKEY__;
using HKEY = HKEY__*;
extern const HKEY HKEY_LOCAL_MACHINE;

// The machine-wide file; only root may write it.
constexpr const char* kMachineRegistryPath = "/var/lib/setup/registry.reg";
// ${XDG_STATE_HOME:-$HOME/.local/state}/octa-setup/registry.reg, for users without root.
std::string UserRegistryPath();

// Readers and writers find the file by the same rule; the role says who asks, and changes
// nothing: a scan must land in the file that setup then reads.
enum class RegistryRole { Reader, Writer };
// The file when SETUP_REGISTRY names none: the machine-wide file when run by root or when it
// exists, else the user's.
std::string DefaultRegistryPath(RegistryRole role = RegistryRole::Reader);
// SETUP_REGISTRY when set and not empty, else DefaultRegistryPath().
std::string RegistryFilePath(RegistryRole role = RegistryRole::Reader);
// Whether `a` and `b` name the same file (the same inode once either exists, else the same
// absolute path after resolving links and "..").
bool SameRegistryFile(const std::string& a, const std::string& b);

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_SHARING_VIOLATION = 32;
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
// Reading takes no lock (writers replace the file atomically); only creating does, and it never
// waits for one: while another writer holds it, a missing key is not created and the call
// fails with ERROR_SHARING_VIOLATION, so a window never freezes behind a writer.
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                     DWORD samDesired, void* securityAttributes, HKEY* result, DWORD* disposition);
// Win32 semantics: with data == nullptr only type and size are returned; a buffer too small
// gives ERROR_MORE_DATA with *cbData set to the size needed.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData);
// Needs KEY_SET_VALUE; waits for the write lock and writes the file atomically.
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD cbData);
LONG RegCloseKey(HKEY key);

// What the last RegCreateKeyExA on this thread found wrong with the registry file, for the
// caller to tell the user: `what` is empty when the file was read, else says why not ("no
// such file", "a FIFO, not a regular file", "Permission denied", ...). `missing` marks a file
// that did not exist (the open may have created it since, holding only the new key).
struct RegFileTrouble {
    std::string file;
    std::string what;
    bool missing = false;
};
RegFileTrouble RegLastFileTrouble();

// Writers hold this while they read, change and replace the registry file: an exclusive
// flock on the folder the file is replaced in (the folder, since the file itself is replaced
// by rename), so the program creating a key and slotscan storing its scan never lose each
// other's changes. Wait blocks until the lock is free; Try gives up at once when it is not.
class RegistryWriteLock {
public:
    enum Mode { Wait, Try };
    // Told once, before Wait starts waiting, who holds the lock: "pid 1234, slotscan" (or
    // "pid 1234"), empty when that cannot be known.
    using WaitNotice = std::function<void(const std::string& holder)>;
    explicit RegistryWriteLock(const std::string& file, Mode mode = Wait, const WaitNotice& onWait = {});
    ~RegistryWriteLock();
    RegistryWriteLock(const RegistryWriteLock&) = delete;
    RegistryWriteLock& operator=(const RegistryWriteLock&) = delete;
    // Try only: another writer holds the lock.
    bool Busy() const { return FBusy; }

private:
    int FFd = -1;
    bool FBusy = false;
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
    void CreateKey(const std::string& path);   // adds it when missing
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
