#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/platform/codecs/tiff_plugin.h"
#include "core/platform/plugin_abi.h"

namespace {

// A decoded strip bigger than this is not kept whole: its rows are decoded one at a time.
constexpr std::uint64_t kMaxBandBytes = std::uint64_t{64} << 20;
// Decoded bands kept by each decoder, so that the rows of a band are decoded once.
constexpr std::size_t kBandsKept = 2;
// Decoders of one picture: each thread reading rows at the same time as others takes one of its
// own, so that the threads of a batch decode their bands side by side instead of waiting for one
// another (and for bands another thread's rows pushed out). The bands they keep stay within
// kDecodedBytes, as two bands of the largest size kept whole do; one decoder is always there.
constexpr std::size_t kMaxDecoders = 16;
constexpr std::uint64_t kDecodedBytes = std::uint64_t{128} << 20;
// No single allocation of libtiff for one picture may exceed this.
constexpr tmsize_t kMaxLibraryAllocation = tmsize_t{1} << 30;

// A run of whole rows decoded from the file: one strip, the tiles of one tile row, or one row.
struct Band {
    std::uint32_t first = 0;
    std::uint32_t rows = 0;
    std::vector<std::vector<std::uint16_t>> planes;
};

enum class Layout { Strips, Scanlines, Tiles };

// One libtiff handle on the file with the bands it decoded. libtiff's handle may be used by one
// thread at a time; a decoder is taken by one reading thread and given back after the row.
struct Decoder {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    TIFF* tiff = nullptr;
    std::string error;      // the first error libtiff reported since it was last cleared
    std::list<Band> bands;  // most recently used first
    bool busy = false;
    std::uint64_t last_used = 0;

    Decoder(int file, std::uint64_t bytes) : fd(file), size(bytes) {}
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (tiff) TIFFClose(tiff);
    }
    bool Holds(std::uint32_t y) const {
        return std::any_of(bands.begin(), bands.end(),
                           [&](const Band& b) { return y >= b.first && y - b.first < b.rows; });
    }
};

struct Picture {
    int fd = -1;
    std::uint64_t size = 0;

    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 1;  // per pixel, extra samples included
    bool rgb = false;
    bool white_is_zero = false;
    bool planar = false;  // each sample in a plane of its own
    Layout layout = Layout::Strips;
    std::uint32_t band_rows = 1;   // rows per strip or tile
    std::uint32_t tile_width = 0;  // tiles only
    std::size_t max_decoders = 1;

    std::mutex mutex;  // guards the decoders' list and their busy marks
    std::condition_variable freed;
    std::vector<std::unique_ptr<Decoder>> decoders;
    std::size_t opening = 0;  // decoders being opened
    std::uint64_t reads = 0;

    std::uint16_t PlaneCount() const { return planar ? samples : 1; }
    std::uint32_t PlaneSamples() const { return planar ? 1 : samples; }
};

// The file is read with pread at the position libtiff keeps here, never moving the descriptor.
tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t count) {
    auto* p = static_cast<Decoder*>(handle);
    tmsize_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::pread(p->fd, static_cast<char*>(buffer) + done,
                    static_cast<std::size_t>(count - done), static_cast<off_t>(p->position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
        p->position += static_cast<std::uint64_t>(n);
    }
    return done;
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) {
    return -1;
}
toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* p = static_cast<Decoder*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = p->position;
    if (whence == SEEK_END) base = p->size;
    p->position = base + offset;
    return p->position;
}
int CloseProc(thandle_t) {
    return 0;
}
toff_t SizeProc(thandle_t handle) {
    return static_cast<Decoder*>(handle)->size;
}
int MapProc(thandle_t, void**, toff_t*) {
    return 0;
}
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
    auto* p = static_cast<Decoder*>(user_data);
    if (p->error.empty()) {
        char text[400];
        std::vsnprintf(text, sizeof text, format, args);
        for (char& c : text)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        p->error = (module && *module ? std::string(module) + ": " : std::string()) + text;
    }
    return 1;  // handled: nothing reaches the standard streams
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

std::string Failure(Decoder& d, const std::string& what) {
    std::string reason = what;
    if (!d.error.empty()) reason += " (" + d.error + ")";
    d.error.clear();
    return reason;
}

bool LosslessCompression(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_ZSTD:
        case COMPRESSION_LZMA:
            return true;
        default:
            return false;
    }
}

