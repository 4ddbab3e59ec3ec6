// The two machines: this one (the kernel's ioctls, programs run by execve) and a test's tree,
// whose kernel is played by writing the sysfs attributes a real kernel would change and whose
// programs are recorded in <root>/commands.log. Reading and file writing are the same code
// for both (the callers prefix Root()).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"
#include "settings.h"
#include "sysutils.h"
#include "wholefile.h"

extern char** environ;

namespace cardlib {

namespace detail {

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// Looks at the name itself, not at what a link points to, so a dangling symlink counts as there.
// Every lstat failure, not just a missing file, reads as false.
bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// O_NOFOLLOW makes a symlink as the last part of the path fail with ELOOP. `text` is left alone
// when the open fails, but after a read error or EFBIG it holds the part read so far, so callers
// must go by the return value.
int ReadWhole(const std::string& path, std::string& text, std::size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    text.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved before close, which may change errno.
            const int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so `text` passes the limit by at most one buffer before
        // reading stops; a file of exactly `limit` bytes is accepted.
        if (text.size() > limit) {
            ::close(fd);
            return EFBIG;
        }
    }
    ::close(fd);
    return 0;
}

namespace {

// "/etc/default/grub" gives "/etc/default"; "/file" and a name without a slash both give "/". That
// lets MakeFolders climb one level at a time and stop at the root.
std::string DirOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folders above `dir` that are missing, made 0755 from the top down.
int MakeFolders(const std::string& dir)
{
    struct stat st {};
    // A folder that is already there is left with its own mode. stat follows links, so a symlink
    // to a folder will do.
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    // The parent comes first, as mkdir makes one level only. The recursion ends at the first
    // folder that exists, at the latest "/".
    if (const int e = MakeFolders(DirOf(dir)); e != 0)
        return e;
    // EEXIST is no error: another process may have made the folder since the stat above.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return errno;
    ::chmod(dir.c_str(), 0755); // whatever the umask
    return 0;
}

// The temp file beside `path`, written whole and fsynced, missing folders made first.
int WriteTemp(const std::string& path, const std::string& content, TWholeFile& file)
{
    if (const int e = MakeFolders(DirOf(path)); e != 0)
        return e;
    // Each step runs only if the one before it worked, and the first error is the one returned.
    // The sync belongs here, before any rename, so that a power cut cannot leave the final name on
    // a file whose data never reached the disk.
    int e = file.Create(0644);
    if (e == 0)
        e = file.Write(content);
    if (e == 0)
        e = file.Sync();
    if (e != 0)
        file.Discard();
    return e;
}

} // namespace

void RemoveLeftovers(const std::string& path)
{
    ::RemoveLeftovers(path, TTempNaming::Random);
}

// Two passes. The first does all that is likely to fail, such as a full disk or a read-only
// folder, while the real files are still untouched; the second only renames and removes. A failure
// in the first pass returns at once, one in the second does not stop the rest.
ReplaceResult ReplaceFiles(const std::vector<PendingFile>& files, std::string& error)
{
    std::vector<TWholeFile> temps;
    temps.reserve(files.size());
    for (const PendingFile& f : files) {
        // A file to be removed gets an entry too, though nothing is written for it, so that
        // temps[i] and files[i] stay the same file in the second pass.
        temps.emplace_back(f.path, TTempNaming::Random);
        if (f.remove)
            continue;
        if (const int e = WriteTemp(f.path, f.content, temps.back()); e != 0) {
            error = "cannot write " + f.path + ": " + ErrnoText(e);
            return ReplaceResult::NothingChanged; // the temps written so far go with `temps`
        }
    }
    bool partly = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const PendingFile& f = files[i];
        int e = 0;
        if (f.remove) {
            // A file that is already gone counts as removed, so a removal can be repeated after a
            // partial run.
            e = ::unlink(f.path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
            if (e == 0)
                SyncFolder(DirOf(f.path));
        } else {
            e = temps[i].Commit();
        }
        if (e != 0) {
            // Only the first failure is reported; the loop goes on so that as many files as
            // possible reach their new state.
            if (!partly)
                error = "cannot " + std::string(f.remove ? "remove " : "replace ") + f.path + ": " + ErrnoText(e);
            partly = true;
        }
    }
    return partly ? ReplaceResult::Partly : ReplaceResult::Done;
}

} // namespace detail

