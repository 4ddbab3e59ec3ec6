// Writing a file whole: the file holds the old contents or the new ones and nothing else is
// left beside it, whichever step fails (a folder we may not write, a full disk, no file
// descriptor left, a file size limit, a rename that cannot be made); the temporary files'
// names; and which leftovers the cleaner removes and which it must keep.

#include "wholefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// The names in `dir` other than `keep`.
std::vector<std::string> Others(const fs::path& dir, const std::string& keep)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != keep)
            names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wholefile-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FDir = pattern;
    }
    void TearDown() override
    {
        ::chmod(FDir.c_str(), 0700);
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    fs::path FDir;
};

// Runs `body` in a child process (its limits, mounts and user stay there) and gives its exit
// status, -1 when it did not exit.
int InChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(WholeFile, ReplacesOrMakesTheFileWithItsModeWhateverTheUmask)
{
    struct Case {
        const char* what;
        bool existing;
        TTempNaming naming;
        mode_t mode;
    };
    const Case cases[] = {
        {"a new file", false, TTempNaming::Random, 0644},
        {"an old file, replaced", true, TTempNaming::Random, 0644},
        {"an old file, replaced by an owned writer", true, TTempNaming::Owned, 0640},
        {"a file only its owner reads", true, TTempNaming::Random, 0600},
    };
    const mode_t umask = ::umask(077);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = FDir / "data.conf";
        fs::remove(file);
        if (c.existing)
            Put(file, "old contents\n");
        TWholeFile whole(file, c.naming);
        ASSERT_EQ(whole.Create(c.mode), 0);
        ASSERT_EQ(whole.Write("new "), 0);
        ASSERT_EQ(whole.Write(std::string(100000, 'x')), 0);
        ASSERT_EQ(whole.Sync(), 0);
        // Written and on the disk, not yet the file.
        EXPECT_EQ(Slurp(file), c.existing ? "old contents\n" : "");
        EXPECT_EQ(fs::exists(file), c.existing);
        EXPECT_EQ(whole.Commit(), 0);
        EXPECT_EQ(Slurp(file), "new " + std::string(100000, 'x'));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(Others(FDir, "data.conf"), std::vector<std::string>());
        EXPECT_EQ(whole.TempPath(), "");
    }
    ::umask(umask);
}

TEST_F(WholeFile, NamesItsTemporaryFileBesideTheFileAndRemovesItWhenNotCommitted)
{
    struct Case {
        TTempNaming naming;
        std::string pattern;
    };
    const Case cases[] = {
        {TTempNaming::Random, R"(\.ports\.conf\.[A-Za-z0-9]{6})"},
        {TTempNaming::Owned, R"(\.ports\.conf\.)" + std::to_string(::getpid()) + R"(\.[0-9]+\.tmp)"},
    };
    const fs::path file = FDir / "ports.conf";
    Put(file, "kept\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::string temp;
        {
            TWholeFile first(file, c.naming), second(file, c.naming);
            ASSERT_EQ(first.Create(), 0);
            ASSERT_EQ(first.Write("one"), 0);
            ASSERT_EQ(second.Create(), 0);
            // Two writers of one file, and the move of one: each keeps its own temporary file.
            TWholeFile moved(std::move(second));
            EXPECT_EQ(second.TempPath(), "");
            EXPECT_EQ(second.Fd(), -1);
            const std::vector<std::string> temps = Others(FDir, "ports.conf");
            ASSERT_EQ(temps.size(), 2u);
            for (const std::string& name : temps)
                EXPECT_TRUE(std::regex_match(name, std::regex(c.pattern))) << name;
            EXPECT_EQ(fs::path(first.TempPath()).parent_path(), FDir);
            EXPECT_EQ(Slurp(first.TempPath()), "one");
            temp = first.TempPath();
            first.Discard();
            EXPECT_FALSE(fs::exists(temp));
            EXPECT_EQ(first.Commit(), EBADF);
            temp = moved.TempPath();
        }
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_EQ(Others(FDir, "ports.conf"), std::vector<std::string>());
        EXPECT_EQ(Slurp(file), "kept\n");
    }
}

