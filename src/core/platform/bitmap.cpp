#include "core/platform/bitmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "core/platform/errors.h"
#include "core/platform/safe_file.h"

namespace densoscan {
namespace {

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

[[noreturn]] void ThrowReadError(const std::string& path, const std::string& reason) {
    throw FileError("Cannot read the picture " + Quoted(path) + ": " + reason);
}

[[noreturn]] void ThrowSystemReadError(const std::string& path, int error) {
    ThrowReadError(path, std::strerror(error));
}

// A read-only file descriptor that is closed on every path.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileHandle() { Close(); }
    int get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

FileHandle OpenForReading(const std::string& path, std::uint64_t& size) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) ThrowSystemReadError(path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) ThrowSystemReadError(path, errno);
    if (S_ISDIR(st.st_mode)) ThrowSystemReadError(path, EISDIR);
    size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

// Reads exactly count bytes at offset; a file that ends early is damaged (or was cut short
// while we were reading it).
void ReadExactly(int fd, const std::string& path, std::uint64_t offset, void* buffer,
                 std::size_t count) {
    auto* out = static_cast<char*>(buffer);
    while (count > 0) {
        const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            ThrowSystemReadError(path, errno);
        }
        if (got == 0) ThrowReadError(path, "the file is truncated");
        out += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
}

std::uint16_t U16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t U32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::int32_t I32(const unsigned char* p) {
    return static_cast<std::int32_t>(U32(p));
}

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;
constexpr std::size_t kFileHeaderSize = 14;

// What the headers of a Windows bitmap say about its pixel array.
struct BmpLayout {
    int width = 0;
    int height = 0;  // always positive; top_down tells the row order
    bool top_down = false;
    int bits = 0;
    std::uint32_t compression = 0;
    std::uint64_t pixel_offset = 0;
    std::uint64_t stride = 0;  // bytes per row in the file, padded to 4
    // True for the layouts read directly here: uncompressed 24-bit, and 32-bit either
    // uncompressed or with the standard blue-green-red masks.
    bool direct = false;
};

// Parses and checks the headers of a file that starts with "BM". Any inconsistency that would
// make the pixels unreadable, in particular a file shorter than its pixel array, is an error.
// Layouts not read directly here are only checked as far as their headers allow.
BmpLayout ParseBmpHeaders(int fd, const std::string& path, std::uint64_t file_size) {
    const auto damaged = [&](const std::string& why) {
        ThrowReadError(path, "the bitmap is damaged (" + why + ")");
    };
    if (file_size < kFileHeaderSize + 12) ThrowReadError(path, "the file is truncated");
    unsigned char head[kFileHeaderSize + 124] = {};
    const std::size_t head_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, file_size));
    ReadExactly(fd, path, 0, head, head_size);

    BmpLayout l;
    l.pixel_offset = U32(head + 10);
    const std::uint32_t info_size = U32(head + 14);
    const unsigned char* info = head + kFileHeaderSize;
    if (info_size == 12) {  // the old OS/2 core header: 16-bit sizes, no compression
        if (head_size < kFileHeaderSize + 12) ThrowReadError(path, "the file is truncated");
        l.width = U16(info + 4);
        l.height = U16(info + 6);
        l.bits = U16(info + 10);
        l.compression = kBiRgb;
    } else if (info_size >= 40 && info_size <= 124) {
        if (head_size < kFileHeaderSize + 40) ThrowReadError(path, "the file is truncated");
        const std::int32_t w = I32(info + 4);
        const std::int32_t h = I32(info + 8);
        if (w <= 0 || h == 0 || h == std::numeric_limits<std::int32_t>::min())
            damaged("invalid picture size " + std::to_string(w) + " x " + std::to_string(h));
        l.width = w;
        l.top_down = h < 0;
        l.height = h < 0 ? -h : h;
        l.bits = U16(info + 14);
        l.compression = U32(info + 16);
        if (l.bits == 32 && l.compression == kBiBitfields) {
            // The masks follow a 40-byte header and are part of the longer headers.
            unsigned char masks[12];
            ReadExactly(fd, path, kFileHeaderSize + 40, masks, sizeof masks);
            l.direct = U32(masks) == 0x00FF0000u && U32(masks + 4) == 0x0000FF00u &&
                       U32(masks + 8) == 0x000000FFu;
        } else {
            l.direct = l.compression == kBiRgb && (l.bits == 24 || l.bits == 32);
        }
    } else {
        damaged("unknown header size " + std::to_string(info_size));
    }
    if (l.width <= 0 || l.height <= 0)
        damaged("invalid picture size " + std::to_string(l.width) + " x " +
                std::to_string(l.height));
    if (l.bits != 1 && l.bits != 4 && l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32)
        damaged(std::to_string(l.bits) + " bits per pixel");
    if (l.pixel_offset < kFileHeaderSize + info_size) damaged("invalid pixel data offset");

    l.stride =
        (static_cast<std::uint64_t>(l.width) * static_cast<std::uint64_t>(l.bits) + 31) / 32 * 4;
    // Run-length and embedded JPEG/PNG pixel data have no fixed row size; only their stated
    // size can be checked against the file.
    const bool uncompressed = l.compression == kBiRgb || l.compression == kBiBitfields ||
                              l.compression == kBiAlphaBitfields;
    if (uncompressed) {
        const std::uint64_t needed =
            l.pixel_offset + l.stride * static_cast<std::uint64_t>(l.height);
        if (file_size < needed)
            ThrowReadError(path, "the file is truncated (" + std::to_string(file_size) +
                                     " bytes, the picture needs " + std::to_string(needed) + ")");
    } else {
        const std::uint64_t image_size = U32(info + 20);
        if (l.pixel_offset + image_size > file_size) ThrowReadError(path, "the file is truncated");
    }
    return l;
}

