// morvask-test-window: a full-screen window of known colours for the tests
// of sharing a Wayland desktop, run as a native Wayland client in the test's
// GNOME session. It tells on standard output what reaches it and does what
// standard input asks, one line each:
//
//   out  "shown WxH"               the window is on the screen at that size
//        "enter"                   the pointer came onto the window
//        "press B X Y" / "release B X Y"   mouse buttons (1 left, 2 right, 3 middle)
//        "wheel N"                 the wheel, notches (positive: up)
//        "text T"                  the text of each key pressed (UTF-8)
//        "clip-text T"             answer to clip-text (the text, escaped \n)
//        "clip-files P|P..."       answer to clip-files
//        "clip-set"                the clipboard was set
//   in   "fill RRGGBB X Y W H"     paints a rectangle (and keeps it)
//        "clip-text" / "clip-files"
//        "clip-set T"              puts the text on the clipboard
//        "anim full" / "anim small" / "anim stop"   repaints 60 times a second:
//                                  the whole window in a new colour, or a
//                                  64 × 64 square at a new place; or stops
//
// The picture at start: four quadrants, top left 0xd02828, top right
// 0x28a050, bottom left 0x2850d0, bottom right 0xe0c020.
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void say(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Fill {
    QColor colour;
    QRect rect;
};

class Window final : public QRasterWindow {
public:
    Window() {
        anim_.setInterval(16);
        QObject::connect(&anim_, &QTimer::timeout, [this] {
            ++step_;
            const QColor c = QColor::fromHsv(int(step_ * 7 % 360), 200, 220);
            if (full_) fills_ = {{c, QRect(0, 0, width(), height())}};
            else fills_ = {{c, QRect(int(step_ * 67 % std::max(1, width() - 64)), int(step_ * 41 % std::max(1, height() - 64)), 64, 64)}};
            update();
        });
    }
    void fill(const Fill& f) {
        fills_.push_back(f);
        update();
    }
    void animate(const QString& how) {
        full_ = how == "full";
        if (how == "stop") anim_.stop();
        else anim_.start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int w = width(), h = height();
        p.fillRect(0, 0, w / 2, h / 2, QColor(0xd0, 0x28, 0x28));
        p.fillRect(w / 2, 0, w - w / 2, h / 2, QColor(0x28, 0xa0, 0x50));
        p.fillRect(0, h / 2, w / 2, h - h / 2, QColor(0x28, 0x50, 0xd0));
        p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, QColor(0xe0, 0xc0, 0x20));
        for (const auto& f : fills_) p.fillRect(f.rect, f.colour);
        if (!shown_ && w > 0) {
            shown_ = true;
            QMetaObject::invokeMethod(this, [this] { say(QStringLiteral("shown %1x%2").arg(width()).arg(height())); },
                                      Qt::QueuedConnection);
        }
    }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Enter) say(QStringLiteral("enter"));
        return QRasterWindow::event(e);
    }
    void mousePressEvent(QMouseEvent* e) override { mouse("press", e); }
    void mouseReleaseEvent(QMouseEvent* e) override { mouse("release", e); }
    void wheelEvent(QWheelEvent* e) override { say(QStringLiteral("wheel %1").arg(e->angleDelta().y() / 120)); }
    void keyPressEvent(QKeyEvent* e) override {
        if (!e->text().isEmpty() && e->text().at(0).isPrint()) say(QStringLiteral("text ") + e->text());
    }

private:
    void mouse(const char* what, QMouseEvent* e) {
        const int b = e->button() == Qt::LeftButton ? 1 : e->button() == Qt::RightButton ? 2 : 3;
        const QPoint pos = e->position().toPoint();
        say(QStringLiteral("%1 %2 %3 %4").arg(what).arg(b).arg(pos.x()).arg(pos.y()));
    }

    std::vector<Fill> fills_;
    bool shown_ = false;
    QTimer anim_;
    bool full_ = false;
    unsigned step_ = 0;
};

void command(Window& w, const QString& line) {
    const QStringList parts = line.split(' ');
    QClipboard* cb = QGuiApplication::clipboard();
    if (parts.value(0) == "fill" && parts.size() == 6) {
        w.fill({QColor(QStringLiteral("#") + parts[1]),
                QRect(parts[2].toInt(), parts[3].toInt(), parts[4].toInt(), parts[5].toInt())});
    } else if (parts.value(0) == "anim" && parts.size() == 2) {
        w.animate(parts[1]);
    } else if (line == "clip-text") {
        QString t = cb->text();
        t.replace(QStringLiteral("\n"), QStringLiteral("\\n"));
        say(QStringLiteral("clip-text ") + t);
    } else if (line == "clip-files") {
        QStringList paths;
        if (const QMimeData* m = cb->mimeData())
            for (const QUrl& u : m->urls()) paths << u.toLocalFile();
        say(QStringLiteral("clip-files ") + paths.join('|'));
    } else if (line.startsWith(QStringLiteral("clip-set "))) {
        cb->setText(line.mid(9));
        say(QStringLiteral("clip-set"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    Window w;
    w.setTitle(QStringLiteral("morvask-test-window"));
    // Without a window manager (a bare X server) the geometry asked for is
    // the one it gets.
    if (QScreen* s = QGuiApplication::primaryScreen()) w.setGeometry(s->geometry());
    w.showFullScreen();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buf, std::size_t(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            command(w, QString::fromUtf8(pending.substr(0, nl)));
            pending.erase(0, nl + 1);
        }
    });
    return app.exec();
}
