#pragma once
// One end of a remote-desktop session, the same object on the sharing side
// (one per connected viewer) and on the viewing side (one per viewer window).
// A Peer owns the keyed channel's session: it runs the receive loop, sends
// messages from any thread in posting order, and routes every incoming
// message either to its own clipboard and file-transfer logic or to the
// handler its owner installed.
//
// Life cycle: make it with std::make_shared (queued work holds it weakly),
// install handler / allowIncoming / onInfo, then run loop() on the
// connection's own thread and call close() when loop() returns. Dropping a
// Peer never closes its connection; close() does.
//
// Threads:
//   receive thread   loop(), dispatch(), the handler, file and clipboard-file
//                    writes (rf*, cf* state is touched by this thread only)
//   send worker      "peer-send", at most one per Peer and only while it has
//                    messages to send (SerialQueue): runs post() in posting
//                    order; started through the Peer's ThreadOwner
//   user interface   note() tasks, pollClipboard(), sendClipFiles(), the
//                    clipboard writes of received text and file sets (the
//                    receive thread waits for them); lastClipCount and
//                    lastFileSig live there
//   file senders     one short-lived thread per file or clipboard file set,
//                    started through the Peer's ThreadOwner
//   any thread       post(), note(), close(), ch->send() (frames, pings)
// The callbacks are written before loop() starts and only read afterwards.
//
// Received files go to <Downloads>/Morvask-Alinan; received clipboard file
// sets to a new folder inside <runtime dir>/Morvask-pano, a folder that only
// this user can enter (mode 0700, owned by the user), kept and removed by
// the program's ClipSets (session/clip_sets.h). Every received file is
// written under a temporary name and renamed when complete (ReceivedFile);
// a transfer that fails or is cut leaves nothing and says so (a note).
// Transfers of files over 5 MB report their progress through note(). Notes
// are codes (session/session_note.h); the owner renders them in words.
//
// The jobs live in files of their own: peer.cpp (the session core),
// file_send.cpp, file_receive.cpp, clip_text.cpp, clip_files.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel/secure_channel.h"
#include "core/bytes.h"
#include "core/thread_owner.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "session/clip_sets.h"
#include "session/clipboard_origin.h"
#include "session/progress.h"
#include "session/received_file.h"
#include "session/serial_queue.h"
#include "session/session_note.h"

namespace morvask {

class Peer : public std::enable_shared_from_this<Peer> {
public:
    static constexpr std::int64_t maxClipFiles = 52428800;  // bytes in one clipboard file set
    static constexpr std::int64_t kMaxReceivedFile = 16LL << 30;  // largest single file received
    static constexpr int kMaxClipFileCount = 200;
    static constexpr std::size_t kChunk = 65536;                // largest file chunk payload
    static constexpr std::size_t kClipTextSendLimit = 500000;   // text sent only when shorter (UTF-8 bytes)
    static constexpr std::size_t kClipTextReceiveMax = 1999999; // largest text payload accepted
    static constexpr const char* kReceiveFolder = "Morvask-Alinan";
    static constexpr const char* kClipFolder = "Morvask-pano";
    static constexpr std::chrono::seconds kByeWait{2};

    using Handler = std::function<void(std::uint8_t type, const Bytes& payload)>;

    // `ch` is keyed (handshake done). `ui` is required; `clipboard` may be
    // null, and then clipboard text and file sets are neither sent nor
    // taken (file transfer still works). `threads` starts the send worker
    // and the file senders, and its timer bounds the bye; `clipSets` keeps
    // the clipboard file sets received (the program's own). Both must
    // outlive the Peer.
    Peer(std::shared_ptr<SecureChannel> ch, std::shared_ptr<UiDispatch> ui, std::shared_ptr<Clipboard> clipboard,
         ThreadOwner& threads, ClipSets& clipSets);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::shared_ptr<SecureChannel> ch;
    // True while the session runs; cleared once, never set again.
    std::atomic<bool> alive{true};

    // Every message the Peer does not handle itself (all but clipboard and
    // file messages), on the receive thread.
    Handler handler;
    // Asked on the receive thread before any clipboard or file message is
    // handled; false drops the message. Unset accepts everything.
    std::function<bool()> allowIncoming;
    // A short notice for the user; called on the user-interface thread.
    std::function<void(const SessionNote&)> onInfo;
    // Shared by the Peers of one clipboard (the host's viewers): what this
    // Peer wrote there is not sent by the others. Null: not shared.
    std::shared_ptr<ClipboardOrigin> clipOrigin;

