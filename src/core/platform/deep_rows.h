#pragma once
// Brightness of a row at any depth. Brightness is a real on the 0..255 scale whatever the
// picture's depth: an 8-bit channel value is itself, a 16-bit value v is v / 257, so that
// characteristic curves, noise levels and every setting keep their meaning, and an 8-bit picture
// gives exactly the numbers it always gave.
#include <cstdint>

#include "core/platform/bitmap.h"

namespace densoscan {

// Grey value on the 0..255 scale of a 16-bit pixel: GreyValue on v / 257 per channel. For
// v = 257 * k it equals GreyValue(k) exactly.
inline double GreyValue16(std::uint16_t red, std::uint16_t green, std::uint16_t blue) {
    return 0.3 * (red / 257.0) + 0.59 * (green / 257.0) + 0.11 * (blue / 257.0);
}

// A pixel is saturated when a channel is at either end of its range (0 or 255, 0 or 65535):
// the true brightness there may lie beyond what the scanner recorded.
inline bool Saturated8(const std::uint8_t* bgr) {
    // 0 and 255 both map to 0 or 1 after adding 1 in 8 bits.
    return static_cast<std::uint8_t>(bgr[0] + 1) <= 1 ||
           static_cast<std::uint8_t>(bgr[1] + 1) <= 1 || static_cast<std::uint8_t>(bgr[2] + 1) <= 1;
}
inline bool Saturated16(const std::uint16_t* bgr) {
    return static_cast<std::uint16_t>(bgr[0] + 1) <= 1 ||
           static_cast<std::uint16_t>(bgr[1] + 1) <= 1 ||
           static_cast<std::uint16_t>(bgr[2] + 1) <= 1;
}

// Row y of the picture as Width() grey values on the 0..255 scale and, for each pixel, 1 when it
// is saturated and 0 when not. An 8-bit picture (BitsPerChannel() == 8) is read with ReadRow and
// gives GreyValue of its bytes; a deeper one is read with ReadRow16 and gives GreyValue16. Throws
// what the source's reading throws. Several threads may call it at once.
void ReadRowGrey(RowSource& picture, int y, double* grey, std::uint8_t* saturated);

}  // namespace densoscan
