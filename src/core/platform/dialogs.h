#pragma once
// Every question the program asks the user and every message box it shows goes through this
// interface. The desktop program answers with real dialogs; tests and the command line install
// scripted or console versions.
#include <optional>
#include <string>

namespace densoscan {

enum class MessageIcon { None, Information, Warning, Error };

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A modal message box with a single OK button.
    virtual void Message(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
    // Open-file dialog; filter as "Bitmaps (*.bmp)". Empty when cancelled.
    virtual std::optional<std::string> OpenFile(const std::string& filter) = 0;
    // Save-file dialog; asks before replacing a file; adds default_suffix to a name without one.
    virtual std::optional<std::string> SaveFile(const std::string& filter,
                                                const std::string& default_suffix) = 0;
    // Folder picker. Empty when cancelled.
    virtual std::optional<std::string> PickFolder() = 0;
};

}  // namespace densoscan
