/*
 * Recognises a picture file by its first bytes, checks its header and opens it either as a source
 * of full-depth rows or as a decoded cv::Mat. ProbeFile comes first in both entry points: it
 * settles format, size and bits per sample and refuses what is not read. OpenDeep then uses the
 * bits: above 8 the picture goes to a row source, otherwise the caller is left to use the codec
 * library. Failures are reported through Refuse, and the code after such a call relies on it not
 * returning. The probe carries all that the later steps need, and there is no shared state.
 */
#include "core/platform/picture_formats.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/platform/bmp_reader.h"
#include "core/platform/codecs/codec_plugin.h"
#include "core/platform/deep_pictures.h"
#include "core/platform/plugin_loader.h"

namespace densoscan::formats {
namespace {

using bmp::Refuse;

enum class Format { Png, Tiff, Pnm, Fits };

// A TIFF directory without a bits entry keeps the default of 8, so that picture goes to the codec
// library.
struct Size {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // Bits per sample: 16 sends the picture to a reader of full depth.
    std::uint64_t bits = 8;
};

// The length is passed explicitly because some signatures contain zero bytes, where strlen would
// stop short. A head shorter than n does not match, so short files need no check by the callers.
bool StartsWith(const std::vector<std::uint8_t>& head, const char* magic, std::size_t n) {
    return head.size() >= n && std::memcmp(head.data(), magic, n) == 0;
}

// Names the formats that are recognised but not read, so that the refusal says what the file
// is rather than that it is nothing.
std::optional<std::string> RefusedFormat(const std::vector<std::uint8_t>& head) {
    if (StartsWith(head, "\xFF\xD8\xFF", 3))
        return "JPEG pictures are not read: lossy compression changes the grey values that are "
               "measured (scan to BMP, PNG or TIFF)";
    if (StartsWith(head, "\x00\x00\x00\x0CjP  ", 8) || StartsWith(head, "\xFF\x4F\xFF\x51", 4))
        return "unsupported picture format: JPEG 2000";
    if (StartsWith(head, "GIF8", 4)) return "unsupported picture format: GIF";
    // RIFF is a container for other kinds of data as well, so the form type at byte 8 has to be
    // compared before the file is called WebP.
    if (StartsWith(head, "RIFF", 4) && head.size() >= 12 &&
        std::memcmp(head.data() + 8, "WEBP", 4) == 0)
        return "unsupported picture format: WebP";
    if (StartsWith(head, "\x76\x2F\x31\x01", 4)) return "unsupported picture format: OpenEXR";
    if (StartsWith(head, "#?RADIANCE", 10) || StartsWith(head, "#?RGBE", 6))
        return "unsupported picture format: Radiance HDR";
    if (StartsWith(head, "\x59\xA6\x6A\x95", 4)) return "unsupported picture format: Sun raster";
    // BigTIFF differs from the TIFF that is read only in its version number, '+' (43) in place of
    // '*' (42), stored in the file's byte order.
    if (StartsWith(head, "II+\0", 4) || StartsWith(head, "MM\0+", 4))
        return "unsupported picture format: BigTIFF";
    if (StartsWith(head, "PF", 2) || StartsWith(head, "Pf", 2) || StartsWith(head, "P7", 2))
        return "unsupported picture format: PFM or PAM";
    return std::nullopt;
}

// Each byte is widened to 32 bits unsigned before the shift; as a plain int, a first byte of 0x80
// or more would be shifted into the sign bit.
std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

Size PngSize(const std::string& path, const std::vector<std::uint8_t>& head) {
    // The signature, then the IHDR chunk: length, type, width, height.
    if (head.size() < 24) Refuse(path, "the file is truncated (no PNG header)");
    if (std::memcmp(head.data() + 12, "IHDR", 4) != 0)
        Refuse(path, "the PNG file is damaged (no header chunk)");
    // The bit depth is the byte right after the height. A file that ends exactly there passes as 8
    // bits and is left for the decoder to judge.
    const std::uint64_t bits = head.size() > 24 ? head[24] : 8;
    return {BigEndian32(head.data() + 16), BigEndian32(head.data() + 20), bits};
}

// The number of full-size pages of a TIFF file, following the directories from the link that
// ends the first one (at link_at). Reduced-resolution images (previews and thumbnails, marked
// by bit 0 of NewSubfileType) are not pages. A chain that leaves the file or loops ends there.
template <typename U16, typename U32>
std::uint64_t TiffPages(int fd, const std::string& path, std::uint64_t file_size,
                        std::uint64_t link_at, const U16& u16, const U32& u32) {
    // Starts at 1 for the first image, which TiffSize has already read; the loop looks only at the
    // directories linked after it.
    std::uint64_t pages = 1;
    std::vector<std::uint64_t> seen;
    // The step limit bounds the work on a damaged file whose chain is very long without repeating
    // a directory.
    for (int step = 0; step < 1024 && link_at + 4 <= file_size; ++step) {
        std::uint8_t link[4];
        bmp::ReadExactly(fd, path, link_at, link, 4);
        const std::uint64_t ifd = u32(link);
        if (ifd == 0 || ifd + 2 > file_size ||
            std::find(seen.begin(), seen.end(), ifd) != seen.end())
            break;
        seen.push_back(ifd);
        std::uint8_t count_bytes[2];
        bmp::ReadExactly(fd, path, ifd, count_bytes, 2);
        const std::uint64_t count = u16(count_bytes);
        // The directory must fit together with the four-byte link after its entries. With 10
        // entries at offset 8, the entries run from 10 to 130 and the link ends at 134.
        if (ifd + 2 + 12 * count + 4 > file_size) break;
        std::vector<std::uint8_t> entries(static_cast<std::size_t>(12 * count));
        bmp::ReadExactly(fd, path, ifd + 2, entries.data(), entries.size());
        bool reduced = false;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* e = entries.data() + 12 * i;
            // A SHORT occupies the first two bytes of the value field. In a big-endian file the
            // value 1 is stored as 00 01 00 00, which u32 would read as 65536, with bit 0 clear.
            if (u16(e) == 254) reduced = ((u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8)) & 1) != 0;
        }
        if (!reduced) ++pages;
        link_at = ifd + 2 + 12 * count;
    }
    return pages;
}

