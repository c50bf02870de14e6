#include "core/platform/safe_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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

[[noreturn]] void ThrowWriteError(FileErrorKind kind, const std::string& target,
                                  const std::string& reason) {
    throw FileError(kind, "Cannot write the file " + Quoted(target) + ": " + reason);
}

// The system's words and kind for an errno value.
[[noreturn]] void ThrowSystemError(const std::string& target, int error) {
    ThrowWriteError(KindOfSystemError(error), target, SystemReason(error));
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

std::atomic<bool> g_named_only{false};

// ---- Named temporary files, removed when the process is ended by SIGINT, SIGTERM or SIGHUP.
// A fixed table of names, so that the signal handler reads nothing but atomics and these
// arrays. The table is constant-initialised (all slots free), so that no page of it is touched
// before a name is put in it.
constexpr int kTempSlots = 64;
enum SlotState : int { kFree, kFilling, kNamed };
struct TempSlot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX] = {};
};
constinit TempSlot g_temp_slots[kTempSlots];
constexpr std::array<int, 3> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous_actions[kCleanupSignals.size()];

void RemoveTemporaryFilesAndExit(int signal) {
    for (TempSlot& slot : g_temp_slots)
        if (slot.state.load() == kNamed) ::unlink(slot.path);
    // The signal then does what it would have done without us (ends the process), once this
    // handler returns.
    for (std::size_t i = 0; i < kCleanupSignals.size(); ++i)
        if (kCleanupSignals[i] == signal) ::sigaction(signal, &g_previous_actions[i], nullptr);
    ::raise(signal);
}

void InstallCleanupHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (std::size_t i = 0; i < kCleanupSignals.size(); ++i) {
            const int signal = kCleanupSignals[i];
            struct sigaction action {};
            action.sa_handler = RemoveTemporaryFilesAndExit;
            sigemptyset(&action.sa_mask);
            if (::sigaction(signal, nullptr, &g_previous_actions[i]) != 0) continue;
            // A signal the process ignores (nohup) or handles itself stays as it is.
            if (g_previous_actions[i].sa_handler != SIG_DFL) continue;
            ::sigaction(signal, &action, nullptr);
        }
    });
}

// Claims a slot for `path`; -1 when the table is full (the name then only lacks the cleanup).
int RegisterTemporaryName(const std::string& path) {
    InstallCleanupHandlers();
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        int expected = kFree;
        if (!g_temp_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(g_temp_slots[i].path, path.c_str(), path.size() + 1);
        g_temp_slots[i].state.store(kNamed);
        return i;
    }
    return -1;
}

void ReleaseTemporaryName(int slot) {
    if (slot >= 0) g_temp_slots[slot].state.store(kFree);
}

// The names of temporary files say which program left them, and are short enough for any target
// name: ".densoscan-" and six random letters or digits.
constexpr const char* kTemporaryPrefix = "/.densoscan-";

// A fresh name for a temporary file in `folder`.
std::string TemporaryName(const std::string& folder) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<unsigned> counter{0};
        const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u + counter++;
        for (std::size_t i = 0; i < sizeof random; ++i)
            random[i] = static_cast<unsigned char>(seed >> (4 * i));
    }
    std::string name = folder + kTemporaryPrefix;
    for (const unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    return name;
}

