// Sending one file: fileBegin with its name and size, the contents in chunks
// of at most kChunk bytes, then fileEnd; progress for long files.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include "core/error.h"
#include "core/messages.h"
#include "core/msg.h"
#include "session/file_io.h"
#include "session/peer.h"

namespace morvask {

void Peer::sendFile(const std::string& path) {
    // The thread takes its own copy of path, since the caller's string may be gone before it runs,
    // and a weak reference, so a sender waiting to start does not keep the Peer in existence.
    if (!threads_.spawn("file-send", [weak = weak_from_this(), path] { sendFileNow(weak, path); }))
        note({SessionNote::Code::fileNotSent});
}

void Peer::sendFileNow(const std::weak_ptr<Peer>& weak, const std::string& path) {
    ::pthread_setname_np(::pthread_self(), "file-send");
    // From here the strong reference keeps the Peer, and so its channel, in existence until this
    // function returns.
    auto self = weak.lock();
    if (!self) return;
    const SessionNote failed{SessionNote::Code::fileNotSent};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return self->note(failed);
    struct stat st;
    // Asking the open descriptor, not the path, ties the size to the file being read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        fileio::closeFd(fd);
        return self->note(failed);
    }
    const std::string name = fileio::lastComponent(path);
    const auto size = static_cast<std::int64_t>(st.st_size);
    TransferProgress progress(SessionNote::Code::sendProgress, name, size);
    try {
        // Goes straight to the channel instead of through post(), so the contents are never
        // queued: one kChunk buffer serves the whole file.
        self->ch->send(Msg::fileBegin, encodeFileBegin({name, size}));
        Bytes buf(kChunk);
        std::int64_t sent = 0;
        while (self->alive) {
            const std::size_t n = fileio::readUpTo(fd, buf.data(), buf.size());
            // An empty file ends here on the first read, so it goes out as fileBegin and fileEnd
            // with no chunk between.
            if (n == 0) break;
            self->ch->send(Msg::fileChunk, std::span<const std::uint8_t>(buf.data(), n));
            sent += static_cast<std::int64_t>(n);
            if (auto line = progress.update(sent)) self->note(std::move(*line));
        }
        self->ch->send(Msg::fileEnd, Bytes{});
    } catch (const ConnectionError&) {
        fileio::closeFd(fd);
        return self->note(failed);
    }
    self->note({.code = SessionNote::Code::fileSent, .name = name});
    fileio::closeFd(fd);
}

}  // namespace morvask
