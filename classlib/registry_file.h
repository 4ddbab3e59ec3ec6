// The registry file on disk: which file it is, and the lock that writers of it share.
#pragma once

#include <functional>
#include <string>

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
