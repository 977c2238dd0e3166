#include "session/peer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QString>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QUuid>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <charconv>
#include <filesystem>
#include <thread>

#include "core/byte_codec.h"
#include "core/messages.h"
#include "core/error.h"
#include "core/msg.h"

namespace morvask {

namespace fs = std::filesystem;

namespace {

// The last path component, the way the sender names a file: trailing
// separators are ignored, so "a/b/" names "b".
std::string lastComponent(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t begin = (slash == std::string::npos || end == 0) ? 0 : slash + 1;
    return end == 0 ? std::string() : path.substr(begin, end - begin);
}

bool writeAllFd(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads up to n bytes, fewer only at the end of the file or on an error.
std::size_t readUpTo(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Creates a new file, never following a link and never reusing an existing
// one, so a name can only ever produce a fresh file inside its folder.
int createNew(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool existsNoFollow(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// User-perceived characters (grapheme clusters).
long graphemes(const QString& s) {
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
    long n = 0;
    while (f.toNextBoundary() != -1) ++n;
    return n;
}

// A folder that only this user can enter: made with mode 0700 if missing,
// refused when it is a link, not a folder, someone else's or open to others.
bool privateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Peer::Peer(std::shared_ptr<SecureChannel> channel, std::shared_ptr<UiDispatch> ui, std::shared_ptr<Clipboard> clipboard,
           ThreadOwner& threads)
    : ch(std::move(channel)), ui_(std::move(ui)), clipboard_(std::move(clipboard)), threads_(threads), q_("peer-send") {}

Peer::~Peer() {
    closeFd(rf_);
    closeFd(cfHandle_);
}

// ---- core

void Peer::post(std::uint8_t type, Bytes payload) {
    q_.push([weak = weak_from_this(), type, payload = std::move(payload)] {
        auto self = weak.lock();
        if (!self || !self->alive) return;
        try {
            self->ch->send(type, payload);
        } catch (const VurError&) {
            self->alive = false;
        }
    });
}

void Peer::note(std::string text) {
    ui_->post([weak = weak_from_this(), text = std::move(text)] {
        if (auto self = weak.lock())
            if (self->onInfo) self->onInfo(text);
    });
}

void Peer::loop() {
    while (alive) {
        try {
            SecureChannel::Record r = ch->receive();
            dispatch(r.type, r.payload);
        } catch (const VurError&) {
            break;
        }
    }
    alive = false;
    closeFile();
    closeClipFile();
}

void Peer::dispatch(std::uint8_t type, const Bytes& payload) {
    switch (type) {
        case Msg::clip:
        case Msg::fBegin:
        case Msg::fChunk:
        case Msg::fEnd:
        case Msg::cfBegin:
        case Msg::cfChunk:
        case Msg::cfEnd:
            if (allowIncoming && !allowIncoming()) return;
            break;
        default:
            if (handler) handler(type, payload);
            return;
    }
    switch (type) {
        case Msg::clip: receiveText(payload); break;
        case Msg::fBegin: fileBegin(payload); break;
        case Msg::fChunk: fileChunk(payload); break;
        case Msg::fEnd: fileEnd(); break;
        case Msg::cfBegin: clipFilesBegin(payload); break;
        case Msg::cfChunk: clipFilesChunk(payload); break;
        case Msg::cfEnd: clipFilesEnd(); break;
    }
}

void Peer::close() {
    if (alive.exchange(false)) {
        // The bye waits behind any record being written and then needs room
        // in the socket buffer; a peer that has stopped reading would hold
        // it (and this caller) for ever. Give it a bounded time, then close
        // the socket anyway, which also wakes every other blocked sender.
        struct Watch {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        };
        auto watch = std::make_shared<Watch>();
        std::thread watchdog([watch, sock = ch->sock()] {
            std::unique_lock lk(watch->m);
            if (!watch->cv.wait_for(lk, kByeWait, [&] { return watch->done; })) sock->close();
        });
        try {
            ch->send(Msg::bye, Bytes{});
        } catch (const VurError&) {
        }
        {
            std::lock_guard g(watch->m);
            watch->done = true;
        }
        watch->cv.notify_all();
        watchdog.join();
    }
    ch->sock()->close();
}

// ---- file transfer

std::string Peer::receiveFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString() + "/" + kReceiveFolder;
}

std::string Peer::uniqueURL(const std::string& dir, const std::string& name) {
    std::string n = lastComponent(name);
    for (char& c : n)
        if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
    // "." and ".." name the folder itself and its parent, never a file in it.
    if (n.empty() || n == "." || n == "..") n = "dosya";

    std::string stem = n, ext;
    const std::size_t dot = n.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < n.size()) {
        stem = n.substr(0, dot);
        ext = n.substr(dot + 1);
    }
    std::string candidate = dir + "/" + n;
    for (long i = 1; existsNoFollow(candidate); ++i)
        candidate = dir + "/" + stem + " (" + std::to_string(i) + ")" + (ext.empty() ? "" : "." + ext);
    return candidate;
}

void Peer::sendFile(const std::string& path) {
    if (!threads_.spawn("file-send", [weak = weak_from_this(), path] { sendFileNow(weak, path); }))
        note("Dosya gönderilemedi.");
}

void Peer::sendFileNow(const std::weak_ptr<Peer>& weak, const std::string& path) {
    ::pthread_setname_np(::pthread_self(), "file-send");
    auto self = weak.lock();
    if (!self) return;
    const std::string failed = "Dosya gönderilemedi.";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return self->note(failed);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        closeFd(fd);
        return self->note(failed);
    }
    const std::string name = lastComponent(path);
    try {
        self->ch->send(Msg::fBegin, encodeFileBegin({name, static_cast<std::int64_t>(st.st_size)}));
        Bytes buf(kChunk);
        while (self->alive) {
            const std::size_t n = readUpTo(fd, buf.data(), buf.size());
            if (n == 0) break;
            self->ch->send(Msg::fChunk, std::span<const std::uint8_t>(buf.data(), n));
        }
        self->ch->send(Msg::fEnd, Bytes{});
    } catch (const VurError&) {
        closeFd(fd);
        return self->note(failed);
    }
    self->note("Dosya gönderildi: " + name);
    closeFd(fd);
}

void Peer::closeFile() { closeFd(rf_); }

void Peer::fileBegin(const Bytes& payload) {
    closeFile();
    const auto begin = decodeFileBegin(payload);
    if (!begin || begin->size < 0) return;
    const std::string dir = receiveFolder();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string target = uniqueURL(dir, begin->name);
    const int fd = createNew(target);
    if (fd < 0) return;
    rf_ = fd;
    rfSize_ = begin->size;
    rfGot_ = 0;
    note("Dosya alınıyor: " + lastComponent(target));
}

void Peer::fileChunk(const Bytes& payload) {
    if (rf_ < 0) return;
    (void)writeAllFd(rf_, payload.data(), payload.size());
    rfGot_ += static_cast<std::int64_t>(payload.size());
    if (rfGot_ > rfSize_) closeFile();
}

void Peer::fileEnd() {
    if (rf_ < 0) return;
    closeFile();
    note("Dosya alındı: İndirilenler/Morvask-Alinan");
}

// ---- clipboard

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

void Peer::pollClipboard() {
    if (!clipboard_) return;
    const long count = clipboard_->changeCount();
    if (count == lastClipCount_) return;
    lastClipCount_ = count;

    const std::vector<std::string> files = clipboard_->files();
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
        note("Pano gönderildi (" + std::to_string(graphemes(QString::fromStdString(*text))) + " karakter)");
    } else {
        note("Pano metni çok büyük (500 KB üstü), gönderilmedi.");
    }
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
        note("Panodaki dosyalar 50 MB'den büyük; büyükleri 'Dosya Gönder' ile gönderin.");
        return;
    }
    note("Panodaki dosyalar karşı tarafa gönderiliyor...");
    if (!threads_.spawn("clipfile-send", [weak = weak_from_this(), kept = std::move(kept), sizes = std::move(sizes)] {
            sendClipFilesNow(weak, kept, sizes);
        }))
        note("Panodaki dosyalar gönderilemedi.");
}

void Peer::sendClipFilesNow(const std::weak_ptr<Peer>& weak, const std::vector<std::string>& paths,
                            const std::vector<std::int64_t>& sizes) {
    ::pthread_setname_np(::pthread_self(), "clipfile-send");
    auto self = weak.lock();
    if (!self) return;
    try {
        ClipFilesBeginMsg begin;
        for (std::size_t i = 0; i < paths.size(); ++i) begin.files.push_back({lastComponent(paths[i]), sizes[i]});
        self->ch->send(Msg::cfBegin, encodeClipFilesBegin(begin));

        Bytes buf(kChunk);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            std::int64_t left = sizes[i];
            while (left > 0 && self->alive) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk));
                std::size_t n = fd >= 0 ? readUpTo(fd, buf.data(), want) : 0;
                if (n == 0) {  // the file shrank or cannot be read: pad with zeros
                    std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want), 0);
                    n = want;
                }
                try {
                    self->ch->send(Msg::cfChunk, std::span<const std::uint8_t>(buf.data(), n));
                } catch (const VurError&) {
                    closeFd(fd);
                    return;
                }
                left -= static_cast<std::int64_t>(n);
            }
            closeFd(fd);
        }
        self->ch->send(Msg::cfEnd, Bytes{});
    } catch (const VurError&) {
    }
}