namespace {

using detail::ErrnoText;

// "ttyS12" -> 12; -1 for anything that is not a slot's name.
long SlotOf(const std::string& tty)
{
    // The check comes first because std::stol throws on text that is not a number.
    return ValidSlotName(tty) ? std::stol(tty.substr(4)) : -1;
}

// Seconds on the monotonic clock, so setting the system's time neither shortens nor stretches a
// deadline in Run.
double Now()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Acts on the running kernel. The tty methods pass the name through SlotOf before it becomes part
// of a path, and return 0 or an errno.
class RealMachine : public Machine {
public:
    // Empty, so that Root() + "/etc/..." is the plain absolute path.
    std::string Root() const override { return ""; }

    // Read, change, write back: TIOCSSERIAL takes the whole structure, so the current one is
    // fetched first and only the fields that are not negative in `change` are replaced. A zero is
    // a real value here, not "unchanged".
    int SetSerial(const std::string& tty, const SerialChange& change) override
    {
        const long slot = SlotOf(tty);
        if (slot < 0)
            return EINVAL;
        const std::string node = "/dev/" + tty;
        // Only the 8250 driver's node of that slot (major 4, minor 64 + N): never a file put in
        // /dev under its name.
        struct stat st {};
        if (::stat(node.c_str(), &st) != 0)
            return errno;
        // ttyS5, for example, must be character device 4:69.
        if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 4 || minor(st.st_rdev) != static_cast<unsigned>(64 + slot))
            return ENODEV;
        // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
        // from becoming this process's controlling terminal.
        const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        serial_struct info{};
        int e = ::ioctl(fd, TIOCGSERIAL, &info) == 0 ? 0 : errno;
        if (e == 0) {
            if (change.port >= 0) {
                info.port = static_cast<int>(change.port);
                // port_high carries the address bits that do not fit in `port`; left over from the
                // old port, it would be joined to the new one.
                info.port_high = 0;
            }
            if (change.irq >= 0)
                info.irq = static_cast<int>(change.irq);
            if (change.type >= 0)
                info.type = static_cast<int>(change.type);
            if (change.baudBase >= 0)
                info.baud_base = static_cast<int>(change.baudBase);
            e = ::ioctl(fd, TIOCSSERIAL, &info) == 0 ? 0 : errno;
        }
        ::close(fd);
        return e;
    }

    int WriteTtyAttribute(const std::string& tty, const std::string& name, const std::string& value) override
    {
        if (SlotOf(tty) < 0)
            return EINVAL;
        const std::string path = "/sys/class/tty/" + tty + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        // One write for the whole value, as sysfs hands each write to the attribute as a complete
        // value. A short write is therefore reported as EIO and not continued.
        const ssize_t n = ::write(fd, value.data(), value.size());
        const int e = n == static_cast<ssize_t>(value.size()) ? 0 : n < 0 ? errno : EIO;
        ::close(fd);
        return e;
    }

