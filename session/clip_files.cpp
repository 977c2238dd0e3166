// Clipboard file sets: sending the local clipboard's files as one set
// (clipFilesBegin with every name and size, the contents file after file in
// chunks, clipFilesEnd), and receiving a set into a private folder of its own,
// every file under a temporary name until complete; only a whole set
// reaches the clipboard.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/error.h"
#include "core/messages.h"
#include "core/msg.h"
#include "session/clip_sets.h"
#include "session/file_io.h"
#include "session/peer.h"

namespace morvask {

namespace {
// A folder that only this user can enter: made with mode 0700 if missing,
// refused when it is a link, not a folder, someone else's or open to others.
bool privateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}
}  // namespace

std::optional<std::string> Peer::clipFolderRoot() {
    const std::string runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
    if (runtime.empty()) return std::nullopt;
    const std::string root = runtime + "/" + kClipFolder;
    if (!privateFolder(root)) return std::nullopt;
    return root;
}

std::string Peer::fileSig(const std::vector<std::string>& paths) {
    std::string sig;
    for (const auto& p : paths) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0 || st.st_size < 0) continue;
        const double t = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, t);
        sig += p + "|" + std::to_string(st.st_size) + "|" + std::string(buf, res.ptr) + ";";
    }
    return sig;
}

void Peer::sendClipFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    std::vector<std::int64_t> sizes;
    std::int64_t total = 0;
    for (const auto& p : paths) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        kept.push_back(p);
        sizes.push_back(st.st_size > 0 ? st.st_size : 0);
        total += sizes.back();
    }
    if (kept.empty()) return;
    if (kept.size() > static_cast<std::size_t>(kMaxClipFileCount) || total > maxClipFiles) {
        note({SessionNote::Code::clipFilesTooLarge});
        return;
    }
    note({SessionNote::Code::clipFilesSending});
    if (!threads_.spawn("clipfile-send", [weak = weak_from_this(), kept = std::move(kept), sizes = std::move(sizes)] {
            sendClipFilesNow(weak, kept, sizes);
        }))
        note({SessionNote::Code::clipFilesNotSent});
}

void Peer::sendClipFilesNow(const std::weak_ptr<Peer>& weak, const std::vector<std::string>& paths,
                            const std::vector<std::int64_t>& sizes) {
    ::pthread_setname_np(::pthread_self(), "clipfile-send");
    auto self = weak.lock();
    if (!self) return;
    try {
        ClipFilesBeginMsg begin;
        for (std::size_t i = 0; i < paths.size(); ++i) begin.files.push_back({fileio::lastComponent(paths[i]), sizes[i]});
        self->ch->send(Msg::clipFilesBegin, encodeClipFilesBegin(begin));

        Bytes buf(kChunk);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            std::int64_t left = sizes[i];
            while (left > 0 && self->alive) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk));
                std::size_t n = fd >= 0 ? fileio::readUpTo(fd, buf.data(), want) : 0;
                if (n == 0) {  // the file shrank or cannot be read: pad with zeros
                    std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want), 0);
                    n = want;
                }
                try {
                    self->ch->send(Msg::clipFilesChunk, std::span<const std::uint8_t>(buf.data(), n));
                } catch (const ConnectionError&) {
                    fileio::closeFd(fd);
                    return;
                }
                left -= static_cast<std::int64_t>(n);
            }
            fileio::closeFd(fd);
        }
        self->ch->send(Msg::clipFilesEnd, Bytes{});
    } catch (const ConnectionError&) {
    }
}

void Peer::clipFilesBegin(const Bytes& payload) {
    // Whatever happens below, an unfinished earlier set is abandoned and
    // its folder removed.
    closeClipFile();
    cfNames_.clear();
    cfSizes_.clear();
    cfPaths_.clear();
    cfDir_.reset();
    cfIdx_ = -1;
    if (!clipboard_) return;

    const auto begin = decodeClipFilesBegin(payload, kMaxClipFileCount);
    if (!begin) return;
    std::vector<std::string> names;
    std::vector<std::int64_t> sizes;
    std::int64_t total = 0;
    for (const auto& f : begin->files) {
        if (f.size < 0 || f.size > maxClipFiles) return;
        total += f.size;
        names.push_back(f.name);
        sizes.push_back(f.size);
    }
    if (total > maxClipFiles) return;

    // A set whose folder cannot be made private (or that would exceed the
    // sets kept at once) is dropped: its chunks then find no open file and
    // nothing is written anywhere else.
    const auto dir = clipSets_.begin(serial_);
    if (!dir) return;

    cfNames_ = std::move(names);
    cfSizes_ = std::move(sizes);
    cfDir_ = *dir;
    nextClipFile();
}

void Peer::nextClipFile() {
    while (cfDir_) {
        ++cfIdx_;
        if (cfIdx_ >= static_cast<int>(cfNames_.size())) return;
        const auto i = static_cast<std::size_t>(cfIdx_);
        ReceivedFile::Fault fault;
        cf_ = ReceivedFile::open(*cfDir_, cfNames_[i], cfSizes_[i], maxClipFiles, &fault);
        if (!cf_) return closeClipFile(fault);
        if (!cf_->complete()) return;  // an empty file is complete at once
        if (!commitClipFile()) return;
    }
}

bool Peer::commitClipFile() {
    const std::string path = cf_->commit();
    if (path.empty()) {
        closeClipFile();
        return false;
    }
    cf_.reset();
    cfPaths_.push_back(path);
    return true;
}

void Peer::clipFilesChunk(const Bytes& payload) {
    if (!cf_) return;
    if (!cf_->write(payload)) return closeClipFile();
    if (cf_->complete() && commitClipFile()) nextClipFile();
}

void Peer::closeClipFile(ReceivedFile::Fault why) {
    if (!cfDir_) return;
    if (cf_ && cf_->fault() != ReceivedFile::Fault::none) why = cf_->fault();
    cf_.reset();  // removes its temporary file
    clipSets_.drop(*cfDir_);
    cfDir_.reset();
    cfPaths_.clear();
    cfNames_.clear();
    note({.code = SessionNote::Code::clipFilesNotReceived, .fault = why});
}

void Peer::clipFilesEnd() {
    if (!cfDir_) return;
    if (cf_ || cfIdx_ < static_cast<int>(cfNames_.size())) return closeClipFile();
    std::vector<std::string> paths;
    paths.swap(cfPaths_);
    cfNames_.clear();
    const std::string dir = *cfDir_;
    cfDir_.reset();
    if (paths.empty() || !clipboard_) {
        clipSets_.drop(dir);
        return;
    }
    const std::string sig = fileSig(paths);
    ui_->run([this, &paths, &sig, &dir] {
        finishClipFiles(paths, sig);
        // The set it replaces on the clipboard goes.
        clipSets_.onClipboard(dir);
    });
    note({.code = SessionNote::Code::clipFilesReceived, .count = static_cast<std::int64_t>(paths.size())});
}

void Peer::finishClipFiles(const std::vector<std::string>& paths, const std::string& sig) {
    clipboard_->setFiles(paths);
    lastFileSig_ = sig;
    clipboardWritten();
}

}  // namespace morvask
