#pragma once
// Reals with 17 significant digits, the way printf's "%.17g" writes them in the C locale, so that
// every double reads back as itself. Faster than the general conversion for the magnitudes a
// profile holds (1e-3 to 1e17), which matters when a batch writes millions of them.
#include <cstddef>

namespace densoscan {

// Writes the text to out (room for 32 characters) and returns its length.
std::size_t FormatReal17(double value, char* out);

}  // namespace densoscan
