#pragma once
// Every file the program writes goes through SafeFile: the bytes go to an unnamed temporary file
// (O_TMPFILE) in the target's folder, and only a complete file takes the target's name. A
// failure at any point, or the end of the process, leaves the target as it was (an existing file
// keeps its old content) and removes nothing but the temporary file. On a file system without
// unnamed files the temporary file is named ".densoscan-XXXXXX"; such a name is removed on
// SIGINT, SIGTERM and SIGHUP as well.
//
// The target must be absent or a regular file the user may write; a symbolic link to a regular
// file is written through (the file it names is replaced, the link stays), except a link in a
// sticky world-writable folder (/tmp) that belongs neither to the user nor to the folder's owner,
// which the system's link protection would not follow either. A directory, device, FIFO, socket
// or dangling link is refused with a FileError naming it, before anything is written; so is a
// file with more than one name (hard links), which replacing would separate.
//
// A replaced file keeps its permission bits, and its owner and group where the user may set
// them. An existing file the user may write in a folder the user may not write (where no
// temporary file can be made) is written in place instead, flushed to disk at Commit; only then
// can a failure midway leave it incomplete.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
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
    explicit FileExistsError(const std::string& message)
        : FileError(FileErrorKind::Exists, message) {}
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

    // Appends bytes. Throws FileError naming the target and the system's reason.
    void Write(const void* data, std::size_t size);
    void Write(std::string_view text) { Write(text.data(), text.size()); }
    // Writes at an offset without moving the append position; safe to call from several threads
    // at once for disjoint ranges. The writes themselves take turns: the file system writes one
    // file's pages under one lock anyway, and threads that met there would spin for it in the
    // kernel (on a machine of many cores, a third of a straightening's processor time).
    void WriteAt(const void* data, std::size_t size, off_t offset);
    // Sets the file's size in advance (for WriteAt), so that a full disk is found early where
    // the file system can reserve space.
    void Reserve(off_t size);

    // Makes the complete file the target: flushes it to disk when it replaces an existing file,
    // then renames it over the target (CreateNew: links it in without replacing anything).
    void Commit();

private:
    void OpenTemporary();
    void NameTemporary();
    [[noreturn]] void Fail(int error) const;

    // Flushes a file that replaces another to disk while it is still being written, so that the
    // flush before the rename finds little left to do.
    class Flusher;

    std::string target_;  // as given, for messages
    std::string final_;   // where the file ends up (the file a link names)
    std::string folder_;  // the folder of final_
    std::string temp_;    // the temporary file's name, once it has one
    int temp_slot_ = -1;  // its entry in the table of names removed on a signal
    WriteMode mode_;
    bool replaces_ = false;
    bool in_place_ = false;  // writing the target itself (its folder forbids a temporary file)
    int fd_ = -1;
    mode_t file_mode_ = 0644;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    off_t append_at_ = 0;
    std::atomic<off_t> end_{0};         // the end of what was written or reserved (in place)
    std::mutex write_turn_;             // one WriteAt in the system call at a time
    std::unique_ptr<Flusher> flusher_;  // for a file that replaces another
};

// The whole content at once, through SafeFile.
void WriteFileSafely(const std::string& path, std::string_view content, WriteMode mode);

// Refuses a path that is not a regular file (a directory, FIFO, device or socket) before anything
// opens it, so that reading can never block on a FIFO. Throws FileError naming the file;
// what_kind is the word for the file in the message ("picture", "file").
void RequireRegularFileForReading(const std::string& path, const std::string& what_kind);

// Refuses (FileError of kind SameFile) to write `output` when it is one of `inputs`: the same
// file by device and inode, whatever links or spellings lead to it. An output or input that does
// not exist passes.
void RequireOutputIsNotInput(const std::string& output, std::initializer_list<std::string> inputs);

// Returns `name` when it can be a single name inside a folder, and refuses it (FileError of kind
// BadName) when it holds a "/" or a NUL byte.
const std::string& RequireNamePart(const std::string& name);

namespace detail {
// Makes SafeFile use named temporary files as on a file system without unnamed ones (tests).
void UseNamedTemporaryFiles(bool named);
}  // namespace detail

}  // namespace densoscan
