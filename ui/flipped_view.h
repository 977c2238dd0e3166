#pragma once
// A plain container whose children are placed by fixed frames measured from
// its top-left corner (Qt's own convention), with an optional painted
// background, border and corner radius. Every screen of the program is laid
// out in these.
//
// Threads: user-interface thread only, like every widget.
#include <QColor>
#include <QWidget>

namespace morvask {

class FlippedView : public QWidget {
public:
    explicit FlippedView(QRect frame, QWidget* parent = nullptr);

    // An invalid colour (the default) paints no background.
    void setBackground(const QColor& c);
    QColor background() const { return bg_; }
    void setBorder(const QColor& c, int width);
    QColor borderColor() const { return border_; }
    int borderWidth() const { return borderWidth_; }
    void setCornerRadius(int r);
    int cornerRadius() const { return radius_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor bg_;
    QColor border_;
    int borderWidth_ = 0;
    int radius_ = 0;
};

}  // namespace morvask
