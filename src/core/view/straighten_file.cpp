#include "core/view/straighten_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <utility>
#include <vector>

#include "core/output/provenance.h"
#include "core/platform/bitmap.h"
#include "core/platform/bmp_reader.h"
#include "core/platform/errors.h"
#include "core/platform/read_mapping.h"
#include "core/platform/safe_file.h"
#include "core/platform/sha256.h"
#include "core/platform/threads.h"

#if defined(DENSOSCAN_HAVE_LIBURING)
#include <liburing.h>
#endif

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
    MappedBitmap(const std::string& path, bool populate) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ >= 0) Map(populate);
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

    // Copies rows region.first_row .. last_row, stored columns first_column .. last_column, row
    // r to dst + r * dst_step. A narrow region of a file in the page cache (a quarter turn's
    // rows run down a few hundred columns) is read row by row through an io_uring ring, a few
    // hundred reads to a system call; otherwise, or where the system offers no ring, the rows
    // are read in runs of consecutive file rows through a buffer that stays in the cache, and
    // only the columns wanted are copied out of it.
    void CopyRegion(const ScanRegion& region, std::uint8_t* dst, std::ptrdiff_t dst_step,
                    RegionReading how) const {
        if (region.Empty()) return;
        const bool narrow = 2 * RowBytes(region) < static_cast<std::size_t>(header_.stride);
        if (how == RegionReading::ByRows || (how == RegionReading::Auto && narrow)) {
            const RingReading read = CopyRowsThroughRing(region, dst, dst_step);
            if (read == RingReading::Whole) return;
            if (how == RegionReading::ByRows)
                throw FileError(
                    FileErrorKind::Other,
                    "Cannot read the picture \"" + path_ + "\" row by row: " +
                        (read == RingReading::NoRing ? "the system gives no io_uring ring"
                                                     : "a read came back short"));
        }
        CopyRuns(region, dst, dst_step);
    }