// The first image of a TIFF file: its size and depth, and a refusal of lossy compression, of
// floating-point and 32-bit samples and of files of several pages.
Size TiffSize(int fd, const std::string& path, std::uint64_t file_size,
              const std::vector<std::uint8_t>& head) {
    // ProbeFile has matched the four-byte signature, so head[0] exists; the size test further down
    // is for the directory offset in bytes 4 to 7.
    const bool little = head[0] == 'I';
    const auto u16 = [&](const std::uint8_t* p) -> std::uint32_t {
        return little ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1];
    };
    const auto u32 = [&](const std::uint8_t* p) -> std::uint32_t {
        return little ? (u16(p) | (u16(p + 2) << 16)) : ((u16(p) << 16) | u16(p + 2));
    };
    if (head.size() < 8) Refuse(path, "the file is truncated (no TIFF header)");
    // Offsets are 32-bit in the file but held in 64 bits here, so that sums such as ifd + 2 cannot
    // wrap round and slip past the size checks.
    const std::uint64_t ifd = u32(head.data() + 4);
    if (ifd + 2 > file_size) Refuse(path, "the TIFF file is damaged (no image directory)");
    std::uint8_t count_bytes[2];
    bmp::ReadExactly(fd, path, ifd, count_bytes, 2);
    const std::uint32_t count = u16(count_bytes);
    if (ifd + 2 + 12ull * count > file_size)
        Refuse(path, "the file is truncated (within the TIFF image directory)");
    std::vector<std::uint8_t> entries(12u * count);
    bmp::ReadExactly(fd, path, ifd + 2, entries.data(), entries.size());
    // The values of a SHORT or LONG entry: in the entry itself when they fit, elsewhere in the
    // file when not.
    const auto values_of = [&](const std::uint8_t* e) {
        // Callers pass only SHORT (3) and LONG (4) entries, so every type other than 3 can be
        // taken as four bytes wide.
        const std::uint32_t type = u16(e + 2);
        const std::uint64_t n = u32(e + 4);
        const std::uint64_t width = type == 3 ? 2 : 4;
        // Tested before the vector is allocated, so a damaged count cannot ask for more memory
        // than the file has bytes.
        if (n * width > file_size) Refuse(path, "the TIFF file is damaged (an oversized entry)");
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n * width));
        // Two SHORTs take 4 bytes and sit in the entry itself. Three, as for the bit depths of an
        // RGB picture, take 6, and the entry then holds their offset instead.
        if (n * width <= 4) {
            std::memcpy(bytes.data(), e + 8, bytes.size());
        } else {
            const std::uint64_t at = u32(e + 8);
            if (at + bytes.size() > file_size)
                Refuse(path, "the file is truncated (within a TIFF image directory entry)");
            bmp::ReadExactly(fd, path, at, bytes.data(), bytes.size());
        }
        std::vector<std::uint64_t> values(static_cast<std::size_t>(n));
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = type == 3 ? u16(bytes.data() + 2 * k) : u32(bytes.data() + 4 * k);
        return values;
    };
    // Strips or tiles: where each begins, and how long it is.
    std::vector<std::uint64_t> offsets, lengths;
    Size size;
    std::uint64_t sample_format = 1;  // unsigned integers
    bool has_width = false, has_height = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = entries.data() + 12u * i;
        const std::uint32_t tag = u16(e);
        const std::uint32_t type = u16(e + 2);
        // Entries of other types are passed over, so a width or height stored in another type
        // counts as absent and the file is refused below.
        if (type != 3 && type != 4) continue;
        // Strips and tiles fill the same two vectors, since the truncation check at the end needs
        // only where each piece begins and how long it is.
        if (tag == 273 || tag == 324) offsets = values_of(e);
        if (tag == 279 || tag == 325) lengths = values_of(e);
        if (tag == 258 || tag == 339) {
            const std::vector<std::uint64_t> per_sample = values_of(e);
            // The deepest sample decides: bit depths of 8, 8 and 16 make the picture a 16-bit one.
            const std::uint64_t most =
                per_sample.empty() ? 0 : *std::max_element(per_sample.begin(), per_sample.end());
            (tag == 258 ? size.bits : sample_format) = most;
        }
        const std::uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
        if (tag == 256) {
            size.width = value;
            has_width = true;
        } else if (tag == 257) {
            size.height = value;
            has_height = true;
        } else if (tag == 259 && (value == 6 || value == 7 || value == 34892 || value == 50001 ||
                                  value == 34712 || value == 33003 || value == 33005)) {
            Refuse(path,
                   "lossy compressed TIFF pictures are not read: the compression changes the "
                   "grey values that are measured");
        }
    }
    if (!has_width || !has_height)
        Refuse(path, "the TIFF file is damaged (the image directory gives no size)");
    // Comes before the depth test so that a 32-bit floating-point file is named as such and not
    // refused as an integer one.
    if (sample_format == 3)
        Refuse(path, std::to_string(size.bits) + "-bit floating-point TIFF is not read");
    if (size.bits > 16) Refuse(path, std::to_string(size.bits) + "-bit integer TIFF is not read");
    if (sample_format == 2 && size.bits == 16) Refuse(path, "signed 16-bit TIFF is not read");
    // The link to the next directory lies directly behind the last 12-byte entry of this one.
    const std::uint64_t pages = TiffPages(fd, path, file_size, ifd + 2 + 12ull * count, u16, u32);
    if (pages > 1)
        Refuse(path, "multi-page TIFF is not read (the file holds " + std::to_string(pages) +
                         " pages; save the page to measure as a file of its own)");
    // The decoder may fill a strip that lies past the end of the file without failing; a cut
    // file is refused here instead.
    if (offsets.empty() || offsets.size() != lengths.size())
        Refuse(path, "the TIFF file is damaged (its pixel data are not located)");
    // A piece may end exactly at the end of the file. Offset and length are each at most 32 bits
    // wide, so their sum does not wrap.
    for (std::size_t k = 0; k < offsets.size(); ++k)
        if (offsets[k] + lengths[k] > file_size)
            Refuse(path, "the file is truncated (" + std::to_string(file_size) +
                             " bytes, the picture needs " +
                             std::to_string(offsets[k] + lengths[k]) + ")");
    return size;
}