// Where the symbolic link at `path` (described by `info`) leads, link after link; `info` becomes
// the description of the file at the end. Refuses a dangling link, and a link the kernel's link
// protection (fs.protected_symlinks) would not follow: one in a sticky world-writable folder
// that belongs neither to the user nor to the folder's owner.
std::string FollowLinks(const std::string& target, std::string path, struct stat& info) {
    for (int hops = 0; S_ISLNK(info.st_mode); ++hops) {
        if (hops == 40) ThrowWriteError(FileErrorKind::NotRegular, target, SystemReason(ELOOP));
        const std::string folder = FolderOf(path);
        struct stat folder_info {};
        if (::stat(folder.c_str(), &folder_info) == 0 && (folder_info.st_mode & S_ISVTX) != 0 &&
            (folder_info.st_mode & S_IWOTH) != 0 && info.st_uid != folder_info.st_uid &&
            info.st_uid != ::geteuid())
            ThrowWriteError(FileErrorKind::Permission, target,
                            "it is a symbolic link in the shared folder " + Quoted(folder) +
                                " that belongs to another user; it is not followed");
        std::string contents(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), contents.data(), contents.size());
        if (n < 0) ThrowSystemError(target, errno);
        contents.resize(static_cast<std::size_t>(n));
        path = contents.front() == '/' ? contents : folder + "/" + contents;
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT)
                ThrowWriteError(FileErrorKind::NotRegular, target,
                                "it is a symbolic link to a file that does not exist");
            ThrowSystemError(target, errno);
        }
    }
    return path;
}

}  // namespace

namespace detail {
void UseNamedTemporaryFiles(bool named) {
    g_named_only = named;
}
}  // namespace detail

void SafeFile::Fail(int error) const {
    ThrowSystemError(target_, error);
}

SafeFile::SafeFile(std::string target, WriteMode mode) : target_(std::move(target)), mode_(mode) {
    if (target_.empty()) ThrowWriteError(FileErrorKind::BadName, target_, "no file name given");
    if (target_.find('\0') != std::string::npos)
        ThrowWriteError(FileErrorKind::BadName, target_, "a file name cannot hold a NUL byte");
    final_ = target_;
    struct stat info {};
    if (::lstat(target_.c_str(), &info) == 0) {
        if (mode_ == WriteMode::CreateNew) ThrowExists(target_);
        final_ = FollowLinks(target_, target_, info);
        if (!S_ISREG(info.st_mode))
            ThrowWriteError(FileErrorKind::NotRegular, target_,
                            std::string("it is ") + KindOf(info.st_mode) + ", not a regular file");
        // A file the user may not write stays as it is, as writing into it would.
        if (::faccessat(AT_FDCWD, final_.c_str(), W_OK, AT_EACCESS) != 0) Fail(errno);
        if (info.st_nlink > 1)
            ThrowWriteError(FileErrorKind::Other, target_,
                            "the file has " + std::to_string(info.st_nlink) +
                                " names (hard links), which replacing it would separate; write "
                                "to another name or remove the other links first");
        replaces_ = true;
        file_mode_ = info.st_mode & 07777;
        owner_ = info.st_uid;
        group_ = info.st_gid;
    } else if (errno != ENOENT) {
        Fail(errno);
    } else {
        file_mode_ = NewFileMode();
    }
    folder_ = FolderOf(final_);
    OpenTemporary();
    if (replaces_ && !in_place_) flusher_ = std::make_unique<Flusher>(fd_);
}

void SafeFile::OpenTemporary() {
    int error = EOPNOTSUPP;
    if (!g_named_only) {
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        error = fd_ < 0 ? errno : 0;
    }
    // File systems without unnamed files say so in one of these ways.
    if (fd_ < 0 && (error == EOPNOTSUPP || error == EISDIR || error == EINVAL)) {
        std::string pattern = folder_ + kTemporaryPrefix + "XXXXXX";
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        error = fd_ < 0 ? errno : 0;
        if (fd_ >= 0) {
            temp_ = std::move(pattern);
            temp_slot_ = RegisterTemporaryName(temp_);
        }
    }
    if (fd_ < 0) {
        if ((error == EACCES || error == EPERM) && replaces_) {
            // The folder forbids a new file but the file itself may be written: in place.
            fd_ = ::open(final_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd_ < 0) Fail(errno);
            in_place_ = true;
            return;
        }
        if (error == EACCES || error == EPERM || error == EROFS)
            ThrowWriteError(FileErrorKind::Permission, target_,
                            "the folder " + Quoted(folder_) + " may not be written (" +
                                SystemReason(error) + ")");
        Fail(error);
    }
    if (replaces_ && ::fchown(fd_, owner_, group_) != 0) {
        // Only root may give a file away; the group is kept where the user belongs to it.
        if (::fchown(fd_, static_cast<uid_t>(-1), group_) != 0) {
        }
    }
    // After the owner: changing it clears the set-user-ID and set-group-ID bits.
    if (::fchmod(fd_, file_mode_) != 0) Fail(errno);
}

