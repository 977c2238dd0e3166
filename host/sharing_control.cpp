// Turning sharing on and off, and handing connections to the door of intake.

#include "core/ids.h"
#include "host/injector.h"
#include "host/relay_slots.h"
#include "host/sharing_engine.h"
#include "platform/capture.h"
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
        ui_->alert({.code = HostAlert::Code::portInUse, .port = options_.port});
        return;
    }
    state_->listener.set(listener);
    state_->sharing = true;
    ui_->setShareButton(true);
    auto self = shared_from_this();
    IntakeDoor::Limits limits;
    limits.perSource = options_.maxWaitingPerSource;
    limits.inAll = options_.maxWaiting;
    limits.firstAnswer = options_.firstAnswerDeadline;
    IntakeDoor::Callbacks callbacks;
    // The door's thread holds the engine (below), so these may use it.
    // Connections through a relay that does not say where its viewers come
    // from share one source: their waiting ones are many viewers', bounded
    // by the door's limits, not one address's attempts.
    callbacks.mayEvaluate = [this](const std::string& source, std::size_t waiting) {
        return budget_.wouldGrant(source, source == AttemptBudget::kRelay ? 0 : waiting);
    };
    callbacks.answered = [this](IntakeDoor::Answered a) { answered(std::move(a)); };
    callbacks.dropped = [this](AttemptLog::Drop why, const std::string& address, bool viaRelay) {
        attemptLog_.dropped(why, address, viaRelay);
    };
    callbacks.tick = [this] { attemptLog_.tick(); };
    auto door = std::make_shared<IntakeDoor>(limits, std::move(callbacks));
    door_.set(door);
    if (!spawn("intake-loop", [self, door, listener] { door->run(listener); })) {
        stopShare();
        ui_->alert({.code = HostAlert::Code::noAcceptThread});
        return;
    }
    if (options_.relaySlots) {
        // The slot parks again as soon as this returns: the door takes the
        // connection over.
        RelayHandOff handOff = [weak = std::weak_ptr<SharingEngine>(self)](std::shared_ptr<Sock> sock,
                                                                          std::string who, bool viaRelay,
                                                                          std::string address) {
            if (auto e = weak.lock())
                e->handleIncoming(std::move(sock), who, viaRelay, address);
            else
                sock->close();
        };
        // The slots' notices come after the status set below, and not once
        // sharing has been turned off again.
        RelaySlotOptions slotOptions;
        slotOptions.status = [weak = std::weak_ptr<SharingEngine>(self)](const HostStatus& status) {
            if (auto e = weak.lock())
                e->postToUi([status](SharingEngine& engine) {
                    if (engine.state_->sharing) engine.ui_->setStatus(status);
                });
        };
        slotOptions.machineKey = options_.machineKey;
        slotOptions.threads = &threads_;
        // Loading the machine key asks the Secret Service: not on this thread.
        spawn("relay-start", [self, handOff, slotOptions] { relayHostLoop(*self->state_, handOff, slotOptions); });
    }
    ui_->setStatus({.code = HostStatus::Code::sharingOn,
                    .id = state_->relayId.get(),
                    .desktop = desktop_->kind(),
                    .inputMissing = !inputOk});
}

void SharingEngine::stopShare() {
    // Every thread of sharing is woken here: accept by the listener's
    // close, intakes by their connections' close, sessions by kickHost (a
    // session that registers after it sees `sharing` cleared and closes
    // itself), relay slots by their sockets' close, the broadcast by its
    // flag.
    state_->sharing = false;
    if (auto l = state_->listener.exchange(nullptr)) l->stop();
    if (auto d = door_.get()) d->stop();
    gate_.closePending();
    // Viewers first, so that those who came through the relay get their bye
    // too before the relay connections under them are closed.
    kickHost();
    closeRelaySockets(*state_);
    state_->broadcastRunning = false;
    ui_->setShareButton(false);
    ui_->setStatus({.code = HostStatus::Code::sharingOff});
}

void SharingEngine::handleIncoming(std::shared_ptr<Sock> sock, const std::string& who, bool viaRelay,
                                   const std::string& address) {
    auto door = state_->sharing ? door_.get() : nullptr;
    if (!door) {
        sock->close();
        return;
    }
    // Direct connections are accepted by the door itself; anything handed
    // over here is greeted like a relay connection, by its address if known.
    (void)viaRelay;
    door->takeRelay(std::move(sock), who, address);
}

std::size_t SharingEngine::pendingHandshakes() const {
    const auto door = door_.get();
    return gate_.pending() + (door ? door->waiting() : 0);
}

bool SharingEngine::spawn(const std::string& name, std::function<void()> body) {
    return threads_.spawn(name, std::move(body));
}

bool SharingEngine::displayLostSinceStart() const { return desktop_->losses() != lossesAtStart_.load(); }

HostStatus SharingEngine::lostStatus() const {
    return {.code = HostStatus::Code::desktopLost, .desktop = desktop_->kind(), .loss = desktop_->lastLoss()};
}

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