private:
    static std::size_t RowBytes(const ScanRegion& region) {
        return static_cast<std::size_t>(region.last_column - region.first_column + 1) * 3;
    }

    // Picture row y as the file holds it, and the other way round: a bottom-up file holds the
    // top row last.
    int FileRow(int y) const { return header_.top_down ? y : pixels_.height - 1 - y; }

    // Where file row f of the region goes in dst.
    std::uint8_t* Destination(const ScanRegion& region, std::uint8_t* dst, std::ptrdiff_t dst_step,
                              int f) const {
        return dst + static_cast<std::ptrdiff_t>(FileRow(f) - region.first_row) * dst_step;
    }

    // The file rows of the region, lowest first.
    std::pair<int, int> FileRows(const ScanRegion& region) const {
        return std::minmax(FileRow(region.first_row), FileRow(region.last_row));
    }

    off_t RowOffset(const ScanRegion& region, int f) const {
        return static_cast<off_t>(header_.pixel_offset +
                                  static_cast<std::size_t>(header_.stride) * f +
                                  3 * static_cast<std::size_t>(region.first_column));
    }

    void ReadExactly(std::uint8_t* to, std::size_t length, off_t at) const {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t got =
                ::pread(fd_, to + done, length - done, at + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0)
                throw FileError(FileErrorKind::Other, "Cannot read the picture \"" + path_ +
                                                          "\": " + std::strerror(errno));
            if (got == 0)
                throw FileError(FileErrorKind::Changed,
                                "Cannot read the picture \"" + path_ +
                                    "\": the file was shortened while it was being read");
            done += static_cast<std::size_t>(got);
        }
    }

    void CopyRuns(const ScanRegion& region, std::uint8_t* dst, std::ptrdiff_t dst_step) const {
        constexpr std::size_t kRun = std::size_t{256} << 10;
        const std::size_t bytes = RowBytes(region);
        const std::size_t stride = static_cast<std::size_t>(header_.stride);
        const auto [low, high] = FileRows(region);
        const int run_rows = static_cast<int>(std::max<std::size_t>(1, kRun / stride));
        const std::unique_ptr<std::uint8_t[]> run(
            new std::uint8_t[stride * static_cast<std::size_t>(run_rows - 1) + bytes]);
        for (int first = low; first <= high; first += run_rows) {
            const int last = std::min(high, first + run_rows - 1);
            ReadExactly(run.get(), stride * static_cast<std::size_t>(last - first) + bytes,
                        RowOffset(region, first));
            for (int f = first; f <= last; ++f)
                std::memcpy(Destination(region, dst, dst_step, f),
                            run.get() + stride * static_cast<std::size_t>(f - first), bytes);
        }
    }

    // Reads each row of the region straight to its place. Short, with the rows read so far left
    // as they are, where any read did not come back whole at once (a file not in the page cache:
    // the descriptor does not block, so such a read returns early).
    enum class RingReading { Whole, NoRing, Short };
    RingReading CopyRowsThroughRing(const ScanRegion& region, std::uint8_t* dst,
                                    std::ptrdiff_t dst_step) const {
#if defined(DENSOSCAN_HAVE_LIBURING)
        constexpr unsigned kEntries = 256;
        io_uring ring{};
        if (io_uring_queue_init(kEntries, &ring, 0) != 0) return RingReading::NoRing;
        struct Ring {
            io_uring* ring;
            ~Ring() { io_uring_queue_exit(ring); }
        } const closing{&ring};
        const auto bytes = static_cast<unsigned>(RowBytes(region));
        const auto [low, high] = FileRows(region);
        int next = low;
        unsigned queued = 0;   // prepared, not yet taken by the kernel
        unsigned pending = 0;  // taken, not yet complete
        bool whole = true;
        for (;;) {
            for (; whole && next <= high; ++next) {
                io_uring_sqe* sqe = io_uring_get_sqe(&ring);
                if (sqe == nullptr) break;
                io_uring_prep_read(sqe, fd_, Destination(region, dst, dst_step, next), bytes,
                                   static_cast<__u64>(RowOffset(region, next)));
                ++queued;
            }
            if (!whole) queued = 0;  // never submitted: the ring is closed with them
            if (queued + pending == 0) break;
            // Submit and wait for a read to complete, or, with everything submitted and reads
            // still running, wait for one of them (the call stores the completion it found).
            io_uring_cqe* first_done = nullptr;
            const int taken = queued > 0 ? io_uring_submit_and_wait(&ring, 1)
                                         : io_uring_wait_cqe_nr(&ring, &first_done, 1);
            if (queued > 0 && taken >= 0) {
                pending += static_cast<unsigned>(taken);
                queued -= static_cast<unsigned>(taken);
            } else if (taken < 0 && taken != -EINTR && taken != -EAGAIN) {
                // Nothing more is submitted; what the kernel took is still waited for, as it
                // writes into dst (unless waiting itself fails: the runs then write the same
                // bytes there).
                whole = false;
                if (pending == 0 || queued == 0) break;
            }
            io_uring_cqe* cqe = nullptr;
            unsigned head = 0, seen = 0;
            io_uring_for_each_cqe(&ring, head, cqe) {
                if (cqe->res != static_cast<int>(bytes)) whole = false;
                ++seen;
            }
            io_uring_cq_advance(&ring, seen);
            pending -= seen;
        }
        return whole ? RingReading::Whole : RingReading::Short;
#else
        (void)region;
        (void)dst;
        (void)dst_step;
        return RingReading::NoRing;
#endif
    }

    void Map(bool populate) {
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
        if (populate) {
            ::madvise(base, mapping_->Size(), MADV_WILLNEED);
#ifdef MADV_POPULATE_READ
            // A hint: older kernels refuse it.
            ::madvise(base, mapping_->Size(), MADV_POPULATE_READ);
#endif
        }
        header_ = header;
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
    bmp::Header header_;
    std::string path_;
    std::unique_ptr<ReadMapping> mapping_;
    ScanPixels pixels_;
};

