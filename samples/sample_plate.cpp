#include "sample_plate.h"

#include <cmath>
#include <cstdint>

#include "core/view/rotate.h"

namespace densoscan::samples {
namespace {

// Grain: a deterministic pseudo-random value in [-1, 1) for each integer position.
double Grain(std::int64_t x, std::int64_t y) {
    std::uint64_t h =
        static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
        (static_cast<std::uint64_t>(y) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<double>(h >> 11) / 4503599627370496.0 - 1.0;
}

struct Spectrum {
    double centre;   // row of the spectrum's middle, as a fraction of the height
    double half;     // half height, as a fraction of the height
    double density;  // darkening of the continuum (0..1)
};
constexpr Spectrum kSpectra[] = {{0.30, 0.10, 0.45}, {0.58, 0.08, 0.55}, {0.82, 0.06, 0.35}};

struct Line {
    double position;  // column, as a fraction of the width
    double width;     // in pixels
    double strength;  // > 0: absorption (brighter), < 0: emission (darker)
};
constexpr Line kLines[] = {{0.12, 3.0, 0.8}, {0.21, 1.5, -0.6}, {0.33, 5.0, 0.9},
                           {0.41, 2.0, 0.5}, {0.52, 2.5, -0.9}, {0.63, 4.0, 0.7},
                           {0.71, 1.8, 0.4}, {0.80, 3.5, -0.5}, {0.90, 2.2, 0.6}};

// Brightness of the straightened plate at a real position, without grain.
double PlateBrightness(double x, double y, double width, double height) {
    const double fog = 226.0;
    double value = fog;
    for (const Spectrum& s : kSpectra) {
        const double d = std::fabs(y - s.centre * height) / (s.half * height);
        if (d >= 1.3) continue;
        const double edge = d <= 1.0 ? 1.0 : 1.0 - (d - 1.0) / 0.3;
        double density = s.density * (0.95 + 0.05 * std::sin(x / width * 6.2831853 * 1.5));
        for (const Line& l : kLines) {
            const double t = (x - l.position * width) / l.width;
            density *= 1.0 - l.strength * std::exp(-t * t);
        }
        value -= edge * density * 200.0;
    }
    return value;
}

std::uint8_t ToByte(double v) {
    if (v < 0) return 0;
    if (v > 255) return 255;
    return static_cast<std::uint8_t>(std::lround(v));
}

}  // namespace

cv::Mat MakeStraightenedPlate(int width, int height) {
    cv::Mat plate(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        auto* row = plate.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
            const double v = PlateBrightness(x + 0.5, y + 0.5, width, height) + 6.0 * Grain(x, y);
            const std::uint8_t b = ToByte(v);
            row[x] = cv::Vec3b(b, b, b);
        }
    }
    return plate;
}

cv::Mat MakeScannedPlate(int width, int height) {
    // Each scanned pixel takes the brightness of the straightened plate at the place where the
    // program's default straightening (mirror, then -1.57 rad about the canvas centre) puts it.
    const float degs = StraightenDegrees(-1.57);
    const RotatedCanvas canvas = RotatedCanvasFor(width, height, degs);
    const double theta = static_cast<double>(degs) / 180.0 * 3.14159265;
    const double c = std::cos(theta), s = std::sin(theta);
    const double cx = canvas.width / 2.0, cy = canvas.height / 2.0;
    cv::Mat scan(height, width, CV_8UC3);
    for (int v = 0; v < height; ++v) {
        auto* row = scan.ptr<cv::Vec3b>(v);
        for (int u = 0; u < width; ++u) {
            const double mu = width - (u + 0.5);  // mirrored pixel centre
            const double px = mu + canvas.dx - cx, py = v + 0.5 + canvas.dy - cy;
            const double X = cx + c * px - s * py, Y = cy + s * px + c * py;
            const double b = PlateBrightness(X, Y, canvas.width, canvas.height) + 6.0 * Grain(u, v);
            const std::uint8_t g = ToByte(b);
            row[u] = cv::Vec3b(g, g, g);
        }
    }
    return scan;
}

}  // namespace densoscan::samples