    // Queues one message and returns at once. The send worker sends it while
    // the Peer exists and is alive; a failed send clears alive.
    void post(std::uint8_t type, Bytes payload);
    // Hands the note to onInfo on the user-interface thread (dropped if the
    // Peer is gone by then).
    void note(SessionNote note);
    // Receives and dispatches until the session ends (alive cleared, or a
    // receive fails); then clears alive and closes any file being received.
    // Does not close the connection.
    void loop();
    // Routes one received message (receive thread).
    void dispatch(std::uint8_t type, const Bytes& payload);
    // Ends the session: the first call sends bye on the calling thread
    // (failure ignored; given up after kByeWait when the link is stuck: the
    // owner's timer then closes the socket); every call then closes the
    // socket, which wakes every thread blocked on it. A call while another
    // is still sending the bye waits for it, so that the bye is not cut
    // off. Any thread.
    void close();

    // User-interface thread: sends the local clipboard if it changed since
    // the last poll or the last clipboard write of this Peer.
    void pollClipboard();
    // User-interface thread: checks the set against the limits and sends it
    // on a thread of its own.
    void sendClipFiles(const std::vector<std::string>& paths);
    // Any thread: sends one file on a thread of its own and returns at once.
    void sendFile(const std::string& path);
    // The body of that thread, for callers that start their own thread:
    // blocks until the file is sent or the transfer failed.
    static void sendFileNow(const std::weak_ptr<Peer>& peer, const std::string& path);

    // Signature of a list of files (path, size and modification time of each
    // readable one); compared only with earlier signatures.
    static std::string fileSig(const std::vector<std::string>& paths);
    // A path in `dir` where nothing exists yet for an announced file name.
    // Only the name's last component is used and it can never leave `dir`.
    static std::string uniqueURL(const std::string& dir, const std::string& name);
    // <Downloads>/Morvask-Alinan.
    static std::string receiveFolder();
    // <runtime dir>/Morvask-pano, created private to this user if missing;
    // absent when it cannot be made or is not private to this user.
    static std::optional<std::string> clipFolderRoot();

private:
    void receiveText(const Bytes& payload);
    void fileBegin(const Bytes& payload);
    void fileChunk(const Bytes& payload);
    void fileEnd();
    // Abandons the file being received, if any, telling the user why.
    void closeFile(ReceivedFile::Fault why = ReceivedFile::Fault::incomplete);
    void clipFilesBegin(const Bytes& payload);
    void clipFilesChunk(const Bytes& payload);
    void clipFilesEnd();
    void nextClipFile();
    // Gives the set's complete file its final name; false when that failed
    // (the set is abandoned).
    bool commitClipFile();
    // Abandons the clipboard file set being received, if any.
    void closeClipFile(ReceivedFile::Fault why = ReceivedFile::Fault::incomplete);
    void finishClipFiles(const std::vector<std::string>& paths, const std::string& sig);
    static void sendClipFilesNow(const std::weak_ptr<Peer>& peer, const std::vector<std::string>& paths,
                                 const std::vector<std::int64_t>& sizes);

    // Records this Peer's write of the clipboard (user-interface thread).
    void clipboardWritten();

    // Tells this Peer's writes from the others' (ClipSets::newSession).
    const std::uint64_t serial_;
    const std::shared_ptr<UiDispatch> ui_;
    const std::shared_ptr<Clipboard> clipboard_;
    ThreadOwner& threads_;
    ClipSets& clipSets_;
    std::mutex closing_;  // held while the bye is sent
    SerialQueue q_;

    // User-interface thread.
    long lastClipCount_ = -1;
    std::string lastFileSig_;

    // Receive thread: the file being received.
    std::unique_ptr<ReceivedFile> rf_;
    std::optional<TransferProgress> rfProgress_;

    // Receive thread: the clipboard file set being received.
    std::vector<std::string> cfNames_;
    std::vector<std::int64_t> cfSizes_;
    std::vector<std::string> cfPaths_;
    std::optional<std::string> cfDir_;
    int cfIdx_ = -1;
    std::unique_ptr<ReceivedFile> cf_;  // the set's file being written
};

}  // namespace morvask
