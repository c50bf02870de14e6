#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/platform/process_setup.h"
#include "core/platform/trace.h"
#include "core/version.h"
#include "gui/app/Unit1.h"
#include "gui/app/qt_dialogs.h"

namespace {

// Answers the first question for a scan with the file named on the command line (as a file
// manager passes it), and everything after that with the real dialogs.
class FirstScanGiven : public densoscan::Dialogs {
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

private:
    std::optional<std::string> scan_;
    std::unique_ptr<densoscan::Dialogs> rest_;
};

}  // namespace

int main(int argc, char** argv) {
    densoscan::PrepareProcess();
    // Answered before the toolkit starts, so that it works without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("densoscan %s\n", densoscan::kVersion);
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(densoscan::kVersion);
    // The menu entry's name and icon, which Wayland compositors look up by this name.
    QApplication::setDesktopFileName("densoscan");
    QApplication::setWindowIcon(QIcon::fromTheme("densoscan"));
    // Diagnostic traces ("upclose 4", histogram counts) go to the debug output.
    densoscan::SetTraceSink(
        [](const std::string& line) { qDebug().noquote() << QString::fromStdString(line); });
    Form1 form;
    form.showMaximized();
    // "densoscan plate.bmp" opens that scan as if it had been chosen with the Open button. The
    // toolkit has taken its own options out of the arguments by now.
    const QStringList args = QApplication::arguments();
    if (args.size() > 1) {
        form.SetDialogs(std::make_unique<FirstScanGiven>(
            args.at(1).toStdString(), std::make_unique<densoscan::gui::QtDialogs>(&form)));
        QTimer::singleShot(0, &form, [&form] { form.p1b1->click(); });
    }
    return app.exec();
}
