#pragma once
// Decimal digits for the number writers of the output files, two at a time from a table.
#include <array>
#include <cstdint>
#include <cstring>

namespace densoscan {

// "00" to "99", two characters each.
inline constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// Writes the eight digits of v < 10^8 at out, leading zeros included. y is v / 10^6 in 32.32
// fixed point, rounded up far enough that each of the three products by 100 carries the next
// pair of digits into the high word (checked for every v below 10^8).
inline void WriteEightDigits(std::uint32_t v, char* out) {
    std::uint64_t y = (std::uint64_t{v} * 281474977ULL >> 16) + 1;
    std::memcpy(out, &kDigitPairs[2 * (y >> 32)], 2);
    y = (y & 0xFFFFFFFFULL) * 100;
    std::memcpy(out + 2, &kDigitPairs[2 * (y >> 32)], 2);
    y = (y & 0xFFFFFFFFULL) * 100;
    std::memcpy(out + 4, &kDigitPairs[2 * (y >> 32)], 2);
    y = (y & 0xFFFFFFFFULL) * 100;
    std::memcpy(out + 6, &kDigitPairs[2 * (y >> 32)], 2);
}

}  // namespace densoscan
