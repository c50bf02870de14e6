#pragma once
// The TIFF library (libdensoscan_tiff.so) reads 16-bit pictures through libtiff: a row is
// decoded from the strips or tiles that hold it, so that measuring a section of a large scan
// reads only that section's part of the file. 8-bit TIFF pictures are decoded whole through the
// picture decoder of codec_plugin.h, as they always were.
#include <cstdint>
#include <string>

// The file name of the library and of the entry point that returns the table below.
#define DENSOSCAN_TIFF_LIBRARY "libdensoscan_tiff.so"
#define DENSOSCAN_TIFF_ENTRY "densoscan_tiff_functions"

struct DensoscanTiffInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool grey = false;  // one colour sample a pixel: read_grey_row serves its rows
};

struct DensoscanTiffFunctions {
    // Opens the first image of the TIFF file open as fd, of size bytes, which the caller keeps
    // open until close (it is read with pread only). The image must have 16-bit unsigned samples:
    // grey (black or white as zero) or RGB, an extra (alpha) sample ignored; uncompressed, LZW,
    // Deflate or PackBits; strips or tiles, interleaved or in planes. On failure returns null and
    // sets *reason to one line saying why.
    void* (*open)(int fd, std::uint64_t size, DensoscanTiffInfo* info, std::string* reason);
    // Row y (0 = top) as width BGR triplets of 16 bits. Several threads may read rows of one
    // picture at once. On failure returns false and sets *reason.
    bool (*read_row)(void* picture, std::uint32_t y, std::uint16_t* bgr, std::string* reason);
    // Row y of a grey picture as width levels, each what read_row gives for all three channels.
    // On failure, or for a picture that is not grey, returns false and sets *reason.
    bool (*read_grey_row)(void* picture, std::uint32_t y, std::uint16_t* levels,
                          std::string* reason);
    void (*close)(void* picture);
};

extern "C" const DensoscanTiffFunctions* densoscan_tiff_functions();

using DensoscanTiffEntry = decltype(&densoscan_tiff_functions);
