#include "core/view/straighten_deep.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/safe_file.h"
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

class Sampler {
public:
    Sampler(const cv::Mat& scan, bool flip) : scan_(scan), flip_(flip) {}

    // Canvas pixel at source position (fx, fy), as BGR.
    void Sample(i64 fx, i64 fy, std::uint16_t* out) const {
        const i64 x0 = fx >> kShift;
        const i64 y0 = fy >> kShift;
        const i64 wx = (fx >> kWeightShift) & 255;
        const i64 wy = (fy >> kWeightShift) & 255;
        const i64 w11 = wx * wy;
        const i64 w01 = (wx << 8) - w11;
        const i64 w10 = (wy << 8) - w11;
        const i64 w00 = 65536 - w01 - w10 - w11;
        const std::uint16_t* p00 = Tap(x0, y0);
        const std::uint16_t* p01 = Tap(x0 + 1, y0);
        const std::uint16_t* p10 = Tap(x0, y0 + 1);
        const std::uint16_t* p11 = Tap(x0 + 1, y0 + 1);
        for (int ch = 0; ch < 3; ++ch)
            out[ch] = static_cast<std::uint16_t>(
                (p00[ch] * w00 + p01[ch] * w01 + p10[ch] * w10 + p11[ch] * w11 + 32768) >> 16);
    }

private:
    const std::uint16_t* Tap(i64 x, i64 y) const {
        if (x < 0 || x >= scan_.cols || y < 0 || y >= scan_.rows) return background_;
        const i64 column = flip_ ? scan_.cols - 1 - x : x;
        return scan_.ptr<std::uint16_t>(static_cast<int>(y)) + column * 3;
    }

    const cv::Mat& scan_;
    bool flip_;
    const std::uint16_t background_[3] = {kWhite, kWhite, kWhite};
};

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

// The file's layout: where row j of sample plane p goes, and the header before the rows.
class Layout {
public:
    virtual ~Layout() = default;
    virtual std::vector<std::uint8_t> Header() const = 0;
    // Writes a band of rendered rows (BGR, 16-bit) starting at canvas row first.
    virtual void WriteBand(SafeFile& file, const std::vector<std::uint16_t>& band, int first,
                           int rows) const = 0;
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

    void WriteBand(SafeFile& file, const std::vector<std::uint16_t>& band, int,
                   int rows) const override {
        // Rows in order, appended; samples little-endian, as the machine holds them; red first.
        static_assert(std::endian::native == std::endian::little);
        const std::size_t pixels = static_cast<std::size_t>(width_) * rows;
        std::vector<std::uint16_t> samples(pixels * samples_);
        for (std::size_t i = 0; i < pixels; ++i)
            for (std::uint32_t s = 0; s < samples_; ++s)
                samples[i * samples_ + s] = band[3 * i + (grey_ ? 0 : 2 - s)];
        file.Write(samples.data(), samples.size() * 2);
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
// planes (red, green, blue) one after the other, each row written at its place.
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

    void WriteBand(SafeFile& file, const std::vector<std::uint16_t>& band, int first,
                   int rows) const override {
        const std::size_t row_bytes = static_cast<std::size_t>(width_) * 2;
        const off_t header = static_cast<off_t>(header_bytes_);
        const off_t plane = static_cast<off_t>(row_bytes) * height_;
        std::vector<std::uint8_t> row(row_bytes);
        for (int p = 0; p < (grey_ ? 1 : 3); ++p)
            for (int r = 0; r < rows; ++r) {
                const std::uint16_t* in = band.data() + static_cast<std::size_t>(r) * width_ * 3;
                const int channel = grey_ ? 0 : 2 - p;  // plane 1 is red
                for (int x = 0; x < width_; ++x) {
                    const std::uint16_t stored = in[3 * x + channel] ^ 0x8000;  // v - 32768
                    row[2 * x] = static_cast<std::uint8_t>(stored >> 8);
                    row[2 * x + 1] = static_cast<std::uint8_t>(stored);
                }
                const int fits_row = height_ - 1 - (first + r);
                file.WriteAt(row.data(), row.size(),
                             header + plane * p + static_cast<off_t>(row_bytes) * fits_row);
            }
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
                                    double rotation_angle) {
    const float degs = StraightenDegrees(rotation_angle);
    if (!std::isfinite(degs))
        throw ComputationError("The rotation angle is not a finite number of degrees");
    RequireOutputIsNotInput(output, {input});
    const std::unique_ptr<RowSource> source = OpenRowSource(input);
    cv::Mat scan(source->Height(), source->Width(), CV_16UC3);
    bool grey = true;
    for (int y = 0; y < scan.rows; ++y) {
        std::uint16_t* row = scan.ptr<std::uint16_t>(y);
        source->ReadRow16(y, row);
        for (int x = 0; grey && x < scan.cols; ++x)
            grey = row[3 * x] == row[3 * x + 1] && row[3 * x] == row[3 * x + 2];
    }
    const RotatedCanvas canvas = RotatedCanvasFor(scan.cols, scan.rows, degs);
    constexpr int kLimit = 1 << 24;
    if (scan.cols > kLimit || scan.rows > kLimit || canvas.width > kLimit || canvas.height > kLimit)
        throw ComputationError("The picture is too large to rotate (more than " +
                               std::to_string(kLimit) + " pixels a side)");
    const Map m = InverseMap(canvas, degs);
    const Sampler sampler(scan, flip);

    std::unique_ptr<Layout> layout;
    SafeFile file(output, WriteMode::Replace);
    if (IsFitsName(output)) {
        auto fits = std::make_unique<FitsLayout>(canvas.width, canvas.height, grey);
        file.Reserve(fits->Size());
        layout = std::move(fits);
    } else {
        layout = std::make_unique<TiffLayout>(canvas.width, canvas.height, grey);
    }
    const std::vector<std::uint8_t> header = layout->Header();
    if (IsFitsName(output))
        file.WriteAt(header.data(), header.size(), 0);
    else
        file.Write(header.data(), header.size());

    std::vector<std::uint16_t> band(static_cast<std::size_t>(canvas.width) * 3 * kBandRows);
    for (int first = 0; first < canvas.height; first += kBandRows) {
        const int rows = std::min(kBandRows, canvas.height - first);
        cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
            for (int r = range.start; r < range.end; ++r) {
                const i64 y = first + r;
                std::uint16_t* out = band.data() + static_cast<std::size_t>(r) * canvas.width * 3;
                for (i64 x = 0; x < canvas.width; ++x, out += 3)
                    sampler.Sample(m.ax + m.bx * x + m.cx * y, m.ay + m.by * x + m.cy * y, out);
            }
        });
        layout->WriteBand(file, band, first, rows);
    }
    file.Commit();
    return {canvas.width, canvas.height};
}

}  // namespace densoscan
