/*
 * Computes and checks the numbers the scan view is drawn with, keeping no state between calls.
 * FitScale proposes a scale without applying the display limits; CheckDisplayScale applies them
 * and throws. DisplayedPositionOf goes from picture to screen by inverting the display's own pixel
 * rule.
 */
#include "core/view/display_geometry.h"

#include <algorithm>
#include <cmath>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {

double FitScale(int client_w, int client_h, int w, int h) {
    if (w < 1 || h < 1) {
        throw ComputationError("The scan has no pixels to show (" + FormatInt(w) + " x " +
                               FormatInt(h) + ").");
    }
    // The picture's left edge at 205 and 5 pixels kept at the right: 210 pixels of the width are
    // not the picture's.
    const double a = std::abs(static_cast<double>(client_w) - 210.0) / w;
    const double b = std::abs(static_cast<double>(client_h) - 200.0) / h;
    // A 1210 x 900 client area and a 2000 x 1000 scan give 0.5 and 0.7, so the width decides.
    const double fit = std::min(a, b);
    // At this scale the shorter side shows one pixel; nothing smaller keeps the scan visible.
    const double smallest = 1.0 / std::min(w, h);
    if (!std::isfinite(fit) || fit < smallest) return smallest;
    return fit;
}

void CheckScaleIsPositive(double scale) {
    if (!std::isfinite(scale)) {
        throw ComputationError("The display scale must be a positive finite number.");
    }
    if (!(scale > 0.0)) {
        throw ComputationError("The display scale must be greater than 0; " + FormatReal(scale) +
                               " cannot be used.");
    }
}

void CheckDisplayScale(double scale, int w, int h) {
    CheckScaleIsPositive(scale);
    const double shown_w = w * scale;
    const double shown_h = h * scale;
    if (shown_w * shown_h > kMaxDisplayPixels || shown_w > kMaxDisplaySide ||
        shown_h > kMaxDisplaySide) {
        throw ComputationError("At scale " + FormatReal(scale) + " the scan of " + FormatInt(w) +
                               " x " + FormatInt(h) + " pixels would be shown as about " +
                               FormatReal(std::round(shown_w)) + " x " +
                               FormatReal(std::round(shown_h)) +
                               " pixels, more than the view can hold (400 megapixels, " +
                               FormatInt(static_cast<long long>(kMaxDisplaySide)) +
                               " pixels a side). Choose a smaller scale.");
    }
    // Tested after the upper limits, so the rounded values are small enough for an integer. A
    // 1000-pixel side at scale 0.0004 rounds to 0 and is refused.
    if (RoundHalfEven(shown_w) < 1 || RoundHalfEven(shown_h) < 1) {
        throw ComputationError("At scale " + FormatReal(scale) + " the scan of " + FormatInt(w) +
                               " x " + FormatInt(h) +
                               " pixels would be shown smaller than one pixel. Choose a larger "
                               "scale.");
    }
}

long long DisplayedPositionOf(double at, double scale) {
    const double wanted = std::floor(at);
    // Must stay the formula of DisplayedIndices, or positions drift from the pixels drawn.
    auto shows = [&](long long i) { return std::floor((static_cast<double>(i) + 0.5) / scale); };
    auto i = static_cast<long long>(std::floor(at * scale));
    // At scale 2.6, at = 1 starts from 2, which shows pixel 0; one step gives 3, which shows 1. At
    // scale 0.25, at = 5 has no match and swings between 1 and 0 until the try limit ends it at 1.
    for (int tries = 0; tries < 4 && shows(i) != wanted; ++tries) i += shows(i) < wanted ? 1 : -1;
    return i;
}

double DistanceToSegment(double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0 ? ((x - ax) * dx + (y - ay) * dy) / length2 : 0.0;
    // Past an end, that end is nearest: for (5, 3) and the segment (0, 0)-(2, 0), t = 2.5 becomes
    // 1.
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

}  // namespace densoscan
