#include "core/view/straighten_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/bmp_reader.h"
#include "core/platform/errors.h"
#include "core/platform/read_mapping.h"
#include "core/platform/safe_file.h"

namespace densoscan {
namespace {

constexpr std::size_t kHeaderSize = 54;

void PutU16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutU32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// An uncompressed 24-bit bitmap file mapped read-only, its pixels seen top row first. The
// header is checked by the loader's own validator, so that this path accepts exactly the files
// the loader accepts. Anything else (another format or variant, a damaged or unreadable file)
// is not mapped, and the caller reads the file with LoadBitmap, which gives the proper message
// or decodes it.
class MappedBitmap {
public:
    explicit MappedBitmap(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ >= 0) Map();
    }
    MappedBitmap(const MappedBitmap&) = delete;
    MappedBitmap& operator=(const MappedBitmap&) = delete;
    ~MappedBitmap() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool Mapped() const { return mapping_ && mapping_->Valid(); }
    const ScanPixels& Pixels() const { return pixels_; }

    // Refuses a result read from a file that another program shortened, rewrote or replaced
    // meanwhile. A file shortened inside its last page sends no signal (the kernel shows zeros
    // there), so the file's size, time of change and identity are compared with what was mapped.
    void RequireUnchanged() const {
        const auto refuse = [&](const char* what) {
            throw FileError(FileErrorKind::Changed, "Cannot read the picture \"" + path_ +
                                                        "\": the file was " + what +
                                                        " while it was being read");
        };
        if (mapping_ && mapping_->Shortened()) refuse("shortened");
        struct stat now {};
        if (::fstat(fd_, &now) != 0 || now.st_size != mapped_.st_size) refuse("shortened");
        if (now.st_mtim.tv_sec != mapped_.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != mapped_.st_mtim.tv_nsec)
            refuse("changed");
        if (::stat(path_.c_str(), &now) != 0 || now.st_dev != mapped_.st_dev ||
            now.st_ino != mapped_.st_ino)
            refuse("replaced");
    }

private:
    void Map() {
        if (::fstat(fd_, &mapped_) != 0 || !S_ISREG(mapped_.st_mode)) return;
        const auto file_size = static_cast<std::uint64_t>(mapped_.st_size);
        unsigned char magic[2];
        if (file_size < 2 || ::pread(fd_, magic, 2, 0) != 2) return;
        if (magic[0] != 'B' || magic[1] != 'M' || file_size > bmp::kMaxFileBytes) return;
        bmp::Header header;
        try {
            header = bmp::ParseHeader(fd_, path_, file_size);
        } catch (const FileError&) {
            return;  // the loader refuses it with the same message
        }
        if (header.coding != bmp::Coding::Bgr24) return;
        // The sampler reads whole rows with their padding; a file that lacks the last row's
        // padding goes through the loader.
        const std::uint64_t rows = static_cast<std::uint64_t>(header.height);
        if (file_size < header.pixel_offset + header.stride * rows) return;
        mapping_ = std::make_unique<ReadMapping>(fd_, static_cast<std::size_t>(file_size));
        if (!mapping_->Valid()) return;
        void* base = const_cast<std::uint8_t*>(mapping_->Data());
        // The rotation reads across rows; let the kernel bring in what is not yet cached, and
        // map the whole file at once: one call instead of a page fault every few pages, taken
        // by both threads at once and contending for the process's memory map.
        ::madvise(base, mapping_->Size(), MADV_WILLNEED);
#ifdef MADV_POPULATE_READ
        ::madvise(base, mapping_->Size(), MADV_POPULATE_READ);  // a hint: older kernels refuse it
#endif
        const auto* first_row = mapping_->Data() + header.pixel_offset;
        const auto step = static_cast<std::ptrdiff_t>(header.stride);
        pixels_.width = header.width;
        pixels_.height = header.height;
        if (header.top_down) {
            pixels_.top = first_row;
            pixels_.step = step;
        } else {  // bottom-up: the top row is the file's last
            pixels_.top = first_row + static_cast<std::ptrdiff_t>(rows - 1) * step;
            pixels_.step = -step;
        }
    }

    int fd_ = -1;
    struct stat mapped_ {};
    std::string path_;
    std::unique_ptr<ReadMapping> mapping_;
    ScanPixels pixels_;
};

}  // namespace

