#pragma once
// Colours of the dispersion and noise level edits: Submit paints them light red to ask the user
// for the two values, entering either edit paints it white again. The colour is the edit's
// background (the palette's Base role), so it can be read back from palette().color(Base).
#include <QColor>

class QLineEdit;

namespace densoscan::gui {

inline const QColor kEditAskColour{255, 221, 221};
inline const QColor kEditNormalColour{255, 255, 255};

// Sets the background of the edit's text area in every colour group.
void PaintEditBase(QLineEdit* edit, const QColor& colour);

}  // namespace densoscan::gui
