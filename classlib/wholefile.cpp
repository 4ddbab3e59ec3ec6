/*
 * Replaces files through a temporary neighbour and clears away the neighbours that interrupted
 * writers left. A TWholeFile goes through Create, Write, Sync and Commit, and its state is the
 * pair FFd and FTemp, which Commit and Discard reset together. The name Create builds and the
 * patterns RemoveLeftovers matches must stay in step, or leftovers are missed. For Owned files the
 * flock taken in Create is what OwnerGone tests from another process.
 */
#include "wholefile.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// ".NAME.XXXXXX" with mkostemp's six letters and digits, exactly: nothing else of anyone's.
bool IsRandomTemp(std::string_view name, std::string_view prefix)
{
    // The exact length keeps files of longer names apart: for NAME "a", ".a.b.XXXXXX" also starts
    // with ".a." but has eight characters after it, not six.
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
        return false;
    for (char c : name.substr(prefix.size()))
        if (std::isalnum(static_cast<unsigned char>(c)) == 0)
            return false;
    return true;
}

// ".NAME.PID.N.tmp"; its writer's process in `pid`.
bool IsOwnedTemp(std::string_view name, std::string_view prefix, pid_t& pid)
{
    constexpr std::string_view suffix = ".tmp";
    // Requiring more than prefix and suffix together leaves at least one character between them,
    // so the length computed for the middle cannot wrap below zero.
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix
        || name.substr(name.size() - suffix.size()) != suffix)
        return false;
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // For ".a.123.7.tmp" the middle is "123.7": process 123, count 7. A second dot fails the digit
    // check.
    const std::size_t dot = middle.find('.');
    // A pid has at most nine digits here, so that it fits.
    if (dot == std::string_view::npos || dot > 9 || !Digits(middle.substr(0, dot)) || !Digits(middle.substr(dot + 1)))
        return false;
    pid = static_cast<pid_t>(std::strtol(std::string(middle.substr(0, dot)).c_str(), nullptr, 10));
    return true;
}

// A leftover of an Owned writer: its process is gone, and nobody holds the file's lock (a
// writer holds it from the creation to the rename). `fd` is the file, open.
bool OwnerGone(pid_t pid, int fd)
{
    if (pid == ::getpid())
        return false;
    // Signal 0 delivers nothing and only asks whether the process exists; ESRCH alone means it is
    // gone. Zero is not probed, since kill would take it as the caller's own process group.
    if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH))
        return false; // that process still runs (or is another user's): maybe still writing
    // Does not wait for a writer. A lock gained here stays with `fd` until the caller closes it,
    // so it covers the removal.
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

} // namespace

std::string DirName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

TWholeFile::TWholeFile(std::string path, TTempNaming naming) : FPath(std::move(path)), FNaming(naming) {}

TWholeFile::~TWholeFile()
{
    Discard();
}

TWholeFile::TWholeFile(TWholeFile&& other) noexcept
    : FPath(std::move(other.FPath)), FNaming(other.FNaming), FTemp(std::move(other.FTemp)), FFd(other.FFd)
{
    // The source must own nothing now, or its destructor would close the descriptor and unlink the
    // file that moved here.
    other.FTemp.clear();
    other.FFd = -1;
}

TWholeFile& TWholeFile::operator=(TWholeFile&& other) noexcept
{
    if (this != &other) {
        // Must come before the fields are overwritten, or this object's own descriptor and
        // temporary file would be lost track of.
        Discard();
        FPath = std::move(other.FPath);
        FNaming = other.FNaming;
        FTemp = std::move(other.FTemp);
        FFd = other.FFd;
        other.FTemp.clear();
        other.FFd = -1;
    }
    return *this;
}

