#include "core/platform/number_keys.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace densoscan {
namespace {

// The edit holds before|after with the caret between them (the selection already taken out);
// the key is typed there.
struct KeyCase {
    NumberKeys kind;
    const char* before;
    const char* after;
    char key;
    char typed;  // '\0' when refused
};

const char* Name(NumberKeys kind) {
    switch (kind) {
        case NumberKeys::Digits:
            return "Digits";
        case NumberKeys::SignedInteger:
            return "SignedInteger";
        case NumberKeys::Real:
            return "Real";
        case NumberKeys::SignedReal:
            return "SignedReal";
        case NumberKeys::Scale:
            return "Scale";
    }
    return "?";
}

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << Name(c.kind) << " '" << c.before << "|" << c.after << "' + ";
    if (c.key == kBackspaceKey) {
        *os << "Backspace";
    } else {
        *os << "'" << c.key << "'";
    }
}

class NumberKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NumberKeyTest, JudgesTheKeyAgainstTheTextAfterIt) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(FilterNumberKey(c.kind, c.before, c.after, c.key), c.typed);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, NumberKeyTest,
    ::testing::Values(
        // Digits and Backspace pass everywhere; Enter and other controls never.
        KeyCase{NumberKeys::Digits, "12", "", '3', '3'},
        KeyCase{NumberKeys::Digits, "12", "", kBackspaceKey, kBackspaceKey},
        KeyCase{NumberKeys::Digits, "", "", '-', '\0'},
        KeyCase{NumberKeys::Digits, "1", "", '.', '\0'},
        KeyCase{NumberKeys::Digits, "1", "", ',', '\0'},
        KeyCase{NumberKeys::Digits, "", "", '\r', '\0'},
        KeyCase{NumberKeys::SignedReal, "", "", '\t', '\0'},
        KeyCase{NumberKeys::Scale, "", "", 'e', '\0'},
        // A whole selection replaced: "-1.55" typed over "-1.5" keeps its minus sign.
        KeyCase{NumberKeys::SignedReal, "", "", '-', '-'},
        // Typed over part of the text: the minus sign left of the selection still counts.
        KeyCase{NumberKeys::SignedReal, "-1", "5", '-', '\0'},
        KeyCase{NumberKeys::SignedReal, "1", "5", '-', '-'},
        KeyCase{NumberKeys::SignedReal, "12", "", '-', '-'},
        // The full stop likewise, also where a comma is typed for it.
        KeyCase{NumberKeys::Real, "", "", '.', '.'},
        KeyCase{NumberKeys::Real, "1", ".5", '.', '\0'},
        KeyCase{NumberKeys::Real, "1", "", ',', '.'},
        KeyCase{NumberKeys::Real, "0.", "", ',', '\0'},
        KeyCase{NumberKeys::Real, "", "", '-', '\0'},
        KeyCase{NumberKeys::SignedReal, "-9", "", ',', '.'},
        // The scale takes a full stop but no comma and no sign.
        KeyCase{NumberKeys::Scale, "1", "", '.', '.'},
        KeyCase{NumberKeys::Scale, "1", "", ',', '\0'},
        KeyCase{NumberKeys::Scale, "", "", '-', '\0'},
        // Section numbers: one minus sign, in front only.
        KeyCase{NumberKeys::SignedInteger, "", "4", '-', '-'},
        KeyCase{NumberKeys::SignedInteger, "", "", '-', '-'},
        KeyCase{NumberKeys::SignedInteger, "1", "", '-', '\0'},
        KeyCase{NumberKeys::SignedInteger, "", "-4", '-', '\0'},
        KeyCase{NumberKeys::SignedInteger, "-", "", '-', '\0'},
        KeyCase{NumberKeys::SignedInteger, "-", "", '4', '4'},
        KeyCase{NumberKeys::SignedInteger, "", "", '.', '\0'}));

TEST(NumberKeys, TypingAWholeNumberKeyByKeyGivesItBack) {
    // Every number the edits are meant for can be typed from scratch, key by key.
    const struct {
        NumberKeys kind;
        const char* number;
    } numbers[] = {{NumberKeys::SignedReal, "-1.55"}, {NumberKeys::SignedReal, "-89.954373835247"},
                   {NumberKeys::Real, "4800.5"},      {NumberKeys::Scale, "0.25"},
                   {NumberKeys::SignedInteger, "-4"}, {NumberKeys::Digits, "40000"}};
    for (const auto& n : numbers) {
        std::string text;
        for (const char* p = n.number; *p; ++p) {
            const char typed = FilterNumberKey(n.kind, text, "", *p);
            ASSERT_EQ(typed, *p) << Name(n.kind) << " " << n.number << " at '" << text << "'";
            text += typed;
        }
        EXPECT_EQ(text, n.number);
    }
}

}  // namespace
}  // namespace densoscan
