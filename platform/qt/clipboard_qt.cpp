// Clipboard on QClipboard. The change counter counts dataChanged signals of
// the clipboard selection; Qt emits one synchronously for each of this
// program's own writes and one for every change made elsewhere.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QUrl>

#include "platform/clipboard.h"

namespace morvask {

namespace {

class QtClipboard final : public Clipboard {
public:
    QtClipboard() : cb_(QGuiApplication::clipboard()) {
        QObject::connect(cb_, &QClipboard::dataChanged, &guard_, [this] { ++count_; });
    }

    long changeCount() override { return count_; }

    std::vector<std::string> files() override {
        std::vector<std::string> out;
        const QMimeData* m = cb_->mimeData();
        if (!m || !m->hasUrls()) return out;
        const QList<QUrl> urls = m->urls();
        for (const QUrl& u : urls) {
            if (!u.isLocalFile()) return {};
            out.push_back(u.toLocalFile().toStdString());
        }
        return out;
    }

    std::optional<std::string> text() override {
        const QMimeData* m = cb_->mimeData();
        if (!m || !m->hasText()) return std::nullopt;
        return m->text().toStdString();
    }

    void setText(const std::string& utf8) override {
        write([&] { cb_->setText(QString::fromStdString(utf8)); });
    }

    void setFiles(const std::vector<std::string>& paths) override {
        write([&] {
            auto* m = new QMimeData;
            QList<QUrl> urls;
            for (const auto& p : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(p)));
            m->setUrls(urls);
            cb_->setMimeData(m);  // the clipboard takes ownership
        });
    }

private:
    // The counter must already count a write when it returns; should a
    // platform ever signal its own writes late, count the write here.
    template <class F>
    void write(F&& f) {
        const long before = count_;
        f();  // replaces whatever the clipboard held
        if (count_ == before) ++count_;
    }

    QClipboard* cb_;
    QObject guard_;  // disconnects the counter when this object goes
    long count_ = 0;
};

}  // namespace

std::shared_ptr<Clipboard> makeQtClipboard() { return std::make_shared<QtClipboard>(); }

}  // namespace morvask
