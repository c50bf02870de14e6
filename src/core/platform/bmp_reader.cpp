/*
 * Reads Windows and OS/2 bitmaps from an open file descriptor into 8-bit BGR pixels. ParseHeader
 * runs first: it checks the headers, masks, palette and file size and fills a Header, which the
 * decoding functions take as already checked and do not change. Decode then produces the whole
 * picture, sending run-length codings through DecodeRle and the others through ConvertRow, block
 * by block. ConvertRow can also be used for a single stored row of a bitmap that is not run-length
 * coded. Anything wrong with the file ends in Refuse, which throws a FileError naming the file.
 */
#include "core/platform/bmp_reader.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/platform/errors.h"

namespace densoscan::bmp {
namespace {

// Bitmap fields are little-endian and may lie at odd addresses, so the readers build values from
// single bytes instead of casting the pointer. The bytes 0x34 0x12 give 0x1234 on any host.
std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t U32(const std::uint8_t* p) {
    // Widened before shifting: p[3] << 24 as a plain int would run into the sign bit for bytes of
    // 0x80 and up.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Width and height are signed in the longer headers; a negative height marks a top-down bitmap.
std::int32_t I32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(U32(p));
}

constexpr std::uint64_t kFileHeaderSize = 14;

// Compression codes of the Windows headers; the OS/2 version 2 header gives 3 and 4 other
// meanings.
enum : std::uint32_t {
    kBiRgb = 0,
    kBiRle8 = 1,
    kBiRle4 = 2,
    kBiBitfields = 3,  // OS/2: Huffman 1D
    kBiJpeg = 4,       // OS/2: RLE24
    kBiPng = 5,
    kBiAlphaBitfields = 6,
    kBiCmyk = 11,
    kBiCmykRle8 = 12,
    kBiCmykRle4 = 13,
};

std::string Num(std::uint64_t v) {
    return std::to_string(v);
}

[[noreturn]] void Damaged(const std::string& path, const std::string& why) {
    Refuse(path, FileErrorKind::Damaged, "the bitmap is damaged (" + why + ")");
}
[[noreturn]] void Unsupported(const std::string& path, const std::string& what) {
    Refuse(path, FileErrorKind::Unsupported, "unsupported bitmap variant: " + what);
}
// `how` is appended directly to the message, so a caller that passes details starts them with a
// space; an empty string leaves the plain sentence.
[[noreturn]] void Truncated(const std::string& path, const std::string& how) {
    Refuse(path, FileErrorKind::Damaged, "the file is truncated" + how);
}

// Splits a colour mask into its shift and its number of bits, for Extract. The mask 0x07E0 gives
// shift 5 and 6 bits, so values 0..63.
Channel MakeChannel(const std::string& path, std::uint32_t mask) {
    Channel c;
    c.mask = mask;
    // A channel without a mask is allowed as long as another one has bits; ParseHeader refuses
    // three empty masks.
    if (mask == 0) return c;
    c.shift = std::countr_zero(mask);
    c.bits = std::popcount(mask);
    // Shifted down, a contiguous mask is a solid block of ones. 0x0000F0F0 has 8 bits and shift 4,
    // but gives 0xF0F instead of 0xFF and is refused. The 32-bit case is apart because shifting a
    // 32-bit value by 32 is undefined.
    if ((mask >> c.shift) != (c.bits == 32 ? 0xFFFFFFFFu : ((1u << c.bits) - 1)))
        Unsupported(
            path, "colour mask 0x" + [&] {
                char text[16];
                std::snprintf(text, sizeof text, "%08X", mask);
                return std::string(text);
            }() + " whose bits are not contiguous");
    return c;
}

// A channel of `bits` bits on the 0..255 scale, rounded to nearest: the channel's maximum
// becomes 255 whatever its width.
std::uint8_t Scale(std::uint64_t value, int bits) {
    if (bits == 8) return static_cast<std::uint8_t>(value);
    // The arithmetic is 64-bit because a channel may be up to 32 bits wide, and value * 510 would
    // overflow 32 bits.
    const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
    // This is value * 255 / max with half the divisor added for rounding. For 5 bits, max is 31:
    // 16 gives (8160 + 31) / 62 = 132, and 31 gives 255.
    return static_cast<std::uint8_t>((value * 510 + max) / (2 * max));
}

std::uint8_t Extract(std::uint32_t pixel, const Channel& c) {
    // An absent channel reads as 0; going on to Scale would divide by a maximum of zero.
    if (c.bits == 0) return 0;
    return Scale((pixel & c.mask) >> c.shift, c.bits);
}

[[noreturn]] void BadIndex(const std::string& path, int index, int palette_size) {
    Damaged(path, "colour index " + Num(static_cast<std::uint64_t>(index)) +
                      " outside the palette of " + Num(static_cast<std::uint64_t>(palette_size)) +
                      " colours");
}

// Looks up one palette colour and writes it as a BGR triplet. The limit is palette_size, the
// number of entries really stored, not the size of the vector, which ParseHeader fills up with
// black to the full bit depth.
void PutIndex(const Header& h, const std::string& path, int index, std::uint8_t* bgr) {
    if (index >= h.palette_size) BadIndex(path, index, h.palette_size);
    const auto& c = h.palette[static_cast<std::size_t>(index)];
    bgr[0] = c[0];
    bgr[1] = c[1];
    bgr[2] = c[2];
}

// Run-length coded pixels (RLE4, RLE8, OS/2 RLE24), bottom-up. Every pixel must be coded: a
// bitmap whose data skip pixels (delta moves, early line or picture ends) leaves them to the
// viewer's background, and a measurement must not read invented values.
cv::Mat DecodeRle(const std::string& path, const Header& h, const std::vector<std::uint8_t>& data) {
    const int width = h.width;
    const int height = h.height;
    // The matrix starts uninitialised, so it may be returned only if every pixel was written;
    // `skipped` keeps track of that.
    cv::Mat out(height, width, CV_8UC3);
    const std::size_t n = data.size();
    std::size_t at = 0;
    int x = 0, row = 0;  // row counts from the bottom of the picture
    // Skipped pixels are only noted: damage further on is the more important refusal.
    bool skipped = false;
    const auto undefined = [&] { skipped = true; };
    const auto past_row = [&] { Damaged(path, "run-length data runs past the end of a row"); };
    const auto short_data = [&] {
        Truncated(path, " (the run-length data ends before the picture does)");
    };
    // Turns the bottom-up row count into the matrix's top-down order. It reads `row` at the time
    // of the call, and callers must have checked that row < height and that the column lies inside
    // the width.
    const auto pixel_at = [&](int column) {
        return out.ptr<std::uint8_t>(height - 1 - row) + static_cast<std::size_t>(column) * 3;
    };
    const int pixel_bytes = h.coding == Coding::Rle24 ? 3 : 1;
    // Writes one pixel of a literal run. For RLE24 and RLE8 src already points at that pixel; for
    // RLE4 it points at the start of the run, and index_in_run picks the byte and the nibble, high
    // nibble first.
    const auto put_literal = [&](const std::uint8_t* src, int column, int index_in_run) {
        std::uint8_t* dst = pixel_at(column);
        if (h.coding == Coding::Rle24) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        } else if (h.coding == Coding::Rle8) {
            PutIndex(h, path, src[0], dst);
        } else {
            const std::uint8_t byte = src[index_in_run / 2];
            PutIndex(h, path, (index_in_run % 2 == 0) ? byte >> 4 : byte & 0x0F, dst);
        }
    };
    while (true) {
        // Codes come in pairs of bytes, so a single byte left over counts as the end of the data.
        if (at + 2 > n) {
            // Every pixel coded but the end marker missing: nothing is undefined.
            if (row >= height || (row == height - 1 && x == width)) break;
            short_data();
        }
        const int count = data[at];
        const int code = data[at + 1];
        at += 2;
        if (count > 0) {
            // A run: count pixels of one value (RLE4: two alternating values).
            if (row >= height) Damaged(path, "run-length data runs past the last row");
            // A run may not wrap to the next row. Comparing with width - x also keeps the writes
            // below inside the row.
            if (count > width - x) past_row();
            std::uint8_t value[3] = {static_cast<std::uint8_t>(code), 0, 0};
            // An RLE24 run carries a whole pixel: the byte after the count is blue, and green and
            // red follow in two more bytes.
            if (h.coding == Coding::Rle24) {
                if (at + 2 > n) short_data();
                value[1] = data[at];
                value[2] = data[at + 1];
                at += 2;
            }
            std::uint8_t first[3];
            std::uint8_t second[3];
            if (h.coding == Coding::Rle4) {
                PutIndex(h, path, code >> 4, first);
                // The low nibble is not used by a run of one pixel, so it is not checked then: a
                // value outside the palette there is no damage. `second` stays unset in that case,
                // and the loop below does not reach it.
                if (count > 1) PutIndex(h, path, code & 0x0F, second);
            } else if (h.coding == Coding::Rle8) {
                PutIndex(h, path, code, first);
                std::memcpy(second, first, 3);
            } else {
                std::memcpy(first, value, 3);
                std::memcpy(second, value, 3);
            }
            // Even positions take the first colour and odd ones the second, counted from the start
            // of the run, not of the row. In RLE4, count 5 with code 0x12 gives the indices 1, 2,
            // 1, 2, 1.
            for (int i = 0; i < count; ++i) std::memcpy(pixel_at(x + i), i % 2 ? second : first, 3);
            x += count;
        } else if (code == 0) {  // end of line
            // A line end after a full row is the normal case. One that comes early leaves the rest
            // of the row without values; once past the top row there is nothing left to miss.
            if (row < height && x < width) undefined();
            x = 0;
            ++row;
        } else if (code == 1) {  // end of picture
            // The picture is complete either after the last row's own line end (row == height) or
            // directly after its last pixel without one. Anything earlier leaves pixels uncoded.
            if (row < height && !(row == height - 1 && x == width)) undefined();
            break;
        } else if (code == 2) {  // delta: the pixels jumped over stay undefined
            if (at + 2 > n) short_data();
            const int dx = data[at], dy = data[at + 1];
            at += 2;
            if (dx != 0 || dy != 0) undefined();
            // Landing exactly on the end of the picture is allowed. With height 10 and row 9, dy =
            // 1 and dx = 0 passes, while dy = 1 and dx = 1 is refused. The column test for moves
            // with dy > 0 follows after x is advanced.
            if (dy > height - row || (dy == height - row && dx > 0) || (dy == 0 && dx > width - x))
                Damaged(path, "a run-length delta moves past the picture");
            row += dy;
            x += dx;
            if (x > width) Damaged(path, "a run-length delta moves past the end of a row");
        } else {
            // Literal pixels, padded to a whole number of 16-bit words.
            const int literal = code;
            if (row >= height) Damaged(path, "run-length data runs past the last row");
            if (literal > width - x) past_row();
            // RLE4 packs two pixels into a byte, so an odd count rounds up. Five literal pixels
            // take 3 bytes, padded to 4; three RLE24 pixels take 9, padded to 10.
            const std::size_t bytes = h.coding == Coding::Rle4
                                          ? (static_cast<std::size_t>(literal) + 1) / 2
                                          : static_cast<std::size_t>(literal) * pixel_bytes;
            const std::size_t padded = (bytes + 1) / 2 * 2;
            // Only the bytes that hold pixels must be present. Padding missing at the very end is
            // accepted, and the step below stops at n so that `at` stays within the data.
            if (at + bytes > n) short_data();
            for (int i = 0; i < literal; ++i)
                put_literal(h.coding == Coding::Rle4
                                ? data.data() + at
                                : data.data() + at + static_cast<std::size_t>(i * pixel_bytes),
                            x + i, i);
            at = std::min(n, at + padded);
            x += literal;
        }
    }
    // Checked after the whole stream has been decoded, so damage found later in the data is
    // reported in preference. Returning here instead would hand out uninitialised pixels.
    if (skipped) Unsupported(path, "run-length data that leaves pixels undefined (transparent)");
    return out;
}

}  // namespace

