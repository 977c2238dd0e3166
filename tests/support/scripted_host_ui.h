/*
 * Stands in for the user behind RenderingHostUi: calls from the engine append to lists or
 * overwrite the latest value, and the test reads them back through getters. Approval answers and
 * the file to send go the other way, set by the test before the engine asks. One mutex guards all
 * of this state, so engine and test may run on different threads, and getters return copies rather
 * than references.
 */
#pragma once
// The sharing engine's way to the user, scripted for tests: approval answers
// come from a queue, and everything shown is recorded, in the program's
// words (words/host_words.h), for the test to read.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "words/host_words.h"

namespace morvask::test {

class ScriptedHostUi : public RenderingHostUi {
public:
    // Answers for the next approval questions, in order; without one the
    // question is refused.
    void answer(bool allow) {
        std::lock_guard g(m_);
        answers_.push_back(allow);
    }

    void showStatus(const std::string& text) override { record(statuses_, text); }
    void showAlert(const std::string& message, const std::string& informative) override {
        record(alerts_, message + "|" + informative);
    }
    // The question stays until answered: `withdrawn` is not asked.
    bool askApprovalText(const std::string& title, const std::string& question,
                         const std::function<bool()>&) override {
        // The question is recorded before the queue is looked at, so refused questions are listed
        // too. After a single answer(true), two questions return true and then false, and
        // questions() holds both as "title|question".
        std::lock_guard g(m_);
        questions_.push_back(title + "|" + question);
        cv_.notify_all();
        if (answers_.empty()) return false;
        const bool a = answers_.front();
        answers_.pop_front();
        return a;
    }
    void showDisplayText(const HostDisplayText& d) override {
        // Pushes to statuses_ directly because record() would lock m_ a second time, which
        // std::mutex does not allow.
        std::lock_guard g(m_);
        // An absent title or status leaves the earlier one standing, while kickEnabled is
        // overwritten on every call.
        if (d.title) title_ = *d.title;
        if (d.status) statuses_.push_back(*d.status);
        kick_ = d.kickEnabled;
        cv_.notify_all();
    }
    void setShareButton(bool sharing) override {
        std::lock_guard g(m_);
        shareButton_ = sharing;
    }
    void showPassword(const std::string& pw) override { record(passwords_, pw); }
    std::optional<std::string> chooseFileToSend() override {
        // The choice is not used up: each call returns the same file until setFileToSend() changes
        // it, and nullopt means none was chosen.
        std::lock_guard g(m_);
        return fileToSend_;
    }
    void displayLost() override {
        std::lock_guard g(m_);
        ++displayLost_;
    }
    int displayLostCalls() {
        std::lock_guard g(m_);
        return displayLost_;
    }

    void setFileToSend(std::optional<std::string> f) {
        std::lock_guard g(m_);
        fileToSend_ = std::move(f);
    }
    std::vector<std::string> statuses() { return copy(statuses_); }
    std::vector<std::string> alerts() { return copy(alerts_); }
    std::vector<std::string> questions() { return copy(questions_); }
    std::vector<std::string> passwords() { return copy(passwords_); }
    std::string lastStatus() {
        std::lock_guard g(m_);
        // back() on an empty vector is undefined, so "" is returned when no status has been shown
        // yet.
        return statuses_.empty() ? std::string() : statuses_.back();
    }
    std::string title() {
        std::lock_guard g(m_);
        return title_;
    }
    bool kickEnabled() {
        std::lock_guard g(m_);
        return kick_;
    }
    bool shareButton() {
        std::lock_guard g(m_);
        return shareButton_;
    }

private:
    // Callers pass the list by reference without touching its contents, so the first real access
    // happens under the lock.
    void record(std::vector<std::string>& v, const std::string& s) {
        std::lock_guard g(m_);
        v.push_back(s);
        cv_.notify_all();
    }
    std::vector<std::string> copy(const std::vector<std::string>& v) {
        // The return value is built before the guard is released, so the copy is complete even if
        // the engine is recording meanwhile.
        std::lock_guard g(m_);
        return v;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<bool> answers_;
    std::vector<std::string> statuses_, alerts_, questions_, passwords_;
    std::string title_;
    bool kick_ = false;
    bool shareButton_ = false;
    int displayLost_ = 0;
    std::optional<std::string> fileToSend_;
};

}  // namespace morvask::test
