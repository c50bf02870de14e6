/*
 * Walks the text once from the front: Utf8Sequence tells whether a valid character starts there
 * and how many bytes it takes, and the loop then copies, doubles or escapes it. Each pass removes
 * at least one byte, so malformed input cannot stall it.
 */
#include "core/output/text_escape.h"

#include <cstdint>
#include <cstdio>

namespace densoscan {
namespace {

// The length of the valid UTF-8 sequence at the start of `rest` and its code point, or 0 when
// the first byte does not start one (overlong forms, surrogates and values past U+10FFFF are
// not valid).
std::size_t Utf8Sequence(std::string_view rest, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    char32_t min = 0;
    if (first < 0x80) {
        code = first;
        return 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        code = first & 0x1F;
        min = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        code = first & 0x0F;
        min = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        code = first & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (rest.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // The smallest code point for the length catches overlong forms the first byte lets through:
    // E0 80 AF decodes to 0x2F, below 0x800.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string EscapeProvenanceText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escaped[8];
    while (!text.empty()) {
        char32_t code = 0;
        const std::size_t length = Utf8Sequence(text, code);
        if (length == 0 || code < 0x20 || code == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[0]));
            out += escaped;
            // Only one byte goes, so decoding resumes at the next: a cut-off E2 82 becomes
            // "\xE2\x82".
            text.remove_prefix(1);
            continue;
        }
        if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
            // Doubled so that a literal "\x41" in the text stays distinct from an escaped byte.
            out += escaped;
        } else if (code == '\\') {
            out += "\\\\";
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace densoscan