// A file that replaces another must be on disk before it takes the name. On a virtual disk that
// flush costs time in proportion to the data even when the data was written back already (the
// host's own cache is flushed), so a thread of its own flushes each piece of kFlushPiece bytes
// while the rest is still being written. A failed flush is kept and fails the commit: the
// system reports a lost write only once.
class SafeFile::Flusher {
public:
    static constexpr off_t kFlushPiece = off_t{32} << 20;

    explicit Flusher(int fd) : fd_(fd) {}
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;
    ~Flusher() { Stop(); }

    // Counts written bytes; the thread starts with the first whole piece.
    void Wrote(off_t bytes) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            unflushed_ += bytes;
            if (unflushed_ < kFlushPiece || stop_) return;
            if (!thread_.joinable()) {
                try {
                    thread_ = std::thread([this] { Run(); });
                } catch (const std::system_error&) {
                    stop_ = true;  // no thread: the flush before the rename does all of it
                    return;
                }
            }
        }
        wake_.notify_one();
    }

    // Waits for a flush under way; returns the first error a flush met, or 0.
    int Stop() {
        std::thread thread;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            thread = std::move(thread_);
        }
        wake_.notify_one();
        if (thread.joinable()) thread.join();
        const std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || unflushed_ >= kFlushPiece; });
            if (stop_) return;
            unflushed_ = 0;
            lock.unlock();
            const int error = ::fdatasync(fd_) == 0 ? 0 : errno;
            lock.lock();
            if (error != 0 && error_ == 0) error_ = error;
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    off_t unflushed_ = 0;
    bool stop_ = false;
    int error_ = 0;
    std::thread thread_;
};

SafeFile::~SafeFile() {
    flusher_.reset();  // before the descriptor it flushes is closed
    if (fd_ >= 0) ::close(fd_);
    // Only the temporary file is ever removed; the target is never touched here. An unnamed
    // temporary file vanishes with its descriptor.
    if (!temp_.empty()) ::unlink(temp_.c_str());
    ReleaseTemporaryName(temp_slot_);
}

void SafeFile::Write(const void* data, std::size_t size) {
    WriteAt(data, size, append_at_);
    append_at_ += static_cast<off_t>(size);
}

void SafeFile::WriteAt(const void* data, std::size_t size, off_t offset) {
    if (fd_ < 0) ThrowWriteError(FileErrorKind::Other, target_, "the file is already complete");
    const char* bytes = static_cast<const char*>(data);
    const off_t start = offset;
    {
        const std::lock_guard<std::mutex> turn(write_turn_);
        while (size > 0) {
            const ssize_t written = ::pwrite(fd_, bytes, size, offset);
            if (written < 0) {
                if (errno == EINTR) continue;
                Fail(errno);
            }
            if (written == 0)
                ThrowWriteError(FileErrorKind::Other, target_, "nothing could be written");
            bytes += written;
            size -= static_cast<std::size_t>(written);
            offset += written;
        }
    }
    off_t end = end_.load();
    while (offset > end && !end_.compare_exchange_weak(end, offset)) {
    }
    // A file that replaces another is flushed before it takes the name; starting the disk
    // writes of each large piece now leaves that flush little to wait for. Small pieces are
    // left to the flush alone.
    constexpr off_t kWritebackPiece = 256 << 10;
    if (replaces_ && offset - start >= kWritebackPiece) {
        ::sync_file_range(fd_, start, offset - start, SYNC_FILE_RANGE_WRITE);
        if (flusher_) flusher_->Wrote(offset - start);
    }
}