// Binary PNM data must all be there; the plain (text) forms are checked by the decoder.
Size PnmSize(const std::string& path, std::uint64_t file_size,
             const std::vector<std::uint8_t>& head, PnmLayout& layout) {
    const char kind = static_cast<char>(head[1]);
    // The bitmap kinds, 1 and 4, have no maximum value in their header, only width and height.
    const int fields = (kind == '1' || kind == '4') ? 2 : 3;
    std::uint64_t values[3] = {0, 0, 0};
    std::size_t at = 2;
    for (int f = 0; f < fields; ++f) {
        // Blanks and comments, then digits.
        while (at < head.size()) {
            // strchr also finds the string's terminating zero, so a zero byte has to be excluded
            // separately or it would count as a blank.
            if (head[at] == '#') {
                while (at < head.size() && head[at] != '\n') ++at;
            } else if (std::strchr(" \t\r\n\v\f", head[at]) && head[at] != 0) {
                ++at;
            } else {
                break;
            }
        }
        std::size_t digits = 0;
        // Stopping at 12 digits keeps the value far inside 64 bits. A number of 11 digits is still
        // accepted here and left to the size or maximum value checks; one of 12 or more is
        // refused.
        while (at < head.size() && head[at] >= '0' && head[at] <= '9' && digits < 12) {
            values[f] = values[f] * 10 + static_cast<std::uint64_t>(head[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits >= 12) {
            if (at >= head.size()) Refuse(path, "the file is truncated (within the PNM header)");
            Refuse(path, "the PNM file is damaged (its header is not three numbers)");
        }
    }
    // A bitmap is given a maximum of 1, so it passes the range check and counts as 8-bit. For the
    // others, 255 still means one byte per sample and 256 already means two.
    const std::uint64_t maxval = fields == 2 ? 1 : values[2];
    const Size size{values[0], values[1], maxval > 255 ? 16u : 8u};
    if (maxval == 0 || maxval > 65535) Refuse(path, "the PNM file is damaged (maximum value)");
    layout.kind = kind;
    layout.maxval = static_cast<std::uint32_t>(maxval);
    layout.data_offset = at + 1;  // the one blank before the data
    // Empty and oversized pictures skip this check; ProbeFile refuses them afterwards with a
    // message about their size.
    if (kind >= '4' && size.width > 0 && size.height > 0 &&
        size.width * size.height <= bmp::kMaxPixels) {
        ++at;
        const std::uint64_t sample = maxval > 255 ? 2 : 1;
        // A bitmap packs eight pixels into a byte and pads each row, so a width of 10 takes 2
        // bytes. A colour row of 100 pixels takes 300 bytes, or 600 when the maximum value is
        // above 255.
        const std::uint64_t row = kind == '4'   ? (size.width + 7) / 8
                                  : kind == '5' ? size.width * sample
                                                : size.width * 3 * sample;
        const std::uint64_t needed = at + row * size.height;
        // Only a shortage is refused; bytes after the picture are ignored.
        if (file_size < needed)
            Refuse(path, "the file is truncated (" + std::to_string(file_size) +
                             " bytes, the picture needs " + std::to_string(needed) + ")");
    }
    return size;
}

// What the header of a picture file says: its format and size, checked against the limits.
struct Probe {
    Format format = Format::Png;
    Size size;
    PnmLayout pnm;
};

const char* NameOf(Format format) {
    // Indexed by the enumerator's value, so the names must stay in the order of Format and grow
    // with it.
    static const char* const kNames[] = {"PNG", "TIFF", "PNM", "FITS"};
    return kNames[static_cast<int>(format)];
}

Probe ProbeFile(int fd, const std::string& path, std::uint64_t file_size) {
    // A file shorter than 64 bytes gives a shorter head; the signature tests check its length
    // themselves.
    std::vector<std::uint8_t> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(64, file_size)));
    bmp::ReadExactly(fd, path, 0, head.data(), head.size());
    if (auto refused = RefusedFormat(head)) Refuse(path, *refused);

    // The PNM signature is only two characters, so the byte after it must also be a blank or the
    // start of a comment before the file is taken for one.
    std::optional<Format> format;
    if (StartsWith(head, "\x89PNG\r\n\x1A\n", 8))
        format = Format::Png;
    else if (StartsWith(head, "II*\0", 4) || StartsWith(head, "MM\0*", 4))
        format = Format::Tiff;
    else if (head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' &&
             std::strchr(" \t\r\n#", head[2]) && head[2] != 0)
        format = Format::Pnm;
    else if (StartsWith(head, "SIMPLE  =", 9))
        format = Format::Fits;
    if (!format)
        Refuse(path, "not a picture in a format the program reads (BMP, PNG, TIFF, PNM or FITS)");

    Probe probe;
    probe.format = *format;
    switch (*format) {
        case Format::Png:
            probe.size = PngSize(path, head);
            break;
        case Format::Tiff:
            probe.size = TiffSize(fd, path, file_size, head);
            break;
        case Format::Pnm: {
            // Comments can push the numbers of a PNM header well past the first 64 bytes, so a
            // longer piece is read for it.
            std::vector<std::uint8_t> longer(
                static_cast<std::size_t>(std::min<std::uint64_t>(4096, file_size)));
            bmp::ReadExactly(fd, path, 0, longer.data(), longer.size());
            probe.size = PnmSize(path, file_size, longer, probe.pnm);
            break;
        }
        case Format::Fits:
            // The FITS reader checks its header itself, through the FITS library.
            probe.size.bits = 16;
            // Returns before the size checks, because width and height are still 0 here and would
            // be refused as damage. The 16 bits set above are what sends the file to the FITS
            // branch of OpenDeep.
            return probe;
    }
    const Size& size = probe.size;
    if (size.width == 0 || size.height == 0)
        Refuse(path, std::string("the ") + NameOf(*format) + " file is damaged (picture size " +
                         std::to_string(size.width) + " x " + std::to_string(size.height) + ")");
    // The limit is applied before any pixels are decoded, so a header that claims a huge size is
    // refused before a picture of that size is allocated.
    CheckPictureSize(path, size.width, size.height);
    return probe;
}