// The strips are rendered by several threads and finish in any order, but the digest must take
// the file's bytes in order. A strip finished ahead of its turn is parked with its buffer; the
// thread that finishes the strip whose turn it is digests it and every parked one that follows.
// At most `most_parked` strips wait: a thread that wants a buffer waits while that many are
// parked. It takes its buffer before it claims a strip, so the strip whose turn it is always has
// a thread rendering it.
class StripDigest {
public:
    StripDigest(std::size_t buffer_bytes, std::size_t most_parked)
        : buffer_bytes_(buffer_bytes), most_parked_(most_parked) {}

    void UpdateHeader(const void* data, std::size_t size) { hash_.Update(data, size); }

    // A zero-filled buffer (or one that only ever held rendered rows); empty after Fail.
    std::vector<std::uint8_t> TakeBuffer() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || parked_.size() < most_parked_; });
        if (failed_) return {};
        if (!spare_.empty()) {
            std::vector<std::uint8_t> buffer = std::move(spare_.back());
            spare_.pop_back();
            return buffer;
        }
        lock.unlock();
        return std::vector<std::uint8_t>(buffer_bytes_);
    }

    // Strip k is written: its first `bytes` bytes of buffer join the digest in turn.
    void Finished(int k, std::vector<std::uint8_t> buffer, std::size_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        parked_.emplace(k, Strip{std::move(buffer), bytes});
        if (digesting_) return;  // the digesting thread looks for it before it stops
        digesting_ = true;
        for (auto at = parked_.find(next_); at != parked_.end(); at = parked_.find(next_)) {
            Strip strip = std::move(at->second);
            parked_.erase(at);
            lock.unlock();
            hash_.Update(strip.buffer.data(), strip.bytes);
            lock.lock();
            spare_.push_back(std::move(strip.buffer));
            ++next_;
            changed_.notify_all();
        }
        digesting_ = false;
    }

    void Fail() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
        }
        changed_.notify_all();
    }

    // Once every thread is done: the digest of the header and the first `strips` strips.
    std::string FinishHex(int strips) {
        if (next_ != strips)
            throw ComputationError("The straightened picture's digest missed a strip");
        return hash_.FinishHex();
    }

private:
    struct Strip {
        std::vector<std::uint8_t> buffer;
        std::size_t bytes = 0;
    };
    const std::size_t buffer_bytes_;
    const std::size_t most_parked_;
    Sha256 hash_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Strip> parked_;
    std::vector<std::vector<std::uint8_t>> spare_;
    int next_ = 0;
    bool digesting_ = false;
    bool failed_ = false;
};

// The digest of the raw scan a picture is straightened from, made on a thread of its own while
// the picture is rendered.
std::future<std::string> DigestScanMeanwhile(const std::string& path) {
    return std::async(std::launch::async, [path] { return DescribeInputFile(path).sha256; });
}

}  // namespace

struct ScanForStraightening::Held {
    Held(const std::string& path, bool populate) : mapped(path, populate) {
        if (mapped.Mapped()) {
            pixels = mapped.Pixels();
            return;
        }
        decoded = LoadBitmap(path);
        pixels.top = decoded.ptr<std::uint8_t>(0);
        pixels.step = static_cast<std::ptrdiff_t>(decoded.step[0]);
        pixels.width = decoded.cols;
        pixels.height = decoded.rows;
    }
    MappedBitmap mapped;
    cv::Mat decoded;
    ScanPixels pixels;
};

ScanForStraightening::ScanForStraightening(const std::string& path, bool populate)
    : held_(std::make_unique<Held>(path, populate)) {}

ScanForStraightening::~ScanForStraightening() = default;

const ScanPixels& ScanForStraightening::Pixels() const {
    return held_->pixels;
}

void ScanForStraightening::RequireUnchanged() const {
    held_->mapped.RequireUnchanged();
}

bool ScanForStraightening::CopyRegion(const ScanRegion& region, std::uint8_t* dst,
                                      std::ptrdiff_t dst_step, RegionReading how) const {
    if (!held_->mapped.Mapped()) return false;
    held_->mapped.CopyRegion(region, dst, dst_step, how);
    return true;
}

