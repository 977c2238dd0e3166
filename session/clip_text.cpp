// Clipboard text: sent when the local clipboard changed and is short
// enough, set on the local clipboard when it arrives as valid UTF-8.
#include <QString>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include "core/msg.h"
#include "session/clip_sets.h"
#include "session/peer.h"

namespace morvask {

namespace {
// User-perceived characters (grapheme clusters).
long graphemes(const QString& s) {
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
    long n = 0;
    while (f.toNextBoundary() != -1) ++n;
    return n;
}
}  // namespace

void Peer::pollClipboard() {
    if (!clipboard_) return;
    const long count = clipboard_->changeCount();
    if (count == lastClipCount_) return;
    lastClipCount_ = count;
    // Another viewer's text or files: theirs, not this viewer's.
    if (clipOrigin && clipOrigin->fromOther(serial_, count)) return;

    const std::vector<std::string> files = clipboard_->files();
    // A received set no longer on the clipboard cannot be pasted any more.
    clipSets_.clipboardReplaced(files);
    if (!files.empty()) {
        const std::string sig = fileSig(files);
        if (!sig.empty() && sig != lastFileSig_) {
            lastFileSig_ = sig;
            sendClipFiles(files);
        }
        return;
    }
    const std::optional<std::string> text = clipboard_->text();
    if (!text || text->empty()) return;
    if (text->size() < kClipTextSendLimit) {
        post(Msg::clip, toBytes(*text));
        note({.code = SessionNote::Code::clipTextSent, .count = graphemes(QString::fromStdString(*text))});
    } else {
        note({SessionNote::Code::clipTextTooLarge});
    }
}

void Peer::clipboardWritten() {
    lastClipCount_ = clipboard_->changeCount();
    if (clipOrigin) clipOrigin->wrote(serial_, lastClipCount_);
}

void Peer::receiveText(const Bytes& payload) {
    if (!clipboard_ || payload.size() > kClipTextReceiveMax) return;
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(QByteArrayView(payload.data(), static_cast<qsizetype>(payload.size())));
    if (decode.hasError()) return;
    const std::string utf8 = toString(payload);
    ui_->run([this, &utf8] {
        clipboard_->setText(utf8);
        clipboardWritten();
        clipSets_.clipboardReplaced();
    });
    note({.code = SessionNote::Code::clipTextReceived, .count = graphemes(text)});
}

}  // namespace morvask
