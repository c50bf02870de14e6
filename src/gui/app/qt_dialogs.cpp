#include "gui/app/qt_dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QString>

namespace densoscan::gui {
namespace {

QMessageBox::Icon ToQt(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

std::optional<std::string> Chosen(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

}  // namespace

void QtDialogs::Message(const std::string& text, const std::string& caption, MessageIcon icon) {
    QMessageBox box(ToQt(icon), QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok, owner_.data());
    box.exec();
}

std::optional<std::string> QtDialogs::OpenFile(const std::string& filter) {
    return Chosen(QFileDialog::getOpenFileName(owner_.data(), QString(), QString(),
                                               QString::fromStdString(filter)));
}

std::optional<std::string> QtDialogs::SaveFile(const std::string& filter,
                                               const std::string& default_suffix) {
    QFileDialog dialog(owner_.data());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QString::fromStdString(filter));
    QString suffix = QString::fromStdString(default_suffix);
    if (suffix.startsWith('.')) suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    // A name typed without an extension takes the extension of the file type chosen.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& f) {
        const qsizetype star = f.indexOf(QStringLiteral("*."));
        if (star >= 0) dialog.setDefaultSuffix(f.mid(star + 2).section(QChar(')'), 0, 0));
    });
    // Asking before replacing a file is the save dialog's default; make it explicit.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return Chosen(files.front());
}

std::optional<std::string> QtDialogs::PickFolder() {
    return Chosen(QFileDialog::getExistingDirectory(owner_.data(), QString(), QString(),
                                                    QFileDialog::ShowDirsOnly));
}

}  // namespace densoscan::gui
