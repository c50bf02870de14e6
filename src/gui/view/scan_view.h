#pragma once
// Helpers shared by the scan view's commands: the working files, the fit of a picture into the
// window, the limits of the display scale and the conversion of a picture for the screen.
#include <QImage>
#include <opencv2/core.hpp>
#include <string>

#include "core/state/program_state.h"

namespace densoscan::gui {

// The working files in the current directory.
inline constexpr const char* kScanFile = "in.bmp";
inline constexpr const char* kStraightenedFile = "in_rot.bmp";

// Identity of a file's current content on disk (size, modification time, inode); empty when
// the file cannot be examined. A picture read from the file is reused while this stays equal.
std::string FileKey(const std::string& path);

// The straightened scan "in_rot.bmp", read once and reused while the file is unchanged.
const cv::Mat& StraightenedScanFile();

// Submit has just written picture as "in_rot.bmp": remember it so that the next refresh does
// not read the file back.
void RememberStraightenedScan(const cv::Mat& picture);

// The display scale that fits a picture of w x h pixels into a window whose client area is
// client_w x client_h, leaving the 200-pixel column: the smaller of |client_w - 200| / w and
// |client_h - 200| / h. When that comes out as 0 (a client side of exactly 200 pixels) the
// smallest scale that still shows at least one pixel in each direction is used instead.
double FitScale(int client_w, int client_h, int w, int h);

// Largest picture the view builds, in pixels.
inline constexpr double kMaxDisplayPixels = 400e6;

// Throws ComputationError unless scale is a positive finite number at which a picture of
// w x h pixels is shown with at least one pixel each way and at most kMaxDisplayPixels.
void CheckDisplayScale(double scale, int w, int h);

// Throws ComputationError unless scale is a positive finite number.
void CheckScaleIsPositive(double scale);

// A copy of an 8-bit BGR picture as a 32-bit screen image.
QImage ToScreenImage(const cv::Mat& bgr);

// The angle that would make the reper line horizontal: the current angle less the line's
// direction in image coordinates (rows grow downwards). The integer differences are taken to
// single precision before the arctangent, row difference first.
double SuggestedAngle(const ProgramState& state);

// Shows the busy cursor for as long as it lives (loading, rotating, writing a scan).
class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace densoscan::gui