void WriteStraightenedBitmap(const StraightenRenderer& renderer, const std::string& output,
                             const std::function<void()>& before_commit) {
    const auto fail = [&](FileErrorKind kind, const std::string& reason) {
        throw FileError(kind, "Cannot write the picture \"" + output + "\": " + reason);
    };
    const std::uint64_t width = static_cast<std::uint64_t>(renderer.Width());
    const std::uint64_t height = static_cast<std::uint64_t>(renderer.Height());
    if (width == 0 || height == 0) fail(FileErrorKind::Other, "the picture is empty");
    const std::uint64_t stride = (width * 3 + 3) / 4 * 4;
    const std::uint64_t pixel_bytes = stride * height;
    const std::uint64_t file_size = kHeaderSize + pixel_bytes;
    if (file_size > std::numeric_limits<std::uint32_t>::max() ||
        width > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        fail(FileErrorKind::TooLarge, "the picture is too large for a bitmap file");

    unsigned char header[kHeaderSize] = {};
    header[0] = 'B';
    header[1] = 'M';
    PutU32(header + 2, static_cast<std::uint32_t>(file_size));
    PutU32(header + 10, kHeaderSize);
    PutU32(header + 14, 40);
    PutU32(header + 18, static_cast<std::uint32_t>(width));
    PutU32(header + 22, static_cast<std::uint32_t>(height));  // positive: bottom-up rows
    PutU16(header + 26, 1);
    PutU16(header + 28, 24);
    PutU32(header + 30, 0);  // uncompressed
    PutU32(header + 34, static_cast<std::uint32_t>(pixel_bytes));
    PutU32(header + 38, 2835);  // 72 dots per inch
    PutU32(header + 42, 2835);

    SafeFile file(output, WriteMode::Replace);
    file.Reserve(static_cast<off_t>(file_size));
    file.WriteAt(header, kHeaderSize, 0);

    // Strips of about a megabyte: small enough to stay in the cache between rendering and
    // writing, large enough for few system calls. The file holds the bottom row first, so strip
    // k covers canvas rows [H - (k + 1) * R, H - k * R), rendered upwards into its buffer.
    const std::size_t stride_bytes = static_cast<std::size_t>(stride);
    const int strip_rows =
        static_cast<int>(std::clamp<std::size_t>((std::size_t{1} << 20) / stride_bytes, 1, 64));
    const int rows = static_cast<int>(height);
    const int strips = (rows + strip_rows - 1) / strip_rows;
    const int threads = std::clamp(cv::getNumThreads(), 1, std::max(1, strips));

    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    const auto work = [&] {
        try {
            // Zero-filled once: the row padding is never rendered over.
            std::vector<std::uint8_t> buffer(stride_bytes * static_cast<std::size_t>(strip_rows));
            for (int k = next++; k < strips && !failed; k = next++) {
                const int last = rows - k * strip_rows;
                const int first = std::max(0, last - strip_rows);
                const auto count = static_cast<std::size_t>(last - first);
                renderer.RenderRows(first, last, buffer.data() + (count - 1) * stride_bytes,
                                    -static_cast<std::ptrdiff_t>(stride_bytes));
                file.WriteAt(buffer.data(), count * stride_bytes,
                             static_cast<off_t>(kHeaderSize + static_cast<std::uint64_t>(k) *
                                                                  strip_rows * stride));
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    try {
        for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for only makes it slower.
    }
    work();
    for (std::thread& t : helpers) t.join();
    if (error) std::rethrow_exception(error);
    if (before_commit) before_commit();
    file.Commit();
}

StraightenedSize StraightenToFile(const cv::Mat& scan, const std::string& output, bool flip,
                                  double rotation_angle) {
    if (scan.empty()) {
        if (!std::isfinite(StraightenDegrees(rotation_angle)))
            throw ComputationError("The rotation angle is not a finite number of degrees");
        throw FileError(FileErrorKind::Other,
                        "Cannot write the picture \"" + output + "\": the picture is empty");
    }
    const cv::Mat bgr = detail::AsBgr(scan);
    ScanPixels pixels;
    pixels.top = bgr.ptr<std::uint8_t>(0);
    pixels.step = static_cast<std::ptrdiff_t>(bgr.step[0]);
    pixels.width = bgr.cols;
    pixels.height = bgr.rows;
    const StraightenRenderer renderer(pixels, flip, rotation_angle);
    WriteStraightenedBitmap(renderer, output);
    return {renderer.Width(), renderer.Height()};
}

StraightenedSize StraightenFile(const std::string& input, const std::string& output, bool flip,
                                double rotation_angle) {
    RequireOutputIsNotInput(output, {input});
    const MappedBitmap mapped(input);
    if (!mapped.Mapped()) return StraightenToFile(LoadBitmap(input), output, flip, rotation_angle);
    const StraightenRenderer renderer(mapped.Pixels(), flip, rotation_angle);
    WriteStraightenedBitmap(renderer, output, [&] { mapped.RequireUnchanged(); });
    return {renderer.Width(), renderer.Height()};
}

}  // namespace densoscan