std::string LimitText() {
    return "at most " + Num(kMaxPixels / 1'000'000) + " megapixels (" +
           Num(kMaxPixels * 3 / 100'000'000) + "." + Num(kMaxPixels * 3 / 10'000'000 % 10) +
           " GB as 24-bit colour) in a file of at most " + Num((kMaxFileBytes + 1) >> 30) + " GiB";
}

void Refuse(const std::string& path, const std::string& reason) {
    Refuse(path, FileErrorKind::Other, reason);
}

// Builds the one-line message and throws; the other refusals in this code end here. Control
// characters in the path become escapes, so a newline shows as \x0A, while bytes from 0x80 up,
// such as UTF-8 letters, pass unchanged.
void Refuse(const std::string& path, FileErrorKind kind, const std::string& reason) {
    // Names may hold any byte; a control character would break the one-line message.
    std::string shown = "\"";
    for (const char c : path) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    shown += "\"";
    throw FileError(kind, "Cannot read the picture " + shown + ": " + reason);
}

void RefuseSystemError(const std::string& path, int error) {
    Refuse(path, KindOfSystemError(error), SystemReason(error));
}

// Fills the buffer completely or throws. pread takes its own offset and leaves the descriptor's
// position alone, so threads sharing one descriptor do not disturb each other.
void ReadExactly(int fd, const std::string& path, std::uint64_t offset, void* buffer,
                 std::size_t count) {
    auto* out = static_cast<char*>(buffer);
    while (count > 0) {
        const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
        if (got < 0) {
            // A signal interrupted the call before any data came; nothing has advanced, so the
            // same read is repeated.
            if (errno == EINTR) continue;
            RefuseSystemError(path, errno);
        }
        // End of file before the count is met. ParseHeader has compared the sizes beforehand, so
        // this also covers a file that became shorter since.
        if (got == 0) Truncated(path, "");
        out += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
}

// Tells whether a row can be found by its offset alone and converted independently of the others.
// Run-length rows have no fixed position.
bool Header::RowAddressable() const {
    switch (coding) {
        case Coding::Indexed:
            // With a full palette no index can be refused. With a short one, a bad index may sit
            // in a row that is not read, and only decoding the whole picture would find it.
            return palette_size == (1 << bits);
        case Coding::Bgr24:
        case Coding::Bgrx32:
        case Coding::Bitfields:
            return true;
        default:
            return false;
    }
}

// Bytes of a row that hold pixels, without the padding that the stride includes. Five pixels of 24
// bits take 15 bytes in a stride of 16; ten pixels of 1 bit take 2 in a stride of 4.
std::size_t RowBytes(const Header& h) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(h.width) * h.bits + 7) / 8);
}