// Converts one file row of a directly read bitmap to BGR triplets.
void ConvertRow(const BmpLayout& l, const unsigned char* in, std::uint8_t* bgr) {
    if (l.bits == 24) {
        std::memcpy(bgr, in, static_cast<std::size_t>(l.width) * 3);
    } else {
        for (int x = 0; x < l.width; ++x, in += 4, bgr += 3) {
            bgr[0] = in[0];
            bgr[1] = in[1];
            bgr[2] = in[2];
        }
    }
}

// Reads a directly readable bitmap whole, in blocks of rows in file order.
cv::Mat ReadDirectBmp(int fd, const std::string& path, const BmpLayout& l) {
    cv::Mat out(l.height, l.width, CV_8UC3);
    const std::size_t stride = static_cast<std::size_t>(l.stride);
    const int rows_per_block = static_cast<int>(std::max<std::size_t>(1, (8u << 20) / stride));
    std::vector<unsigned char> block(stride *
                                     static_cast<std::size_t>(std::min(rows_per_block, l.height)));
    for (int file_row = 0; file_row < l.height; file_row += rows_per_block) {
        const int n = std::min(rows_per_block, l.height - file_row);
        ReadExactly(fd, path, l.pixel_offset + l.stride * static_cast<std::uint64_t>(file_row),
                    block.data(), stride * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const int fr = file_row + i;
            const int y = l.top_down ? fr : l.height - 1 - fr;
            ConvertRow(l, block.data() + stride * static_cast<std::size_t>(i),
                       out.ptr<std::uint8_t>(y));
        }
    }
    return out;
}

// Any 8- or 16-bit picture with 1, 3 or 4 channels as 8-bit BGR.
cv::Mat ToBgr8(cv::Mat picture) {
    if (picture.depth() == CV_16U) picture.convertTo(picture, CV_8U, 1.0 / 257.0);
    if (picture.depth() != CV_8U) return {};
    switch (picture.channels()) {
        case 1:
            cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
            break;
        case 3:
            break;
        case 4:
            cv::cvtColor(picture, picture, cv::COLOR_BGRA2BGR);
            break;
        default:
            return {};
    }
    return picture;
}