    // Runs a program directly, with no shell, and collects its stdout and stderr together. One
    // deadline covers both reading the output and waiting for the exit. `status` is set only when
    // the program exits by itself; a failed start, a timeout or a signal sets `error` instead.
    CommandResult Run(const std::vector<std::string>& argv, int timeoutSeconds) override
    {
        CommandResult result;
        if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
            result.error = "not a fixed program path";
            return result;
        }
        int pipeFds[2];
        // Close-on-exec on both ends: the program keeps only the copies made as its 1 and 2 below,
        // since dup2 clears the flag on the copy.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            result.error = ErrnoText(errno);
            return result;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        std::vector<char*> args;
        // posix_spawn wants char* without const. The pointers lead into argv's own strings, which
        // live until the call returns.
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The whole environment of the program: nothing of the caller's, such as its locale or LD_
        // variables, is passed on.
        char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char* env[] = {path, nullptr};
        pid_t pid = 0;
        const int e = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env);
        // The parent's write end is closed next, whether or not the spawn worked. While it stayed
        // open, the read below would never see the end of the output.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (e != 0) {
            ::close(pipeFds[0]);
            result.error = "cannot run " + argv[0] + ": " + ErrnoText(e);
            return result;
        }
        const double deadline = Now() + timeoutSeconds;
        bool open = true, timedOut = false;
        while (open) {
            const double left = deadline - Now();
            if (left <= 0) {
                timedOut = true;
                break;
            }
            pollfd p{pipeFds[0], POLLIN, 0};
            // The cast drops fractions, so one millisecond is added: with 0.4 ms left, poll waits
            // 1 ms and does not spin with a timeout of 0.
            const int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
            if (r < 0 && errno != EINTR)
                break;
            // Timeout or interrupted call: go round again and let the deadline check decide.
            if (r <= 0)
                continue;
            char buffer[4096];
            // Reading goes on after the output kept has reached its limit, and the rest is thrown
            // away. If reading stopped, a talkative program would block on a full pipe and never
            // finish.
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                open = false;
                break;
            }
            // Enough of it to tell what went wrong.
            if (result.output.size() < 64 * 1024)
                result.output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipeFds[0]);
        int status = 0;
        // The end of the output is not the end of the program: it may close its outputs and run
        // on. So the exit is polled every 20 ms against the same deadline.
        for (;;) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid)
                break;
            if (w < 0 && errno != EINTR)
                break;
            // SIGKILL cannot be caught or ignored, so the blocking waitpid after it returns soon
            // and leaves no zombie.
            if (timedOut || Now() > deadline) {
                timedOut = true;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            ::usleep(20000);
        }
        // Tested before the status: once the time is up, the run counts as failed even if the
        // program turns out to have exited by then.
        if (timedOut)
            result.error = argv[0] + " did not finish within " + std::to_string(timeoutSeconds) + " s";
        else if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        else
            result.error = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
        return result;
    }

    bool LookUpUser(uid_t uid, std::string& name, gid_t& primaryGroup) override
    {
        const passwd* pw = ::getpwuid(uid);
        if (pw == nullptr)
            return false;
        // getpwuid's result lies in static storage that the next lookup may overwrite, so the
        // fields are copied out at once.
        name = pw->pw_name;
        primaryGroup = pw->pw_gid;
        return true;
    }

    // `members` is the list in the group's own entry. Users who have the group only as their
    // primary one are usually not in it, so a membership test also needs primaryGroup from
    // LookUpUser.
    bool LookUpGroup(gid_t gid, std::string& name, std::vector<std::string>& members) override
    {
        const group* g = ::getgrgid(gid);
        if (g == nullptr)
            return false;
        name = g->gr_name;
        members.clear();
        for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m)
            members.emplace_back(*m);
        return true;
    }

    std::string LockPath() const override { return "/run/octa-setup.lock"; }

    void Log(const std::string& line) override
    {
        // The newline is added to a copy so that the line and its end go out in one write and do
        // not mix with other writers' output.
        std::string text = line;
        if (text.empty() || text.back() != '\n')
            text += '\n';
        (void)::write(2, text.data(), text.size());
    }
};

// The colon-separated fields of one line of a passwd or group file.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = line.find(':', start);
        fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            return fields;
        start = colon + 1;
    }
}

// A newline at the end adds no empty last line, and a last line without one is still returned.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

bool Decimal(const std::string& text, long& value)
{
    return ParseDecimalAttribute(text, value);
}

// Keeps no state but the root path: each call reads the tree's files again and writes its results
// there, so a later scan of the tree sees a change as it would on a real machine.
class TreeMachine : public Machine {
public:
    explicit TreeMachine(std::string root) : FRoot(std::move(root)) {}

