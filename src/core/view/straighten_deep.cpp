#include "core/view/straighten_deep.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "core/output/provenance.h"
#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/safe_file.h"
#include "core/platform/sha256.h"
#include "core/platform/threads.h"
#include "core/view/rotate.h"

namespace densoscan {
namespace {

using i64 = std::int64_t;

// The fixed-point rule of rotate.cpp, restated for 16-bit values: positions in units of 2^-33
// source pixels with the rounding to 1/256 pixel already added, 8-bit weights.
constexpr double kRotationPi = 3.14159265;
constexpr int kFracBits = 32;
constexpr int kShift = kFracBits + 1;
constexpr i64 kOne = i64{1} << kFracBits;
constexpr int kWeightShift = kShift - 8;
constexpr i64 kRoundHalf = i64{1} << (kWeightShift - 1);
constexpr std::uint16_t kWhite = 65535;
// Rows rendered and written at a time.
constexpr int kBandRows = 64;

struct Map {
    i64 ax = 0, bx = 0, cx = 0;
    i64 ay = 0, by = 0, cy = 0;
};

Map InverseMap(const RotatedCanvas& canvas, float degs) {
    const double theta = static_cast<double>(degs) / 180 * kRotationPi;
    const i64 c = std::llround(std::cos(theta) * static_cast<double>(kOne));
    const i64 s = std::llround(std::sin(theta) * static_cast<double>(kOne));
    const i64 w = canvas.width;
    const i64 h = canvas.height;
    Map m;
    m.ax = (w - 2 * i64{canvas.dx} - 1) * kOne + c * (1 - w) + s * (1 - h) + kRoundHalf;
    m.bx = 2 * c;
    m.cx = 2 * s;
    m.ay = (h - 2 * i64{canvas.dy} - 1) * kOne - s * (1 - w) + c * (1 - h) + kRoundHalf;
    m.by = -2 * s;
    m.cy = 2 * c;
    return m;
}

// Samples the scan held as grey (one 16-bit value a pixel) or BGR (three), writing as many
// values a pixel as the scan holds.
template <int Channels>
class Sampler {
public:
    Sampler(const cv::Mat& scan, bool flip) : scan_(scan), flip_(flip) {}

    // Canvas pixel at source position (fx, fy). kInterior may be set only when the pixel and
    // its neighbours right and down lie inside the scan: it skips the checks, same values.
    template <bool kInterior>
    void Sample(i64 fx, i64 fy, std::uint16_t* out) const {
        const i64 x0 = fx >> kShift;
        const i64 y0 = fy >> kShift;
        const i64 wx = (fx >> kWeightShift) & 255;
        const i64 wy = (fy >> kWeightShift) & 255;
        const i64 w11 = wx * wy;
        const i64 w01 = (wx << 8) - w11;
        const i64 w10 = (wy << 8) - w11;
        const i64 w00 = 65536 - w01 - w10 - w11;
        const std::uint16_t *p00, *p01, *p10, *p11;
        if constexpr (kInterior) {
            p00 = scan_.ptr<std::uint16_t>(static_cast<int>(y0)) +
                  (flip_ ? scan_.cols - 1 - x0 : x0) * Channels;
            p01 = p00 + (flip_ ? -Channels : Channels);
            const auto step = static_cast<std::ptrdiff_t>(scan_.step[0] / 2);
            p10 = p00 + step;
            p11 = p01 + step;
        } else {
            p00 = Tap(x0, y0);
            p01 = Tap(x0 + 1, y0);
            p10 = Tap(x0, y0 + 1);
            p11 = Tap(x0 + 1, y0 + 1);
        }
        for (int ch = 0; ch < Channels; ++ch)
            out[ch] = static_cast<std::uint16_t>(
                (p00[ch] * w00 + p01[ch] * w01 + p10[ch] * w10 + p11[ch] * w11 + 32768) >> 16);
    }

    // Whether every position of the tile, within the hull of its corners fx_min..fx_max,
    // fy_min..fy_max, has its four neighbours inside the scan.
    bool Interior(i64 fx_min, i64 fx_max, i64 fy_min, i64 fy_max) const {
        return fx_min >= 0 && fy_min >= 0 && (fx_max >> kShift) < scan_.cols - 1 &&
               (fy_max >> kShift) < scan_.rows - 1;
    }

private:
    const std::uint16_t* Tap(i64 x, i64 y) const {
        if (x < 0 || x >= scan_.cols || y < 0 || y >= scan_.rows) return background_;
        const i64 column = flip_ ? scan_.cols - 1 - x : x;
        return scan_.ptr<std::uint16_t>(static_cast<int>(y)) + column * Channels;
    }

