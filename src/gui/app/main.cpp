#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/process_setup.h"
#include "core/platform/trace.h"
#include "core/version.h"
#include "gui/app/Unit1.h"
#include "gui/app/qt_dialogs.h"
#include "gui/app/startup.h"

namespace {

// Answers the first question for a scan with the file named on the command line (as a file
// manager passes it), and everything after that with the real dialogs.
class FirstScanGiven : public densoscan::Dialogs, public densoscan::gui::SaveNameSuggestions {
public:
    FirstScanGiven(std::string scan, std::unique_ptr<densoscan::Dialogs> rest)
        : scan_(std::move(scan)), rest_(std::move(rest)) {}
    void Message(const std::string& text, const std::string& caption,
                 densoscan::MessageIcon icon) override {
        rest_->Message(text, caption, icon);
    }
    std::optional<std::string> OpenFile(const std::string& filter) override {
        if (scan_) return std::exchange(scan_, std::nullopt);
        return rest_->OpenFile(filter);
    }
    std::optional<std::string> SaveFile(const std::string& filter,
                                        const std::string& default_suffix) override {
        return rest_->SaveFile(filter, default_suffix);
    }
    std::optional<std::string> PickFolder() override { return rest_->PickFolder(); }
    std::optional<std::string> SaveFileNamed(const std::string& filter,
                                             const std::string& default_suffix,
                                             const std::string& suggested_name) override {
        return densoscan::gui::SaveFileSuggesting(*rest_, filter, default_suffix, suggested_name);
    }

private:
    std::optional<std::string> scan_;
    std::unique_ptr<densoscan::Dialogs> rest_;
};

// While the toolkit connects to the display its messages are held back: when it cannot, the
// user gets one line and exit status 1 instead of the toolkit's lines and an abort.
std::vector<std::string>* held_messages = nullptr;

void HoldOrRefuse(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) {
        // The toolkit's first complaint names the cause ("could not connect to display :1").
        const std::string cause = held_messages && !held_messages->empty()
                                      ? held_messages->front()
                                      : message.section(QChar('\n'), 0, 0).toStdString();
        std::fprintf(stderr, "densoscan: cannot open the window: %s\n", cause.c_str());
        std::_Exit(1);
    }
    if (held_messages) held_messages->push_back(message.toStdString());
}

bool PlatformChosen(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM")) return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    densoscan::PrepareProcess();
    // Answered before the toolkit starts, so that they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("densoscan %s\n", densoscan::kVersion);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(densoscan::gui::UsageText().toLocal8Bit().constData(), stdout);
            return 0;
        }
    }
    if (!PlatformChosen(argc, argv) && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fputs(
            "densoscan: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not "
            "set); densoscan-cli measures without one\n",
            stderr);
        return 1;
    }
    std::vector<std::string> messages;
    held_messages = &messages;
    const QtMessageHandler toolkit_handler = qInstallMessageHandler(HoldOrRefuse);
    QApplication app(argc, argv);
    qInstallMessageHandler(toolkit_handler);
    held_messages = nullptr;
    for (const std::string& m : messages) std::fprintf(stderr, "%s\n", m.c_str());
    QApplication::setApplicationVersion(densoscan::kVersion);
    // The menu entry's name and icon, which Wayland compositors look up by this name.
    QApplication::setDesktopFileName("densoscan");
    QApplication::setWindowIcon(QIcon::fromTheme("densoscan"));
    // Diagnostic traces ("upclose 4", histogram counts) go to the debug output.
    densoscan::SetTraceSink(
        [](const std::string& line) { qDebug().noquote() << QString::fromStdString(line); });
    Form1 form;
    form.showMaximized();
    // "densoscan plate.bmp" opens that scan as if it had been chosen with the Open button, once
    // the window is maximised, so that the scan is fitted to the maximised window. The toolkit
    // has taken its own options out of the arguments by now.
    const QStringList args = QApplication::arguments();
    if (args.size() > 1) {
        form.SetDialogs(std::make_unique<FirstScanGiven>(
            args.at(1).toStdString(), std::make_unique<densoscan::gui::QtDialogs>(&form)));
        densoscan::gui::ClickWhenWindowSettles(form.p1b1, &form);
    }
    return app.exec();
}