void Peer::receiveText(const Bytes& payload) {
    if (!clipboard_ || payload.size() > kClipTextReceiveMax) return;
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(QByteArrayView(payload.data(), static_cast<qsizetype>(payload.size())));
    if (decode.hasError()) return;
    const std::string utf8 = toString(payload);
    ui_->run([this, &utf8] {
        clipboard_->setText(utf8);
        lastClipCount_ = clipboard_->changeCount();
    });
    note("Pano alındı (" + std::to_string(graphemes(text)) + " karakter)");
}

void Peer::clipFilesBegin(const Bytes& payload) {
    closeClipFile();
    // Whatever happens below, an unfinished earlier set is abandoned: its
    // files stay on disk but never reach the clipboard.
    cfNames_.clear();
    cfSizes_.clear();
    cfPaths_.clear();
    cfDir_.reset();
    cfIdx_ = -1;
    cfLeft_ = 0;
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

    // A set whose folder cannot be made private is dropped: its chunks then
    // find no open file and nothing is written anywhere else.
    const auto root = clipFolderRoot();
    if (!root) return;
    const std::string dir =
        *root + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper().toStdString();
    if (::mkdir(dir.c_str(), 0700) != 0) return;

    cfNames_ = std::move(names);
    cfSizes_ = std::move(sizes);
    cfDir_ = dir;
    nextClipFile();
}

