#include "core/photometry/curves.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {
namespace {

// Brightness 0..255 -> first characteristic curve, 0..120. The steps are not uniform (the step
// from 80 to 81 is larger than its neighbours); that is the measured curve of the material.
constexpr std::array<double, 256> kChar1Table = {
    0,         0.02287,   0.04784,   0.07337,   0.09951,   0.12629,   0.15375,   0.18193,    // 0
    0.21087,   0.24061,   0.27119,   0.30264,   0.335,     0.36832,   0.40262,   0.43796,    // 8
    0.47436,   0.51187,   0.55052,   0.59035,   0.63141,   0.67373,   0.71734,   0.7623,     // 16
    0.80862,   0.85637,   0.90556,   0.95625,   1.00846,   1.06225,   1.11764,   1.17468,    // 24
    1.2334,    1.29384,   1.35604,   1.42005,   1.48589,   1.55361,   1.62324,   1.69483,    // 32
    1.76841,   1.84402,   1.92169,   2.00148,   2.08342,   2.16753,   2.25388,   2.34248,    // 40
    2.43338,   2.52663,   2.62225,   2.72028,   2.82077,   2.92376,   3.02928,   3.13736,    // 48
    3.24806,   3.3614,    3.47743,   3.59618,   3.7177,    3.84201,   3.96917,   4.09921,    // 56
    4.23216,   4.36807,   4.50697,   4.6489,    4.79391,   4.94203,   5.09329,   5.24774,    // 64
    5.40542,   5.56636,   5.7306,    5.89818,   6.06915,   6.24353,   6.42136,   6.6027,     // 72
    6.78756,   7.00949,   7.21715,   7.42663,   7.6379,    7.85091,   8.06563,   8.282,      // 80
    8.5,       8.71963,   8.94108,   9.16462,   9.39048,   9.61892,   9.85019,   10.08454,   // 88
    10.32221,  10.56346,  10.80853,  11.05768,  11.31115,  11.56919,  11.83206,  12.1,       // 96
    12.37322,  12.65176,  12.93562,  13.22479,  13.51929,  13.8191,   14.12423,  14.43467,   // 104
    14.75042,  15.07149,  15.39787,  15.72956,  16.06656,  16.40887,  16.75648,  17.1094,    // 112
    17.46763,  17.83116,  18.2,      18.57415,  18.95368,  19.33866,  19.72916,  20.12527,   // 120
    20.52704,  20.93456,  21.3479,   21.76714,  22.19235,  22.6236,   23.06096,  23.50452,   // 128
    23.95434,  24.4105,   24.87307,  25.34213,  25.81775,  26.3,      26.78892,  27.28438,   // 136
    27.78622,  28.29426,  28.80834,  29.32829,  29.85394,  30.38513,  30.92168,  31.46344,   // 144
    32.01022,  32.56187,  33.11822,  33.67909,  34.24432,  34.81375,  35.3872,   35.96451,   // 152
    36.54552,  37.13004,  37.71792,  38.30898,  38.90306,  39.5,      40.09967,  40.70215,   // 160
    41.30758,  41.91608,  42.52778,  43.14282,  43.76132,  44.38341,  45.00923,  45.6389,    // 168
    46.27255,  46.91031,  47.55232,  48.1987,   48.84958,  49.5051,   50.16538,  50.83055,   // 176
    51.50074,  52.17608,  52.85671,  53.54274,  54.23432,  54.93157,  55.63462,  56.34361,   // 184
    57.05865,  57.77989,  58.50744,  59.24145,  59.98204,  60.72934,  61.48348,  62.24459,   // 192
    63.0128,   63.78824,  64.57104,  65.36133,  66.15925,  66.96491,  67.77845,  68.6,       // 200
    69.42969,  70.26765,  71.11401,  71.9689,   72.83245,  73.70479,  74.58604,  75.47635,   // 208
    76.37584,  77.28463,  78.20286,  79.13066,  80.06816,  81.01549,  81.97278,  82.94015,   // 216
    83.91774,  84.90568,  85.9041,   86.91313,  87.93289,  88.96352,  90.00515,  91.0579,    // 224
    92.12192,  93.19732,  94.28424,  95.3828,   96.49314,  97.61539,  98.74967,  99.89613,   // 232
    101.05487, 102.22605, 103.40978, 104.60619, 105.81543, 107.03761, 108.27286, 109.52132,  // 240
    110.78312, 112.05838, 113.34724, 114.64982, 115.96626, 117.29668, 118.64122, 120,        // 248
};

// Ordinates of the second characteristic curve at x = 0, 10, ..., 890 and 1000.
constexpr std::array<double, kChar2Points> kChar2Ordinates = {
    181.89274, 130.97026, 102.03382, 86.00777, 74.1627,
    65.31537,  60,        55.07548,  50.42431, 46.60524,  // 0
    43.57901,  41.10507,  38.94746,  36.97849, 35.17874,
    33.53352,  32.02811,  30.64782,  29.37809, 28.20777,  // 10
    27.12911,  26.1345,   25.21635,  24.36706, 23.57901,
    22.84462,  22.15628,  21.50639,  20.88735, 20.29156,  // 20
    19.71156,  19.14359,  18.5875,   18.04331, 17.51106,
    16.99077,  16.48246,  15.98616,  15.5019,  15.02969,  // 30
    14.56957,  14.12156,  13.68569,  13.26198, 12.85045,
    12.45114,  12.06406,  11.68925,  11.32672, 10.97651,  // 40
    10.63863,  10.31312,  10,        9.69913,  9.40977,
    9.13098,   8.86185,   8.60148,   8.34893,  8.10329,  // 50
    7.86365,   7.62908,   7.39868,   7.17152,  6.94669,
    6.72327,   6.50034,   6.27699,   6.0523,   5.82535,  // 60
    5.59522,   5.361,     5.12178,   4.87663,  4.62463,
    4.36487,   4.09644,   3.81842,   3.52988,  3.22991,  // 70
    2.9176,    2.59203,   2.25228,   1.89743,  1.52657,
    1.13878,   0.73314,   0.30874,   0,        0,  // 80
    0,                                             // 90
};

constexpr double Char2Abscissa(int k) {
    return k == kChar2Points - 1 ? 1000.0 : 10.0 * k;
}

constexpr std::array<double, 2 * kChar2Points> MakeChar2Block() {
    std::array<double, 2 * kChar2Points> block{};
    for (int k = 0; k < kChar2Points; ++k) {
        block[k] = Char2Abscissa(k);
        block[kChar2Points + k] = kChar2Ordinates[k];
    }
    return block;
}

// The table behind Char2 as one block: 91 abscissae, then 91 ordinates. It starts out filled so
// that Char2 is correct even before InitChar2Table has run; InitChar2Table stores it again.
std::array<double, 2 * kChar2Points> g_char2_table = MakeChar2Block();

}  // namespace

