#pragma once
// A read-only mapping of a whole file that survives the file being shortened meanwhile: another
// program that truncates a scan while it is being straightened would otherwise end this process
// with SIGBUS at the first page past the new end. Such pages read as zeros instead, and
// Shortened() tells, so that whatever was computed from them is thrown away.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace densoscan {

class ReadMapping {
public:
    // Maps `size` bytes of the open file fd (size > 0). Valid() is false when that fails.
    ReadMapping(int fd, std::size_t size);
    ReadMapping(const ReadMapping&) = delete;
    ReadMapping& operator=(const ReadMapping&) = delete;
    ~ReadMapping();

    bool Valid() const { return data_ != nullptr; }
    const std::uint8_t* Data() const { return data_; }
    std::size_t Size() const { return size_; }
    // Whether a read found the file shorter than it was when mapped.
    bool Shortened() const;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int slot_ = -1;
};

}  // namespace densoscan
