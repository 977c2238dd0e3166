#pragma once
// Answers the modal dialogs that the code under test opens, in order, as a
// person would: each step gets the active modal widget (polled every 10 ms
// on the user-interface loop, which runs inside the dialog's own loop) and
// acts on it. A step that returns false has not found its dialog yet and is
// tried again on the next poll. Steps not taken before the time limit are
// reported by done()/pending().
#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <deque>
#include <functional>

namespace morvask::test {

class ModalScript {
public:
    using Step = std::function<bool(QWidget*)>;

    explicit ModalScript(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        deadline_ = std::chrono::steady_clock::now() + limit;
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start(10);
    }

    ModalScript& then(Step s) {
        steps_.push_back(std::move(s));
        return *this;
    }
    bool done() const { return steps_.empty(); }
    std::size_t pending() const { return steps_.size(); }

    // Clicks the button of `w` whose text is `text`; false when there is none.
    static bool click(QWidget* w, const QString& text) {
        for (auto* b : w->findChildren<QAbstractButton*>())
            if (b->text() == text && b->isVisible()) {
                b->click();
                return true;
            }
        return false;
    }

private:
    void tick() {
        if (steps_.empty() || std::chrono::steady_clock::now() > deadline_) {
            timer_.stop();
            return;
        }
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) return;
        if (steps_.front()(w)) steps_.pop_front();
    }

    QTimer timer_;
    std::deque<Step> steps_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace morvask::test
