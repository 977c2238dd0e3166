#pragma once
// The headless host's way to the user: status texts and alerts, in the
// words of words/host_words.h, go to
// standard output, one line each; nobody is there to approve a viewer or to
// pick a file.
//
// A status is printed only when it differs from the last one printed: the
// engine shows the same status again for every connection that comes and
// goes (a flood of connections would otherwise print it thousands of
// times).
#include <cstdio>
#include <functional>
#include <mutex>

#include "core/utf8.h"
#include "words/host_words.h"

namespace morvask {

class StdoutUi : public RenderingHostUi {
public:
    // Called on the user-interface thread when the display server went away.
    std::function<void()> onDisplayLost;

    void showStatus(const std::string& text) override { status(text); }
    void showAlert(const std::string& message, const std::string& informative) override {
        line(informative.empty() ? message : message + ": " + informative);
    }
    bool askApprovalText(const std::string&, const std::string&, const std::function<bool()>&) override {
        return false;
    }
    void showDisplayText(const HostDisplayText& d) override {
        if (d.status) status(*d.status);
    }
    void setShareButton(bool) override {}
    // The one-time password cannot admit anybody here; it is never shown.
    void showPassword(const std::string&) override {}
    std::optional<std::string> chooseFileToSend() override { return std::nullopt; }
    void displayLost() override {
        if (onDisplayLost) onDisplayLost();
    }

    // A status line, unless it is the one printed last.
    void status(const std::string& text) {
        std::lock_guard g(m_);
        if (text == lastStatus_) return;
        lastStatus_ = text;
        write(text);
    }
    // A line that is always printed.
    void line(const std::string& text) {
        std::lock_guard g(m_);
        write(text);
    }

private:
    // One line each: no control character of a text from a viewer (a file
    // name) reaches the output.
    void write(const std::string& raw) {
        const std::string text = visibleText(raw);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    std::mutex m_;
    std::string lastStatus_;
};

}  // namespace morvask
