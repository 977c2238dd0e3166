#include "viewer/connect.h"

#include <QWidget>
#include <exception>
#include <stdexcept>

#include "channel/secure_channel.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/messages.h"
#include "core/msg.h"
#include "core/store.h"
#include "core/thread_owner.h"
#include "net/relay_client.h"
#include "net/sock.h"
#include "net/stop_signal.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "session/peer.h"
#include "viewer/connect_attempts.h"
#include "viewer/connect_failure_text.h"
#include "viewer/handshake_pins.h"
#include "viewer/viewer_controller.h"
#include "viewer/viewer_registry.h"
#include "words/session_words.h"

namespace morvask {
namespace {

using namespace connect_text;

std::string trimSpacesAndTabs(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

void reportFailure(ConnectUi& ui, const std::string& text) {
    ui.setStatus(kErrorPrefix + text);
    ui.alert(kFailed, text);
}

// The user said "Vazgeç" to the first handshake version: nothing was sent.
struct OldDeclined {};
// The user said "Bağlan", but the host gave up meanwhile: connect anew.
struct HostGaveUp {};

// Steps up to the host's approval; throws ConnectionError.
std::shared_ptr<SecureChannel> admit(const std::shared_ptr<Sock>& sock, const ConnectRequest& r,
                                     const ConnectSettings& s, ConnectUi& ui) {
    sock->setRecvTimeout(static_cast<int>(s.approvalWait.count()));
    auto ch = std::make_shared<SecureChannel>(sock);
    HandshakePins pins(s.pinFile.empty() ? HandshakePins::programFile() : s.pinFile);
    const std::string key = HandshakePins::keyFor(r.target, r.viaRelay);
    try {
        SecureChannel::ViewerOptions options;
        options.requireV2 = pins.pinned(key);
        bool hostGone = false;
        if (!options.requireV2 && !pins.oldAllowed(key)) {
            options.allowVur1 = [&] {
                if (!ui.confirmOldHandshake(r.target)) return false;
                pins.allowOld(key);
                hostGone = sock->peerHungUp();
                return !hostGone;
            };
        }
        switch (ch->viewerHandshake(r.password, options)) {
            case SecureChannel::ViewerResult::ok: break;
            case SecureChannel::ViewerResult::downgrade: throw ConnectionError(ConnectionFault::downgraded);
            case SecureChannel::ViewerResult::declined:
                if (hostGone) throw HostGaveUp{};
                throw OldDeclined{};
            case SecureChannel::ViewerResult::notHost:
            case SecureChannel::ViewerResult::failed: throw ConnectionError(ConnectionFault::authenticationFailed);
        }
        // The host proved the password over SPAKE2: from now on this target
        // must keep to it.
        if (ch->version() == SecureChannel::Version::spake2) pins.pin(key);
        if (ch->receive().type != Msg::accept) throw ConnectionError(ConnectionFault::refused);
    } catch (const ConnectionError& e) {
        // Closed, or silent until the wait ran out: most likely a wrong
        // password (the host closes) or nobody answered the question.
        if (e.fault() == ConnectionFault::closed) throw ConnectionError(ConnectionFault::closedBeforeApproval);
        throw;
    }
    sock->setRecvTimeout(0);
    return ch;
}

std::shared_ptr<Sock> openConnection(const ConnectRequest& r, const ConnectSettings& s) {
    const StopSignal& stop = s.attempts->stop();
    if (r.viaRelay) return relayRequest(s.relayAddress, r.target, &stop);
    const HostPort hp = splitHostPort(r.target, kPort);
    return Sock::connect(hp.host, hp.port, s.connectTimeout, &stop);
}

}  // namespace

void connectClicked(const ConnectRequest& request, std::shared_ptr<ConnectUi> ui, ConnectSettings settings) {
    ThreadOwner& threads = requiredOwner(settings.threads, "ConnectSettings::threads");
    if (!settings.attempts || !settings.viewers || !settings.clipSets)
        throw std::invalid_argument("ConnectSettings: attempts, viewers and clipSets are required");
    ConnectRequest r = request;
    r.target = trimSpacesAndTabs(r.target);
    if (r.target.empty() || r.password.empty()) {
        ui->alert(kNeedTarget, "");
        return;
    }
    // Made here, on the user-interface thread, when the caller has none.
    if (!settings.dispatch) settings.dispatch = makeQtDispatch();
    if (!settings.clipboard) settings.clipboard = makeQtClipboard();
    if (settings.relayAddress.empty()) settings.relayAddress = Store::relayAddress();

    ui->setConnectEnabled(false);
    ui->setStatus(kConnecting);
    const bool started = threads.spawn("connect", [r, ui, settings] { connectWorker(r, ui, settings); });
    if (!started) {
        // The program is quitting, or the system has no thread to give.
        ui->alert(kFailed, "İş parçacığı başlatılamadı.");
        ui->setConnectEnabled(true);
    }
}

void connectWorker(const ConnectRequest& r, const std::shared_ptr<ConnectUi>& ui, const ConnectSettings& s) {
    std::shared_ptr<Sock> sock;
    std::shared_ptr<SecureChannel> ch;
    try {
        // A second round only when the host gave up while the user was
        // asked about the first handshake version; the answer is
        // remembered by then, so nobody is asked twice.
        for (int round = 0; !ch; ++round) {
            sock = openConnection(r, s);
            // Tracked until the session's window exists (or failed to): a
            // quit that comes before then ends this attempt through its socket.
            s.attempts->track(sock);
            try {
                ch = admit(sock, r, s, *ui);
            } catch (const HostGaveUp&) {
                s.attempts->untrack(sock);
                sock->close();
                if (round > 0) throw ConnectionError(ConnectionFault::closedBeforeApproval);
            }
        }
    } catch (const OldDeclined&) {
        s.attempts->untrack(sock);
        sock->close();
        ui->setStatus(kOldDeclined);
        ui->setConnectEnabled(true);
        return;
    } catch (const ConnectionError& e) {
        if (sock) s.attempts->untrack(sock);
        reportFailure(*ui, connectFailureText(e));
        if (sock) sock->close();
        ui->setConnectEnabled(true);
        return;
    } catch (const std::exception& e) {
        if (sock) s.attempts->untrack(sock);
        ui->alert(kFailed, e.what());
        if (sock) sock->close();
        ui->setConnectEnabled(true);
        return;
    }

    auto peer = std::make_shared<Peer>(ch, s.dispatch, s.clipboard, *s.threads, *s.clipSets);
    std::weak_ptr<ConnectUi> weakUi = ui;
    peer->onInfo = [weakUi](const SessionNote& note) {
        if (auto u = weakUi.lock()) u->setStatus(sessionNoteText(note));
    };

    // The window, on the user-interface thread; this thread keeps the
    // viewer only weakly, so that it always ends there.
    const std::string title = showId(r.target);
    std::weak_ptr<ViewerController> viewer;
    const bool made = s.dispatch->run([&] {
        auto v = ViewerController::create(peer, title, s.dispatch, s.viewers->localKeys());
        v->setHandshakeLine(ch->version() == SecureChannel::Version::spake2 ? kHandshakeV2 : kHandshakeV1);
        const ViewerController* id = v.get();
        std::weak_ptr<ViewerController> weakV = v;
        auto dispatch = s.dispatch;
        ViewerRegistry* viewers = s.viewers;
        v->onClosed = [id, dispatch, viewers] {
            // Later, not inside the controller's own close.
            dispatch->post([id, viewers] { viewers->remove(id); });
        };
        viewers->add(v);
        peer->onInfo = [weakUi, weakV](const SessionNote& note) {
            const std::string text = sessionNoteText(note);
            if (auto u = weakUi.lock()) u->setStatus(text);
            if (auto vv = weakV.lock()) vv->flash(text);
        };
        v->window()->show();
        v->window()->raise();
        v->window()->activateWindow();
        viewer = v;
        // Queued here, before the window's activation can poll the
        // clipboard: the host's first message from this viewer is always
        // the quality.
        peer->post(Msg::quality, encodeQuality(kInitialQuality));
    });

    s.attempts->untrack(sock);

    if (made) {
        ui->setStatus(kConnected + title);
        peer->loop();
    }
    peer->close();
    s.dispatch->post([viewer] {
        if (auto v = viewer.lock()) v->closeWindow();
    });
    ui->setStatus(kEnded);
    sock->close();
    ui->setConnectEnabled(true);
}

}  // namespace morvask
