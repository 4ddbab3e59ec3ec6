// The registry file on disk: where it is, reading it, replacing it safely, and the writers' lock.
//
// A rewrite never leaves half a file behind: the new text goes into a temporary file beside
// the old one, which is renamed over it once it is complete and on disk (wholefile.h), keeping
// the old file's owner and mode. Writers serialise on
// a lock on the folder, and a writer that died leaves at most a temporary file that the next
// one removes.

#include "registry_file.h"
#include "registry_file_p.h"
#include "wholefile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// What a path that is not a regular file is, for messages.
const char* FileKind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder, not a file";
    if (S_ISFIFO(mode))
        return "a FIFO, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device, not a regular file";
    if (S_ISSOCK(mode))
        return "a socket, not a regular file";
    return "not a regular file";
}

// The file a write replaces: `path`, or the target of the symbolic link `path` is. 0 or an
// errno value, with `why` in words.
int ResolveTarget(const std::string& path, std::string& target, std::string& why)
{
    target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode))
        return 0;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        const int e = errno;
        why = e == ELOOP  ? "a loop of symbolic links"
            : e == ENOENT ? "a symbolic link to a file that does not exist"
                          : std::strerror(e);
        return e;
    }
    target = real;
    std::free(real);
    return 0;
}

} // namespace

ReadResult ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes)
{
    ReadResult r;
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        r.error = errno;
        struct stat lst {};
        if ((r.error == ENOENT) && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            r.what = "a symbolic link to a file that does not exist";
        } else if (r.error == ENOENT || r.error == ENOTDIR) {
            r.missing = true;
            r.what = "no such file";
        } else if (r.error == ELOOP) {
            r.what = "a loop of symbolic links";
        } else {
            r.what = std::strerror(r.error);
        }
        return r;
    }
    auto fail = [&](int e, std::string what) {
        ::close(fd);
        bytes.clear();
        bytes.shrink_to_fit();
        r.error = e;
        r.what = std::move(what);
        return r;
    };
    if (::fstat(fd, &r.st) != 0)
        return fail(errno, std::strerror(errno));
    if (!S_ISREG(r.st.st_mode))
        return fail(S_ISDIR(r.st.st_mode) ? EISDIR : EINVAL, FileKind(r.st.st_mode));
    const std::string tooLarge = "larger than " + std::to_string(kMaxRegistryFileSize >> 20) + " MiB";
    if (static_cast<std::uint64_t>(r.st.st_size) > kMaxRegistryFileSize)
        return fail(EFBIG, tooLarge);
    // Read straight into the buffer: one copy of the file in memory, no more.
    bytes.resize(static_cast<std::size_t>(r.st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() > kMaxRegistryFileSize)
                return fail(EFBIG, tooLarge);
            bytes.resize(std::min(kMaxRegistryFileSize + 1, bytes.size() + (bytes.size() >> 1) + 65536));
        }
        const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno, std::strerror(errno));
        }
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(have);
    return r;
}

// --- the safe save -------------------------------------------------------------------------------

namespace {

// Why a save failed: the message, and the errno value the caller sees.
struct SaveFailure {
    std::string what;
    int error = 0;
};

bool Failed(SaveFailure& failure, std::string what, int e)
{
    failure.what = std::move(what);
    failure.error = e;
    return false;
}

bool Report(const SaveFailure& failure, std::string* error)
{
    if (error != nullptr)
        *error = failure.what;
    errno = failure.error;
    return false;
}

// The file a save replaces, as it was before the save.
struct SaveTarget {
    std::string file; // the path, or the target of the symbolic link it is
    std::string dir;
    bool exists = false;
    struct stat st {};
};

// The file to replace, and whether we may: a regular file we may write, or none yet.
bool CheckTarget(const std::string& path, SaveTarget& target, SaveFailure& failure)
{
    std::string why;
    if (const int e = ResolveTarget(path, target.file, why); e != 0)
        return Failed(failure, path + ": " + why + "; not written", e);
    target.exists = ::stat(target.file.c_str(), &target.st) == 0;
    if (!target.exists && errno != ENOENT) {
        const int e = errno;
        return Failed(failure, "cannot write " + path + ": " + std::strerror(e), e);
    }
    if (target.exists && !S_ISREG(target.st.st_mode))
        return Failed(failure, "cannot write " + path + ": " + FileKind(target.st.st_mode), EINVAL);
    // Replacing by rename would get past a file's own write protection: honour it instead.
    if (target.exists && ::faccessat(AT_FDCWD, target.file.c_str(), W_OK, AT_EACCESS) != 0) {
        const int e = errno;
        return Failed(failure, path + ": " + std::strerror(e) + " (we may not write it); left unchanged", e);
    }
    target.dir = DirName(target.file);
    return true;
}

// The owner, group and mode of the file we replace. A file we could not give its owner back
// is not ours to replace.
bool KeepOwnerAndMode(const std::string& path, const SaveTarget& target, int fd, SaveFailure& failure)
{
    if (!target.exists)
        return true;
    const struct stat& st = target.st;
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
        const int e = errno;
        return Failed(failure,
                      path + ": owned by uid " + std::to_string(st.st_uid) + ", gid " + std::to_string(st.st_gid)
                          + ", which a rewrite by us could not keep (" + std::strerror(e) + "); left unchanged",
                      e);
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
        const int e = errno;
        return Failed(failure, "cannot write " + path + ": " + std::strerror(e), e);
    }
    return true;
}