int TWholeFile::Create(std::optional<mode_t> mode)
{
    // A repeated Create starts afresh, dropping an uncommitted file.
    Discard();
    const std::string dir = DirName(FPath);
    // "/etc/x.conf" gives "/etc/.x.conf." and a bare "x" gives "./.x."; the root case avoids a
    // double slash.
    const std::string stem = dir + (dir == "/" ? "." : "/.") + BaseName(FPath) + ".";
    if (FNaming == TTempNaming::Random) {
        std::string pattern = stem + "XXXXXX";
        // mkostemp fills in the letters in place, so the name is stored only after success and a
        // failure leaves FTemp empty.
        FFd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (FFd < 0)
            return errno;
        FTemp = std::move(pattern);
    } else {
        // Shared by all objects of the process, and atomic so that threads draw different numbers.
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100 && FFd < 0; ++attempt) {
            std::string name = stem + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
            // O_EXCL refuses a name already in use; only that error is worth trying the next
            // number for.
            FFd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (FFd >= 0)
                FTemp = std::move(name);
            else if (errno != EEXIST)
                return errno;
        }
        if (FFd < 0)
            return EEXIST;
        // Held until the rename: it tells a cleaner that this file is not a leftover.
        ::flock(FFd, LOCK_EX);
    }
    // fchmod, unlike the mode given to open, is not cut down by the umask.
    if (mode && ::fchmod(FFd, *mode) != 0) {
        // Saved first because the close and unlink in Discard may change errno.
        const int e = errno;
        Discard();
        return e;
    }
    return 0;
}

int TWholeFile::Write(const void* data, std::size_t size)
{
    if (FFd < 0)
        return EBADF;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from what was accepted.
    while (done < size) {
        const ssize_t n = ::write(FFd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // No progress and no error would otherwise repeat forever.
        if (n == 0)
            return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int TWholeFile::Sync()
{
    if (FFd < 0)
        return EBADF;
    return ::fsync(FFd) == 0 ? 0 : errno;
}

// Does not sync the contents itself: call Sync first and commit only if it returned 0, or the new
// name may reach the disk before the data.
int TWholeFile::Commit()
{
    if (FFd < 0)
        return EBADF;
    if (::rename(FTemp.c_str(), FPath.c_str()) != 0) {
        const int e = errno;
        Discard();
        return e;
    }
    // Closed only now: an Owned file's lock lasts until its rename.
    ::close(FFd);
    FFd = -1;
    // The temporary name no longer belongs to this object, so the destructor must not unlink it.
    FTemp.clear();
    SyncFolder(DirName(FPath));
    return 0;
}

// Resetting both fields makes a second call do nothing, which lets the destructor follow any
// outcome.
void TWholeFile::Discard()
{
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
    if (!FTemp.empty()) {
        ::unlink(FTemp.c_str());
        FTemp.clear();
    }
}

int WriteFileWhole(const std::string& path, std::string_view content, mode_t mode)
{
    // The first error skips the remaining steps, and this object's destructor then removes the
    // temporary file.
    TWholeFile file(path);
    int e = file.Create(mode);
    if (e == 0)
        e = file.Write(content);
    if (e == 0)
        e = file.Sync();
    if (e == 0)
        e = file.Commit();
    return e;
}

void RemoveLeftovers(const std::string& path, TTempNaming naming)
{
    const std::string dir = DirName(path);
    const std::string prefix = "." + BaseName(path) + ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    // On success the stream owns `dfd` and closedir closes it; only the failure path closes it by
    // hand. Until then `dfd` still serves openat and unlinkat, so every step acts on the same
    // folder.
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
        ::close(dfd);
        return;
    }
    bool removed = false;
    while (const dirent* e = ::readdir(d)) {
        pid_t pid = 0;
        const bool candidate =
            naming == TTempNaming::Random ? IsRandomTemp(e->d_name, prefix) : IsOwnedTemp(e->d_name, prefix, pid);
        if (!candidate)
            continue;
        // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO with no
        // writer from stalling the scan.
        const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        // The order matters: the type and the owner are settled before the unlink, which happens
        // while `fd` is still open.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (naming == TTempNaming::Random || OwnerGone(pid, fd))
            && ::unlinkat(dfd, e->d_name, 0) == 0)
            removed = true;
        ::close(fd);
    }
    ::closedir(d);
    if (removed)
        SyncFolder(dir);
}

int SyncFolder(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // The error is taken before close can overwrite errno.
    const int e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return e;
}
