// The registry units' own file helpers (registry_file.cpp): reading a file whole and replacing one
// safely. Only the registry units include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

// Offsets into a registry file are 32-bit, which this cap keeps true; it also keeps a stray
// huge file from exhausting memory, far beyond any real registry export.
constexpr std::size_t kMaxRegistryFileSize = std::size_t(256) << 20;

struct ReadResult {
    int error = 0;        // 0 or an errno value
    std::string what;     // the error in words
    bool missing = false; // nothing there at all (a dangling link is not "missing")
    struct stat st {};    // of the file read
};

// Reads `path` whole. Only regular files are read: a device or FIFO named by mistake must
// neither block nor be taken for a registry.
ReadResult ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes);

// Where the bytes of a file being written go, in the order they are produced.
using ByteSink = std::function<void(const std::uint8_t* data, std::size_t size)>;
using ByteProducer = std::function<void(const ByteSink& put)>;

// Replaces `path` atomically with what `produce` hands to its sink: a temporary file in the
// same folder, renamed over it. A symbolic link is followed to its target; a file we may not
// write, or whose owner we could not keep, is left alone. Temporary files of writers that died
// are removed. False with `error` and errno set when the file was left as it was. The caller
// holds RegistryWriteLock.
bool ReplaceFileAtomic(const std::string& path, const ByteProducer& produce, std::string* error);
