#pragma once
// The interface between the program and its codec library (libdensoscan_codecs.so), which
// decodes the picture formats the program does not read itself. The library pulls in the image
// library's codecs and the hundred-odd shared libraries behind them, so it is loaded only when
// such a picture is opened: programs that read only bitmaps start without it.
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "core/platform/plugin_abi.h"

// The file name of the library and of its one entry point.
#define DENSOSCAN_CODECS_LIBRARY "libdensoscan_codecs.so"
#define DENSOSCAN_CODECS_ENTRY "densoscan_decode_picture"

// Decodes a whole picture file held in memory into *picture as 8- or 16-bit, 1, 3 or 4 channels.
// On failure returns false and sets *reason to one line saying why, in the decoder's words.
// Never writes to the standard streams.
extern "C" bool densoscan_decode_picture(const std::uint8_t* data, std::size_t size,
                                         cv::Mat* picture, std::string* reason);

using DensoscanDecodePicture = decltype(&densoscan_decode_picture);
