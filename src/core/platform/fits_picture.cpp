// FITS scans, read through the FITS library one row at a time.
//
// The picture is the first image HDU with two axes, or with a third axis of 1 plane or of 3
// colour planes (red, green, blue); tile-compressed pictures are refused. FITS counts rows from the
// bottom, as astronomical viewers show an image: the top row of the picture is the last row of the
// data.
//
// The values, physical ones (after BZERO and BSCALE), are scaled to 0..65535 linearly from the
// range [DATAMIN, DATAMAX] when the header gives both, and otherwise from the range of the
// integer type (BITPIX 8: 0..255; 16: -32768..32767; 32 and 64 likewise) after BZERO and BSCALE,
// so that an unsigned 16-bit image (BITPIX 16, BZERO 32768) keeps every value as it is and a
// signed one is shifted by 32768. v = (x - min) * 65535 / (max - min), rounded to the nearest
// integer (halves to even) and held to 0..65535. A floating-point image without DATAMIN and
// DATAMAX is refused: the range of its values is unknown. An undefined pixel (NaN, or BLANK) is
// refused when its row is read.
//
// The library reads a file through one handle at a time. The rows of 16-bit integers that are the
// levels (or the levels less 32768) are read straight from the data unit instead, which any
// number of threads may do at once: the threads of a batch read their sections side by side.
#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/output/fits/fits_library.h"
#include "core/platform/bmp_reader.h"
#include "core/platform/deep_pictures.h"
#include "core/platform/errors.h"
#include "core/platform/picture_formats.h"
#include "core/platform/plugin_loader.h"
#include "core/platform/processor.h"

namespace densoscan::formats {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// FitsSource::Scaled for four values at a time, for the values it returns the count of (a
// multiple of 4): (x - low) * factor held to 0..65535 (NaN to 0) and rounded to the nearest
// level, ties to even, by adding and taking away 2^52; the same levels as Scaled gives.
__attribute__((target("avx2"))) std::size_t ScaledLevelsAvx2(const double* x, std::size_t count,
                                                             double low, double factor,
                                                             std::uint16_t* levels) {
    const __m256d low4 = _mm256_set1_pd(low);
    const __m256d factor4 = _mm256_set1_pd(factor);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d top = _mm256_set1_pd(65535.0);
    const __m256d shift = _mm256_set1_pd(0x1p52);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d t = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(x + i), low4), factor4);
        // max returns its second operand, 0, when t is NaN.
        const __m256d held = _mm256_min_pd(_mm256_max_pd(t, zero), top);
        const __m256d whole = _mm256_sub_pd(_mm256_add_pd(held, shift), shift);
        const __m128i four = _mm256_cvttpd_epi32(whole);
        const __m128i packed = _mm_packus_epi32(four, four);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + i), packed);
    }
    return i;
}
#endif

using bmp::Refuse;

// HDUs looked at for the picture.
constexpr int kMaxHdus = 64;
// Header records kept as keywords.
constexpr int kMaxKeywords = 1000;

// The FITS library keeps its messages on a stack shared by the process.
std::mutex fits_mutex;

const DensoscanFitsReadFunctions& Library(const std::string& path) {
    std::string failure;
    const auto entry = reinterpret_cast<DensoscanFitsReadEntry>(
        LoadPluginEntry(DENSOSCAN_FITS_LIBRARY, DENSOSCAN_FITS_READ_ENTRY, failure));
    if (!entry)
        Refuse(path, "FITS pictures need the library " DENSOSCAN_FITS_LIBRARY
                     ", which cannot be loaded (" +
                         failure + ")");
    return *entry();
}

// Keywords that describe the file's layout, not the plate.
bool Structural(const std::string& key) {
    static const char* const kExact[] = {"SIMPLE",  "BITPIX",   "EXTEND",  "BZERO",   "BSCALE",
                                         "BLANK",   "XTENSION", "PCOUNT",  "GCOUNT",  "END",
                                         "COMMENT", "HISTORY",  "TFIELDS", "THEAP",   "CHECKSUM",
                                         "DATASUM", "EXTNAME",  "DATAMIN", "DATAMAX", ""};
    for (const char* k : kExact)
        if (key == k) return true;
    static const char* const kPrefixes[] = {"NAXIS", "TTYPE", "TFORM", "TDIM", "TUNIT",
                                            "TSCAL", "TZERO", "TNULL", "Z"};
    for (const char* p : kPrefixes)
        if (key.compare(0, std::strlen(p), p) == 0) return true;
    return false;
}

