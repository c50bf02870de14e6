#pragma once
// The desktop program's dialogs: Qt message boxes and file dialogs, owned by the main window.
#include <QPointer>
#include <QWidget>

#include "core/platform/dialogs.h"

namespace densoscan::gui {

class QtDialogs : public densoscan::Dialogs {
public:
    explicit QtDialogs(QWidget* owner) : owner_(owner) {}

    void Message(const std::string& text, const std::string& caption, MessageIcon icon) override;
    std::optional<std::string> OpenFile(const std::string& filter) override;
    std::optional<std::string> SaveFile(const std::string& filter,
                                        const std::string& default_suffix) override;
    std::optional<std::string> PickFolder() override;

private:
    QPointer<QWidget> owner_;
};

}  // namespace densoscan::gui