// Everything that is not read directly: the whole file is decoded by the image library.
cv::Mat DecodeWithLibrary(int fd, const std::string& path, std::uint64_t size) {
    if (size == 0) ThrowReadError(path, "the file is empty");
    if (size > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        ThrowReadError(path, "the file is too large for a picture");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    ReadExactly(fd, path, 0, bytes.data(), bytes.size());
    cv::Mat decoded;
    try {
        decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
        ThrowReadError(path, "the picture is damaged (" + e.msg + ")");
    }
    if (decoded.empty()) ThrowReadError(path, "not a picture, or a damaged one");
    decoded = ToBgr8(decoded);
    if (decoded.empty()) ThrowReadError(path, "unsupported pixel format");
    return decoded;
}

bool StartsWithBM(int fd, const std::string& path, std::uint64_t size) {
    if (size < 2) return false;
    unsigned char magic[2];
    ReadExactly(fd, path, 0, magic, 2);
    return magic[0] == 'B' && magic[1] == 'M';
}

class MemoryRowSource final : public RowSource {
public:
    explicit MemoryRowSource(const cv::Mat& bgr) : picture_(bgr) {}
    explicit MemoryRowSource(cv::Mat&& owned) : owned_(std::move(owned)), picture_(owned_) {}
    int Width() const override { return picture_.cols; }
    int Height() const override { return picture_.rows; }
    void ReadRow(int y, std::uint8_t* bgr) override {
        if (y < 0 || y >= picture_.rows)
            throw ComputationError("Row " + std::to_string(y) + " lies outside the picture of " +
                                   std::to_string(picture_.rows) + " rows");
        std::memcpy(bgr, picture_.ptr<std::uint8_t>(y),
                    static_cast<std::size_t>(picture_.cols) * 3);
    }

private:
    cv::Mat owned_;
    const cv::Mat& picture_;
};

class FileRowSource final : public RowSource {
public:
    FileRowSource(std::string path, FileHandle file, const BmpLayout& layout)
        : path_(std::move(path)),
          file_(std::move(file)),
          layout_(layout),
          row_(static_cast<std::size_t>(layout.stride)) {}
    int Width() const override { return layout_.width; }
    int Height() const override { return layout_.height; }
    void ReadRow(int y, std::uint8_t* bgr) override {
        if (y < 0 || y >= layout_.height)
            throw ComputationError("Row " + std::to_string(y) + " lies outside the picture of " +
                                   std::to_string(layout_.height) + " rows");
        const int file_row = layout_.top_down ? y : layout_.height - 1 - y;
        const std::size_t bytes = static_cast<std::size_t>(layout_.width) * (layout_.bits / 8);
        ReadExactly(file_.get(), path_,
                    layout_.pixel_offset + layout_.stride * static_cast<std::uint64_t>(file_row),
                    row_.data(), bytes);
        ConvertRow(layout_, row_.data(), bgr);
    }

private:
    std::string path_;
    FileHandle file_;
    BmpLayout layout_;
    std::vector<unsigned char> row_;
};

void PutU16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void PutU32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

cv::Mat LoadBitmap(const std::string& path) {
    std::uint64_t size = 0;
    FileHandle file = OpenForReading(path, size);
    if (StartsWithBM(file.get(), path, size)) {
        const BmpLayout layout = ParseBmpHeaders(file.get(), path, size);
        if (layout.direct) return ReadDirectBmp(file.get(), path, layout);
    }
    return DecodeWithLibrary(file.get(), path, size);
}

std::unique_ptr<RowSource> OpenRowSource(const std::string& path) {
    std::uint64_t size = 0;
    FileHandle file = OpenForReading(path, size);
    if (StartsWithBM(file.get(), path, size)) {
        const BmpLayout layout = ParseBmpHeaders(file.get(), path, size);
        if (layout.direct) return std::make_unique<FileRowSource>(path, std::move(file), layout);
    }
    return std::make_unique<MemoryRowSource>(DecodeWithLibrary(file.get(), path, size));
}

std::unique_ptr<RowSource> MatRowSource(const cv::Mat& bgr) {
    if (bgr.type() == CV_8UC3) return std::make_unique<MemoryRowSource>(bgr);
    cv::Mat converted = ToBgr8(bgr.clone());
    if (converted.empty()) throw ComputationError("Unsupported pixel format for reading rows");
    return std::make_unique<MemoryRowSource>(std::move(converted));
}

void SaveBitmap24(const std::string& path, const cv::Mat& picture) {
    const auto fail = [&](const std::string& reason) {
        throw FileError("Cannot write the picture " + Quoted(path) + ": " + reason);
    };
    if (picture.empty()) fail("the picture is empty");
    cv::Mat bgr = picture;
    if (picture.type() != CV_8UC3) {
        bgr = ToBgr8(picture.clone());
        if (bgr.empty()) fail("unsupported pixel format");
    }
    const std::uint64_t width = static_cast<std::uint64_t>(bgr.cols);
    const std::uint64_t height = static_cast<std::uint64_t>(bgr.rows);
    const std::uint64_t stride = (width * 3 + 3) / 4 * 4;
    const std::uint64_t pixel_bytes = stride * height;
    const std::uint64_t file_size = 54 + pixel_bytes;
    if (file_size > std::numeric_limits<std::uint32_t>::max() ||
        width > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        fail("the picture is too large for a bitmap file");

    unsigned char header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    PutU32(header + 2, static_cast<std::uint32_t>(file_size));
    PutU32(header + 10, 54);
    PutU32(header + 14, 40);
    PutU32(header + 18, static_cast<std::uint32_t>(width));
    PutU32(header + 22, static_cast<std::uint32_t>(height));  // positive: bottom-up rows
    PutU16(header + 26, 1);
    PutU16(header + 28, 24);
    PutU32(header + 30, kBiRgb);
    PutU32(header + 34, static_cast<std::uint32_t>(pixel_bytes));
    PutU32(header + 38, 2835);  // 72 dots per inch
    PutU32(header + 42, 2835);

    SafeFile file(path, WriteMode::Replace);
    // Rows are gathered into a large buffer so that a big scan is written in a few calls.
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
    const std::size_t stride_bytes = static_cast<std::size_t>(stride);
    const std::size_t rows_per_block = std::max<std::size_t>(1, (8u << 20) / stride_bytes);
    std::vector<unsigned char> buffer(std::min<std::size_t>(rows_per_block, height) * stride_bytes +
                                      54);
    std::memcpy(buffer.data(), header, 54);
    std::size_t used = 54;
    for (int y = bgr.rows - 1; y >= 0; --y) {
        unsigned char* dst = buffer.data() + used;
        std::memcpy(dst, bgr.ptr<std::uint8_t>(y), row_bytes);
        std::memset(dst + row_bytes, 0, stride_bytes - row_bytes);
        used += stride_bytes;
        if (used + stride_bytes > buffer.size() || y == 0) {
            file.Write(buffer.data(), used);
            used = 0;
        }
    }
    file.Commit();
}

}  // namespace densoscan
