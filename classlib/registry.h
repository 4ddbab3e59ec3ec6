// HKEY_LOCAL_MACHINE as a text file in the regedit export format, through the Win32 calls
// the program uses.
//
// The file is named by the environment variable SETUP_REGISTRY, else DefaultRegistryPath()
// (registry_file.h). Its text is read and rewritten by RegFile (registry_format.h): a rewrite keeps the
// file's own format, encoding and every byte it does not change, and a file that cannot be
// parsed makes every open fail and is never rewritten.
#pragma once

#include <string>

#include "registry_file.h"
#include "registry_format.h"
#include "sysutils.h"

struct HKEY__;
using HKEY = HKEY__*;
extern const HKEY HKEY_LOCAL_MACHINE;

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_SHARING_VIOLATION = 32;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_CANTWRITE = 1013;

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
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options, DWORD samDesired,
                     void* securityAttributes, HKEY* result, DWORD* disposition);
// Win32 semantics: with data == nullptr only type and size are returned; a buffer too small
// gives ERROR_MORE_DATA with *cbData set to the size needed.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData);
// Needs KEY_SET_VALUE; waits for the write lock and writes the file atomically.
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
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
