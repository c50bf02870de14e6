#include "gui/app/Unit2.h"

#include "gui/app/widgets.h"

Form2::Form2(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("Form2");
    setWindowTitle("Preview");
    // System menu and maximise only: no minimise button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    // Closing the window only hides it; the main window owns it for the whole run.
    setAttribute(Qt::WA_DeleteOnClose, false);
    densoscan::gui::ApplyWindowLook(this);

    Image1 = new densoscan::gui::PictureBox(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(8, 8, 179, 147);
}
