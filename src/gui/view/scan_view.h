#pragma once
// Helpers shared by the scan view's commands: the working files, the fit of a picture into the
// window, the limits of the display scale and the conversion of a picture for the screen.
#include <QColor>
#include <QImage>
#include <opencv2/core.hpp>
#include <string>

#include "core/state/program_state.h"

class Form1;

namespace densoscan::gui {

// The working files in the current directory.
inline constexpr const char* kScanFile = "in.bmp";
inline constexpr const char* kStraightenedFile = "in_rot.bmp";

// Identity of a file's current content on disk (size, modification time, inode); empty when
// the file cannot be examined. A picture read from the file is reused while this stays equal.
std::string FileKey(const std::string& path);

// The display scale that fits a picture of w x h pixels into a window whose client area is
// client_w x client_h, leaving the 200-pixel column: the smaller of |client_w - 200| / w and
// |client_h - 200| / h. When that comes out as 0 (a client side of exactly 200 pixels) the
// smallest scale that still shows at least one pixel in each direction is used instead.
double FitScale(int client_w, int client_h, int w, int h);

// Largest picture the view shows, in pixels, and on a side (the most a control can measure).
// Only the part on screen is ever rendered, but the mouse and the overlay work in display
// coordinates, which must stay well inside the integer range.
inline constexpr double kMaxDisplayPixels = 400e6;
inline constexpr double kMaxDisplaySide = 16777215;

// Throws ComputationError unless scale is a positive finite number at which a picture of
// w x h pixels is shown with at least one pixel each way, at most kMaxDisplayPixels and at most
// kMaxDisplaySide pixels a side.
void CheckDisplayScale(double scale, int w, int h);

// Throws ComputationError unless scale is a positive finite number.
void CheckScaleIsPositive(double scale);

// A copy of an 8-bit BGR picture as a 32-bit screen image. Throws ComputationError when there
// is not enough memory for it.
QImage ToScreenImage(const cv::Mat& bgr);

// The angle that would make the reper line horizontal: the current angle less the line's
// direction in image coordinates (rows grow downwards). The integer differences are taken to
// single precision before the arctangent, row difference first.
double SuggestedAngle(const ProgramState& state);

// Connects what the scan view adds to the described controls: the wheel and the middle button
// on the scan, the + and - keys, Up and Down in the edits with up-down controls, the marking of
// angle edits not yet applied. Called once when the window is built.
void ConnectScanView(Form1& form);
// Up and Down in an edit bound to an up-down control step it as the arrows do.
void ConnectUpDownKeys(Form1& form);
// An angle edit whose text is not the angle in use is coloured until Enter applies it.
void ConnectAngleEditMarks(Form1& form);
// Colours the angle edits by whether their text is the angle in use.
void MarkAngleEdits(Form1& form);
// The background of an edit whose text is not yet in use.
inline const QColor kEditPendingColour{255, 244, 176};

// Shows the busy cursor for as long as it lives (loading, rotating, writing a scan).
class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace densoscan::gui