// Reads and checks everything ahead of the pixels. The coding is settled first, then masks,
// palette, picture size and file length, since later checks use the earlier results. Pixel data
// are not read here, and too large a picture is refused before a caller allocates memory for it.
Header ParseHeader(int fd, const std::string& path, std::uint64_t file_size) {
    Header h;
    h.file_size = file_size;
    if (file_size < kFileHeaderSize + 16) Truncated(path, " (" + Num(file_size) + " bytes)");
    // Room for the file header and the longest info header accepted. A shorter file is no error
    // yet: the rest stays zero, and the stated header size is checked against the file below.
    std::uint8_t head[kFileHeaderSize + 124] = {};
    ReadExactly(fd, path, 0, head,
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, file_size)));
    h.pixel_offset = U32(head + 10);
    const std::uint32_t info_size = U32(head + 14);
    const std::uint8_t* info = head + kFileHeaderSize;

    // Which header: the OS/2 core header (12 bytes, 16-bit sizes), the Windows headers (40, 52,
    // 56, 108, 124 bytes) or the OS/2 version 2 header (16 to 64 bytes, fields past its size
    // are zero). A 40-byte OS/2 version 2 header cannot be told from the Windows one; their
    // fields agree.
    const bool core = info_size == 12;
    const bool windows = info_size == 40 || info_size == 52 || info_size == 56 ||
                         info_size == 108 || info_size == 124;
    // Sizes 40, 52 and 56 fall in this range too but count as Windows headers. This decides what a
    // compression code means: 3 stands for colour masks with a 52-byte header and for Huffman with
    // a 48-byte one.
    const bool os2v2 = !windows && info_size >= 16 && info_size <= 64;
    if (!core && !windows && !os2v2) Damaged(path, "unknown header size " + Num(info_size));
    if (kFileHeaderSize + info_size > file_size)
        Truncated(path, " (" + Num(file_size) + " bytes, shorter than its header)");
    std::uint8_t fields[64] = {};  // the OS/2 v2 fields beyond its stated size read as zero
    std::memcpy(fields, info, std::min<std::size_t>(info_size, sizeof fields));

    int planes = 0;
    std::uint32_t compression = kBiRgb;
    std::uint32_t colours_used = 0;
    std::uint64_t image_size = 0;
    if (core) {
        // The core header has unsigned 16-bit sizes, so its pictures are bottom-up, and it has no
        // compression field, so the defaults above stand.
        h.width = U16(info + 4);
        h.height = U16(info + 6);
        planes = U16(info + 8);
        h.bits = U16(info + 10);
    } else {
        const std::int32_t w = I32(fields + 4);
        const std::int32_t height = I32(fields + 8);
        if (w <= 0) Damaged(path, "invalid width " + std::to_string(w));
        // The smallest 32-bit value has no positive counterpart; negating it below would overflow.
        if (height == 0 || height == std::numeric_limits<std::int32_t>::min())
            Damaged(path, "invalid height " + std::to_string(height));
        h.width = w;
        h.top_down = height < 0;
        h.height = height < 0 ? -height : height;
        planes = U16(fields + 12);
        h.bits = U16(fields + 14);
        compression = U32(fields + 16);
        image_size = U32(fields + 20);
        colours_used = U32(fields + 32);
    }
    if (h.width <= 0 || h.height <= 0)
        Damaged(path, "invalid picture size " + Num(static_cast<std::uint64_t>(h.width)) + " x " +
                          Num(static_cast<std::uint64_t>(h.height)));
    if (planes != 1) Damaged(path, Num(static_cast<std::uint64_t>(planes)) + " colour planes");

    // The colour masks of a bitfields header: after a 40-byte header, inside the longer ones.
    std::uint64_t after_header = kFileHeaderSize + info_size;
    std::uint32_t masks[3] = {0, 0, 0};  // red, green, blue
    const auto read_masks = [&](bool with_alpha) {
        if (info_size == 40) {
            std::uint8_t bytes[16];
            const std::size_t count = with_alpha ? 16 : 12;
            if (after_header + count > file_size)
                Truncated(path, " (" + Num(file_size) + " bytes)");
            // The alpha mask is read only to step over it; the three colour masks are what is
            // kept.
            ReadExactly(fd, path, after_header, bytes, count);
            after_header += count;
            for (int i = 0; i < 3; ++i) masks[i] = U32(bytes + 4 * i);
        } else {
            for (int i = 0; i < 3; ++i) masks[i] = U32(info + 40 + 4 * i);
        }
    };
    const auto bits_text = [&] {
        return Num(static_cast<std::uint64_t>(h.bits)) + " bits per pixel";
    };

    if (os2v2 && compression == 3) Unsupported(path, "Huffman 1D compression");
    if (os2v2 && compression == 4) {
        if (h.bits != 24) Damaged(path, "RLE24 compression with " + bits_text());
        h.coding = Coding::Rle24;
    } else {
        switch (compression) {
            case kBiRgb:
                switch (h.bits) {
                    case 1:
                    case 2:
                    case 4:
                    case 8:
                        h.coding = Coding::Indexed;
                        break;
                    case 16:
                        h.coding = Coding::Bitfields;
                        masks[0] = 0x7C00;  // 5-5-5, the default of 16-bit bitmaps
                        masks[1] = 0x03E0;
                        masks[2] = 0x001F;
                        break;
                    case 24:
                        h.coding = Coding::Bgr24;
                        break;
                    case 32:
                        h.coding = Coding::Bgrx32;
                        break;
                    case 64:
                        // No break is needed: Unsupported does not return.
                        Unsupported(path, "64 bits per pixel");
                    default:
                        Damaged(path, bits_text());
                }
                break;
            case kBiRle8:
                if (h.bits != 8) Damaged(path, "RLE8 compression with " + bits_text());
                h.coding = Coding::Rle8;
                break;
            case kBiRle4:
                if (h.bits != 4) Damaged(path, "RLE4 compression with " + bits_text());
                h.coding = Coding::Rle4;
                break;
            case kBiBitfields:
            case kBiAlphaBitfields:
                if (h.bits != 16 && h.bits != 32) Damaged(path, "colour masks with " + bits_text());
                read_masks(compression == kBiAlphaBitfields);
                h.coding = Coding::Bitfields;
                break;
            case kBiJpeg:
                Unsupported(path, "embedded JPEG");
            case kBiPng:
                Unsupported(path, "embedded PNG");
            case kBiCmyk:
            case kBiCmykRle8:
            case kBiCmykRle4:
                Unsupported(path, "CMYK colours");
            default:
                Damaged(path, "unknown compression " + Num(compression));
        }
    }
    // A core header allows palettes and 24-bit colour only; the 16 and 32 bits per pixel accepted
    // above for the longer headers are refused here.
    if (core && h.coding != Coding::Indexed && h.coding != Coding::Bgr24)
        Damaged(path, bits_text());

    if (h.coding == Coding::Bitfields) {
        const std::uint64_t limit = h.bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        // A 16-bit pixel cannot hold bits above 0xFFFF, so a mask such as 0x10000 would select
        // nothing.
        for (std::uint32_t m : masks)
            if (m > limit) Damaged(path, "colour mask wider than the " + bits_text());
        if ((masks[0] & masks[1]) || (masks[0] & masks[2]) || (masks[1] & masks[2]))
            Damaged(path, "overlapping colour masks");
        if (masks[0] == 0 && masks[1] == 0 && masks[2] == 0) Damaged(path, "no colour masks");
        // The masks are stored red, green, blue; the channels are kept in the blue, green, red
        // order of the output.
        h.channels = {MakeChannel(path, masks[2]), MakeChannel(path, masks[1]),
                      MakeChannel(path, masks[0])};
        // These masks describe plain B, G, R, unused bytes, so ConvertRow can copy bytes instead
        // of extracting and scaling. The pixels come out the same.
        if (h.bits == 32 && masks[0] == 0x00FF0000u && masks[1] == 0x0000FF00u &&
            masks[2] == 0x000000FFu)
            h.coding = Coding::Bgrx32;
    }

    // The palette, between the headers and the pixels. Old writers store fewer entries than
    // the bit depth allows; only the entries that are there are used.
    const bool paletted =
        h.coding == Coding::Indexed || h.coding == Coding::Rle4 || h.coding == Coding::Rle8;
    if (h.pixel_offset < after_header)
        Damaged(path, "pixel data offset " + Num(h.pixel_offset) + " inside the headers");
    if (paletted) {
        const std::uint64_t entry = core ? 3 : 4;
        // Entries that fit between the headers and the pixels. An 8-bit bitmap with a 40-byte
        // header and pixels at offset 118 has room for (118 - 54) / 4 = 16; if it declares no
        // count, 256 is assumed and cut to 16.
        const std::uint64_t room = (h.pixel_offset - after_header) / entry;
        const std::uint64_t possible = std::uint64_t{1} << h.bits;
        if (colours_used > room)
            Damaged(path, "a palette of " + Num(colours_used) +
                              " colours does not fit before the pixel data");
        const std::uint64_t declared = colours_used != 0 ? colours_used : possible;
        const std::uint64_t count = std::min({declared, room, possible});
        if (count == 0) Damaged(path, "no palette");
        if (after_header + count * entry > file_size)
            Truncated(path, " (" + Num(file_size) + " bytes, within the palette)");
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count * entry));
        ReadExactly(fd, path, after_header, bytes.data(), bytes.size());
        h.palette_size = static_cast<int>(count);
        // Sized for every index the bit depth can express, with black for the entries not stored.
        // palette_size keeps the stored count, which PutIndex checks against.
        h.palette.assign(static_cast<std::size_t>(possible), {0, 0, 0});
        for (std::uint64_t i = 0; i < count; ++i)
            for (int c = 0; c < 3; ++c)
                h.palette[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] =
                    bytes[static_cast<std::size_t>(i * entry) + static_cast<std::size_t>(c)];
    }

    // Multiplied in 64 bits: two 32-bit sizes can overflow an int long before the limit is
    // compared.
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.height);
    if (pixels > kMaxPixels)
        Refuse(path, FileErrorKind::TooLarge,
               "the picture is too large (" + Num(static_cast<std::uint64_t>(h.width)) + " x " +
                   Num(static_cast<std::uint64_t>(h.height)) + " pixels; the program reads " +
                   LimitText() + ")");

    const bool run_length =
        h.coding == Coding::Rle4 || h.coding == Coding::Rle8 || h.coding == Coding::Rle24;
    if (run_length) {
        if (h.top_down) Damaged(path, "a run-length coded bitmap cannot be top-down");
        if (h.pixel_offset >= file_size)
            Truncated(path, " (" + Num(file_size) + " bytes, no pixel data)");
        const std::uint64_t rest = file_size - h.pixel_offset;
        if (image_size > rest)
            Truncated(path, " (" + Num(file_size) + " bytes, the picture needs " +
                                Num(h.pixel_offset + image_size) + ")");
        // A stated size keeps bytes after the picture out of the decoder; zero means unstated, and
        // then everything up to the end of the file is taken.
        h.data_size = image_size != 0 ? image_size : rest;
        // Two bytes code at most 255 pixels; shorter data cannot define every pixel, and this
        // bounds what a small file can make us allocate.
        if (pixels > h.data_size / 2 * 255)
            Truncated(path, " (" + Num(h.data_size) + " bytes of run-length data cannot code " +
                                Num(static_cast<std::uint64_t>(h.width)) + " x " +
                                Num(static_cast<std::uint64_t>(h.height)) + " pixels)");
    } else {
        // Rows are padded to whole 32-bit words. Five pixels of 24 bits are 120 bits: (120 + 31) /
        // 32 = 4 words, or 16 bytes.
        h.stride = (static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.bits) + 31) /
                   32 * 4;
        // The last row's padding holds no pixels; a file without it is still whole.
        const std::uint64_t needed =
            h.pixel_offset + h.stride * static_cast<std::uint64_t>(h.height - 1) + RowBytes(h);
        if (file_size < needed)
            Truncated(path,
                      " (" + Num(file_size) + " bytes, the picture needs " + Num(needed) + ")");
    }
    return h;
}

