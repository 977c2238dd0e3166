// The session core: the send queue, notes to the user, the receive loop,
// routing of incoming messages and the end of the session. Files and the
// clipboard are in file_send.cpp, file_receive.cpp, clip_text.cpp and
// clip_files.cpp.
#include "session/peer.h"

#include "core/error.h"
#include "core/msg.h"
#include "core/utf8.h"
#include "session/clip_sets.h"

namespace morvask {

Peer::Peer(std::shared_ptr<SecureChannel> channel, std::shared_ptr<UiDispatch> ui, std::shared_ptr<Clipboard> clipboard,
           ThreadOwner& threads, ClipSets& clipSets)
    : ch(std::move(channel)),
      serial_(clipSets.newSession()),
      ui_(std::move(ui)),
      clipboard_(std::move(clipboard)),
      threads_(threads),
      clipSets_(clipSets),
      q_("peer-send", threads) {}

// An unfinished received file removes its temporary file when dropped.
Peer::~Peer() = default;

void Peer::post(std::uint8_t type, Bytes payload) {
    q_.push([weak = weak_from_this(), type, payload = std::move(payload)] {
        auto self = weak.lock();
        if (!self || !self->alive) return;
        try {
            self->ch->send(type, payload);
        } catch (const ConnectionError&) {
            self->alive = false;
        }
    });
}

void Peer::note(SessionNote note) {
    // Notes carry names the other side chose: no control character of
    // theirs reaches the status line.
    note.name = visibleText(note.name);
    ui_->post([weak = weak_from_this(), note = std::move(note)] {
        if (auto self = weak.lock())
            if (self->onInfo) self->onInfo(note);
    });
}

void Peer::loop() {
    while (alive) {
        try {
            SecureChannel::Record r = ch->receive();
            dispatch(r.type, r.payload);
        } catch (const ConnectionError&) {
            break;
        }
    }
    alive = false;
    closeFile();
    closeClipFile();
    // Nobody pastes what this session received once it is over.
    clipSets_.endSession(serial_);
}

void Peer::dispatch(std::uint8_t type, const Bytes& payload) {
    switch (type) {
        case Msg::clip:
        case Msg::fileBegin:
        case Msg::fileChunk:
        case Msg::fileEnd:
        case Msg::clipFilesBegin:
        case Msg::clipFilesChunk:
        case Msg::clipFilesEnd:
            if (allowIncoming && !allowIncoming()) return;
            break;
        default:
            if (handler) handler(type, payload);
            return;
    }
    switch (type) {
        case Msg::clip: receiveText(payload); break;
        case Msg::fileBegin: fileBegin(payload); break;
        case Msg::fileChunk: fileChunk(payload); break;
        case Msg::fileEnd: fileEnd(); break;
        case Msg::clipFilesBegin: clipFilesBegin(payload); break;
        case Msg::clipFilesChunk: clipFilesChunk(payload); break;
        case Msg::clipFilesEnd: clipFilesEnd(); break;
    }
}

void Peer::close() {
    // Another thread may end the session at the same moment (the session's
    // own thread seeing sharing stop while the host sends everyone away):
    // the socket is closed only after the bye of whichever came first.
    std::lock_guard closing(closing_);
    if (alive.exchange(false)) {
        // The bye waits behind any record being written and then needs room
        // in the socket buffer; a peer that has stopped reading would hold
        // it (and this caller) for ever. Give it a bounded time, then close
        // the socket anyway, which also wakes every other blocked sender.
        const auto watch = threads_.timer().after(kByeWait, [sock = ch->sock()] { sock->close(); });
        try {
            ch->send(Msg::bye, Bytes{});
        } catch (const ConnectionError&) {
        }
        threads_.timer().cancel(watch);
    }
    ch->sock()->close();
}

}  // namespace morvask
