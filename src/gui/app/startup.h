#pragma once
// What the window program does when it starts: its usage text, and the opening of a scan named
// on the command line once the window has its final size.
#include <QString>

class QAbstractButton;
class QWidget;

namespace densoscan::gui {

// "densoscan --help".
QString UsageText();

// Clicks button once the window has taken its final size: when it has neither been shown nor
// resized for a moment (a window manager maximises a new window shortly after it is shown), and
// at the latest after a few seconds.
void ClickWhenWindowSettles(QAbstractButton* button, QWidget* window);

}  // namespace densoscan::gui