    const cv::Mat& scan_;
    bool flip_;
    const std::uint16_t background_[3] = {kWhite, kWhite, kWhite};
};

// Columns of the canvas rendered together over the rows of a band: near a quarter turn a row
// runs down a source column, and a tile keeps the few source columns it reads in the cache.
constexpr int kTileColumns = 64;

// Canvas rows first .. first + rows - 1, columns x_first .. x_last - 1, into band (a row of
// width pixels, Channels values each, at band + r * width * Channels).
template <int Channels>
void RenderTile(const Sampler<Channels>& sampler, const Map& m, int width, int first, int rows,
                int x_first, int x_last, std::uint16_t* band) {
    const i64 y_last = first + rows - 1;
    const i64 fxs[4] = {
        m.ax + m.bx * x_first + m.cx * first, m.ax + m.bx * (x_last - 1) + m.cx * first,
        m.ax + m.bx * x_first + m.cx * y_last, m.ax + m.bx * (x_last - 1) + m.cx * y_last};
    const i64 fys[4] = {
        m.ay + m.by * x_first + m.cy * first, m.ay + m.by * (x_last - 1) + m.cy * first,
        m.ay + m.by * x_first + m.cy * y_last, m.ay + m.by * (x_last - 1) + m.cy * y_last};
    const auto [fx_min, fx_max] = std::minmax_element(fxs, fxs + 4);
    const auto [fy_min, fy_max] = std::minmax_element(fys, fys + 4);
    const bool interior = sampler.Interior(*fx_min, *fx_max, *fy_min, *fy_max);
    for (int r = 0; r < rows; ++r) {
        const i64 y = first + r;
        std::uint16_t* out = band + (static_cast<std::size_t>(r) * width + x_first) * Channels;
        i64 fx = m.ax + m.bx * x_first + m.cx * y;
        i64 fy = m.ay + m.by * x_first + m.cy * y;
        if (interior)
            for (int x = x_first; x < x_last; ++x, out += Channels, fx += m.bx, fy += m.by)
                sampler.template Sample<true>(fx, fy, out);
        else
            for (int x = x_first; x < x_last; ++x, out += Channels, fx += m.bx, fy += m.by)
                sampler.template Sample<false>(fx, fy, out);
    }
}

// Rows 1 to the last of a picture grey by its format, read by several threads at once: the row
// sources read rows side by side, and the picture's memory is touched for the first time (which
// costs more than the reading where the system clears each page) on every thread. The error of
// the first row that fails is the one raised, as reading the rows in order would raise it.
void ReadGreyRowsAtOnce(RowSource& source, cv::Mat& scan) {
    constexpr int kChunk = 64;
    const int height = scan.rows;
    std::atomic<int> next{1};
    std::mutex mutex;
    int failed_row = height;
    std::exception_ptr failure;
    const auto read = [&] {
        for (;;) {
            const int first = next.fetch_add(kChunk);
            if (first >= height) return;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (first > failed_row) return;  // rows after a failure are not needed
            }
            for (int y = first; y < std::min(height, first + kChunk); ++y) {
                try {
                    source.ReadGreyRow16(y, scan.ptr<std::uint16_t>(y));
                } catch (...) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (y < failed_row) {
                        failed_row = y;
                        failure = std::current_exception();
                    }
                    return;
                }
            }
        }
    };
    const int threads =
        static_cast<int>(std::min(std::max(1u, std::thread::hardware_concurrency()), 8u));
    const int chunks = (height - 1 + kChunk - 1) / kChunk;  // no thread without a chunk
    RunOnThreads(std::min(threads, chunks), read);
    if (failure) std::rethrow_exception(failure);
}