// Converts one stored row to Width BGR triplets. `in` must hold RowBytes(h) bytes and bgr three
// bytes per pixel; padding is not touched. Which picture row it is does not matter here: the
// caller handles bottom-up order.
void ConvertRow(const Header& h, const std::string& path, const std::uint8_t* in,
                std::uint8_t* bgr) {
    const int width = h.width;
    switch (h.coding) {
        case Coding::Bgr24:
            std::memcpy(bgr, in, static_cast<std::size_t>(width) * 3);
            return;
        case Coding::Bgrx32:
            for (int x = 0; x < width; ++x, in += 4, bgr += 3) {
                bgr[0] = in[0];
                bgr[1] = in[1];
                bgr[2] = in[2];
            }
            return;
        case Coding::Bitfields:
            for (int x = 0; x < width; ++x, bgr += 3) {
                std::uint32_t pixel;
                if (h.bits == 16) {
                    pixel = U16(in);
                    in += 2;
                } else {
                    pixel = U32(in);
                    in += 4;
                }
                bgr[0] = Extract(pixel, h.channels[0]);
                bgr[1] = Extract(pixel, h.channels[1]);
                bgr[2] = Extract(pixel, h.channels[2]);
            }
            return;
        case Coding::Indexed: {
            const int bits = h.bits;
            const int per_byte = 8 / bits;
            const int mask = (1 << bits) - 1;
            for (int x = 0; x < width; ++x, bgr += 3) {
                // The leftmost pixel sits in the highest bits. With 4 bits, x = 0 shifts by 4 and
                // x = 1 by 0; with 1 bit, x = 0 shifts by 7.
                const int shift = 8 - bits * (x % per_byte + 1);
                PutIndex(h, path, (in[x / per_byte] >> shift) & mask, bgr);
            }
            return;
        }
        default:
            Damaged(path, "run-length coded rows cannot be read one at a time");
    }
}

