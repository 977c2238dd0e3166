#pragma once
// Answers the modal windows that the code under test opens and waits on,
// as a person at the screen would: each step gets the next modal window
// that appears, in order. A step may click buttons that open further modal
// windows; those go to the following steps from inside the nested loop.
// A modal window that no step is left for is counted and closed, and so is
// every modal window still open when the time is up, so a test never hangs.
//
// Polls from the Qt event loop with one-shot timers, which also fire inside
// nested modal loops.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace morvask::test {

class ModalScript {
public:
    using Step = std::function<void(QWidget*)>;

    explicit ModalScript(std::vector<Step> steps, std::chrono::milliseconds limit = std::chrono::seconds(15))
        : state_(std::make_shared<State>()) {
        state_->steps.assign(steps.begin(), steps.end());
        state_->end = std::chrono::steady_clock::now() + limit;
        poll(state_);
    }
    ~ModalScript() { state_->stopped = true; }
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;

    // Steps not yet run, and modal windows that came with no step left.
    std::size_t pending() const { return state_->steps.size(); }
    int unexpected() const { return state_->unexpected; }
    bool timedOut() const { return state_->timedOut; }

private:
    struct State {
        std::deque<Step> steps;
        std::vector<QPointer<QWidget>> seen;
        std::chrono::steady_clock::time_point end;
        int unexpected = 0;
        bool timedOut = false;
        bool stopped = false;
    };
    std::shared_ptr<State> state_;

    static void closeModal(QWidget* w) {
        if (auto* d = qobject_cast<QDialog*>(w))
            d->reject();
        else
            w->close();
    }

    static void poll(const std::shared_ptr<State>& s) {
        QTimer::singleShot(10, [s] {
            if (s->stopped) return;
            QWidget* w = QApplication::activeModalWidget();
            if (std::chrono::steady_clock::now() > s->end) {
                s->timedOut = true;
                if (w) closeModal(w);
            } else if (w && w->isVisible() && !isSeen(*s, w)) {
                s->seen.emplace_back(w);
                if (s->steps.empty()) {
                    ++s->unexpected;
                    closeModal(w);
                } else {
                    Step step = std::move(s->steps.front());
                    s->steps.pop_front();
                    poll(s);  // keeps watching while the step runs nested loops
                    step(w);
                    return;
                }
            }
            poll(s);
        });
    }

    static bool isSeen(const State& s, QWidget* w) {
        for (const auto& p : s.seen)
            if (p == w) return true;
        return false;
    }
};

}  // namespace morvask::test