// The whole scan at 16 bits: one channel while every pixel is grey (a third of the memory of
// BGR), widened to BGR at the first pixel that is not. It stays on the system's ordinary pages:
// the sampler reads it in tiles, which 2 MiB pages did not measurably speed up, and on a virtual
// machine that hands free memory back to its host, 2 MiB pages touched afresh cost several times
// what small ones do (a 12000 x 16000 grey scan there: 0.9 s against 0.35 s for the whole
// straightening).
cv::Mat ReadScan16(RowSource& source) {
    const int width = source.Width();
    const int height = source.Height();
    cv::Mat scan(height, width, CV_16UC1);
    // A picture grey by its format gives its levels straight away.
    if (source.ReadGreyRow16(0, scan.ptr<std::uint16_t>(0))) {
        ReadGreyRowsAtOnce(source, scan);
        return scan;
    }
    std::vector<std::uint16_t> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        source.ReadRow16(y, row.data());
        if (scan.channels() == 1) {
            std::uint16_t* grey = scan.ptr<std::uint16_t>(y);
            int x = 0;
            for (; x < width; ++x) {
                if (row[3 * x] != row[3 * x + 1] || row[3 * x] != row[3 * x + 2]) break;
                grey[x] = row[3 * x];
            }
            if (x == width) continue;
            cv::Mat bgr(height, width, CV_16UC3);
            for (int done = 0; done < y; ++done) {
                const std::uint16_t* from = scan.ptr<std::uint16_t>(done);
                std::uint16_t* to = bgr.ptr<std::uint16_t>(done);
                for (int i = 0; i < width; ++i) to[3 * i] = to[3 * i + 1] = to[3 * i + 2] = from[i];
            }
            scan = bgr;
        }
        std::memcpy(scan.ptr<std::uint16_t>(y), row.data(), row.size() * 2);
    }
    return scan;
}

bool EndsWith(const std::string& name, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (name.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) != suffix[i])
            return false;
    return true;
}

bool IsFitsName(const std::string& name) {
    return EndsWith(name, ".fits") || EndsWith(name, ".fit") || EndsWith(name, ".fts");
}

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    Put16(out, at, v & 0xFFFF);
    Put16(out, at + 2, v >> 16);
}

// The output file, written from its first byte to its last and digested as it goes, so that
// the picture's record names the bytes that were written. The bytes are collected in chunks
// that a thread of the sink's own writes and digests in order, while the caller renders the
// next rows: the digest, which one thread must make, takes as long as all the rendering. A
// failure to write is raised by the next Put or by FinishHex.
class Sink {
public:
    explicit Sink(SafeFile& file) : file_(file) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the caller writes each chunk itself, which is only slower.
        }
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = true;  // the output is given up: what is still handed is not written
        }
        Stop();
    }

    void Put(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            if (chunk_.empty()) chunk_ = TakeChunk();
            const std::size_t n = std::min(size, kChunkBytes - filled_);
            std::memcpy(chunk_.data() + filled_, bytes, n);
            filled_ += n;
            bytes += n;
            size -= n;
            if (filled_ == kChunkBytes) Hand();
        }
    }

    std::string FinishHex() {
        if (filled_ > 0) Hand();
        Stop();
        if (error_) std::rethrow_exception(error_);
        return digest_.FinishHex();
    }

private:
    // A megabyte: small enough to stay in the cache between being written and digested. (A
    // write of several megabytes also made the system take the file's cache in 2 MiB pieces,
    // which on this development machine's virtual memory cost three times the whole
    // straightening.)
    static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
    static constexpr std::size_t kChunks = 4;

    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::size_t size = 0;
    };

    // An empty chunk: a spare one, a new one while fewer than kChunks exist, or the first one
    // the thread gives back.
    std::vector<std::uint8_t> TakeChunk() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return error_ || !spare_.empty() || made_ < kChunks; });
        if (error_) std::rethrow_exception(error_);
        filled_ = 0;
        if (spare_.empty()) {
            ++made_;
            return std::vector<std::uint8_t>(kChunkBytes);
        }
        std::vector<std::uint8_t> chunk = std::move(spare_.back());
        spare_.pop_back();
        return chunk;
    }

    void Hand() {
        if (!thread_.joinable()) {
            WriteOut(chunk_.data(), filled_);
            filled_ = 0;
            return;  // the chunk is filled again
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (error_) std::rethrow_exception(error_);
            full_.push_back({std::move(chunk_), filled_});
        }
        chunk_.clear();
        filled_ = 0;
        changed_.notify_all();
    }

    // The next bytes of the file, in its order.
    void WriteOut(const std::uint8_t* bytes, std::size_t size) {
        file_.Write(bytes, size);
        digest_.Update(bytes, size);
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !full_.empty(); });
            if (full_.empty()) return;  // stopped, and everything handed is written
            Chunk chunk = std::move(full_.front());
            full_.pop_front();
            if (!error_ && !abandoned_) {
                lock.unlock();
                std::exception_ptr failed;
                try {
                    WriteOut(chunk.bytes.data(), chunk.size);
                } catch (...) {
                    failed = std::current_exception();
                }
                lock.lock();
                if (failed) error_ = failed;
            }
            spare_.push_back(std::move(chunk.bytes));
            changed_.notify_all();
        }
    }

    void Stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    SafeFile& file_;
    Sha256 digest_;
    std::vector<std::uint8_t> chunk_;  // being filled by the caller
    std::size_t filled_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> full_;  // handed over, in the file's order
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t made_ = 0;
    std::exception_ptr error_;
    bool stop_ = false;
    bool abandoned_ = false;
    std::thread thread_;  // started by the constructor, once everything above is there
};

