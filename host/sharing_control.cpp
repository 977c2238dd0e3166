// Turning sharing on and off, handing connections to the door of intake,
// and the services' threads as a whole.
#include <algorithm>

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
    IntakeDoor::Limits limits;
    limits.perSource = options_.maxWaitingPerSource;
    limits.inAll = options_.maxWaiting;
    limits.firstAnswer = options_.firstAnswerDeadline;
    IntakeDoor::Callbacks callbacks;
    // The door's thread is the intake's, which the engine joins before it
    // is gone, so these may use it.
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
    if (!intakeThreads_.spawn("intake-loop", [door, listener] { door->run(listener); })) {
        stopShare();
        ui_->alert({.code = HostAlert::Code::noAcceptThread});
        return;
    }
    if (options_.relaySlots) {
        // The slot parks again as soon as this returns: the door takes the
        // connection over. The slots' threads are joined before the engine
        // is gone, so these may use it.
        RelayHandOff handOff = [this](std::shared_ptr<Sock> sock, std::string who, bool viaRelay,
                                      std::string address) {
            handleIncoming(std::move(sock), who, viaRelay, address);
        };
        // The slots' notices come after the status set below, and not once
        // sharing has been turned off again.
        RelaySlotOptions slotOptions;
        slotOptions.status = [this](const HostStatus& status) {
            postToUi([status](SharingEngine& engine) {
                if (engine.state_->sharing) engine.ui_->setStatus(status);
            });
        };
        slotOptions.machineKey = options_.machineKey;
        // Loading the machine key asks the Secret Service: not on this thread.
        relaySlots_.startInBackground(std::move(handOff), std::move(slotOptions));
    }
    ui_->setStatus({.code = HostStatus::Code::sharingOn,
                    .id = state_->relayId.get(),
                    .desktop = desktop_->kind(),
                    .inputMissing = !inputOk});
}

void SharingEngine::stopShare() {
    // Every thread of sharing is woken here, service by service in the
    // reverse order of their making: accept by the listener's close,
    // intakes by their connections' close, sessions by kickHost (a session
    // that registers after it sees `sharing` cleared closes itself), relay
    // slots by their sockets' close, the broadcast by its flag. Viewers
    // come before the relay, so that those who came through the relay get
    // their bye too before the relay connections under them are closed.
    state_->sharing = false;
    stopIntake(true);
    relaySlots_.stop();
    broadcast_.stop();
    ui_->setShareButton(false);
    ui_->setStatus({.code = HostStatus::Code::sharingOff});
}

void SharingEngine::stopIntake(bool tell) {
    if (auto l = state_->listener.exchange(nullptr)) l->stop();
    if (auto d = door_.get()) d->stop();
    gate_.closePending();
    if (tell) {
        kickHost();
        return;
    }
    for (const auto& v : viewerSnapshot()) v->peer->close();
}

std::size_t SharingEngine::running() const {
    return intakeThreads_.running() + relaySlots_.running() + broadcast_.running();
}

void SharingEngine::close() {
    intakeThreads_.close();
    relaySlots_.close();
    broadcast_.close();
}

bool SharingEngine::waitAll(std::chrono::milliseconds timeout) {
    // In the order of stopping: the later services' threads may still use
    // the earlier ones' until they end.
    const auto until = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          until - std::chrono::steady_clock::now()));
    };
    const bool intake = intakeThreads_.waitAll(left());
    const bool relay = relaySlots_.waitEnd(left());
    const bool broadcast = broadcast_.waitEnd(left());
    return intake && relay && broadcast;
}

void SharingEngine::whenAllEnded(std::function<void()> done) {
    // Each callback runs on the last thread of one service as it ends (or at
    // once); those threads are joined before the services after it are gone.
    intakeThreads_.whenAllEnded([this, done = std::move(done)]() mutable {
        relaySlots_.whenAllEnded([this, done = std::move(done)]() mutable {
            broadcast_.whenAllEnded(std::move(done));
        });
    });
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