// The new contents, written as they are produced (the output never sits in memory whole), and
// on the disk before the rename makes them the file.
bool WriteContents(const std::string& path, TWholeFile& file, const ByteProducer& produce, SaveFailure& failure)
{
    std::vector<std::uint8_t> buffer;
    buffer.reserve(1 << 16);
    int e = 0;
    const ByteSink put = [&](const std::uint8_t* p, std::size_t n) {
        if (e != 0 || n == 0)
            return;
        if (buffer.size() + n > buffer.capacity()) {
            e = file.Write(buffer.data(), buffer.size());
            buffer.clear();
        }
        if (e == 0 && n >= buffer.capacity())
            e = file.Write(p, n);
        else if (e == 0)
            buffer.insert(buffer.end(), p, p + n);
    };
    produce(put);
    if (e == 0)
        e = file.Write(buffer.data(), buffer.size());
    if (e == 0)
        e = file.Sync();
    if (e != 0)
        return Failed(failure, "cannot write " + path + ": " + std::strerror(e), e);
    return true;
}

} // namespace

bool ReplaceFileAtomic(const std::string& path, const ByteProducer& produce, std::string* error)
{
    SaveFailure failure;
    SaveTarget target;
    if (!CheckTarget(path, target, failure))
        return Report(failure, error);
    // The temporary files of writers that died: each is locked while its writer lives, so
    // another writer's file in the making stays.
    RemoveLeftovers(target.file, TTempNaming::Owned);
    TWholeFile file(target.file, TTempNaming::Owned);
    // A new file gets what a new file of ours gets; an old one's mode is kept below.
    if (const int e = file.Create(std::nullopt); e != 0)
        return Report(e == EEXIST ? SaveFailure{"cannot write " + path + ": no free temporary name in " + target.dir, e}
                                  : SaveFailure{"cannot write " + path + ": cannot create a file in " + target.dir
                                                    + ": " + std::strerror(e),
                                                e},
                      error);
    if (!KeepOwnerAndMode(path, target, file.Fd(), failure) || !WriteContents(path, file, produce, failure))
        return Report(failure, error);
    if (const int e = file.Commit(); e != 0)
        return Report({"cannot replace " + path + ": " + std::strerror(e), e}, error);
    return true;
}

// --- paths and the write lock --------------------------------------------------------------------

std::string UserRegistryPath()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state != nullptr && *state != '\0') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            const passwd* pw = ::getpwuid(::getuid());
            home = pw != nullptr ? pw->pw_dir : "";
        }
        base = std::string(home) + "/.local/state";
    }
    return base + "/octa-setup/registry.reg";
}

std::string DefaultRegistryPath(RegistryRole /*role*/)
{
    // One rule for setup and slotscan, so that a scan lands where setup looks: the machine-wide
    // file when root runs the program or when there is one (anything at its name counts, a
    // broken link too: its trouble is worth telling), else the user's own.
    if (::geteuid() == 0)
        return kMachineRegistryPath;
    struct stat st {};
    if (::lstat(kMachineRegistryPath, &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return kMachineRegistryPath;
    return UserRegistryPath();
}

std::string RegistryFilePath(RegistryRole role)
{
    const char* env = std::getenv("SETUP_REGISTRY");
    return env != nullptr && *env != '\0' ? std::string(env) : DefaultRegistryPath(role);
}

bool SameRegistryFile(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    const bool ea = ::stat(a.c_str(), &sa) == 0;
    const bool eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea != eb)
        return false;
    std::error_code ec;
    const std::filesystem::path ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec), ec);
    const std::filesystem::path cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec), ec);
    return ca == cb;
}

namespace {

// Who holds the flock on the open folder `fd`, from the kernel's list of locks: "pid N, comm",
// "pid N", or empty (the holder is in another pid namespace, or /proc is not there).
std::string LockHolder(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    std::vector<std::uint8_t> bytes;
    if (ReadWholeFile("/proc/locks", bytes).error != 0)
        return {};
    const std::string text(bytes.begin(), bytes.end());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are marked "->".
        char kind[16] = {}, how[16] = {}, mode[16] = {};
        long pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || line.find("->") != std::string::npos)
            continue;
        if (std::sscanf(line.c_str() + colon + 1, "%15s %15s %15s %ld %x:%x:%llu", kind, how, mode, &pid, &devMajor,
                        &devMinor, &inode)
            != 7)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || inode != st.st_ino || devMajor != major(st.st_dev)
            || devMinor != minor(st.st_dev))
            continue;
        if (pid <= 0 || pid == ::getpid())
            return {};
        std::string holder = "pid " + std::to_string(pid);
        std::vector<std::uint8_t> comm;
        if (ReadWholeFile("/proc/" + std::to_string(pid) + "/comm", comm).error == 0) {
            while (!comm.empty() && (comm.back() == '\n' || comm.back() == 0))
                comm.pop_back();
            if (!comm.empty())
                holder += ", " + std::string(comm.begin(), comm.end());
        }
        return holder;
    }
    return {};
}

} // namespace

RegistryWriteLock::RegistryWriteLock(const std::string& file, Mode mode, const WaitNotice& onWait)
{
    std::string target, why;
    if (ResolveTarget(file, target, why) != 0)
        target = file;
    FFd = ::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FFd < 0)
        return;
    bool told = false;
    for (;;) {
        const int how = mode == Try || (onWait && !told) ? LOCK_EX | LOCK_NB : LOCK_EX;
        if (::flock(FFd, how) == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK && mode == Wait) {
            // Waiting without a word looks like a hang: say once for whom.
            told = true;
            onWait(LockHolder(FFd));
            continue;
        }
        FBusy = errno == EWOULDBLOCK;
        ::close(FFd);
        FFd = -1;
        return;
    }
}

RegistryWriteLock::~RegistryWriteLock()
{
    if (FFd >= 0)
        ::close(FFd);
}
