#pragma once
// Helpers shared by the scan view's commands: the working files, the fit of a picture into the
// window, the limits of the display scale and the conversion of a picture for the screen.
#include <QColor>
#include <QImage>
#include <opencv2/core.hpp>
#include <string>

#include "core/view/display_geometry.h"

class Form1;

namespace densoscan::gui {

// The working files in the current directory: the copy of the opened scan, and the
// straightened scan Submit writes, a bitmap or, for a scan of more than 8 bits per channel, a
// 16-bit TIFF.
inline constexpr const char* kScanFile = "in.bmp";
inline constexpr const char* kStraightenedFile = "in_rot.bmp";
inline constexpr const char* kDeepStraightenedFile = "in_rot.tif";

// The open dialog's file types: every picture the program reads, then each format alone.
inline constexpr const char* kOpenPictureFilter =
    "All pictures (*.bmp *.png *.tif *.tiff *.pbm *.pgm *.ppm *.pnm *.fits *.fit *.fts);;"
    "Windows bitmaps (*.bmp);;PNG pictures (*.png);;TIFF pictures (*.tif *.tiff);;"
    "PNM pictures (*.pbm *.pgm *.ppm *.pnm);;FITS images (*.fits *.fit *.fts);;All files (*)";

// Identity of a file's current content on disk (path, size, modification time); empty when
// the file cannot be examined. A picture read from the file is reused while this stays equal.
std::string FileKey(const std::string& path);

// The most pixels the view shows; the engine's limit of the display scale.
using densoscan::kMaxDisplayPixels;

// A copy of an 8-bit BGR picture as a 32-bit screen image. Throws ComputationError when there
// is not enough memory for it.
QImage ToScreenImage(const cv::Mat& bgr);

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
