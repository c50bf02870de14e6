/*
 * Fallback for FormatReal17: std::to_chars ignores the locale, and the returned length counts no
 * terminating NUL, since none is written.
 */
#include "core/output/real_text.h"

#include <charconv>

namespace densoscan {
namespace real_text_detail {

std::size_t General(double value, char* out) {
    const auto end = std::to_chars(out, out + kRealTextRoom, value, std::chars_format::general, 17);
    return static_cast<std::size_t>(end.ptr - out);
}

}  // namespace real_text_detail
}  // namespace densoscan
