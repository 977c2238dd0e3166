// Peer::dispatch of every message type, in sequences, as the receive thread
// would run it: the file, clipboard-file and clipboard-text branches write
// real files under a throw-away HOME and the clipboard of an offscreen Qt
// application; other types go to a handler that ignores them.
//
// Input: a flags byte (bit 0: allowIncoming answers false), then messages,
// each a type byte, a 2-byte little-endian length and the payload.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <filesystem>
#include <string>

#include "core/msg.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "session/peer.h"

using namespace morvask;
namespace fs = std::filesystem;

namespace {

std::string home;
std::shared_ptr<UiDispatch> ui;
std::shared_ptr<Clipboard> clip;

void removeHome() {
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    char tmpl[] = "/tmp/morvask-fuzz-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    ::mkdir((home + "/run").c_str(), 0700);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::atexit(removeHome);
    new QGuiApplication(*argc, *argv);  // lives until exit: the fuzzer's thread is the UI thread
    ui = makeQtDispatch();
    clip = makeQtClipboard();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    auto a = std::make_shared<Sock>(fds[0]);
    auto b = std::make_shared<Sock>(fds[1]);
    auto ch = std::make_shared<SecureChannel>(a);
    ch->setKeys(Bytes(32, 1), Bytes(32, 2));
    bool wroteFiles = false;
    ClipSets clipSets;    // this run's, as a program's
    ThreadOwner threads;  // joins whatever the Peer started, after it is gone
    {
        auto peer = std::make_shared<Peer>(ch, ui, clip, threads, clipSets);
        const bool refuse = data[0] & 1;
        peer->allowIncoming = [refuse] { return !refuse; };
        peer->handler = [](std::uint8_t, const Bytes&) {};
        peer->onInfo = [](const SessionNote&) {};
        std::size_t i = 1;
        while (i < size) {
            const std::uint8_t type = data[i++];
            std::size_t n = 0;
            if (i + 2 <= size) n = data[i] | (std::size_t(data[i + 1]) << 8), i += 2;
            n = std::min(n, size - i);
            const Bytes payload(data + i, data + i + n);
            i += n;
            wroteFiles |= type == Msg::fileBegin || type == Msg::clipFilesBegin;
            peer->dispatch(type, payload);
        }
        peer->alive = false;
        QCoreApplication::sendPostedEvents();  // run the queued notices
    }
    a->close();
    b->close();
    if (wroteFiles) {
        // Keep the receive folders small so name probing stays cheap.
        std::error_code ec;
        fs::remove_all(Peer::receiveFolder(), ec);
        fs::remove_all(home + "/run/" + Peer::kClipFolder, ec);
    }
    return 0;
}