// The whole picture through the codec library's decoder, as 8- or 16-bit.
cv::Mat DecodeWithCodecs(int fd, const std::string& path, std::uint64_t file_size,
                         const Probe& probe) {
    const char* name = NameOf(probe.format);
    std::string failure;
    // The entry point is loaded on demand, so pictures that never reach this function do not need
    // the codec library.
    const auto decode = reinterpret_cast<DensoscanDecodePicture>(
        LoadPluginEntry(DENSOSCAN_CODECS_LIBRARY, DENSOSCAN_CODECS_ENTRY, failure));
    if (!decode) RefuseWithoutCodecs(path, name, failure, DENSOSCAN_CODECS_LIBRARY);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file_size));
    bmp::ReadExactly(fd, path, 0, bytes.data(), bytes.size());
    cv::Mat picture;
    std::string reason;
    // A cv::Mat and a std::string cross the library boundary by pointer, so the library has to be
    // built with an OpenCV and a C++ runtime compatible with the program's.
    if (!decode(bytes.data(), bytes.size(), &picture, &reason))
        Refuse(path, std::string("the ") + name + " file is damaged or truncated" +
                         (reason.empty() ? std::string() : " (" + reason + ")"));
    // The limits were checked on the header's size, so a picture that differs from it is not
    // passed on.
    if (static_cast<std::uint64_t>(picture.cols) != probe.size.width ||
        static_cast<std::uint64_t>(picture.rows) != probe.size.height)
        Refuse(path, std::string("the ") + name + " decoder returned a picture of another size");
    return picture;
}

