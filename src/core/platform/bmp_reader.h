#pragma once
// Our own reader of Windows bitmap files: the headers of every variant in use (the old OS/2
// core header, OS/2 version 2, and the Windows headers up to version 5), paletted pixels of 1, 2,
// 4 and 8 bits, 16- and 32-bit pixels with any contiguous colour masks, 24-bit pixels, and
// run-length coded pixels (RLE4, RLE8 and the OS/2 RLE24).
//
// Uncompressed bitmaps can be read a row at a time at any position, which is what lets the
// measurement read only a section's rows of a scan far larger than memory. Run-length coded
// bitmaps are decoded whole.
//
// Every function throws FileError with one line "Cannot read the picture "<path>": <reason>",
// where the reason tells a valid variant that is not read here ("unsupported bitmap variant:
// ...") from a file that breaks the format ("the bitmap is damaged (...)") or ends early ("the
// file is truncated ...").
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/platform/errors.h"

namespace densoscan::bmp {

// The largest picture the program reads: its pixels must fit in memory several times over (the
// straightened copy, the view) on an ordinary workstation.
constexpr std::uint64_t kMaxPixels = 500'000'000;
// The largest file the program reads, whatever its format.
constexpr std::uint64_t kMaxFileBytes = (std::uint64_t{1} << 31) - 1;  // 2 GiB

// The text used in refusals of a picture over the limits.
std::string LimitText();

enum class Coding {
    Indexed,    // 1, 2, 4 or 8 bits per pixel through the palette
    Bgr24,      // 24-bit blue, green, red
    Bgrx32,     // 32-bit blue, green, red and an unused (or alpha) byte
    Bitfields,  // 16 or 32 bits per pixel with colour masks
    Rle4,
    Rle8,
    Rle24,
};

// One colour channel of a bitfields pixel.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;  // position of the mask's lowest bit
    int bits = 0;   // 0: the channel is absent and reads as 0
};

struct Header {
    std::uint64_t file_size = 0;
    int width = 0;
    int height = 0;  // always positive; top_down tells the row order
    bool top_down = false;
    int bits = 0;
    Coding coding = Coding::Bgr24;
    std::uint64_t pixel_offset = 0;
    std::uint64_t stride = 0;           // bytes per row in the file (uncompressed), padded to 4
    std::uint64_t data_size = 0;        // run-length data: bytes from pixel_offset to decode
    std::array<Channel, 3> channels{};  // blue, green, red (Bitfields)
    // The palette as blue, green, red; palette_size entries are defined, the rest of the
    // 2^bits possible indices are refused where they occur.
    std::vector<std::array<std::uint8_t, 3>> palette;
    int palette_size = 0;

    // True when any row can be read on its own with ReadRow and no pixel can be refused there:
    // uncompressed pixels, and for paletted ones a palette defining every possible index.
    bool RowAddressable() const;
};

// Reads exactly count bytes at offset; a file that ends early is truncated.
void ReadExactly(int fd, const std::string& path, std::uint64_t offset, void* buffer,
                 std::size_t count);

// Throws FileError "Cannot read the picture "<path>": <reason>" of the given kind (Other when
// none is given).
[[noreturn]] void Refuse(const std::string& path, const std::string& reason);
[[noreturn]] void Refuse(const std::string& path, FileErrorKind kind, const std::string& reason);
// The same with the system's words and kind for an errno value.
[[noreturn]] void RefuseSystemError(const std::string& path, int error);

// Parses and checks the headers and the palette of a file that starts with "BM", and checks
// that the file holds the whole pixel array and that the picture is within the limits. Reads
// no pixels.
Header ParseHeader(int fd, const std::string& path, std::uint64_t file_size);

// Converts one file row of an uncompressed bitmap (as read from the file, without padding) to
// Width() BGR triplets. Throws for a palette index the palette does not define.
void ConvertRow(const Header& h, const std::string& path, const std::uint8_t* in,
                std::uint8_t* bgr);

// The bytes of one file row that hold pixels (the row without its padding).
std::size_t RowBytes(const Header& h);

// Decodes the whole picture as 8-bit BGR.
cv::Mat Decode(int fd, const std::string& path, const Header& h);

}  // namespace densoscan::bmp