    std::string Root() const override { return FRoot; }

    // TIOCSSERIAL as the kernel answers it, shown in the slot's attributes: the port as 0x%X,
    // irq, type, uartclk = 16 x baud_base. An emptied slot reads port, irq and clock 0, as the
    // test trees lay out an empty slot.
    int SetSerial(const std::string& tty, const SerialChange& change) override
    {
        if (SlotOf(tty) < 0)
            return EINVAL;
        const std::string dir = Attributes(tty);
        struct stat st {};
        // Both the device node and the attribute folder must be in the tree; a slot with only one
        // of them is treated as absent.
        if (::stat((FRoot + "/dev/" + tty).c_str(), &st) != 0 || ::stat(dir.c_str(), &st) != 0)
            return ENOENT;
        // A negative baudBase means "unchanged" and passes; 0 to 9599 is refused before anything
        // is written.
        if (change.baudBase >= 0 && change.baudBase < 9600)
            return EINVAL;
        long type = 0, port = 0, irq = 0, clock = 0;
        // The type must be readable, as it decides below whether the slot is empty. The other
        // three keep their 0 when their file is missing.
        if (!Read(dir + "/type", type))
            return EIO;
        Read(dir + "/port", port, true);
        Read(dir + "/irq", irq);
        Read(dir + "/uartclk", clock);
        if (change.type >= 0)
            type = change.type;
        if (change.port >= 0)
            port = change.port;
        if (change.irq >= 0)
            irq = change.irq;
        // A baud_base of 115200 gives a uartclk of 1843200.
        if (change.baudBase >= 0)
            clock = 16 * change.baudBase;
        // Type 0 is a slot without a UART. This comes after the changes are applied, so a port or
        // irq given together with type 0 is cleared too.
        if (type == 0)
            port = irq = clock = 0;
        const std::string hex = "0x" + IntToHex(static_cast<unsigned long>(port), 0) + "\n";
        // Written one by one up to the first failure; the attributes before it then keep their new
        // values.
        for (const auto& [name, text] : {std::pair<const char*, std::string>{"port", hex},
                                         {"irq", std::to_string(irq) + "\n"},
                                         {"uartclk", std::to_string(clock) + "\n"},
                                         {"type", std::to_string(type) + "\n"}})
            if (const int e = Write(dir + "/" + name, text); e != 0)
                return e;
        return 0;
    }

    // rx_trig_bytes: rounded down to a level the slot's UART offers, where the kernel gave the
    // attribute. uevent: recorded, as the kernel's attribute reads the same after.
    int WriteTtyAttribute(const std::string& tty, const std::string& name, const std::string& value) override
    {
        if (SlotOf(tty) < 0)
            return EINVAL;
        const std::string dir = Attributes(tty);
        if (name == "uevent") {
            struct stat st {};
            if (::stat(dir.c_str(), &st) != 0)
                return ENOENT;
            return Record("echo " + value + " > /sys/class/tty/" + tty + "/uevent");
        }
        // Only the two attributes that are played here can be written; any other name is refused,
        // so a test notices a write it has no model for.
        if (name != "rx_trig_bytes")
            return EACCES;
        struct stat st {};
        // Without the file the answer is ENOENT, as on a kernel that does not offer the attribute
        // for this port.
        if (::stat((dir + "/rx_trig_bytes").c_str(), &st) != 0)
            return errno;
        long type = -1, bytes = 0;
        if (!Read(dir + "/type", type) || !Decimal(value, bytes) || bytes > 255)
            return EINVAL;
        // A negative answer means that there is no level to set for this type and value, and the
        // attribute stays as it was.
        const int level = RxTriggerFor(type, static_cast<int>(bytes));
        if (level < 0)
            return EINVAL;
        return Write(dir + "/rx_trig_bytes", std::to_string(level) + "\n");
    }

