#pragma once
// A flat push button: a rounded rectangle (radius 5) in its base colour,
// grey while disabled, with a white bold title and an optional white symbol
// before the title or alone. No hover or pressed colour of its own.
//
// Kinds choose the base colour: 0 teal (primary), 2 danger (destructive),
// any other value slate (secondary). The base can be changed later.
//
// Threads: user-interface thread only. The action runs on clicked().
#include <QPushButton>
#include <functional>

namespace morvask {

class FlatButton : public QPushButton {
public:
    enum class ImagePosition { None, Leading, Only };

    // A button of the given size at origin (0, 0); the caller moves it.
    FlatButton(const QString& title, const QString& symbol, int kind, QSize size, QWidget* parent = nullptr,
               std::function<void()> action = {});

    // Replaces the title; a symbol that exists replaces the image, an empty or
    // unknown one keeps the image the button had. Repaints.
    void set(const QString& title, const QString& symbol = {});

    QColor base() const { return base_; }
    void setBase(const QColor& c);
    // Enables or disables and repaints (the background follows the state).
    void setButtonEnabled(bool on);
    void refresh() { update(); }

    // What the background shows now: base when enabled, else the grey.
    QColor backgroundColor() const;
    ImagePosition imagePosition() const;
    QString symbolName() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* e) override;

private:
    QColor base_;
    QString symbol_;
};

}  // namespace morvask
