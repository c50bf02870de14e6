#pragma once
// Dialogs for tests: answers are queued in advance, messages are recorded.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/dialogs.h"
#include "gui/app/qt_dialogs.h"

namespace densoscan::testing {

struct RecordedMessage {
    std::string text;
    std::string caption;
    MessageIcon icon;
};

class ScriptedDialogs : public Dialogs, public gui::SaveNameSuggestions {
public:
    std::vector<RecordedMessage> messages;
    // The filter of every open dialog and the name every save dialog suggested ("" for none).
    std::vector<std::string> open_filters, suggested_names;
    // Each queue answers one dialog of its kind; an empty queue answers "cancelled".
    std::deque<std::optional<std::string>> open_answers, save_answers, folder_answers;
    int open_calls = 0, save_calls = 0, folder_calls = 0;

    void Message(const std::string& text, const std::string& caption, MessageIcon icon) override {
        messages.push_back({text, caption, icon});
    }
    std::optional<std::string> OpenFile(const std::string& filter) override {
        ++open_calls;
        open_filters.push_back(filter);
        return Next(open_answers);
    }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        ++save_calls;
        suggested_names.emplace_back();
        return Next(save_answers);
    }
    std::optional<std::string> SaveFileNamed(const std::string& filter,
                                             const std::string& default_suffix,
                                             const std::string& suggested_name) override {
        const std::optional<std::string> answer = SaveFile(filter, default_suffix);
        suggested_names.back() = suggested_name;
        return answer;
    }
    std::optional<std::string> PickFolder() override {
        ++folder_calls;
        return Next(folder_answers);
    }

private:
    static std::optional<std::string> Next(std::deque<std::optional<std::string>>& q) {
        if (q.empty()) return std::nullopt;
        auto a = q.front();
        q.pop_front();
        return a;
    }
};

}  // namespace densoscan::testing