// Checks the image and chooses how its rows are decoded. Returns an empty string or why not.
std::string Describe(Picture& p, TIFF* t) {
    std::uint16_t bits = 0, format = SAMPLEFORMAT_UINT, photometric = 0, config = 0,
                  compression = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &config);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = p.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
    if (bits != 16 || format != SAMPLEFORMAT_UINT)
        return "not a TIFF picture of 16-bit unsigned samples";
    if (p.width == 0 || p.height == 0) return "the TIFF file is damaged (no picture size)";
    if (p.samples == 0 || p.samples > 16)
        return "the TIFF file is damaged (" + std::to_string(p.samples) + " samples per pixel)";
    if (photometric == PHOTOMETRIC_RGB && p.samples >= 3) {
        p.rgb = true;
    } else if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
        p.white_is_zero = photometric == PHOTOMETRIC_MINISWHITE;
    } else {
        return "unsupported TIFF colour model (photometric interpretation " +
               std::to_string(photometric) + " with " + std::to_string(p.samples) + " samples)";
    }
    if (!LosslessCompression(compression) || !TIFFIsCODECConfigured(compression))
        return "unsupported TIFF compression (" + std::to_string(compression) + ")";
    p.planar = config == PLANARCONFIG_SEPARATE;
    const std::uint64_t band_width_bytes =
        std::uint64_t{p.width} * p.PlaneSamples() * 2 * p.PlaneCount();
    if (TIFFIsTiled(t)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0 || tw > p.width + 65536 || th > p.height + 65536)
            return "the TIFF file is damaged (tile size " + std::to_string(tw) + " x " +
                   std::to_string(th) + ")";
        const std::uint64_t across = (std::uint64_t{p.width} + tw - 1) / tw * tw;
        if (across * p.PlaneSamples() * 2 * p.PlaneCount() * th > 8 * kMaxBandBytes)
            return "unsupported TIFF layout (tiles of " + std::to_string(tw) + " x " +
                   std::to_string(th) + " pixels are too large)";
        p.layout = Layout::Tiles;
        p.tile_width = tw;
        p.band_rows = th;
        return {};
    }
    std::uint32_t rows_per_strip = p.height;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, p.height);
    if (band_width_bytes * rows_per_strip <= kMaxBandBytes) {
        p.layout = Layout::Strips;
        p.band_rows = rows_per_strip;
    } else {
        p.layout = Layout::Scanlines;
        p.band_rows = 1;
    }
    return {};
}

// Decodes the band that holds row y with decoder d, which the calling thread has taken.
bool Decode(const Picture& p, Decoder& d, std::uint32_t y, Band& band, std::string* reason) {
    band.first = y / p.band_rows * p.band_rows;
    band.rows = std::min(p.band_rows, p.height - band.first);
    const std::uint32_t plane_samples = p.PlaneSamples();
    const std::size_t row_values = std::size_t{p.width} * plane_samples;
    // Every value is decoded into the planes below, so a band's buffers (those of the band it
    // replaces) are taken as they are, not cleared.
    band.planes.resize(p.PlaneCount());
    for (std::vector<std::uint16_t>& plane : band.planes) plane.resize(row_values * band.rows);
    for (std::uint16_t plane = 0; plane < p.PlaneCount(); ++plane) {
        std::uint16_t* out = band.planes[plane].data();
        if (p.layout == Layout::Scanlines) {
            if (TIFFReadScanline(d.tiff, out, y, plane) < 0) {
                *reason = Failure(d, "the TIFF file is damaged at row " + std::to_string(y));
                return false;
            }
        } else if (p.layout == Layout::Strips) {
            const tmsize_t wanted = static_cast<tmsize_t>(row_values * band.rows * 2);
            const tmsize_t got = TIFFReadEncodedStrip(
                d.tiff, TIFFComputeStrip(d.tiff, band.first, plane), out, wanted);
            if (got != wanted) {
                *reason =
                    Failure(d, "the TIFF file is damaged in the strip of row " + std::to_string(y));
                return false;
            }
        } else {
            const std::size_t tile_row_values = std::size_t{p.tile_width} * plane_samples;
            std::vector<std::uint16_t> tile(tile_row_values * p.band_rows);
            const tmsize_t wanted = static_cast<tmsize_t>(tile.size() * 2);
            for (std::uint32_t x = 0; x < p.width; x += p.tile_width) {
                const tmsize_t got = TIFFReadEncodedTile(
                    d.tiff, TIFFComputeTile(d.tiff, x, band.first, 0, plane), tile.data(), wanted);
                if (got != wanted) {
                    *reason = Failure(d, "the TIFF file is damaged in the tile of row " +
                                             std::to_string(y) + ", column " + std::to_string(x));
                    return false;
                }
                const std::size_t used = std::min<std::size_t>(p.tile_width, p.width - x);
                for (std::uint32_t r = 0; r < band.rows; ++r)
                    std::memcpy(out + r * row_values + std::size_t{x} * plane_samples,
                                tile.data() + r * tile_row_values, used * plane_samples * 2);
            }
        }
    }
    return true;
}

