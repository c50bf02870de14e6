#pragma once
// The desktop program's dialogs: Qt message boxes and file dialogs, owned by the main window.
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "core/platform/dialogs.h"

namespace densoscan::gui {

// The picture preview beside the open dialog's file list: a thumbnail of the file under the
// cursor and its size in pixels. Only a sample of the file's rows is read, so that a scan of
// tens of megabytes previews at once.
class PicturePreview : public QLabel {
    Q_OBJECT
public:
    static constexpr int kSide = 200;  // the thumbnail fits a square of this many pixels
    explicit PicturePreview(QWidget* parent = nullptr);
    // Shows the preview of the file at path; a folder, an empty path or a file that is not a
    // picture shows a short text instead.
    void ShowFile(const QString& path);
    // The size shown for the last picture ("3000 x 5000 pixels"); empty when none is shown.
    const QString& SizeText() const { return size_text_; }

private:
    QString size_text_;
};

// Dialogs whose save dialog can start at a suggested file name (in the current folder).
class SaveNameSuggestions {
public:
    virtual ~SaveNameSuggestions() = default;
    virtual std::optional<std::string> SaveFileNamed(const std::string& filter,
                                                     const std::string& default_suffix,
                                                     const std::string& suggested_name) = 0;
};

// The save dialog of dialogs, started at suggested_name where dialogs can do that.
std::optional<std::string> SaveFileSuggesting(Dialogs& dialogs, const std::string& filter,
                                              const std::string& default_suffix,
                                              const std::string& suggested_name);

class QtDialogs : public densoscan::Dialogs, public SaveNameSuggestions {
public:
    explicit QtDialogs(QWidget* owner) : owner_(owner) {}

    void Message(const std::string& text, const std::string& caption, MessageIcon icon) override;
    std::optional<std::string> OpenFile(const std::string& filter) override;
    std::optional<std::string> SaveFile(const std::string& filter,
                                        const std::string& default_suffix) override;
    std::optional<std::string> PickFolder() override;
    std::optional<std::string> SaveFileNamed(const std::string& filter,
                                             const std::string& default_suffix,
                                             const std::string& suggested_name) override;

private:
    QPointer<QWidget> owner_;
};

}  // namespace densoscan::gui