double Char1Table(int i) {
    if (i < 0 || i > 255)
        throw ComputationError("Brightness table index " + FormatInt(i) + " lies outside 0..255");
    return kChar1Table[static_cast<std::size_t>(i)];
}

double Char1(double x) {
    // NaN fails both comparisons and is refused with the out-of-range values.
    if (!(x >= 0.0 && x <= 255.0)) {
        const std::string shown = std::isfinite(x) ? FormatReal(x) : std::string("not a number");
        throw ComputationError("Brightness " + shown +
                               " lies outside 0..255, the range of the characteristic curve");
    }
    const int f = static_cast<int>(std::floor(x));
    // At 255 the fraction is 0 and the entry above the table is never needed.
    if (f == 255) return kChar1Table[255];
    const double lo = kChar1Table[static_cast<std::size_t>(f)];
    const double hi = kChar1Table[static_cast<std::size_t>(f) + 1];
    return lo + (hi - lo) * (x - f);
}

void InitChar2Table() {
    g_char2_table = MakeChar2Block();
}

const double* Char2Table() {
    return g_char2_table.data();
}

double Char2(double x) {
    if (std::isnan(x))
        throw ComputationError(
            "The second characteristic curve was given a value that is not a number");
    const double* xs = g_char2_table.data();
    const double* ys = xs + kChar2Points;
    if (x < xs[0] || x >= xs[kChar2Points - 1]) return 0.0;
    const int i = Char2Interval(x);
    return ys[i] + (ys[i + 1] - ys[i]) * (x - xs[i]) / (xs[i + 1] - xs[i]);
}

int Char2Interval(double x) {
    // Each interval is closed on the left: a value on a table point belongs to the interval
    // starting there. The abscissae are the grid 0, 10, ..., 890 (then 1000), so the interval
    // follows from x / 10; the quotient is rounded, so a value a hair below a grid point may land
    // one interval too high, which the comparison with the exact abscissa corrects. (A value on
    // or above a grid point never lands too low: 0.1 as a double lies above one tenth.)
    const double* xs = g_char2_table.data();
    int i = std::min(static_cast<int>(x * 0.1), kChar2Points - 2);
    if (x < xs[i]) --i;
    return i;
}

}  // namespace densoscan
