/*
 * Pins down how reals and integers turn into text and back, how ties round, and how numbered
 * sections map to row ranges. Most checks run small tables of inputs against exact expected
 * results and stream the input on failure, so a broken row identifies itself. The tests are
 * independent except that one switches the process-wide locale and must put it back.
 */
#include "core/platform/numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "core/platform/errors.h"
#include "core/view/section_rows.h"

namespace densoscan {
namespace {

// The form is chosen after rounding to 15 digits: 9.999999999999999e-6 has 16 nines, rounds up to
// 1E-5 and so prints as 0.00001, while 15 nines stay scientific. Negative zero loses its sign.
TEST(FormatReal, GeneralFormatWithAtMost15Digits) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {-1.57, "-1.57"},
        {4800, "4800"},
        {7.9, "7.9"},
        {0, "0"},
        {-0.0, "0"},
        {2.0 / 3.0, "0.666666666666667"},
        {2.25, "2.25"},
        {-1.57 * 180 / 3.1415926536, "-89.954373835247"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {1e-7, "1E-7"},
        {123456789012345.0, "123456789012345"},
        {1e15, "1E15"},
        {-2.5e20, "-2.5E20"},
        // Where the scientific form starts: below 1E-5 (after rounding to 15 digits) and at 1E15.
        {1e-5, "0.00001"},
        {-1e-5, "-0.00001"},
        {1.5e-5, "0.000015"},
        {9e-6, "9E-6"},
        {9.99999999999999e-6, "9.99999999999999E-6"},
        {9.999999999999999e-6, "0.00001"},
        {999999999999999.0, "999999999999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatReal(c.value), c.text) << c.value;
}

TEST(FormatReal, IgnoresACommaLocale) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string that the returned pointer
    // refers to.
    const std::string saved = old ? old : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    EXPECT_EQ(FormatReal(0.5), "0.5");
    EXPECT_DOUBLE_EQ(ParseReal("0.5"), 0.5);
    EXPECT_THROW(ParseReal("0,5"), ConversionError);
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(ParseReal, AcceptsPlainDecimalsOnly) {
    EXPECT_DOUBLE_EQ(ParseReal("-810"), -810);
    EXPECT_DOUBLE_EQ(ParseReal(" 4800 "), 4800);
    EXPECT_DOUBLE_EQ(ParseReal("0.5"), 0.5);
    EXPECT_DOUBLE_EQ(ParseReal(".5"), 0.5);
    EXPECT_DOUBLE_EQ(ParseReal("1E3"), 1000);
    // Text that strtod would take whole (inf, nan) or in part (5-, 1.2.3) must throw, as must
    // overflow such as 1e999.
    for (const char* bad :
         {"", ".", "-", "5-", "81-0", "0,5", "abc", "inf", "nan", "-inf", "1e999", "1.2.3"})
        EXPECT_THROW(ParseReal(bad), ConversionError) << bad;
}

TEST(ParseInt, RejectsAnythingButA32BitInteger) {
    EXPECT_EQ(ParseInt("26"), 26);
    EXPECT_EQ(ParseInt("-2"), -2);
    for (const char* bad : {"", "1.5", "x", "99999999999", "3 4"})
        EXPECT_THROW(ParseInt(bad), ConversionError) << bad;
}

TEST(Rounding, TiesGoToEven) {
    EXPECT_EQ(RoundHalfEven(2.5), 2);
    EXPECT_EQ(RoundHalfEven(3.5), 4);
    EXPECT_EQ(RoundHalfEven(-0.5), 0);
    EXPECT_EQ(RoundHalfEven(499.5), 500);
    EXPECT_EQ(RoundHalfEven(648.6), 649);
    // 0.25 is exact in binary, so it is a true tie at 2.5 tenths and goes to the even 2.
    EXPECT_DOUBLE_EQ(RoundTenth(0.25), 0.2);
    EXPECT_DOUBLE_EQ(RoundTenth(0.75), 0.8);
    EXPECT_DOUBLE_EQ(RoundTenth(64.96), 65);
}

TEST(SectionRows, DefaultsPlaceSectionsAroundTheLevelRow) {
    const struct {
        int n;
        int first, last;
    } cases[] = {{2, 103, 117}, {3, 119, 133}, {1, 83, 97}, {0, 67, 81}, {-1, 51, 65}};
    for (const auto& c : cases) {
        // With level row 100, section 2 starts at 100 + 3 and its 15 rows end at 117; one blank
        // row later, section 3 starts at 119. Section 1 mirrors this, ending at 100 - 3, and lower
        // numbers continue towards smaller rows.
        const SectionRows r = SectionRowRange(100, 15, 1, 3, c.n);
        EXPECT_EQ(r.first, c.first) << "section " << c.n;
        EXPECT_EQ(r.last, c.last) << "section " << c.n;
    }
    // Between sections 1 and 2 lie 2 * initial_gap - 1 rows centred on the level row.
    EXPECT_EQ(SectionRowRange(100, 15, 1, 3, 2).first - SectionRowRange(100, 15, 1, 3, 1).last - 1,
              5);
}

}  // namespace
}  // namespace densoscan
