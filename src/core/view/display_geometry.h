#pragma once
// The arithmetic of the scan view: the scale that fits a scan into the window, the limits of the
// display scale, where a picture pixel is shown at a scale, and how far the pointer is from a
// line. The window only reads its controls and calls these.

namespace densoscan {

// The display scale that fits a picture of w x h pixels into a window whose client area is
// client_w x client_h beside the 200-pixel column. The picture is shown at (205, 5), 5 pixels
// right of the column, and keeps 5 pixels to the window's right edge: the scale is the smaller
// of |client_w - 210| / w and |client_h - 200| / h. When that comes out as 0 (a client width of
// exactly 210 or a height of exactly 200 pixels) the smallest scale that still shows at least one
// pixel in each direction is used instead. Throws ComputationError for a picture without pixels.
double FitScale(int client_w, int client_h, int w, int h);

// Largest picture the view shows, in pixels, and on a side (the most a control can measure).
// Only the part on screen is ever rendered, but the mouse and the overlay work in display
// coordinates, which must stay well inside the integer range.
inline constexpr double kMaxDisplayPixels = 400e6;
inline constexpr double kMaxDisplaySide = 16777215;

// Throws ComputationError unless scale is a positive finite number.
void CheckScaleIsPositive(double scale);

// Throws ComputationError unless scale is a positive finite number at which a picture of
// w x h pixels is shown with at least one pixel each way, at most kMaxDisplayPixels and at most
// kMaxDisplaySide pixels a side.
void CheckDisplayScale(double scale, int w, int h);

// The displayed position, at scale, of a pixel of the picture: one whose picture pixel (by the
// display's nearest rule) is floor(at), as near as possible to at * scale. When the picture
// pixel has no displayed pixel of its own (zoomed out) the nearest displayed pixel is taken.
long long DisplayedPositionOf(double at, double scale);

// Distance from (x, y) to the segment from (ax, ay) to (bx, by); to the point a when a and b
// coincide.
double DistanceToSegment(double x, double y, double ax, double ay, double bx, double by);

}  // namespace densoscan