void Peer::nextClipFile() {
    closeFd(cfHandle_);
    if (!cfDir_) return;
    for (;;) {
        ++cfIdx_;
        if (cfIdx_ >= static_cast<int>(cfNames_.size())) return;
        const std::string path = uniqueURL(*cfDir_, cfNames_[static_cast<std::size_t>(cfIdx_)]);
        cfPaths_.push_back(path);
        cfLeft_ = cfSizes_[static_cast<std::size_t>(cfIdx_)];
        int fd = createNew(path);
        if (cfLeft_ > 0) {
            cfHandle_ = fd;
            return;
        }
        closeFd(fd);
    }
}

void Peer::clipFilesChunk(const Bytes& payload) {
    if (cfHandle_ < 0) return;
    (void)writeAllFd(cfHandle_, payload.data(), payload.size());
    cfLeft_ -= static_cast<std::int64_t>(payload.size());
    if (cfLeft_ <= 0) nextClipFile();
}

void Peer::closeClipFile() { closeFd(cfHandle_); }

void Peer::clipFilesEnd() {
    closeClipFile();
    std::vector<std::string> paths;
    paths.swap(cfPaths_);
    cfNames_.clear();
    if (paths.empty() || !clipboard_) return;
    const std::string sig = fileSig(paths);
    ui_->run([this, &paths, &sig] { finishClipFiles(paths, sig); });
    note(std::to_string(paths.size()) + " dosya panoya alındı, yapıştırabilirsiniz.");
}

void Peer::finishClipFiles(const std::vector<std::string>& paths, const std::string& sig) {
    clipboard_->setFiles(paths);
    lastFileSig_ = sig;
    lastClipCount_ = clipboard_->changeCount();
}

}  // namespace morvask
