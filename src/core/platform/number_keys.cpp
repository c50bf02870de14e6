/*
 * Judges one typed key for a number edit and returns the character to insert, which can differ
 * from the key, or '\0' to refuse it.
 */
#include "core/platform/number_keys.h"

namespace densoscan {

namespace {

bool Has(std::string_view before, std::string_view after, char c) {
    return before.find(c) != std::string_view::npos || after.find(c) != std::string_view::npos;
}

}  // namespace

char FilterNumberKey(NumberKeys kind, std::string_view before, std::string_view after, char key) {
    if (key == kBackspaceKey || (key >= '0' && key <= '9')) return key;
    const bool reals = kind == NumberKeys::Real || kind == NumberKeys::SignedReal;
    // Converted before the full stop test, so a comma typed into "1.5" is refused just as a second
    // full stop is.
    if (key == ',' && reals) key = '.';
    if (key == '.' && (reals || kind == NumberKeys::Scale) && !Has(before, after, '.')) return key;
    if (key == '-') {
        if (kind == NumberKeys::SignedReal && !Has(before, after, '-')) return key;
        // A whole number's sign goes in front of it.
        if (kind == NumberKeys::SignedInteger && before.empty() && !Has(before, after, '-'))
            return key;
    }
    return '\0';
}

}  // namespace densoscan