// The file's layout: the header, then the rendered rows in the order the file holds them.
class Layout {
public:
    virtual ~Layout() = default;
    virtual std::vector<std::uint8_t> Header() const = 0;
    // Renders the canvas with render(first, rows), which fills the band with rows first ..
    // first + rows - 1 (16-bit grey, or BGR for a colour canvas), and writes it all after the
    // header.
    virtual void WriteRows(Sink& sink, std::vector<std::uint16_t>& band,
                           const std::function<void(int, int)>& render) const = 0;
};

// Uncompressed little-endian TIFF: the header and the directory first, then the rows in strips.
class TiffLayout final : public Layout {
public:
    TiffLayout(int width, int height, bool grey) : width_(width), height_(height), grey_(grey) {
        samples_ = grey ? 1 : 3;
        row_bytes_ = std::uint64_t{static_cast<std::uint32_t>(width)} * samples_ * 2;
        rows_per_strip_ = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>((std::uint64_t{1} << 20) / row_bytes_, 1, height));
        strips_ = (static_cast<std::uint32_t>(height) + rows_per_strip_ - 1) / rows_per_strip_;
        data_at_ = 8 + 2 + 12 * kEntries + 4 + 6 + 8 * std::uint64_t{strips_};
        if (data_at_ + row_bytes_ * height > std::numeric_limits<std::uint32_t>::max())
            throw ComputationError(
                "The straightened picture is too large for a TIFF file (4 GiB); write it as FITS");
    }

    std::vector<std::uint8_t> Header() const override {
        std::vector<std::uint8_t> h(static_cast<std::size_t>(data_at_), 0);
        h[0] = h[1] = 'I';
        Put16(h, 2, 42);
        Put32(h, 4, 8);
        Put16(h, 8, kEntries);
        const std::uint32_t bits_at = 8 + 2 + 12 * kEntries + 4;
        const std::uint32_t offsets_at = bits_at + 6;
        const std::uint32_t counts_at = offsets_at + 4 * strips_;
        const std::uint32_t entries[kEntries][4] = {
            // tag, type (3 SHORT, 4 LONG), count, value or offset
            {256, 4, 1, static_cast<std::uint32_t>(width_)},
            {257, 4, 1, static_cast<std::uint32_t>(height_)},
            {258, 3, samples_, grey_ ? 16u : bits_at},
            {259, 3, 1, 1},                // no compression
            {262, 3, 1, grey_ ? 1u : 2u},  // black is zero, or RGB
            {273, 4, strips_, strips_ == 1 ? static_cast<std::uint32_t>(data_at_) : offsets_at},
            {277, 3, 1, samples_},
            {278, 4, 1, rows_per_strip_},
            {279, 4, strips_, strips_ == 1 ? StripBytes(0) : counts_at},
            {284, 3, 1, 1},  // samples interleaved
        };
        for (int i = 0; i < kEntries; ++i) {
            const std::size_t at = 10 + 12 * static_cast<std::size_t>(i);
            Put16(h, at, entries[i][0]);
            Put16(h, at + 2, entries[i][1]);
            Put32(h, at + 4, entries[i][2]);
            if (entries[i][1] == 3 && entries[i][2] == 1)
                Put16(h, at + 8, entries[i][3]);
            else
                Put32(h, at + 8, entries[i][3]);
        }
        // The next directory's offset (none) is already zero.
        for (int s = 0; s < 3; ++s) Put16(h, bits_at + 2 * s, 16);
        for (std::uint32_t s = 0; s < strips_; ++s) {
            Put32(h, offsets_at + 4 * s,
                  static_cast<std::uint32_t>(data_at_ + row_bytes_ * rows_per_strip_ * s));
            Put32(h, counts_at + 4 * s, StripBytes(s));
        }
        return h;
    }

    void WriteRows(Sink& sink, std::vector<std::uint16_t>& band,
                   const std::function<void(int, int)>& render) const override {
        // Rows top down; samples little-endian, as the machine holds them; red first.
        static_assert(std::endian::native == std::endian::little);
        std::vector<std::uint16_t> samples;
        for (int first = 0; first < height_; first += kBandRows) {
            const int rows = std::min(kBandRows, height_ - first);
            render(first, rows);
            const std::size_t pixels = static_cast<std::size_t>(width_) * rows;
            if (grey_) {
                sink.Put(band.data(), pixels * 2);
                continue;
            }
            samples.resize(pixels * 3);
            for (std::size_t i = 0; i < pixels; ++i)
                for (std::uint32_t s = 0; s < 3; ++s) samples[i * 3 + s] = band[3 * i + 2 - s];
            sink.Put(samples.data(), samples.size() * 2);
        }
    }

