#include "gui/app/Unit2.h"

#include <QFont>
#include <QPalette>

#include "gui/app/widgets.h"

Form2::Form2(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("Form2");
    setWindowTitle("Preview");
    // System menu and maximise only: no minimise button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    // Closing the window only hides it; the main window owns it for the whole run.
    setAttribute(Qt::WA_DeleteOnClose, false);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(192, 192, 192));
    setPalette(pal);
    setAutoFillBackground(true);
    QFont f = font();
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(8);
    setFont(f);

    Image1 = new densoscan::gui::PictureBox(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(8, 8, 179, 147);
}