// Decodes the whole picture into a new top-down matrix. Needs the Header that ParseHeader made
// from the same file, since offsets and sizes are taken from it without another check.
cv::Mat Decode(int fd, const std::string& path, const Header& h) {
    switch (h.coding) {
        case Coding::Rle4:
        case Coding::Rle8:
        case Coding::Rle24: {
            std::vector<std::uint8_t> data(static_cast<std::size_t>(h.data_size));
            ReadExactly(fd, path, h.pixel_offset, data.data(), data.size());
            return DecodeRle(path, h, data);
        }
        default:
            break;
    }
    cv::Mat out(h.height, h.width, CV_8UC3);
    // Blocks of rows in file order: a few large reads instead of one per row.
    const std::size_t stride = static_cast<std::size_t>(h.stride);
    const std::size_t row_bytes = RowBytes(h);
    // As many rows as fit in 8 MiB, and at least one for a row longer than that. A stride of 30000
    // bytes gives 279 rows.
    const int rows_per_block = static_cast<int>(std::max<std::size_t>(1, (8u << 20) / stride));
    std::vector<std::uint8_t> block(stride *
                                    static_cast<std::size_t>(std::min(rows_per_block, h.height)));
    for (int file_row = 0; file_row < h.height; file_row += rows_per_block) {
        const int n = std::min(rows_per_block, h.height - file_row);
        // The last row of the file may lack its padding.
        ReadExactly(fd, path, h.pixel_offset + h.stride * static_cast<std::uint64_t>(file_row),
                    block.data(), stride * static_cast<std::size_t>(n - 1) + row_bytes);
        for (int i = 0; i < n; ++i) {
            const int fr = file_row + i;
            // The first row in the file is the bottom of the picture unless the header says
            // top-down: with height 100, file row 0 goes to y = 99.
            const int y = h.top_down ? fr : h.height - 1 - fr;
            ConvertRow(h, path, block.data() + stride * static_cast<std::size_t>(i),
                       out.ptr<std::uint8_t>(y));
        }
    }
    return out;
}

}  // namespace densoscan::bmp
