#pragma once
// Dialogs for tests: answers are queued in advance, messages are recorded.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/dialogs.h"

namespace densoscan::testing {

struct RecordedMessage {
    std::string text;
    std::string caption;
    MessageIcon icon;
};

class ScriptedDialogs : public Dialogs {
public:
    std::vector<RecordedMessage> messages;
    // Each queue answers one dialog of its kind; an empty queue answers "cancelled".
    std::deque<std::optional<std::string>> open_answers, save_answers, folder_answers;
    int open_calls = 0, save_calls = 0, folder_calls = 0;

    void Message(const std::string& text, const std::string& caption, MessageIcon icon) override {
        messages.push_back({text, caption, icon});
    }
    std::optional<std::string> OpenFile(const std::string&) override {
        ++open_calls;
        return Next(open_answers);
    }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        ++save_calls;
        return Next(save_answers);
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
