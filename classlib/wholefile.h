// Writing a file whole: the new contents go into a temporary file beside it (the same folder,
// so that the rename stays on one file system), which is synced to the disk and only then
// renamed over the file, and the folder is synced after. A reader, a kill or a power cut
// finds the old file or the new one, never a part; what a cut-off writer leaves is a
// temporary file, which RemoveLeftovers knows by its name.
//
// Two steps, so that a writer of several files can have every one ready before it changes any:
// Create, Write (any number of times) and Sync put the temporary file on the disk; Commit
// renames it over the file, Discard (or the destructor) removes it. WriteFileWhole does it all
// in one call. Every call answers 0 or an errno value; nothing throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

// How a temporary file beside NAME is named.
enum class TTempNaming {
    // ".NAME.XXXXXX": six random letters and digits. A leftover is any such regular file, so
    // its cleaner must hold the lock every writer of NAME takes.
    Random,
    // ".NAME.PID.N.tmp": the writer's process and a count, the file locked (flock) from its
    // creation to its rename. A leftover is one whose process is gone and that nobody locks,
    // so the cleaner needs no lock of its own.
    Owned,
};

class TWholeFile {
public:
    // `path` is the file to replace, taken as it is (a symbolic link is replaced, not followed).
    explicit TWholeFile(std::string path, TTempNaming naming = TTempNaming::Random);
    // An uncommitted temporary file is removed.
    ~TWholeFile();
    TWholeFile(TWholeFile&& other) noexcept;
    TWholeFile& operator=(TWholeFile&& other) noexcept;
    TWholeFile(const TWholeFile&) = delete;
    TWholeFile& operator=(const TWholeFile&) = delete;

    // Creates the temporary file beside the path, with `mode` whatever the umask; nullopt
    // keeps the mode a new file gets (0600 for Random, 0666 less the umask for Owned). EEXIST:
    // no free name after many tries.
    int Create(std::optional<mode_t> mode = 0644);
    // The open temporary file (-1 before Create and after Commit or Discard), for the owner
    // or the mode of the file it replaces.
    int Fd() const { return FFd; }
    // Appends to the temporary file.
    int Write(const void* data, std::size_t size);
    int Write(std::string_view text) { return Write(text.data(), text.size()); }
    // The temporary file's contents on the disk.
    int Sync();
    // Renames the temporary file over the path and syncs the folder. On failure the temporary
    // file is removed and the path left as it was. A failing sync of the folder is not
    // reported: the rename has been made and cannot be taken back.
    int Commit();
    // Removes the temporary file, if there is one.
    void Discard();

    const std::string& Path() const { return FPath; }
    // Empty before Create and after Commit or Discard.
    const std::string& TempPath() const { return FTemp; }

private:
    std::string FPath;
    TTempNaming FNaming;
    std::string FTemp;
    int FFd = -1;
};

// Create (0644 whatever the umask), Write, Sync and Commit in one call: `path` holds `content`,
// or is as it was and no temporary file is left.
int WriteFileWhole(const std::string& path, std::string_view content, mode_t mode = 0644);

// Removes the temporary files of `naming` that cut-off writers (a kill, a power cut) left
// beside `path`, regular files only, and syncs the folder when it removed one. Random: every
// one, so only while holding the lock that all writers of `path` take; Owned: those whose
// writer is gone and that nobody locks. Files that only look like one stay.
void RemoveLeftovers(const std::string& path, TTempNaming naming);

// Syncs the folder `dir`, so that the renames and removals made in it last; 0 or an errno value.
int SyncFolder(const std::string& dir);
// The folder a path names its file in: "." for a bare name, "/" for one at the root.
std::string DirName(const std::string& path);
