#include "core/output/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/output/number_field.h"
#include "core/platform/errors.h"

namespace densoscan {
namespace {

// Number of valid points, checked against the arrays so that a count that does not match them
// can never make the writer read outside its data.
std::size_t PointCount(const ProgramState& state) {
    if (state.smoothed_count < 1) return 0;
    const auto count = static_cast<std::size_t>(state.smoothed_count);
    if (count > state.smoothed_x.size() || count > state.smoothed_y.size())
        throw ComputationError("The profile cannot be written: it claims " +
                               std::to_string(state.smoothed_count) +
                               " points, more than its arrays hold");
    return count;
}

std::string SystemReason(int error) {
    return std::strerror(error);
}

// Closes the descriptor once, whichever way the writer leaves.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Returns 0, or the errno of a failed close. The descriptor is released either way.
    int Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Writes all bytes, resuming after partial writes and interrupted calls. Returns 0 or an errno.
int WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

std::string ProfileFileContent(const ProgramState& state) {
    const std::size_t count = PointCount(state);
    std::string content(count * kProfileLineBytes, ' ');
    char* line = content.data();
    for (std::size_t i = 0; i < count; ++i, line += kProfileLineBytes) {
        FormatNumberField(state.smoothed_x[i], line);
        // bytes 24 to 26 stay blank
        FormatNumberField(state.smoothed_y[i], line + kNumberFieldWidth + 3);
        line[kProfileLineBytes - 2] = '\r';
        line[kProfileLineBytes - 1] = '\n';
    }
    return content;
}

void WriteProfileFile(const std::string& path, const ProgramState& state) {
    // The whole content is formatted before the file is touched, so a value that cannot be
    // written (NaN, infinity) leaves an existing file as it was.
    const std::string content = ProfileFileContent(state);

    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0)
        throw FileError("Cannot create the file \"" + path + "\": " + SystemReason(errno));
    // Only an ordinary file may be removed after a failure; a device such as /dev/full must stay.
    struct stat info {};
    const bool regular_file = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);

    // Sequential writes of large blocks; the first failure ends the writer.
    constexpr std::size_t kBlock = 64 * 1024;
    int error = 0;
    for (std::size_t pos = 0; pos < content.size() && error == 0; pos += kBlock) {
        const std::size_t size = std::min(kBlock, content.size() - pos);
        error = WriteAll(file.get(), content.data() + pos, size);
    }
    const char* action = "write to";
    if (error == 0) {
        error = file.Close();
        action = "close";
    } else {
        file.Close();
    }
    if (error != 0) {
        // A partly written profile would look like a complete one with fewer points; remove it
        // so that no truncated file is taken for a result.
        if (regular_file) std::remove(path.c_str());
        throw FileError(std::string("Cannot ") + action + " the file \"" + path +
                        "\": " + SystemReason(error));
    }
}

}  // namespace densoscan