// The full-depth source of a picture of more than 8 bits per sample; null for any other.
std::unique_ptr<RowSource> OpenDeep(int fd, const std::string& path, std::uint64_t file_size,
                                    const Probe& probe) {
    // Null is not a failure: it tells the caller that 8 bits hold the picture and the ordinary
    // decoder will do. A 12-bit TIFF counts as deep.
    if (probe.size.bits <= 8) return nullptr;
    // For FITS both are still 0, and its branch does not use them.
    const auto width = static_cast<int>(probe.size.width);
    const auto height = static_cast<int>(probe.size.height);
    switch (probe.format) {
        case Format::Png: {
            // PNG is the one deep format that goes through the codec library, so it is decoded
            // whole at 16 bits and then served from memory. The other readers work from the file
            // descriptor.
            cv::Mat picture = DecodeWithCodecs(fd, path, file_size, probe);
            if (picture.type() != CV_16UC3)
                Refuse(path, "the PNG decoder returned a picture of another depth");
            return MemoryRowSource16(std::move(picture));
        }
        case Format::Tiff:
            return OpenTiff16(fd, path, file_size, width, height);
        case Format::Pnm:
            return OpenPnm16(fd, path, file_size, width, height, probe.pnm);
        case Format::Fits:
            return OpenFitsPicture(fd, path, file_size);
    }
    return nullptr;
}

}  // namespace

