// Turning sharing on and off, and the accept loop.
#include <cerrno>
#include <thread>

#include "core/ids.h"
#include "host/desktop_texts.h"
#include "host/injector.h"
#include "host/relay_slots.h"
#include "host/sharing_engine.h"
#include "platform/capture.h"
#include "platform/display_loss.h"
#include "session/peer.h"

namespace morvask {

void SharingEngine::toggleShare() {
    if (state_->sharing) {
        stopShare();
        return;
    }
    // X needs no permission, but input can only be replayed where the
    // display has XTEST; say so rather than ignore viewers' input silently.
    // Asked first: it also finds an input connection whose server went away
    // before this period of sharing, which is then no loss of this period.
    const bool inputOk = desktop_->inputAvailable();
    desktop_->prepare();
    lossesAtStart_ = desktop_->losses();
    lossReported_ = false;
    auto listener = std::make_shared<Listener>();
    if (!listener->start(options_.port)) {
        ui_->alert("Port açılamadı",
                   std::to_string(options_.port) + " portu başka bir program tarafından kullanılıyor olabilir.");
        return;
    }
    state_->listener.set(listener);
    state_->sharing = true;
    ui_->setShareButton(true);
    auto self = shared_from_this();
    if (!spawn("accept", [self, listener] { self->listenLoop(listener); })) {
        stopShare();
        ui_->alert("Port açılamadı", "Bağlantıları kabul edecek iş parçacığı başlatılamadı.");
        return;
    }
    if (options_.relaySlots) {
        RelayHandOff handOff = [weak = std::weak_ptr<SharingEngine>(self)](std::shared_ptr<Sock> sock,
                                                                          std::string who, bool viaRelay) {
            if (auto e = weak.lock())
                e->handleIncoming(std::move(sock), who, viaRelay);
            else
                sock->close();
        };
        // The slots' notices come after the status set below, and not once
        // sharing has been turned off again.
        RelaySlotOptions slotOptions;
        slotOptions.status = [weak = std::weak_ptr<SharingEngine>(self)](const std::string& text) {
            if (auto e = weak.lock())
                e->postToUi([text](SharingEngine& engine) {
                    if (engine.state_->sharing) engine.ui_->setStatus(text);
                });
        };
        slotOptions.threads = &threads_;
        // Loading the machine key asks the Secret Service: not on this thread.
        spawn("relay-start", [self, handOff, slotOptions] { relayHostLoop(*self->state_, handOff, slotOptions); });
    }
    std::string status = "Paylaşım açık. ID: " + formatId(state_->relayId.get());
    if (!inputOk) status += desktopTexts(desktop_->kind()).noInputSuffix;
    ui_->setStatus(status);
}

void SharingEngine::stopShare() {
    // Every thread of sharing is woken here: accept by the listener's
    // close, intakes by their connections' close, sessions by kickHost (a
    // session that registers after it sees `sharing` cleared and closes
    // itself), relay slots by their sockets' close, the broadcast by its
    // flag.
    state_->sharing = false;
    if (auto l = state_->listener.exchange(nullptr)) l->stop();
    gate_.closePending();
    // Viewers first, so that those who came through the relay get their bye
    // too before the relay connections under them are closed.
    kickHost();
    closeRelaySockets(*state_);
    state_->broadcastRunning = false;
    ui_->setShareButton(false);
    ui_->setStatus("Paylaşım kapalı.");
}

void SharingEngine::listenLoop(std::shared_ptr<Listener> listener) {
    auto self = shared_from_this();
    while (state_->sharing && state_->listener.get() == listener) {
        int err = 0;
        auto acc = listener->accept(&err);
        if (!acc) {
            // Out of descriptors or memory for a moment (a flood): keep
            // serving once some are free again instead of ending sharing's
            // direct door for good. Any other failure is the listener closing.
            if ((err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) && state_->sharing) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (err == ECONNABORTED || err == EPROTO) continue;
            return;
        }
        auto sock = acc->sock;
        if (intakeThreads_.load() >= options_.maxIntakeThreads) {
            sock->close();  // too many connections in intake: refuse rather than exhaust threads
            continue;
        }
        intakeThreads_++;  // reserved here so a burst of accepts cannot overshoot the bound
        const bool started = spawn("intake", [self, sock, who = acc->address] {
            self->intake(sock, who, false, /*reserved=*/true);
        });
        if (!started) {
            intakeThreads_--;
            sock->close();
        }
    }
}

bool SharingEngine::spawn(const std::string& name, std::function<void()> body) {
    return threads_.spawn(name, std::move(body));
}

bool SharingEngine::displayLostSinceStart() const { return desktop_->losses() != lossesAtStart_.load(); }

std::string SharingEngine::lostStatus() const { return desktopLostStatus(desktop_->kind(), desktop_->lastLoss()); }

void SharingEngine::displayLost() {
    if (lossReported_.exchange(true)) return;
    postToUi([](SharingEngine& e) { e.endForLostDisplay(); });
}

void SharingEngine::endForLostDisplay() {
    if (state_->sharing) stopShare();
    ui_->setStatus(lostStatus());
    ui_->displayLost();
}

void SharingEngine::postToUi(std::function<void(SharingEngine&)> task) {
    dispatch_->post([weak = weak_from_this(), task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
    });
}

}  // namespace morvask