private:
    static constexpr int kEntries = 10;
    std::uint32_t StripBytes(std::uint32_t strip) const {
        const std::uint32_t rows = std::min<std::uint32_t>(
            rows_per_strip_, static_cast<std::uint32_t>(height_) - strip * rows_per_strip_);
        return static_cast<std::uint32_t>(row_bytes_ * rows);
    }

    int width_, height_;
    bool grey_;
    std::uint32_t samples_ = 3;
    std::uint64_t row_bytes_ = 0;
    std::uint32_t rows_per_strip_ = 1;
    std::uint32_t strips_ = 1;
    std::uint64_t data_at_ = 0;
};

// A FITS primary image, BITPIX 16 with BZERO 32768: rows from the bottom up, colour as three
// planes (red, green, blue) one after the other.
class FitsLayout final : public Layout {
public:
    FitsLayout(int width, int height, bool grey)
        : width_(width), height_(height), grey_(grey), header_bytes_(Header().size()) {}

    std::vector<std::uint8_t> Header() const override {
        std::string h;
        const auto card = [&](const std::string& key, const std::string& value,
                              const std::string& comment) {
            std::string c = key;
            c.resize(8, ' ');
            c += "= ";
            c += std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
            if (!comment.empty()) c += " / " + comment;
            c.resize(80, ' ');
            h += c;
        };
        card("SIMPLE", "T", "");
        card("BITPIX", "16", "");
        card("NAXIS", grey_ ? "2" : "3", "");
        card("NAXIS1", std::to_string(width_), "");
        card("NAXIS2", std::to_string(height_), "");
        if (!grey_) card("NAXIS3", "3", "red, green, blue");
        card("BZERO", "32768", "unsigned 16-bit values");
        card("BSCALE", "1", "");
        card("DATAMIN", "0", "");
        card("DATAMAX", "65535", "");
        h += std::string("END").append(77, ' ');
        h.resize((h.size() + 2879) / 2880 * 2880, ' ');
        return {h.begin(), h.end()};
    }

