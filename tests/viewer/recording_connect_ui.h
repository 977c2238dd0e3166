#pragma once
// The main window as the connect logic sees it, recording what it is told
// (from any thread).
#include <mutex>
#include <string>
#include <vector>

#include "viewer/connect.h"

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
    std::vector<std::string> statuses_, alerts_;
    bool enabled_ = true;
    int enabledChanges_ = 0;
};

}  // namespace morvask::test
