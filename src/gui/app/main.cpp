#include <QApplication>
#include <QDebug>

#include "core/platform/trace.h"
#include "gui/app/Unit1.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Diagnostic traces ("upclose 4", histogram counts) go to the debug output.
    densoscan::SetTraceSink(
        [](const std::string& line) { qDebug().noquote() << QString::fromStdString(line); });
    Form1 form;
    form.showMaximized();
    return app.exec();
}
