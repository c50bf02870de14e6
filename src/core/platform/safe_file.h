#pragma once
// Every file the program writes goes through SafeFile: the bytes go to a temporary file in the
// target's folder, and only a complete file takes the target's name. A failure at any point
// leaves the target as it was (an existing file keeps its old content) and removes nothing but
// the temporary file.
//
// The target must be absent or a regular file; a symbolic link to a regular file is written
// through (the file it names is replaced, the link stays). A directory, device, FIFO, socket or
// dangling link is refused with a FileError naming it, before anything is written.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/platform/errors.h"

namespace densoscan {

enum class WriteMode {
    Replace,    // create the target, or replace an existing regular file atomically
    CreateNew,  // create the target; never replace anything, also under a race with another
                // process: an existing name (a dangling link included) throws FileExistsError
};

// The target of a CreateNew write already exists.
class FileExistsError : public FileError {
public:
    using FileError::FileError;
};

class SafeFile {
public:
    // Checks the target and opens the temporary file. Throws FileError (FileExistsError for
    // CreateNew when the name is taken).
    SafeFile(std::string target, WriteMode mode);
    SafeFile(const SafeFile&) = delete;
    SafeFile& operator=(const SafeFile&) = delete;
    // Removes the temporary file unless Commit succeeded.
    ~SafeFile();

    // The name the caller gave.
    const std::string& Target() const { return target_; }

    // Appends bytes. Throws FileError naming the target and the system's reason.
    void Write(const void* data, std::size_t size);
    void Write(std::string_view text) { Write(text.data(), text.size()); }
    // Writes at an offset without moving the append position; safe to call from several threads
    // at once for disjoint ranges.
    void WriteAt(const void* data, std::size_t size, off_t offset);
    // Sets the file's size in advance (for WriteAt), so that a full disk is found early where
    // the file system can reserve space.
    void Reserve(off_t size);

    // Makes the complete file the target: flushes it to disk when it replaces an existing file,
    // then renames it over the target (CreateNew: links it in without replacing anything).
    void Commit();

private:
    std::string target_;  // as given, for messages
    std::string final_;   // where the file ends up (the file a link names)
    std::string temp_;
    WriteMode mode_;
    bool replaces_ = false;
    int fd_ = -1;
    mode_t file_mode_ = 0644;
    off_t append_at_ = 0;
};

// The whole content at once, through SafeFile.
void WriteFileSafely(const std::string& path, std::string_view content, WriteMode mode);

// Refuses a path that is not a regular file (a directory, FIFO, device or socket) before anything
// opens it, so that reading can never block on a FIFO. Throws FileError naming the file;
// what_kind is the word for the file in the message ("picture", "file").
void RequireRegularFileForReading(const std::string& path, const std::string& what_kind);

}  // namespace densoscan