void SafeFile::Reserve(off_t size) {
    if (fd_ < 0) ThrowWriteError(FileErrorKind::Other, target_, "the file is already complete");
    // Reserving the blocks finds a full disk before the work starts; file systems that cannot
    // reserve get the size alone (a file written in place keeps its size until Commit).
    int error = ::posix_fallocate(fd_, 0, size);
    if (error == EOPNOTSUPP || error == EINVAL)
        error = in_place_ || ::ftruncate(fd_, size) == 0 ? 0 : errno;
    if (error != 0) Fail(error);
    off_t end = end_.load();
    while (size > end && !end_.compare_exchange_weak(end, size)) {
    }
}

// Gives the unnamed temporary file a name in its folder, so that it can be renamed over the
// target: linked in under a fresh ".densoscan-XXXXXX" name.
void SafeFile::NameTemporary() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = TemporaryName(folder_);
        int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        // Without /proc, the same through the descriptor (which needs privileges).
        if (linked != 0 && errno == ENOENT)
            linked = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (linked == 0) {
            temp_ = std::move(name);
            temp_slot_ = RegisterTemporaryName(temp_);
            return;
        }
        if (errno != EEXIST) Fail(errno);
    }
    Fail(EEXIST);
}

void SafeFile::Commit() {
    if (fd_ < 0) ThrowWriteError(FileErrorKind::Other, target_, "the file is already complete");
    if (in_place_) {
        // The old content past the new end goes, and the new content is on disk before the
        // write counts as done.
        const int fd = std::exchange(fd_, -1);
        int error = 0;
        if (::ftruncate(fd, end_.load()) != 0 || ::fsync(fd) != 0) error = errno;
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error != 0) Fail(error);
        return;
    }
    // A replaced file must be the old one or the whole new one, also after a power cut: the new
    // data is on disk before its name is.
    if (flusher_) {
        const int error = flusher_->Stop();
        if (error != 0) Fail(error);
    }
    if (replaces_ && ::fsync(fd_) != 0) Fail(errno);
    if (temp_.empty()) NameTemporary();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) Fail(errno);

    if (mode_ == WriteMode::Replace) {
        if (::rename(temp_.c_str(), final_.c_str()) != 0) Fail(errno);
    } else {
        // Never replaces anything, also when another process creates the name meanwhile.
        if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) ThrowExists(target_);
            if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) Fail(errno);
            // A file system without that rename: a hard link fails the same way on any name.
            if (::link(temp_.c_str(), final_.c_str()) != 0) {
                if (errno == EEXIST) ThrowExists(target_);
                Fail(errno);
            }
            ::unlink(temp_.c_str());
        }
    }
    temp_.clear();
    ReleaseTemporaryName(std::exchange(temp_slot_, -1));
    if (replaces_) SyncFolder(folder_);
}

void WriteFileSafely(const std::string& path, std::string_view content, WriteMode mode) {
    SafeFile file(path, mode);
    file.Write(content);
    file.Commit();
}

void RequireRegularFileForReading(const std::string& path, const std::string& what_kind) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        throw FileError(KindOfSystemError(error), "Cannot read the " + what_kind + " " +
                                                      Quoted(path) + ": " + SystemReason(error));
    }
    if (!S_ISREG(info.st_mode))
        throw FileError(FileErrorKind::NotRegular,
                        "Cannot read the " + what_kind + " " + Quoted(path) + ": it is " +
                            KindOf(info.st_mode) + ", not a regular file");
}

void RequireOutputIsNotInput(const std::string& output, std::initializer_list<std::string> inputs) {
    struct stat out {};
    if (::stat(output.c_str(), &out) != 0) return;
    for (const std::string& input : inputs) {
        struct stat in {};
        if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            ThrowWriteError(FileErrorKind::SameFile, output,
                            "it is the input " + Quoted(input) + ", which would be lost");
    }
}

const std::string& RequireNamePart(const std::string& name) {
    const bool nul = name.find('\0') != std::string::npos;
    if (!nul && name.find('/') == std::string::npos) return name;
    std::string shown;
    for (const char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    ThrowWriteError(FileErrorKind::BadName, shown,
                    nul ? "a file name cannot hold a NUL byte"
                        : "a file name cannot hold \"/\" (it would name another folder)");
}

}  // namespace densoscan
