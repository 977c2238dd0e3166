#pragma once
// The main window as the connect logic sees it, recording what it is told
// (from any thread). The question about the first handshake version is the
// program's own dialog, shown on the user-interface thread, where the test
// answers it as a person would; without a dispatch it is refused unseen.
#include <mutex>
#include <string>
#include <vector>

#include "core/ids.h"
#include "platform/dispatch.h"
#include "viewer/connect.h"
#include "viewer/old_handshake_question.h"

namespace morvask::test {

class RecordingConnectUi : public ConnectUi {
public:
    void setStatus(const std::string& text) override {
        std::lock_guard g(m_);
        statuses_.push_back(text);
    }
    void setConnectEnabled(bool enabled) override {
        std::lock_guard g(m_);
        enabled_ = enabled;
        ++enabledChanges_;
    }
    void alert(const std::string& message, const std::string& informative) override {
        std::lock_guard g(m_);
        alerts_.push_back(message + "|" + informative);
    }
    bool confirmOldHandshake(const std::string& target) override {
        {
            std::lock_guard g(m_);
            questions_.push_back(target);
        }
        bool go = false;
        if (askOn) askOn->run([&] { go = askOldHandshake(nullptr, showId(target)); });
        return go;
    }
    std::shared_ptr<UiDispatch> askOn;

    std::vector<std::string> questions() {
        std::lock_guard g(m_);
        return questions_;
    }
    std::vector<std::string> statuses() {
        std::lock_guard g(m_);
        return statuses_;
    }
    std::vector<std::string> alerts() {
        std::lock_guard g(m_);
        return alerts_;
    }
    std::string lastStatus() {
        std::lock_guard g(m_);
        return statuses_.empty() ? "" : statuses_.back();
    }
    bool enabled() {
        std::lock_guard g(m_);
        return enabled_;
    }
    int enabledChanges() {
        std::lock_guard g(m_);
        return enabledChanges_;
    }
    bool sawStatus(const std::string& s) {
        std::lock_guard g(m_);
        for (const auto& x : statuses_)
            if (x == s) return true;
        return false;
    }

private:
    std::mutex m_;
    std::vector<std::string> statuses_, alerts_, questions_;
    bool enabled_ = true;
    int enabledChanges_ = 0;
};

}  // namespace morvask::test
