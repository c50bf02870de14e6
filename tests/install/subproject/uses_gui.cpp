// Uses the window library through its public include paths; building it is the check.
#include <QApplication>

#include "app/Unit1.h"
#include "gui/app/Unit2.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Form1 form;
    return form.form2() != nullptr ? 0 : 1;
}
