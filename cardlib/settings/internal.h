// The settings library's own helpers, shared by its units.
#pragma once

#include <string>
#include <vector>

namespace cardlib::detail {

// A whole small file; 0 or an errno (ENOENT when there is none). More than `limit` bytes: EFBIG.
int ReadWhole(const std::string& path, std::string& text, std::size_t limit = 256 * 1024);

// A file to be put in place whole, or removed.
struct PendingFile {
    std::string path; // full path (the machine's root included)
    std::string content;
    bool remove = false;
};

enum class ReplaceResult {
    Done,
    NothingChanged, // a temp file could not be written: every file is as it was
    Partly,         // a rename or removal failed after others were done
};

// Every file's temp beside it first (written, fsynced, 0644; missing folders made 0755),
// and only when all are written, the renames and removals, each folder fsynced after.
ReplaceResult ReplaceFiles(const std::vector<PendingFile>& files, std::string& error);

// Removes the temp files that a writer cut off (a kill, a power cut) left beside `path`:
// ".NAME.XXXXXX", as ReplaceFiles names them (wholefile.h), regular files only. Only while
// holding the lock that every writer of these files takes, so no living writer's file can be
// among them.
void RemoveLeftovers(const std::string& path);

std::string ErrnoText(int error);
bool Exists(const std::string& path);

} // namespace cardlib::detail