void CheckPictureSize(const std::string& path, std::uint64_t width, std::uint64_t height) {
    // Each side is tested alone first because the 64-bit product can wrap: 4294967296 x 4294967296
    // would come out as 0 and pass.
    if (width > bmp::kMaxPixels || height > bmp::kMaxPixels || width * height > bmp::kMaxPixels)
        Refuse(path, "the picture is too large (" + std::to_string(width) + " x " +
                         std::to_string(height) + " pixels; the program reads " + bmp::LimitText() +
                         ")");
}

void RefuseWithoutCodecs(const std::string& path, const char* format, const std::string& failure,
                         const char* library) {
    Refuse(path, std::string(format) + " pictures need the decoder library " + library +
                     ", which cannot be loaded (" + failure + ")");
}

// Returns null for a picture of 8 bits or less, for which DecodeOtherFormat is the way in.
// Unreadable and damaged files are refused during the probe, before that choice is made.
std::unique_ptr<RowSource> OpenDeepPicture(int fd, const std::string& path,
                                           std::uint64_t file_size) {
    return OpenDeep(fd, path, file_size, ProbeFile(fd, path, file_size));
}

// The file is probed once and the result serves both routes. A deep picture comes back as 8-bit
// with three channels; for any other, the type is whatever the decoder produced.
cv::Mat DecodeOtherFormat(int fd, const std::string& path, std::uint64_t file_size) {
    const Probe probe = ProbeFile(fd, path, file_size);
    if (const std::unique_ptr<RowSource> deep = OpenDeep(fd, path, file_size, probe)) {
        // Rounded to 8 bits row by row, never held whole at 16.
        cv::Mat picture(deep->Height(), deep->Width(), CV_8UC3);
        for (int y = 0; y < picture.rows; ++y) deep->ReadRow(y, picture.ptr<std::uint8_t>(y));
        return picture;
    }
    return DecodeWithCodecs(fd, path, file_size, probe);
}

}  // namespace densoscan::formats
