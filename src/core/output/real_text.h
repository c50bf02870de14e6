#pragma once
// Reals with 17 significant digits, the way printf's "%.17g" writes them in the C locale, so that
// every double reads back as itself. Faster than the general conversion for the magnitudes a
// profile holds (1e-3 to 1e17), which matters when a batch writes millions of them.
#include <cstddef>

namespace densoscan {

// Writes the text to out and returns its length. out must have room for kRealTextRoom
// characters: the text is at most 24, but the writer copies in blocks of fixed length.
inline constexpr std::size_t kRealTextRoom = 40;
std::size_t FormatReal17(double value, char* out);

}  // namespace densoscan
