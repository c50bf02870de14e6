/*
 * Holds FormatReal17 to the standard library: its text must equal what std::to_chars writes in
 * general form with 17 significant digits, and parsing that text must give back the same double.
 * Both tests get their text through Fast. The first compares it with Reference over chosen edge
 * values and seeded random ones, the second parses it again.
 */
#include "core/output/real_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace densoscan {
namespace {

std::string Reference(double v) {
    // The longest such text has 24 characters, as in -1.2345678901234567e-300, so it fits and the
    // error code needs no check.
    char text[40];
    const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 17);
    return std::string(text, end.ptr);
}

std::string Fast(double v) {
    char text[kRealTextRoom];
    return std::string(text, FormatReal17(v, text));
}

TEST(RealText, SameTextAsTheGeneralSeventeenDigitForm) {
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  0.1,
                                  4800,
                                  7.9,
                                  4.28625,
                                  -8.5725,
                                  1e-3,
                                  9.99e-4,
                                  1e16,
                                  1e17,
                                  9.9999999999999998e15,
                                  0.5,
                                  2.5,
                                  1e-300,
                                  1e300,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::denorm_min()};
    // General form takes an exponent below 1e-4 and from 1e17 on, so these powers and their
    // neighbours fall on both sides of each switch.
    for (int p = -6; p <= 18; ++p) {
        const double ten = std::pow(10.0, p);
        values.push_back(ten);
        values.push_back(std::nextafter(ten, 0.0));
        values.push_back(std::nextafter(ten, 1e300));
    }
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> exponent(-6.0, 18.0);
    for (int i = 0; i < 300000; ++i) {
        const double v = std::pow(10.0, exponent(rng));
        values.push_back(i % 2 ? v : -v);
        values.push_back(std::round(v));
        // For example 100000000000000.125 has 18 digits, so its 17th is settled by an exact tie.
        values.push_back(std::round(v * 8) / 8);  // exact binary fractions, ties in the digits
    }
    for (double v : values) ASSERT_EQ(Fast(v), Reference(v)) << Reference(v);
}

TEST(RealText, ReadsBackAsTheSameDouble) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> exponent(-3.0, 16.0);
    for (int i = 0; i < 100000; ++i) {
        const double v = std::pow(10.0, exponent(rng));
        const std::string text = Fast(v);
        // Stays zero if parsing fails, which cannot equal v, at least about 1e-3.
        double back = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(back, v) << text;
    }
}

}  // namespace
}  // namespace densoscan