std::string WriteStraightenedBitmap(const StraightenRenderer& renderer, const std::string& output,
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

    // Strips of about a megabyte: small enough to stay in the cache between rendering, writing
    // and digesting, large enough for few system calls. At steep angles a strip takes at least
    // the rows that use whole cache lines of every source row they touch (see CoherentRows), up
    // to a bound on the buffer. The file holds the bottom row first, so strip k covers canvas
    // rows [H - (k + 1) * R, H - k * R), rendered upwards into its buffer.
    const std::size_t stride_bytes = static_cast<std::size_t>(stride);
    const std::size_t wanted_rows = std::max<std::size_t>(
        (std::size_t{1} << 20) / stride_bytes, static_cast<std::size_t>(renderer.CoherentRows()));
    const int strip_rows = static_cast<int>(std::clamp<std::size_t>(
        std::min(wanted_rows, (std::size_t{16} << 20) / stride_bytes), 1, 64));
    const int rows = static_cast<int>(height);
    const int strips = (rows + strip_rows - 1) / strip_rows;
    const int threads = std::clamp(cv::getNumThreads(), 1, std::max(1, strips));

    // Row padding is never rendered over, so every buffer keeps the zeros it was made with.
    StripDigest digest(stride_bytes * static_cast<std::size_t>(strip_rows),
                       2 * static_cast<std::size_t>(threads));
    digest.UpdateHeader(header, kHeaderSize);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    const auto work = [&] {
        try {
            while (!failed) {
                std::vector<std::uint8_t> buffer = digest.TakeBuffer();
                const int k = next++;
                if (buffer.empty() || k >= strips) break;
                const int last = rows - k * strip_rows;
                const int first = std::max(0, last - strip_rows);
                const auto count = static_cast<std::size_t>(last - first);
                renderer.RenderRows(first, last, buffer.data() + (count - 1) * stride_bytes,
                                    -static_cast<std::ptrdiff_t>(stride_bytes));
                file.WriteAt(buffer.data(), count * stride_bytes,
                             static_cast<off_t>(kHeaderSize + static_cast<std::uint64_t>(k) *
                                                                  strip_rows * stride));
                digest.Finished(k, std::move(buffer), count * stride_bytes);
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                failed = true;
            }
            digest.Fail();
        }
    };
    RunOnThreads(threads, work);
    if (error) std::rethrow_exception(error);
    const std::string sha256 = digest.FinishHex(strips);
    if (before_commit) before_commit();
    file.Commit();
    return sha256;
}

StraightenedSize StraightenToFile(const cv::Mat& scan, const std::string& output, bool flip,
                                  double rotation_angle, const std::string& scan_path) {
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
    StraightenOrigin origin{scan_path, {}, rotation_angle, flip};
    std::future<std::string> scan_digest;
    if (!scan_path.empty()) scan_digest = DigestScanMeanwhile(scan_path);
    const std::string sha256 = WriteStraightenedBitmap(renderer, output, [&] {
        if (scan_digest.valid()) origin.scan_sha256 = scan_digest.get();
    });
    return {renderer.Width(), renderer.Height(), WriteStraightenRecord(output, origin, sha256)};
}

StraightenedSize StraightenFile(const std::string& input, const std::string& output, bool flip,
                                double rotation_angle) {
    RequireOutputIsNotInput(output, {input});
    const ScanForStraightening scan(input);
    const StraightenRenderer renderer(scan.Pixels(), flip, rotation_angle);
    StraightenOrigin origin{input, {}, rotation_angle, flip};
    std::future<std::string> scan_digest = DigestScanMeanwhile(input);
    const std::string sha256 = WriteStraightenedBitmap(renderer, output, [&] {
        scan.RequireUnchanged();
        origin.scan_sha256 = scan_digest.get();
    });
    return {renderer.Width(), renderer.Height(), WriteStraightenRecord(output, origin, sha256)};
}

}  // namespace densoscan