// A write that fails at any step leaves the old file and nothing else; each case runs in a
// child of its own, which answers 0 when the file and the folder are as they were and the
// write gave the error expected.
TEST_F(WholeFile, LeavesTheOldFileAndNoTemporaryFileWhenAStepFails)
{
    constexpr int kAsWas = 0, kChanged = 101, kOtherError = 102, kSetUpFailed = 77;
    struct Case {
        const char* what;
        // Prepares the child (a limit, a mount, another user) and names the errors expected.
        std::function<bool(const fs::path& dir, std::vector<int>& errors)> prepare;
        std::size_t size = 100;
    };
    const Case cases[] = {
        {"a folder we may not write",
         [](const fs::path& dir, std::vector<int>& errors) {
             errors = {EACCES};
             ::chmod(dir.c_str(), 0555);
             // Root writes any folder: the write runs as nobody.
             return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0);
         }},
        {"a full disk",
         [](const fs::path& dir, std::vector<int>& errors) {
             // A tiny file system of its own where one can be mounted, else a file size limit.
             if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0) {
                 errors = {ENOSPC};
                 Put(dir / "data.conf", "old contents\n");
                 return true;
             }
             errors = {EFBIG};
             ::signal(SIGXFSZ, SIG_IGN);
             rlimit limit{};
             ::getrlimit(RLIMIT_FSIZE, &limit);
             limit.rlim_cur = 65536;
             return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
         },
         std::size_t(1) << 20},
        {"no file descriptor left",
         [](const fs::path&, std::vector<int>& errors) {
             errors = {EMFILE};
             // Every descriptor below the limit taken.
             const int fd = ::open("/dev/null", O_RDONLY);
             rlimit limit{};
             ::getrlimit(RLIMIT_NOFILE, &limit);
             limit.rlim_cur = static_cast<rlim_t>(fd);
             return fd >= 0 && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
         }},
        {"a rename over a folder",
         [](const fs::path& dir, std::vector<int>& errors) {
             errors = {EISDIR};
             fs::remove(dir / "data.conf");
             fs::create_directory(dir / "data.conf");
             Put(dir / "data.conf" / "inside", "old contents\n");
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put(FDir / "data.conf", "old contents\n");
        ::chmod(FDir.c_str(), 0755);
        const int status = InChild([&] {
            rlimit files{}, size{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_FSIZE, &size);
            std::vector<int> errors;
            if (!c.prepare(FDir, errors))
                return kSetUpFailed;
            const fs::path file = FDir / "data.conf";
            const int e = WriteFileWhole(file, std::string(c.size, 'n'));
            // The look at the folder afterwards needs descriptors of its own.
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::setrlimit(RLIMIT_FSIZE, &size);
            const fs::path old = fs::is_directory(file) ? file / "inside" : file;
            if (Slurp(old) != "old contents\n" || !Others(FDir, "data.conf").empty())
                return kChanged;
            return std::find(errors.begin(), errors.end(), e) != errors.end() ? kAsWas : kOtherError;
        });
        EXPECT_EQ(status, kAsWas);
        fs::remove_all(FDir / "data.conf");
    }
}

TEST_F(WholeFile, RemovesOnlyTheLeftoversOfWritersThatAreGone)
{
    // A writer that has ended: its pid is free.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), me = std::to_string(::getpid());
    struct Entry {
        std::string name;
        bool removed;
        enum { File, Folder, Link, Locked } kind = File;
    };
    struct Case {
        TTempNaming naming;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
        {TTempNaming::Random,
         {
             {".ports.conf.a1B2c3", true},
             {".ports.conf.000000", true},
             {".ports.conf.a1B2c", false},   // five letters: not ours
             {".ports.conf.a1B2c3d", false}, // seven
             {".ports.conf.a1-2c3", false},  // not a letter nor a digit
             {".other.conf.a1B2c3", false},  // another file's
             {"ports.conf.a1B2c3", false},   // no dot before
             {".ports.conf.Zz9Yy8", false, Entry::Folder},
             {".ports.conf.Qq1Ww2", false, Entry::Link},
         }},
        {TTempNaming::Owned,
         {
             {".ports.conf." + dead + ".0.tmp", true},
             {".ports.conf." + dead + ".17.tmp", true},
             {".ports.conf." + dead + ".1.tmp", false, Entry::Locked}, // its lock is held: still written
             {".ports.conf." + me + ".0.tmp", false},                  // ours
             {".ports.conf.1.0.tmp", false},                           // a process that runs
             {".ports.conf." + dead + ".tmp", false},                  // no count
             {".ports.conf.x" + dead + ".0.tmp", false},
             {".ports.conf." + dead + ".0.tmp.bak", false},
             {".ports.conf." + dead + ".2.tmp", false, Entry::Folder},
             {".ports.conf." + dead + ".3.tmp", false, Entry::Link},
         }},
    };
    const fs::path file = FDir / "ports.conf";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.naming == TTempNaming::Random ? "random names" : "owned names");
        Put(file, "kept\n");
        Put(FDir / "target", "the link's target\n");
        std::vector<int> locks;
        for (const Entry& e : c.entries) {
            const fs::path p = FDir / e.name;
            if (e.kind == Entry::Folder)
                fs::create_directory(p);
            else if (e.kind == Entry::Link)
                fs::create_symlink(FDir / "target", p);
            else
                Put(p, "left\n");
            if (e.kind == Entry::Locked) {
                // Held by another open file description, as the writer's own would be.
                locks.push_back(::open(p.c_str(), O_RDONLY));
                ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
            }
        }
        RemoveLeftovers(file, c.naming);
        for (const Entry& e : c.entries)
            EXPECT_EQ(fs::exists(fs::symlink_status(FDir / e.name)), !e.removed) << e.name;
        EXPECT_EQ(Slurp(file), "kept\n");
        EXPECT_EQ(Slurp(FDir / "target"), "the link's target\n");
        for (int fd : locks)
            ::close(fd);
        for (const Entry& e : c.entries)
            fs::remove(FDir / e.name);
    }
}

} // namespace
