#include "core/platform/deep_rows.h"

#include <cstddef>
#include <vector>

namespace densoscan {

void RowSource::ReadRow16(int y, std::uint16_t* bgr) {
    const std::size_t count = static_cast<std::size_t>(Width()) * 3;
    thread_local std::vector<std::uint8_t> row;
    row.resize(count);
    ReadRow(y, row.data());
    for (std::size_t i = 0; i < count; ++i) bgr[i] = static_cast<std::uint16_t>(row[i] * 257);
}

void ReadRowGrey(RowSource& picture, int y, double* grey, std::uint8_t* saturated) {
    const std::size_t width = static_cast<std::size_t>(picture.Width());
    if (picture.BitsPerChannel() <= 8) {
        thread_local std::vector<std::uint8_t> row;
        row.resize(width * 3);
        picture.ReadRow(y, row.data());
        const std::uint8_t* px = row.data();
        for (std::size_t x = 0; x < width; ++x, px += 3) {
            grey[x] = GreyValue(px[2], px[1], px[0]);
            saturated[x] = Saturated8(px) ? 1 : 0;
        }
        return;
    }
    thread_local std::vector<std::uint16_t> row16;
    row16.resize(width * 3);
    picture.ReadRow16(y, row16.data());
    const std::uint16_t* px = row16.data();
    for (std::size_t x = 0; x < width; ++x, px += 3) {
        if (px[0] == px[1] && px[1] == px[2]) {
            // A grey pixel: GreyValue16 with its three equal quotients divided out once.
            const double v = px[0] / 257.0;
            grey[x] = 0.3 * v + 0.59 * v + 0.11 * v;
        } else {
            grey[x] = GreyValue16(px[2], px[1], px[0]);
        }
        saturated[x] = Saturated16(px) ? 1 : 0;
    }
}

}  // namespace densoscan
