#pragma once
// Where section n lies. Section 2 begins initial_gap rows below the level row and sections
// 3, 4, ... follow downwards one pitch (width + gap) apart; section 1 ends initial_gap rows above
// the level row and 0, -1, ... follow upwards. The measurement and the overlay both use this.
#include <cstdint>

namespace densoscan {

struct SectionRows {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

inline SectionRows SectionRowRange(std::int64_t level, std::int64_t width, std::int64_t gap,
                                   std::int64_t initial_gap, std::int64_t n) {
    // Computed wide and held within +-2^62 rows: settings at the ends of their range would
    // overflow 64 bits, and such rows lie outside every picture either way.
    __extension__ typedef __int128 Wide;
    const auto clamp = [](Wide v) {
        constexpr Wide limit = Wide{1} << 62;
        return static_cast<std::int64_t>(v > limit ? limit : v < -limit ? -limit : v);
    };
    const Wide pitch = Wide{width} + gap;
    SectionRows r;
    r.first = clamp(n >= 2 ? Wide{level} + initial_gap + (Wide{n} - 2) * pitch
                           : Wide{level} - initial_gap + gap + 1 + (Wide{n} - 2) * pitch);
    r.last = clamp(Wide{r.first} + width - 1);
    return r;
}

}  // namespace densoscan
