/*
 * Turns picture files into 8-bit BGR pixels, either whole or one row at a time, and writes such
 * pixels back as 24-bit bitmaps. Both reading routes begin with OpenForReading, which vets the
 * file and yields its size, and then look at the first two bytes to choose between the bitmap
 * reader and the other formats. Bitmaps whose rows can be addressed are left on disk and read row
 * by row through FileRowSource; MemoryRowSource serves pictures already held or decoded in memory.
 * Pixels in other layouts pass through ToBgr8, whose empty result means that the layout is
 * refused.
 */
#include "core/platform/bitmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/platform/bmp_reader.h"
#include "core/platform/errors.h"
#include "core/platform/picture_formats.h"
#include "core/platform/safe_file.h"

namespace densoscan {
namespace {

using bmp::Refuse;

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

constexpr std::uint32_t kBiRgb = 0;

// A read-only file descriptor that is closed on every path.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    // Takes the descriptor and leaves -1 behind, so the moved-from handle's destructor does not
    // close a file that now has another owner.
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        // Without this test a self-move would close the descriptor that is meant to be kept.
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
        // Resetting to -1 makes a second Close, or the destructor after it, do nothing; otherwise
        // it could close an unrelated file that had since been given the same number.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Called only once S_ISREG has failed, so the last line covers whatever kind the tests above it do
// not name.
const char* KindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Opens a picture for reading. Only regular files are opened: reading a FIFO would wait for a
// writer forever, and opening a device can have effects of its own. The path is checked before
// it is opened, and the opened file again, in case the name was replaced in between.
FileHandle OpenForReading(const std::string& path, std::uint64_t& size) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) bmp::RefuseSystemError(path, errno);
    if (!S_ISREG(named.st_mode))
        Refuse(path, FileErrorKind::NotRegular,
               std::string("it is ") + KindOfFile(named.st_mode) + ", not a picture file");
    // O_NONBLOCK matters if the name has become a FIFO since the stat: the open then returns at
    // once and the check below can refuse it. O_NOCTTY keeps a terminal from becoming the
    // controlling one, and O_CLOEXEC keeps the descriptor out of programs started by exec.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) bmp::RefuseSystemError(path, errno);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) bmp::RefuseSystemError(path, errno);
    // One regular file swapped for another would pass the type test alone, so device and inode,
    // which together identify a file, must also match those seen before opening.
    if (!S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        Refuse(path, FileErrorKind::Changed, "the file was replaced while it was being opened");
    // The size comes from the opened descriptor, not from the earlier stat by name, so it belongs
    // to the file that will be read.
    size = static_cast<std::uint64_t>(opened.st_size);
    if (size == 0) Refuse(path, FileErrorKind::Damaged, "the file is empty");
    if (size > bmp::kMaxFileBytes)
        Refuse(path, FileErrorKind::TooLarge,
               "the file is too large (" + std::to_string(size) + " bytes; the program reads " +
                   bmp::LimitText() + ")");
    return file;
}

bool StartsWithBM(int fd, const std::string& path, std::uint64_t size) {
    // A one-byte file cannot supply the two bytes requested below; it is simply not a bitmap and
    // goes on to the other formats.
    if (size < 2) return false;
    unsigned char magic[2];
    bmp::ReadExactly(fd, path, 0, magic, 2);
    return magic[0] == 'B' && magic[1] == 'M';
}

// Any 8- or 16-bit picture with 1, 3 or 4 channels as 8-bit BGR (alpha is dropped). Written
// out rather than through the image library's colour conversions, which would make every
// program load its image-processing library at start.
cv::Mat ToBgr8(cv::Mat picture) {
    // Scales by 1/257 because 65535 / 257 is exactly 255, so full white stays full white; 32896
    // becomes 128. The result has a different type, so convertTo allocates new pixels and leaves
    // the caller's untouched.
    if (picture.depth() == CV_16U) picture.convertTo(picture, CV_8U, 1.0 / 257.0);
    // An empty picture is how a refusal is reported; callers test empty() and raise their own
    // error.
    if (picture.depth() != CV_8U) return {};
    const int channels = picture.channels();
    // Three-channel 8-bit input comes back without a copy, still sharing its pixels with the
    // argument.
    if (channels == 3) return picture;
    if (channels != 1 && channels != 4) return {};
    cv::Mat bgr(picture.rows, picture.cols, CV_8UC3);
    for (int y = 0; y < picture.rows; ++y) {
        const std::uint8_t* in = picture.ptr<std::uint8_t>(y);
        std::uint8_t* out = bgr.ptr<std::uint8_t>(y);
        for (int x = 0; x < picture.cols; ++x, in += channels, out += 3) {
            out[0] = in[0];
            // Grey input repeats its single sample in all three outputs; with four channels,
            // samples 0 to 2 are taken and the step of 4 skips the alpha.
            out[1] = in[channels == 1 ? 0 : 1];
            out[2] = in[channels == 1 ? 0 : 2];
        }
    }
    return bgr;
}

// The whole picture of an open file, whatever its format.
cv::Mat DecodeWhole(int fd, const std::string& path, std::uint64_t size) {
    if (StartsWithBM(fd, path, size))
        return bmp::Decode(fd, path, bmp::ParseHeader(fd, path, size));
    cv::Mat decoded = formats::DecodeOtherFormat(fd, path, size);
    // ToBgr8 works on its own Mat header, so decoded keeps its original depth for the message
    // below.
    cv::Mat bgr = ToBgr8(decoded);
    if (bgr.empty())
        Refuse(path, "unsupported pixel format (" +
                         std::string(decoded.depth() == CV_32F || decoded.depth() == CV_64F
                                         ? "floating-point"
                                         : "32-bit integer") +
                         " samples)");
    return bgr;
}

// Serves rows from a picture in memory, either borrowed or owned. ReadRow goes through picture_ in
// both cases, and the caller's buffer must hold Width() * 3 bytes.
class MemoryRowSource final : public RowSource {
public:
    // Borrows: only a reference is kept, so the caller's Mat must outlive this object.
    explicit MemoryRowSource(const cv::Mat& bgr) : picture_(bgr) {}
    // Owns: picture_ refers to this object's own owned_, which has to be declared first so that it
    // is initialised before the reference is used.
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

// Rows of an uncompressed bitmap, each read from the file when it is asked for.
class FileRowSource final : public RowSource {
public:
    FileRowSource(std::string path, FileHandle file, const bmp::Header& header)
        : path_(std::move(path)),
          file_(std::move(file)),
          header_(header),
          row_bytes_(bmp::RowBytes(header)) {}
    int Width() const override { return header_.width; }
    int Height() const override { return header_.height; }
    void ReadRow(int y, std::uint8_t* bgr) override {
        if (y < 0 || y >= header_.height)
            throw ComputationError("Row " + std::to_string(y) + " lies outside the picture of " +
                                   std::to_string(header_.height) + " rows");
        // Row 0 is the top of the picture, but a bottom-up file stores the bottom row first: with
        // 100 rows, y = 0 is file row 99 and y = 99 is file row 0.
        const int file_row = header_.top_down ? y : header_.height - 1 - y;
        const std::uint64_t offset =
            header_.pixel_offset + header_.stride * static_cast<std::uint64_t>(file_row);
        if (header_.coding == bmp::Coding::Bgr24) {  // the file's row is already what is asked
            bmp::ReadExactly(file_.get(), path_, offset, bgr,
                             static_cast<std::size_t>(header_.width) * 3);
            return;
        }
        // Each thread reads into its own buffer; the file is read with pread, so several
        // threads can read rows at once.
        thread_local std::vector<std::uint8_t> row;
        // The buffer is shared by all sources used on this thread and may still have the size
        // another picture needed, so it is resized on every call.
        row.resize(row_bytes_);
        bmp::ReadExactly(file_.get(), path_, offset, row.data(), row.size());
        bmp::ConvertRow(header_, path_, row.data(), bgr);
    }

private:
    std::string path_;
    FileHandle file_;
    bmp::Header header_;
    std::size_t row_bytes_;
};

// Stores the value low byte first whatever the machine's own byte order, as bitmap headers
// require. PutU32 does the same with four bytes: 2835 (0x0B13) becomes 13 0B 00 00.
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
    return DecodeWhole(file.get(), path, size);
}

// Prefers the source that holds least in memory. Only FileRowSource takes over the descriptor; on
// the other paths the handle closes it when this function returns.
std::unique_ptr<RowSource> OpenRowSource(const std::string& path) {
    std::uint64_t size = 0;
    FileHandle file = OpenForReading(path, size);
    if (StartsWithBM(file.get(), path, size)) {
        const bmp::Header header = bmp::ParseHeader(file.get(), path, size);
        if (header.RowAddressable())
            return std::make_unique<FileRowSource>(path, std::move(file), header);
        return std::make_unique<MemoryRowSource>(bmp::Decode(file.get(), path, header));
    }
    // A null result means the picture is not handled by that reader, and it is then decoded whole.
    if (auto deep = formats::OpenDeepPicture(file.get(), path, size)) return deep;
    return std::make_unique<MemoryRowSource>(DecodeWhole(file.get(), path, size));
}

std::unique_ptr<RowSource> MatRowSource(const cv::Mat& bgr) {
    // A picture already in 8-bit BGR is borrowed without copying, so it must stay alive as long as
    // the returned source; any other layout is converted into a copy that the source owns.
    if (bgr.type() == CV_8UC3) return std::make_unique<MemoryRowSource>(bgr);
    cv::Mat converted = ToBgr8(bgr.clone());
    if (converted.empty()) throw ComputationError("Unsupported pixel format for reading rows");
    return std::make_unique<MemoryRowSource>(std::move(converted));
}

void SaveBitmap24(const std::string& path, const cv::Mat& picture) {
    const auto fail = [&](FileErrorKind kind, const std::string& reason) {
        throw FileError(kind, "Cannot write the picture " + Quoted(path) + ": " + reason);
    };
    // Besides refusing a useless file, this guarantees a non-zero stride for the division further
    // down.
    if (picture.empty()) fail(FileErrorKind::Other, "the picture is empty");
    cv::Mat bgr = picture;
    if (picture.type() != CV_8UC3) {
        bgr = ToBgr8(picture.clone());
        if (bgr.empty()) fail(FileErrorKind::Unsupported, "unsupported pixel format");
    }
    const std::uint64_t width = static_cast<std::uint64_t>(bgr.cols);
    const std::uint64_t height = static_cast<std::uint64_t>(bgr.rows);
    // Bitmap rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and a stride of 16.
    const std::uint64_t stride = (width * 3 + 3) / 4 * 4;
    const std::uint64_t pixel_bytes = stride * height;
    const std::uint64_t file_size = 54 + pixel_bytes;
    // The header stores the file size in 32 bits. As a stride is at least 4 bytes, this limit also
    // keeps the height below 2^30, well within its signed field.
    if (file_size > std::numeric_limits<std::uint32_t>::max() ||
        width > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        fail(FileErrorKind::TooLarge, "the picture is too large for a bitmap file");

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
    // Whole rows that fit in 8 MiB, for example 2796 at a stride of 3000 bytes, but at least one
    // when a single row is larger than that.
    const std::size_t rows_per_block = std::max<std::size_t>(1, (8u << 20) / stride_bytes);
    std::vector<unsigned char> buffer(std::min<std::size_t>(rows_per_block, height) * stride_bytes +
                                      54);
    std::memcpy(buffer.data(), header, 54);
    std::size_t used = 54;
    // Runs from the last row to the first, matching the positive height in the header.
    for (int y = bgr.rows - 1; y >= 0; --y) {
        unsigned char* dst = buffer.data() + used;
        std::memcpy(dst, bgr.ptr<std::uint8_t>(y), row_bytes);
        // Zeroes the padding, since the buffer still holds bytes of earlier rows after the first
        // block.
        std::memset(dst + row_bytes, 0, stride_bytes - row_bytes);
        used += stride_bytes;
        // Writes when another row would not fit, and at y == 0 so that a partly filled last block
        // is not lost. The first block also carries the 54 header bytes, which is why the buffer
        // has that much extra room.
        if (used + stride_bytes > buffer.size() || y == 0) {
            file.Write(buffer.data(), used);
            used = 0;
        }
    }
    // Reached only after every block has been handed to Write; an exception on the way skips it.
    file.Commit();
}

}  // namespace densoscan