    void WriteRows(Sink& sink, std::vector<std::uint16_t>& band,
                   const std::function<void(int, int)>& render) const override {
        // Plane after plane, each from the canvas's bottom row up; a colour canvas is rendered
        // once for each plane, so that the file is written in order without holding a plane.
        const std::size_t row_bytes = static_cast<std::size_t>(width_) * 2;
        std::vector<std::uint8_t> row(row_bytes);
        const int channels = grey_ ? 1 : 3;
        for (int p = 0; p < channels; ++p) {
            const int channel = grey_ ? 0 : 2 - p;  // plane 1 is red
            for (int end = height_; end > 0; end -= kBandRows) {
                const int first = std::max(0, end - kBandRows);
                render(first, end - first);
                for (int r = end - first - 1; r >= 0; --r) {
                    const std::uint16_t* in =
                        band.data() + static_cast<std::size_t>(r) * width_ * channels;
                    for (int x = 0; x < width_; ++x) {
                        // v - 32768
                        const std::uint16_t stored = in[channels * x + channel] ^ 0x8000;
                        row[2 * x] = static_cast<std::uint8_t>(stored >> 8);
                        row[2 * x + 1] = static_cast<std::uint8_t>(stored);
                    }
                    sink.Put(row.data(), row.size());
                }
            }
        }
        const std::size_t data = row_bytes * height_ * (grey_ ? 1 : 3);
        const std::vector<std::uint8_t> padding((2880 - data % 2880) % 2880, 0);
        sink.Put(padding.data(), padding.size());
    }

    off_t Size() const {
        const off_t data = static_cast<off_t>(width_) * height_ * 2 * (grey_ ? 1 : 3);
        return static_cast<off_t>(header_bytes_) + (data + 2879) / 2880 * 2880;
    }

private:
    int width_, height_;
    bool grey_;
    std::size_t header_bytes_;
};

}  // namespace

bool IsDeepPictureName(const std::string& output) {
    return EndsWith(output, ".tif") || EndsWith(output, ".tiff") || IsFitsName(output);
}

StraightenedSize StraightenDeepFile(const std::string& input, const std::string& output, bool flip,
                                    double rotation_angle, const std::string& scan_name) {
    const float degs = StraightenDegrees(rotation_angle);
    if (!std::isfinite(degs))
        throw ComputationError("The rotation angle is not a finite number of degrees");
    RequireOutputIsNotInput(output, {input});
    const std::string recorded_scan = scan_name.empty() ? input : scan_name;
    std::future<std::string> scan_digest = std::async(
        std::launch::async, [recorded_scan] { return DescribeInputFile(recorded_scan).sha256; });
    const cv::Mat scan = ReadScan16(*OpenRowSource(input));
    const bool grey = scan.channels() == 1;
    const RotatedCanvas canvas = RotatedCanvasFor(scan.cols, scan.rows, degs);
    constexpr int kLimit = 1 << 24;
    if (scan.cols > kLimit || scan.rows > kLimit || canvas.width > kLimit || canvas.height > kLimit)
        throw ComputationError("The picture is too large to rotate (more than " +
                               std::to_string(kLimit) + " pixels a side)");
    const Map m = InverseMap(canvas, degs);

    std::unique_ptr<Layout> layout;
    SafeFile file(output, WriteMode::Replace);
    if (IsFitsName(output)) {
        auto fits = std::make_unique<FitsLayout>(canvas.width, canvas.height, grey);
        file.Reserve(fits->Size());
        layout = std::move(fits);
    } else {
        layout = std::make_unique<TiffLayout>(canvas.width, canvas.height, grey);
    }
    Sink sink(file);
    const std::vector<std::uint8_t> header = layout->Header();
    sink.Put(header.data(), header.size());

    std::vector<std::uint16_t> band(static_cast<std::size_t>(canvas.width) * (grey ? 1 : 3) *
                                    kBandRows);
    const Sampler<1> grey_sampler(scan, flip);
    const Sampler<3> colour_sampler(scan, flip);
    const int tiles = (canvas.width + kTileColumns - 1) / kTileColumns;
    layout->WriteRows(sink, band, [&](int first, int rows) {
        cv::parallel_for_(cv::Range(0, tiles), [&](const cv::Range& range) {
            for (int t = range.start; t < range.end; ++t) {
                const int x_first = t * kTileColumns;
                const int x_last = std::min(canvas.width, x_first + kTileColumns);
                if (grey)
                    RenderTile(grey_sampler, m, canvas.width, first, rows, x_first, x_last,
                               band.data());
                else
                    RenderTile(colour_sampler, m, canvas.width, first, rows, x_first, x_last,
                               band.data());
            }
        });
    });
    const std::string sha256 = sink.FinishHex();
    const StraightenOrigin origin{recorded_scan, scan_digest.get(), rotation_angle, flip};
    file.Commit();
    return {canvas.width, canvas.height, WriteStraightenRecord(output, origin, sha256)};
}

}  // namespace densoscan