// A decoder with the file open: libtiff has read the file's header and its first image's
// directory. Null on failure, with *reason set.
std::unique_ptr<Decoder> OpenDecoder(int fd, std::uint64_t size, std::string* reason) {
    auto d = std::make_unique<Decoder>(fd, size);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxLibraryAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, d.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, d.get());
    // "m": read, never map the file (it may be shortened while it is read).
    d->tiff = TIFFClientOpenExt("picture", "rm", d.get(), ReadProc, WriteProc, SeekProc, CloseProc,
                                SizeProc, MapProc, UnmapProc, options);
    TIFFOpenOptionsFree(options);
    if (!d->tiff) {
        *reason = Failure(*d, "the TIFF file is damaged");
        return nullptr;
    }
    return d;
}

void* Open(int fd, std::uint64_t size, DensoscanTiffInfo* info, std::string* reason) {
    auto p = std::make_unique<Picture>();
    p->fd = fd;
    p->size = size;
    std::unique_ptr<Decoder> first = OpenDecoder(fd, size, reason);
    if (!first) return nullptr;
    const std::string refused = Describe(*p, first->tiff);
    if (!refused.empty()) {
        *reason = refused;
        return nullptr;
    }
    const std::uint64_t band_bytes =
        std::uint64_t{p->width} * p->PlaneSamples() * 2 * p->PlaneCount() * p->band_rows;
    p->max_decoders = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(kDecodedBytes / (kBandsKept * band_bytes), 1, kMaxDecoders));
    p->decoders.push_back(std::move(first));
    info->width = p->width;
    info->height = p->height;
    info->grey = !p->rgb;
    return p.release();
}

// Takes a decoder for row y: a free one that holds the row's band, else the free one used
// longest ago, else a new one while there may be more, else the first one given back. Null on
// failure, with *reason set.
Decoder* TakeDecoder(Picture& p, std::uint32_t y, std::string* reason) {
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        Decoder* chosen = nullptr;
        for (const std::unique_ptr<Decoder>& d : p.decoders) {
            if (d->busy) continue;
            if (d->Holds(y)) {
                chosen = d.get();
                break;
            }
            if (!chosen || d->last_used < chosen->last_used) chosen = d.get();
        }
        if (chosen) {
            chosen->busy = true;
            chosen->last_used = ++p.reads;
            return chosen;
        }
        if (p.decoders.size() + p.opening < p.max_decoders) {
            // Opened outside the lock: libtiff reads the file's directory again.
            ++p.opening;
            lock.unlock();
            std::unique_ptr<Decoder> fresh = OpenDecoder(p.fd, p.size, reason);
            lock.lock();
            --p.opening;
            if (!fresh) return nullptr;
            fresh->busy = true;
            fresh->last_used = ++p.reads;
            p.decoders.push_back(std::move(fresh));
            return p.decoders.back().get();
        }
        p.freed.wait(lock);
    }
}

void GiveBack(Picture& p, Decoder& d) {
    {
        const std::lock_guard<std::mutex> lock(p.mutex);
        d.busy = false;
    }
    p.freed.notify_one();
}

