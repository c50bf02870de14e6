#include "core/platform/safe_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace densoscan {
namespace {

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// What a path names, in words, when it is not something the program may write or read.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

[[noreturn]] void ThrowWriteError(const std::string& target, const std::string& reason) {
    throw FileError("Cannot write the file " + Quoted(target) + ": " + reason);
}

[[noreturn]] void ThrowExists(const std::string& target) {
    // The same text as the batch's message box, so every front end says it the same way.
    throw FileExistsError("File already exists" + target);
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The permissions a newly created file gets: what open(..., 0666) would give under the umask.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Makes the rename itself durable: the folder entry is flushed as well as the file's data.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

SafeFile::SafeFile(std::string target, WriteMode mode) : target_(std::move(target)), mode_(mode) {
    if (target_.empty()) ThrowWriteError(target_, "no file name given");
    final_ = target_;
    struct stat info {};
    if (::lstat(target_.c_str(), &info) == 0) {
        if (mode_ == WriteMode::CreateNew) ThrowExists(target_);
        if (S_ISLNK(info.st_mode)) {
            // Written through: the file the link names is replaced and the link stays. A link to
            // nothing is refused, since writing through it would create a file somewhere else.
            char resolved[PATH_MAX];
            if (::realpath(target_.c_str(), resolved) == nullptr)
                ThrowWriteError(target_, errno == ENOENT
                                             ? "it is a symbolic link to a file that does not exist"
                                             : std::strerror(errno));
            final_ = resolved;
            if (::stat(final_.c_str(), &info) != 0) ThrowWriteError(target_, std::strerror(errno));
        }
        if (!S_ISREG(info.st_mode))
            ThrowWriteError(target_,
                            std::string("it is ") + KindOf(info.st_mode) + ", not a regular file");
        replaces_ = true;
        file_mode_ = info.st_mode & 07777;
    } else if (errno != ENOENT) {
        ThrowWriteError(target_, std::strerror(errno));
    } else {
        file_mode_ = NewFileMode();
    }

    std::string pattern = FolderOf(final_) + "/." + NameOf(final_) + ".XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) ThrowWriteError(target_, std::strerror(errno));
    temp_ = std::move(pattern);
    if (replaces_) {
        // Keep the owner of a replaced file where the process may (it may not, unless root).
        if (::fchown(fd_, info.st_uid, info.st_gid) != 0) {
        }
    }
    if (::fchmod(fd_, file_mode_) != 0) ThrowWriteError(target_, std::strerror(errno));
}

SafeFile::~SafeFile() {
    if (fd_ >= 0) ::close(fd_);
    // Only the temporary file is ever removed; the target is never touched here.
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void SafeFile::Write(const void* data, std::size_t size) {
    WriteAt(data, size, append_at_);
    append_at_ += static_cast<off_t>(size);
}

void SafeFile::WriteAt(const void* data, std::size_t size, off_t offset) {
    if (fd_ < 0) ThrowWriteError(target_, "the file is already complete");
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::pwrite(fd_, bytes, size, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            ThrowWriteError(target_, std::strerror(errno));
        }
        if (written == 0) ThrowWriteError(target_, "nothing could be written");
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
}

void SafeFile::Reserve(off_t size) {
    if (fd_ < 0) ThrowWriteError(target_, "the file is already complete");
    // Reserving the blocks finds a full disk before the work starts; file systems that cannot
    // reserve get the size alone.
    int error = ::posix_fallocate(fd_, 0, size);
    if (error == EOPNOTSUPP || error == EINVAL) error = ::ftruncate(fd_, size) == 0 ? 0 : errno;
    if (error != 0) ThrowWriteError(target_, std::strerror(error));
}

void SafeFile::Commit() {
    if (fd_ < 0) ThrowWriteError(target_, "the file is already complete");
    // A replaced file must be the old one or the whole new one, also after a power cut: the new
    // data is on disk before its name is.
    if (replaces_ && ::fsync(fd_) != 0) ThrowWriteError(target_, std::strerror(errno));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) ThrowWriteError(target_, std::strerror(errno));

    if (mode_ == WriteMode::Replace) {
        if (::rename(temp_.c_str(), final_.c_str()) != 0)
            ThrowWriteError(target_, std::strerror(errno));
    } else {
        // Never replaces anything, also when another process creates the name meanwhile.
        if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) ThrowExists(target_);
            if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
                ThrowWriteError(target_, std::strerror(errno));
            // A file system without that rename: a hard link fails the same way on any name.
            if (::link(temp_.c_str(), final_.c_str()) != 0) {
                if (errno == EEXIST) ThrowExists(target_);
                ThrowWriteError(target_, std::strerror(errno));
            }
            ::unlink(temp_.c_str());
        }
    }
    temp_.clear();
    if (replaces_) SyncFolder(FolderOf(final_));
}

void WriteFileSafely(const std::string& path, std::string_view content, WriteMode mode) {
    SafeFile file(path, mode);
    file.Write(content);
    file.Commit();
}

void RequireRegularFileForReading(const std::string& path, const std::string& what_kind) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw FileError("Cannot read the " + what_kind + " " + Quoted(path) + ": " +
                        std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw FileError("Cannot read the " + what_kind + " " + Quoted(path) + ": it is " +
                        KindOf(info.st_mode) + ", not a regular file");
}

}  // namespace densoscan