// A header value as text: a string without its quotes (and with '' as '), anything else as
// written. Bytes outside printable ASCII, which a FITS header cannot hold, become '?'.
std::string ValueText(const char* value) {
    std::string text = value;
    if (text.size() >= 2 && text.front() == '\'') {
        const std::size_t end = text.rfind('\'');
        std::string inner;
        for (std::size_t i = 1; i < end; ++i) {
            inner += text[i];
            if (text[i] == '\'' && i + 1 < end && text[i + 1] == '\'') ++i;
        }
        text = inner;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return text;
}

class FitsSource final : public DeepRowSource {
public:
    FitsSource(int fd, std::string path, std::uint64_t file_size)
        : path_(std::move(path)), lib_(Library(path_)), fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
        if (fd_ < 0) bmp::RefuseSystemError(path_, errno);
        const std::lock_guard<std::mutex> lock(fits_mutex);
        // The descriptor already checked is opened again by its name in /proc, never the path,
        // which may have been replaced since; CFITSIO's extended file names are not parsed.
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        lib_.open_diskfile(&file_, name.c_str(), READONLY, &status_);
        try {
            Check("the FITS file is damaged");
            FindPicture();
            CheckData(file_size);
            ReadScale();
            ReadKeywords();
        } catch (...) {
            Close();
            ::close(fd_);
            throw;
        }
    }
    FitsSource(const FitsSource&) = delete;
    FitsSource& operator=(const FitsSource&) = delete;
    ~FitsSource() override {
        {
            const std::lock_guard<std::mutex> lock(fits_mutex);
            Close();
        }
        ::close(fd_);
    }

    int Width() const override { return width_; }
    int Height() const override { return height_; }
    int BitsPerChannel() const override { return bits_; }
    std::vector<std::pair<std::string, std::string>> Keywords() const override { return keywords_; }

protected:
    void Read16(int y, std::uint16_t* bgr) override {
        thread_local std::vector<std::uint16_t> levels;
        levels.resize(static_cast<std::size_t>(width_));
        for (int plane = 0; plane < planes_; ++plane) {
            ReadPlane(y, plane, levels.data());
            // Planes 1, 2, 3 are red, green, blue; a single plane is grey.
            const int channel = planes_ == 1 ? -1 : 2 - plane;
            for (int x = 0; x < width_; ++x) {
                const std::uint16_t v = levels[static_cast<std::size_t>(x)];
                if (channel < 0) {
                    bgr[3 * x] = bgr[3 * x + 1] = bgr[3 * x + 2] = v;
                } else {
                    bgr[3 * x + channel] = v;
                }
            }
        }
    }

    bool ReadGrey16(int y, std::uint16_t* levels) override {
        if (planes_ != 1) return false;
        ReadPlane(y, 0, levels);
        return true;
    }

private:
    // Plane `plane` (0 first) of row y as Width() levels.
    void ReadPlane(int y, int plane, std::uint16_t* levels) {
        bool undefined = false;
        if (integer_levels_) {
            // The values are the levels themselves, or the levels less 32768: either way the
            // stored big-endian integer with its top bit flipped (x + 32768 for -32768..32767),
            // read from the file without the library. An undefined pixel is one that equals
            // BLANK, as the library marks them.
            thread_local std::vector<std::uint16_t> stored;
            stored.resize(static_cast<std::size_t>(width_));
            const std::uint64_t row =
                static_cast<std::uint64_t>(plane) * height_ + (height_ - 1 - y);
            bmp::ReadExactly(fd_, path_, data_start_ + row * width_ * 2, stored.data(),
                             stored.size() * 2);
            for (int x = 0; x < width_; ++x) {
                const std::uint16_t raw = __builtin_bswap16(stored[static_cast<std::size_t>(x)]);
                undefined |= has_blank_ && static_cast<std::int16_t>(raw) == blank_;
                levels[x] = static_cast<std::uint16_t>(raw ^ 0x8000);
            }
        } else {
            thread_local std::vector<double> values;
            values.resize(static_cast<std::size_t>(width_));
            LONGLONG first[3] = {1, static_cast<LONGLONG>(height_) - y, plane + 1};
            int undefined_values = 0;
            {
                const std::lock_guard<std::mutex> lock(fits_mutex);
                // Any value but 0, which would turn the check for undefined pixels off.
                double null_value = -1;
                lib_.read_pixll(file_, TDOUBLE, first, width_, &null_value, values.data(),
                                &undefined_values, &status_);
                Check("the FITS file is damaged in row " + std::to_string(y));
            }
            undefined = undefined_values != 0;
            std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
            if (ProcessorHasAvx2())
                done = ScaledLevelsAvx2(values.data(), values.size(), low_, factor_, levels);
#endif
            for (std::size_t x = done; x < values.size(); ++x) levels[x] = Scaled(values[x]);
        }
        if (undefined)
            Refuse(path_, "the FITS picture has undefined pixels (NaN or BLANK) in row " +
                              std::to_string(y));
    }

    // Refuses the file with the library's explanation when the last call failed.
    void Check(const std::string& what) {
        if (status_ == 0) return;
        char text[FLEN_STATUS] = {};
        lib_.get_errstatus(status_, text);
        std::string reason = what + " (" + text;
        // The first of the library's messages that says something on its own: some end in
        // "of file:" and leave to the next one the name the file was opened by, which is not
        // the user's.
        char detail[FLEN_ERRMSG] = {};
        while (lib_.read_errmsg(detail)) {
            const std::string said = ValueText(detail);
            if (!said.empty() && said.back() != ':' &&
                said.find("/proc/self/fd/") == std::string::npos) {
                reason += ": " + said;
                break;
            }
        }
        reason += ")";
        lib_.clear_errmsg();
        status_ = 0;
        Refuse(path_, reason);
    }

    [[noreturn]] void Fail(const std::string& reason) {
        Refuse(path_, reason);
    }

    void Close() {
        if (!file_) return;
        int status = 0;
        lib_.close_file(file_, &status);
        lib_.clear_errmsg();
        file_ = nullptr;
    }

    void FindPicture() {
        for (int hdu = 1; hdu <= kMaxHdus; ++hdu) {
            int type = 0;
            lib_.movabs_hdu(file_, hdu, &type, &status_);
            if (status_ == END_OF_FILE) {
                lib_.clear_errmsg();
                status_ = 0;
                break;
            }
            Check("the FITS file is damaged in HDU " + std::to_string(hdu));
            if (type != IMAGE_HDU) continue;
            int naxis = 0;
            LONGLONG naxes[3] = {0, 0, 0};
            lib_.get_img_dim(file_, &naxis, &status_);
            if (naxis >= 2 && naxis <= 3) lib_.get_img_sizell(file_, naxis, naxes, &status_);
            Check("the FITS file is damaged in HDU " + std::to_string(hdu));
            if (naxis < 2 || naxis > 3 || (naxis == 3 && naxes[2] != 1 && naxes[2] != 3)) {
                if (naxis != 0) refused_axes_ = naxis;
                continue;
            }
            if (naxes[0] <= 0 || naxes[1] <= 0)
                Fail("the FITS file is damaged (picture size " + std::to_string(naxes[0]) + " x " +
                     std::to_string(naxes[1]) + ")");
            CheckPictureSize(path_, static_cast<std::uint64_t>(naxes[0]),
                             static_cast<std::uint64_t>(naxes[1]));
            width_ = static_cast<int>(naxes[0]);
            height_ = static_cast<int>(naxes[1]);
            planes_ = naxis == 3 ? static_cast<int>(naxes[2]) : 1;
            hdu_ = hdu;
            return;
        }
        Fail(refused_axes_ ? "the FITS image has NAXIS = " + std::to_string(refused_axes_) +
                                 "; a picture has 2 axes, or 3 with 1 or 3 colour planes"
                           : std::string("the FITS file holds no image"));
    }

    double Key(const char* name, double otherwise, bool* present = nullptr) {
        double value = otherwise;
        char comment[FLEN_COMMENT] = {};
        lib_.read_key_dbl(file_, name, &value, comment, &status_);
        if (status_ == KEY_NO_EXIST || status_ == VALUE_UNDEFINED) {
            status_ = 0;
            lib_.clear_errmsg();
            value = otherwise;
            if (present) *present = false;
            return value;
        }
        Check(std::string("the FITS file is damaged (keyword ") + name + ")");
        if (present) *present = true;
        return value;
    }

    void CheckData(std::uint64_t file_size) {
        lib_.get_img_type(file_, &bitpix_, &status_);
        Check("the FITS file is damaged (BITPIX)");
        const bool compressed = lib_.is_compressed_image(file_, &status_) != 0;
        Check("the FITS file is damaged");
        // CFITSIO's tile decompressors read past their buffers on damaged tiles (a garbled
        // Rice tile crashes the program), and a scan is outside input: tile-compressed
        // pictures are refused before anything is decompressed.
        if (compressed)
            Fail(
                "tile-compressed FITS pictures are not read (a damaged tile would crash the "
                "decompressor); uncompress it first, e.g. with funpack");
        LONGLONG header_start = 0, data_start = 0, data_end = 0;
        lib_.get_hduaddrll(file_, &header_start, &data_start, &data_end, &status_);
        Check("the FITS file is damaged");
        data_start_ = static_cast<std::uint64_t>(data_start);
        const std::uint64_t needed = static_cast<std::uint64_t>(data_start) +
                                     static_cast<std::uint64_t>(width_) * height_ * planes_ *
                                         static_cast<std::uint64_t>(std::abs(bitpix_) / 8);
        if (needed > file_size)
            Fail("the file is truncated (" + std::to_string(file_size) +
                 " bytes, the picture needs " + std::to_string(needed) + ")");
    }

    void ReadScale() {
        bool has_min = false, has_max = false;
        const double data_min = Key("DATAMIN", 0, &has_min);
        const double data_max = Key("DATAMAX", 0, &has_max);
        if (has_min && has_max && std::isfinite(data_min) && std::isfinite(data_max) &&
            data_max > data_min) {
            low_ = data_min;
            high_ = data_max;
        } else if (bitpix_ > 0) {
            const double zero = Key("BZERO", 0);
            const double scale = Key("BSCALE", 1);
            const double raw_low = bitpix_ == 8 ? 0 : -std::ldexp(1.0, bitpix_ - 1);
            const double raw_high = bitpix_ == 8 ? 255 : std::ldexp(1.0, bitpix_ - 1) - 1;
            low_ = std::min(zero + scale * raw_low, zero + scale * raw_high);
            high_ = std::max(zero + scale * raw_low, zero + scale * raw_high);
            if (!(high_ > low_) || !std::isfinite(low_) || !std::isfinite(high_))
                Fail("the FITS file is damaged (BZERO and BSCALE give no range of values)");
            // 16-bit integers whose values are the levels (BZERO 32768, as unsigned scans are
            // written) or the levels less 32768 (BZERO 0): the scaling below is the identity
            // or a shift by 32768, which the integers give exactly without reals.
            if (bitpix_ == 16 && scale == 1 && (zero == 32768 || zero == 0)) {
                integer_levels_ = true;
                const double blank = Key("BLANK", 0, &has_blank_);
                // A BLANK no 16-bit integer equals marks nothing.
                has_blank_ =
                    has_blank_ && blank >= -32768 && blank <= 32767 && blank == std::floor(blank);
                blank_ = static_cast<std::int16_t>(has_blank_ ? blank : 0);
            }
        } else {
            Fail(
                "a floating-point FITS picture without DATAMIN and DATAMAX is not read: the "
                "range of its values is unknown");
        }
        factor_ = 65535.0 / (high_ - low_);
        if (bitpix_ == 8 && low_ == 0 && high_ == 255) bits_ = 8;
    }

    void ReadKeywords() {
        // The primary header first when the picture is in an extension: archives keep the
        // plate's description there. A keyword of the picture's own header wins.
        const int hdus[2] = {1, hdu_};
        for (int k = hdu_ == 1 ? 1 : 0; k < 2; ++k) {
            int type = 0;
            lib_.movabs_hdu(file_, hdus[k], &type, &status_);
            Check("the FITS file is damaged");
            int count = 0, more = 0;
            lib_.get_hdrspace(file_, &count, &more, &status_);
            Check("the FITS file is damaged");
            for (int i = 1; i <= std::min(count, kMaxKeywords); ++i) {
                char name[FLEN_KEYWORD] = {}, value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
                lib_.read_keyn(file_, i, name, value, comment, &status_);
                Check("the FITS file is damaged (header record " + std::to_string(i) + ")");
                const std::string key = ValueText(name);
                if (Structural(key)) continue;
                const auto same = std::find_if(keywords_.begin(), keywords_.end(),
                                               [&](const auto& kv) { return kv.first == key; });
                if (same != keywords_.end()) keywords_.erase(same);
                keywords_.emplace_back(key, ValueText(value));
            }
        }
    }

    // The nearest level, ties to even, held to 0..65535. Adding and taking away 2^52 rounds a
    // positive value below 2^52 to a whole number in the default rounding mode, as nearbyint
    // does, without a call into the maths library for every pixel.
    std::uint16_t Scaled(double x) const {
        const double t = (x - low_) * factor_;
        if (!(t > 0)) return 0;  // NaN too
        if (t >= 0x1p52) return 65535;
        const double v = (t + 0x1p52) - 0x1p52;
        if (v >= 65535) return 65535;
        return static_cast<std::uint16_t>(v);
    }

    std::string path_;
    const DensoscanFitsReadFunctions& lib_;
    fitsfile* file_ = nullptr;
    int status_ = 0;
    int hdu_ = 1;
    int refused_axes_ = 0;
    int width_ = 0, height_ = 0, planes_ = 1;
    int bitpix_ = 0;
    int bits_ = 16;
    bool integer_levels_ = false;  // 16-bit integers read as levels directly from the file
    bool has_blank_ = false;       // and the value that marks an undefined pixel among them
    std::int16_t blank_ = 0;
    int fd_ = -1;  // the file, for those rows
    std::uint64_t data_start_ = 0;
    double low_ = 0, high_ = 65535, factor_ = 1;
    std::vector<std::pair<std::string, std::string>> keywords_;
};

}  // namespace

std::unique_ptr<RowSource> OpenFitsPicture(int fd, const std::string& path,
                                           std::uint64_t file_size) {
    return std::make_unique<FitsSource>(fd, path, file_size);
}

}  // namespace densoscan::formats
