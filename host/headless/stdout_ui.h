#pragma once
// The headless host's way to the user: status texts and alerts go to
// standard output, one line each; nobody is there to approve a viewer or to
// pick a file.
#include <cstdio>
#include <mutex>

#include "host/host_ui.h"

namespace morvask {

class StdoutUi : public HostUi {
public:
    void setStatus(const std::string& text) override { line(text); }
    void alert(const std::string& message, const std::string& informative) override {
        line(informative.empty() ? message : message + ": " + informative);
    }
    bool askApproval(const std::string&, const std::string&) override { return false; }
    void showDisplay(const HostDisplay& d) override {
        if (d.status) line(*d.status);
    }
    void setShareButton(bool) override {}
    // The one-time password cannot admit anybody here; it is never shown.
    void showPassword(const std::string&) override {}
    std::optional<std::string> chooseFileToSend() override { return std::nullopt; }

    void line(const std::string& text) {
        std::lock_guard g(m_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex m_;
};

}  // namespace morvask
