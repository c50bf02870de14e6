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
    const std::int64_t pitch = width + gap;
    SectionRows r;
    r.first = n >= 2 ? level + initial_gap + (n - 2) * pitch
                     : level - initial_gap + gap + 1 + (n - 2) * pitch;
    r.last = r.first + width - 1;
    return r;
}

}  // namespace densoscan
