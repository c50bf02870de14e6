// Writes the synthetic sample plate: make_sample_plate OUT.bmp [WIDTH HEIGHT] [--straightened]
// Without --straightened it writes the portrait scan as the scanner delivers it (300 x 900 by
// default); with it, a plate that is already straight (WIDTH x HEIGHT as given).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/platform/bitmap.h"
#include "sample_plate.h"

int main(int argc, char** argv) {
    std::string out;
    int width = 300, height = 900, numbers = 0;
    bool straightened = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--straightened")
            straightened = true;
        else if (out.empty())
            out = a;
        else if (numbers == 0)
            width = std::atoi(argv[i]), ++numbers;
        else if (numbers == 1)
            height = std::atoi(argv[i]), ++numbers;
    }
    if (out.empty() || width <= 0 || height <= 0) {
        std::fprintf(stderr, "usage: make_sample_plate OUT.bmp [WIDTH HEIGHT] [--straightened]\n");
        return 1;
    }
    try {
        densoscan::SaveBitmap24(out, straightened
                                         ? densoscan::samples::MakeStraightenedPlate(width, height)
                                         : densoscan::samples::MakeScannedPlate(width, height));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_sample_plate: %s\n", e.what());
        return 1;
    }
    return 0;
}
