#pragma once
// A Dialogs implementation for tests: it records every message box and every question, and
// answers the file and folder questions from scripted queues (cancel when a queue is empty).
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/dialogs.h"

namespace densoscan::test_support {

struct RecordedMessage {
    std::string text;
    std::string caption;
    MessageIcon icon = MessageIcon::None;
};

class RecordingDialogs : public Dialogs {
public:
    void Message(const std::string& text, const std::string& caption, MessageIcon icon) override {
        messages.push_back({text, caption, icon});
    }
    std::optional<std::string> OpenFile(const std::string& filter) override {
        open_filters.push_back(filter);
        return Next(open_answers);
    }
    std::optional<std::string> SaveFile(const std::string& filter,
                                        const std::string& default_suffix) override {
        save_filters.push_back(filter);
        save_suffixes.push_back(default_suffix);
        return Next(save_answers);
    }
    std::optional<std::string> PickFolder() override {
        ++folder_requests;
        return Next(folder_answers);
    }

    // What was shown or asked, in order.
    std::vector<RecordedMessage> messages;
    std::vector<std::string> open_filters;
    std::vector<std::string> save_filters;
    std::vector<std::string> save_suffixes;
    int folder_requests = 0;

    // Scripted answers, taken from the front; std::nullopt (or an empty queue) means cancel.
    std::deque<std::optional<std::string>> open_answers;
    std::deque<std::optional<std::string>> save_answers;
    std::deque<std::optional<std::string>> folder_answers;

private:
    static std::optional<std::string> Next(std::deque<std::optional<std::string>>& answers) {
        if (answers.empty()) return std::nullopt;
        std::optional<std::string> answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};

}  // namespace densoscan::test_support