    // Starts nothing: the words are joined with spaces into one log line and the run counts as a
    // success with no output. The timeout has no meaning here. Only a failure to write the log
    // gives an error.
    CommandResult Run(const std::vector<std::string>& argv, int) override
    {
        CommandResult result;
        std::string line;
        for (const std::string& a : argv)
            line += (line.empty() ? "" : " ") + a;
        if (const int e = Record(line); e != 0)
            result.error = ErrnoText(e);
        else
            result.status = 0;
        return result;
    }

    bool LookUpUser(uid_t uid, std::string& name, gid_t& primaryGroup) override
    {
        std::string text;
        // The tree's own passwd, so the answer does not depend on the accounts of the machine the
        // test runs on.
        if (detail::ReadWhole(FRoot + "/etc/passwd", text) != 0)
            return false;
        for (const std::string& line : Lines(text)) {
            const std::vector<std::string> f = Fields(line);
            long u = 0, g = 0;
            // Field 2 is the uid and field 3 the primary gid. Lines that are too short or have no
            // number there are passed over, and the first match wins.
            if (f.size() >= 4 && Decimal(f[2], u) && Decimal(f[3], g) && u == static_cast<long>(uid)) {
                name = f[0];
                primaryGroup = static_cast<gid_t>(g);
                return true;
            }
        }
        return false;
    }

    bool LookUpGroup(gid_t gid, std::string& name, std::vector<std::string>& members) override
    {
        std::string text;
        if (detail::ReadWhole(FRoot + "/etc/group", text) != 0)
            return false;
        for (const std::string& line : Lines(text)) {
            const std::vector<std::string> f = Fields(line);
            long g = 0;
            if (f.size() >= 4 && Decimal(f[2], g) && g == static_cast<long>(gid)) {
                name = f[0];
                members.clear();
                std::size_t start = 0;
                // Splits "anna,ben" into two names; an empty list never enters the loop and gives
                // no members.
                while (start < f[3].size()) {
                    std::size_t comma = f[3].find(',', start);
                    if (comma == std::string::npos)
                        comma = f[3].size();
                    members.push_back(f[3].substr(start, comma - start));
                    start = comma + 1;
                }
                return true;
            }
        }
        return false;
    }

    // The tree's own folder: a lock that adds no file to the tree.
    std::string LockPath() const override { return FRoot; }

    void Log(const std::string&) override {}

private:
    std::string Attributes(const std::string& tty) const { return FRoot + "/sys/class/tty/" + tty; }

    static bool Read(const std::string& path, long& value, bool hex = false)
    {
        std::string text;
        if (detail::ReadWhole(path, text, 4096) != 0)
            return false;
        // The port attribute is written in hex, the others in decimal.
        return hex ? ParsePortAttribute(text, value) : ParseDecimalAttribute(text, value);
    }

    // The kernel changes an attribute in place: no temp file, no new file.
    static int Write(const std::string& path, const std::string& text)
    {
        // O_TRUNC matters when the new text is shorter: "0" over "1843200" would otherwise leave
        // the old digits behind it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return errno;
        const ssize_t n = ::write(fd, text.data(), text.size());
        const int e = n == static_cast<ssize_t>(text.size()) ? 0 : n < 0 ? errno : EIO;
        ::close(fd);
        return e;
    }

    int Record(const std::string& line) const
    {
        // Created on first use and opened for appending each time, so the log keeps the order in
        // which commands and uevent writes were made.
        const int fd = ::open((FRoot + "/commands.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
        const std::string text = line + "\n";
        const ssize_t n = ::write(fd, text.data(), text.size());
        ::close(fd);
        return n == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    }

    std::string FRoot;
};

} // namespace

std::unique_ptr<Machine> OpenMachine()
{
    return std::make_unique<RealMachine>();
}

std::unique_ptr<Machine> OpenTreeMachine(const std::string& root)
{
    std::string r = root;
    // Trailing slashes go, as every path is made by adding "/..." to the root. A root of "/" alone
    // is kept.
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return std::make_unique<TreeMachine>(r);
}

} // namespace cardlib
