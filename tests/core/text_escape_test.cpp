/*
 * Pins down how EscapeProvenanceText rewrites text, from two sides. A table gives inputs with
 * their exact escaped forms: some that must pass unchanged, then backslashes, controls, separators
 * and malformed UTF-8. A second test joins a wide range of bytes into one string and checks
 * properties of the result instead of its exact text.
 */
#include "core/output/text_escape.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace densoscan {
namespace {

struct EscapeCase {
    const char* what;
    // A std::string and not a char pointer, because the NUL case carries an explicit length of 3
    // and would otherwise end after its first letter.
    std::string text;
    std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.what;
}

class EscapeCases : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeCases, EscapesWhatWouldBreakTheLineOrTheEncoding) {
    EXPECT_EQ(EscapeProvenanceText(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeCases,
    ::testing::Values(
        EscapeCase{"plain ASCII", "/data/plates/p 12.bmp", "/data/plates/p 12.bmp"},
        EscapeCase{"valid UTF-8 of every length", "Platte_ä_€_𝄞.bmp", "Platte_ä_€_𝄞.bmp"},
        EscapeCase{"a backslash", "a\\b", "a\\\\b"},
        EscapeCase{"a text that looks escaped", "\\x41", "\\\\x41"},
        EscapeCase{"Latin-1 byte", "Platte_\xe4.bmp", "Platte_\\xE4.bmp"},
        EscapeCase{"0xff byte", "\xff", "\\xFF"},
        EscapeCase{"line feed and carriage return", "a\nb\rc", "a\\x0Ab\\x0Dc"},
        EscapeCase{"tab, form feed and vertical tab", "\t\f\v", "\\x09\\x0C\\x0B"},
        EscapeCase{"file, group and record separators", "\x1c\x1d\x1e", "\\x1C\\x1D\\x1E"},
        EscapeCase{"NUL and DEL", std::string("a\0\x7f", 3), "a\\x00\\x7F"},
        EscapeCase{"next line U+0085", "a\xc2\x85z", "a\\u0085z"},
        EscapeCase{"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        EscapeCase{"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
        EscapeCase{"surrogate half", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        EscapeCase{"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        EscapeCase{"sequence cut short at the end", "ok\xe2\x82", "ok\\xE2\\x82"},
        EscapeCase{"lead byte before ASCII", "\xc3(", "\\xC3("}));

// Every escaped text is valid UTF-8 on one line: no byte below 0x20, no DEL, no C1 control
// and no line separator survive, whatever bytes went in.
TEST(EscapeTest, AnyBytesGiveOneValidLine) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // After 0xC2 only 0x80 to 0xBF complete a character, so this mixes valid pairs, the C1
    // controls among them, with broken ones.
    for (int i = 0; i < 256; ++i) all += std::string("\xc2") + static_cast<char>(i);
    all += "\xe2\x80\xa8\xe2\x80\xa9";
    const std::string escaped = EscapeProvenanceText(all);
    for (const char c : escaped) {
        // Where char is signed, 0xE4 would be -28 and fail the comparison with 0x20.
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE(u >= 0x20 && u != 0x7F) << static_cast<int>(u);
    }
    EXPECT_EQ(escaped.find("\xc2\x85"), std::string::npos);
    EXPECT_EQ(escaped.find("\xe2\x80\xa8"), std::string::npos);
    // Valid UTF-8 without controls: a second escaping only doubles the backslashes.
    std::string doubled;
    for (const char c : escaped) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(EscapeProvenanceText(escaped), doubled);
}

}  // namespace
}  // namespace densoscan
