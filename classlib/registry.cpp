// The Win32-style registry calls on HKEY_LOCAL_MACHINE kept as a regedit export file; see
// registry.h. Every call reads the file afresh (a handle keeps the values its key had when it
// was opened); a call that changes it takes the writers' lock and rewrites it atomically.

#include "registry.h"
#include "registry_file_p.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <sys/stat.h>

struct HKEY__ {
    std::string file; // registry file the key was opened from
    std::string path; // normalised key path below HKEY_LOCAL_MACHINE
    DWORD access = 0;
    RegKey snapshot; // the key's values as they were when it was opened
};

namespace {

HKEY__ gLocalMachine;
std::mutex gMutex;       // guards gHandles and serialises this process's file updates
std::set<HKEY> gHandles; // every handle handed out and not yet closed
thread_local RegFileTrouble gTrouble;

enum class Loaded { Ok, Missing, Unreadable, Unparseable };

struct Reading {
    Loaded result = Loaded::Missing;
    std::string what;
    struct stat st {};
};

Reading LoadRegistry(const std::string& file, RegFile& reg)
{
    Reading r;
    std::vector<std::uint8_t> bytes;
    const ReadResult read = ReadWholeFile(file, bytes);
    r.what = read.what;
    r.st = read.st;
    if (read.missing) {
        reg = RegFile();
        r.result = Loaded::Missing;
    } else if (read.error == EINVAL || read.error == EISDIR || read.error == EFBIG) {
        r.result = Loaded::Unparseable;
    } else if (read.error != 0) {
        r.result = Loaded::Unreadable;
    } else {
        std::string why;
        r.result = reg.Parse(std::move(bytes), &why) ? Loaded::Ok : Loaded::Unparseable;
        if (r.result != Loaded::Ok)
            r.what = "not a registry file (" + why + ")";
    }
    return r;
}

LONG LoadError(Loaded result)
{
    return result == Loaded::Unparseable ? ERROR_BADDB : ERROR_ACCESS_DENIED;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Our handle or HKEY_LOCAL_MACHINE; nullptr for anything else. Call with gMutex held.
HKEY__* Lookup(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return &gLocalMachine;
    return gHandles.count(key) != 0 ? key : nullptr;
}

} // namespace

const HKEY HKEY_LOCAL_MACHINE = &gLocalMachine;

RegFileTrouble RegLastFileTrouble()
{
    return gTrouble;
}

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD /*reserved*/, char* /*keyClass*/, DWORD /*options*/,
                     DWORD samDesired, void* /*securityAttributes*/, HKEY* result, DWORD* disposition)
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
    const std::string path = NormalizeKeyPath(parent->path + "\\" + subKey);

    // Read without the lock: writers replace the file by rename, so this is the old file or
    // the new one, never half of either.
    RegFile reg;
    Reading reading = LoadRegistry(file, reg);
    gTrouble = RegFileTrouble{file, reading.result == Loaded::Ok ? std::string() : reading.what,
                              reading.result == Loaded::Missing};
    if (reading.result == Loaded::Unreadable || reading.result == Loaded::Unparseable)
        return LoadError(reading.result);

    DWORD how = REG_OPENED_EXISTING_KEY;
    const RegKey* existing = reg.FindKey(path);
    if (existing == nullptr && !path.empty() && !reg.HasKeyBelow(path)) {
        // Creating it needs the writers' lock, which the caller (a window, maybe) must not
        // wait for: while another writer has it, leave the key to that writer.
        RegistryWriteLock lock(file, RegistryWriteLock::Try);
        if (lock.Busy())
            return ERROR_SHARING_VIOLATION;
        struct stat now {};
        const bool there = ::stat(file.c_str(), &now) == 0;
        const bool unchanged = reading.result == Loaded::Missing ? !there : there && SameFile(now, reading.st);
        if (!unchanged) {
            // Another writer came first: read what it left.
            reading = LoadRegistry(file, reg);
            if (reading.result == Loaded::Unreadable || reading.result == Loaded::Unparseable)
                return LoadError(reading.result);
            existing = reg.FindKey(path);
        }
        if (existing == nullptr && !reg.HasKeyBelow(path)) {
            reg.CreateKey(path);
            if (!reg.SaveAtomic(file))
                return ERROR_ACCESS_DENIED; // quietly: the caller decides what to tell the user
            how = REG_CREATED_NEW_KEY;
        }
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

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData)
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
        const Reading reading = LoadRegistry(RegistryFilePath(), reg);
        if (reading.result == Loaded::Unreadable || reading.result == Loaded::Unparseable)
            return LoadError(reading.result);
        if (const RegKey* k = reg.FindKey(""))
            root = *k;
        values = &root;
    } else if ((handle->access & KEY_QUERY_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    const std::u32string name = FoldedName(valueName != nullptr ? valueName : "");
    const RegValue* value = nullptr;
    for (const RegValue& v : values->values)
        if (FoldedName(v.name) == name) {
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

LONG RegSetValueExA(HKEY key, const char* valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD cbData)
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
    const Reading reading = LoadRegistry(file, reg);
    if (reading.result == Loaded::Unreadable || reading.result == Loaded::Unparseable)
        return LoadError(reading.result);
    RegValue value;
    value.name = name;
    value.type = type;
    if (cbData != 0)
        value.data.assign(data, data + cbData);
    reg.SetValue(handle->path, value);
    if (!reg.SaveAtomic(file)) {
        const int e = errno;
        return (e == EACCES || e == EPERM || e == EROFS || e == ENOENT || e == ENOTDIR) ? ERROR_ACCESS_DENIED
                                                                                        : ERROR_CANTWRITE;
    }
    if (!root) {
        // The handle sees what it wrote, as on Windows.
        const std::u32string folded = FoldedName(name);
        auto it = std::find_if(handle->snapshot.values.begin(), handle->snapshot.values.end(),
                               [&](const RegValue& v) { return FoldedName(v.name) == folded; });
        if (it != handle->snapshot.values.end()) {
            it->type = value.type;
            it->data = value.data;
        } else {
            handle->snapshot.values.push_back(value);
        }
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
