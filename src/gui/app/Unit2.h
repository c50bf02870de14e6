#pragma once
// The graph window: a top-level window whose only control is the picture Image1. Closing it only
// hides it; the next graph shows it again.
#include <QWidget>

namespace densoscan::gui {
class PictureBox;
}

class Form2 : public QWidget {
    Q_OBJECT
public:
    explicit Form2(QWidget* parent = nullptr);
    densoscan::gui::PictureBox* Image1 = nullptr;
};
