#include <QApplication>
#include <QDebug>
#include <csignal>

#include "core/platform/trace.h"
#include "gui/app/Unit1.h"

int main(int argc, char** argv) {
    // A file that would outgrow the process's size limit fails with a message; the old file
    // stays.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    // Diagnostic traces ("upclose 4", histogram counts) go to the debug output.
    densoscan::SetTraceSink(
        [](const std::string& line) { qDebug().noquote() << QString::fromStdString(line); });
    Form1 form;
    form.showMaximized();
    return app.exec();
}