// The band that holds row y, decoded if no band the decoder keeps does, and made its most
// recently read. Null on failure, with *reason set.
const Band* BandOfRow(const Picture& p, Decoder& d, std::uint32_t y, std::string* reason) {
    auto band = std::find_if(d.bands.begin(), d.bands.end(),
                             [&](const Band& b) { return y >= b.first && y - b.first < b.rows; });
    if (band == d.bands.end()) {
        Band fresh;
        if (d.bands.size() >= kBandsKept) {  // the least recently read band gives its buffers
            fresh = std::move(d.bands.back());
            d.bands.pop_back();
        }
        d.bands.push_front(std::move(fresh));
        if (!Decode(p, d, y, d.bands.front(), reason)) {
            d.bands.pop_front();
            return nullptr;
        }
        return &d.bands.front();
    }
    if (band != d.bands.begin()) d.bands.splice(d.bands.begin(), d.bands, band);
    return &d.bands.front();
}

// Row y's band with a decoder taken for it, given back when this goes.
class RowBand {
public:
    RowBand(Picture& p, std::uint32_t y, std::string* reason) : p_(p) {
        if (y >= p.height) {
            *reason = "row " + std::to_string(y) + " lies outside the picture";
            return;
        }
        decoder_ = TakeDecoder(p, y, reason);
        if (decoder_) band_ = BandOfRow(p, *decoder_, y, reason);
    }
    RowBand(const RowBand&) = delete;
    RowBand& operator=(const RowBand&) = delete;
    ~RowBand() {
        if (decoder_) GiveBack(p_, *decoder_);
    }
    const Band* get() const { return band_; }

private:
    Picture& p_;
    Decoder* decoder_ = nullptr;
    const Band* band_ = nullptr;
};

bool ReadRow(void* handle, std::uint32_t y, std::uint16_t* bgr, std::string* reason) {
    Picture& p = *static_cast<Picture*>(handle);
    const RowBand taken(p, y, reason);
    const Band* band = taken.get();
    if (!band) return false;
    const std::size_t plane_samples = p.PlaneSamples();
    const std::size_t at = std::size_t{y - band->first} * p.width * plane_samples;
    // One loop for each layout, so that none decides the layout again at every pixel.
    if (p.rgb && p.planar) {
        const std::uint16_t* red = band->planes[0].data() + at;
        const std::uint16_t* green = band->planes[1].data() + at;
        const std::uint16_t* blue = band->planes[2].data() + at;
        for (std::uint32_t x = 0; x < p.width; ++x, bgr += 3) {
            bgr[0] = blue[x];
            bgr[1] = green[x];
            bgr[2] = red[x];
        }
    } else if (p.rgb) {
        const std::uint16_t* rgb = band->planes[0].data() + at;
        for (std::uint32_t x = 0; x < p.width; ++x, bgr += 3, rgb += plane_samples) {
            bgr[0] = rgb[2];
            bgr[1] = rgb[1];
            bgr[2] = rgb[0];
        }
    } else {
        const std::uint16_t* grey = band->planes[0].data() + at;
        const std::uint16_t flip = p.white_is_zero ? 65535 : 0;  // 65535 - v is 65535 ^ v
        for (std::uint32_t x = 0; x < p.width; ++x, bgr += 3, grey += plane_samples)
            bgr[0] = bgr[1] = bgr[2] = static_cast<std::uint16_t>(*grey ^ flip);
    }
    return true;
}

bool ReadGreyRow(void* handle, std::uint32_t y, std::uint16_t* levels, std::string* reason) {
    Picture& p = *static_cast<Picture*>(handle);
    if (p.rgb) {
        *reason = "the TIFF picture is not grey";
        return false;
    }
    const RowBand taken(p, y, reason);
    const Band* band = taken.get();
    if (!band) return false;
    const std::size_t plane_samples = p.PlaneSamples();
    const std::uint16_t* grey =
        band->planes[0].data() + std::size_t{y - band->first} * p.width * plane_samples;
    const std::uint16_t flip = p.white_is_zero ? 65535 : 0;
    if (plane_samples == 1 && flip == 0) {
        std::memcpy(levels, grey, std::size_t{p.width} * sizeof *levels);
    } else {
        for (std::uint32_t x = 0; x < p.width; ++x, grey += plane_samples)
            levels[x] = static_cast<std::uint16_t>(*grey ^ flip);
    }
    return true;
}

void Close(void* handle) {
    delete static_cast<Picture*>(handle);
}

}  // namespace

extern "C" int densoscan_plugin_abi() {
    return DENSOSCAN_PLUGIN_ABI;
}

extern "C" const DensoscanTiffFunctions* densoscan_tiff_functions() {
    static const DensoscanTiffFunctions functions = {Open, ReadRow, ReadGreyRow, Close};
    return &functions;
}
