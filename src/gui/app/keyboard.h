#pragma once
// The keyboard of the main window: the Tab order through every control, Return on a focused
// button, the shortcuts of the usual commands, the list of keys (F1) and the tooltips that say
// what each control is for.
#include <QString>

class Form1;

namespace densoscan::gui {

// The list of keys, as F1 shows it.
QString KeysText();

// Sets the Tab order, lets Return press a focused button and connects the shortcuts: Ctrl+O
// opens a scan, F5 or Ctrl+P previews, Ctrl+S saves, F1 lists the keys. Called once when the
// window is built.
void ConnectKeyboard(Form1& form);

// Gives the buttons, check boxes and the captions of the edits their tooltips.
void DescribeControls(Form1& form);

}  // namespace densoscan::gui
