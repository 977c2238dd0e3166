// One admitted viewer's session, the list of viewers and the displays that
// follow it.
#include <algorithm>

#include "channel/secure_channel.h"
#include "core/messages.h"
#include "core/msg.h"
#include "host/broadcast.h"
#include "host/injector.h"
#include "host/sharing_engine.h"
#include "platform/capture.h"
#include "session/peer.h"

namespace morvask {

namespace {
constexpr const char* kResolutionRefused = "Linux sürümünde uzak çözünürlük değiştirme desteklenmiyor.";
}  // namespace

// Works in two steps because the loss callback needs a weak reference, which exists only once a
// shared_ptr owns the engine. The reference is weak since the engine holds the desktop: a shared
// one in the desktop's callback would keep both alive.
std::shared_ptr<SharingEngine> SharingEngine::create(std::shared_ptr<SharingState> state, std::shared_ptr<HostUi> ui,
                                                     std::shared_ptr<UiDispatch> dispatch,
                                                     std::shared_ptr<Clipboard> clipboard, SharingOptions options) {
    std::shared_ptr<SharingEngine> e(new SharingEngine(std::move(state), std::move(ui), std::move(dispatch),
                                                       std::move(clipboard), std::move(options)));
    // A desktop that finds its own loss ends sharing even with no viewer.
    e->desktop_->onLoss([weak = std::weak_ptr<SharingEngine>(e)] {
        // The callback can come after sharing was turned off or the engine has gone; both cases
        // are ignored.
        if (auto engine = weak.lock(); engine && engine->state_->sharing && engine->displayLostSinceStart())
            engine->displayLost();
    });
    return e;
}

// The initializers read state_ and options_, not the parameters, which have been moved from by
// then. This relies on the class declaring those two members before the ones that use them.
// Without a desktop in the options the X11 one is used, and without clipSets the engine's own set;
// the thread owner has no such fallback.
SharingEngine::SharingEngine(std::shared_ptr<SharingState> state, std::shared_ptr<HostUi> ui,
                             std::shared_ptr<UiDispatch> dispatch, std::shared_ptr<Clipboard> clipboard,
                             SharingOptions options)
    : state_(std::move(state)),
      ui_(std::move(ui)),
      dispatch_(std::move(dispatch)),
      clipboard_(std::move(clipboard)),
      options_(std::move(options)),
      desktop_(options_.desktop ? options_.desktop : x11Desktop()),
      threads_(requiredOwner(options_.threads, "SharingOptions::threads")),
      clipSets_(options_.clipSets ? *options_.clipSets : ownClipSets_),
      gate_(options_.maxPendingHandshakes, options_.handshakeDeadline, options_.maxHeldForDelay),
      budget_(options_.attemptBurst, options_.attemptInterval, SharingState::relaySlots),
      queue_(AttemptQueue::Limits{options_.evaluationBurst, options_.evaluationInterval, options_.evaluationMaxWait}),
      rotation_(kRotateEvery, options_.rotationSpacing),
      attemptLog_(options_.attemptLogSink),
      broadcast_(state_),
      relaySlots_(*state_) {}

// Sharing goes off before anything is closed, so a session that is just being added sees it in
// runHostSession and closes itself.
SharingEngine::~SharingEngine() {
    // The services in the reverse order of their making; the members'
    // destructors then join their threads in the same order.
    state_->sharing = false;
    close();
    stopIntake(false);
    relaySlots_.stop();
    broadcast_.stop();
}

Bytes SharingEngine::resAckPayload(int width, int height) {
    return encodeResAck({0, width, height, kResolutionRefused});
}

// Runs one viewer's session from start to end on the calling thread. Everything is set up before
// peer->loop(), which holds the thread for the length of the session; the steps after it undo the
// setup.
void SharingEngine::runHostSession(std::shared_ptr<SecureChannel> ch, const std::string& who, bool viaRelay,
                                   bool unattended) {
    auto peer = std::make_shared<Peer>(ch, dispatch_, clipboard_, threads_, clipSets_);
    peer->clipOrigin = clipOrigin_;
    // A makeInjector in the options takes the place of the desktop's own input. Either way the
    // injector gets held_, the record of modifiers that all sessions of this engine share.
    std::unique_ptr<Injector> injector =
        options_.makeInjector ? options_.makeInjector(held_) : std::make_unique<Injector>(held_, desktop_->openInput());

    auto hv = std::make_shared<HostViewer>();
    hv->peer = peer;
    hv->viaRelay = viaRelay;
    hv->who = who;
    // A new viewer has no earlier picture that a changed rectangle could be laid over.
    hv->needsFull = true;
    // Just the starting value: a quality message later changes it for this viewer alone.
    hv->quality = state_->quality.load();

    // The session runs on this intake thread, which the engine joins before
    // it is gone: what the Peer calls here holds no share of the engine, or
    // the engine could end up destroyed on the thread it joins.
    std::weak_ptr<HostViewer> weakHv = hv;
    peer->allowIncoming = [state = state_] { return !state->viewOnly; };
    peer->onInfo = [ui = ui_](const SessionNote& note) {
        ui->setStatus({.code = HostStatus::Code::sessionNote, .note = note});
    };
    // The handler borrows the injector, which this function owns, so it must not be called after
    // the function returns.
    Injector* inj = injector.get();
    // The viewer is captured weakly because it owns the peer and the peer owns this handler; a
    // shared capture would close the circle and none of them would be freed.
    peer->handler = [this, weakHv, inj](std::uint8_t type, const Bytes& payload) {
        if (auto v = weakHv.lock()) sessionHandler(v, *inj, type, payload);
    };

    // From here other threads can reach the viewer through the list, so its fields and the peer's
    // callbacks are set before this.
    viewerAdd(hv);
    // Sharing stopped after this viewer was admitted but before it was in
    // the list that stopShare closes: nobody else would end this session.
    if (!state_->sharing) peer->close();
    // The user is told a direct viewer's address; one through the relay is
    // named as such where the words are.
    postToUi([who = viaRelay ? std::string() : who, viaRelay, unattended](SharingEngine& e) {
        e.showSessionStart(who, viaRelay, unattended);
    });

    peer->loop();
    peer->close();  // alive is already false: no bye now, the socket is closed
    // A viewer that drops out in the middle of a key press sends no key-up, so what it still holds
    // is let go here.
    injector->releaseAll();
    // Comes before the post below, so that the count hostEnded shows no longer includes this
    // viewer.
    viewerRemove(hv);
    postToUi([](SharingEngine& e) { e.hostEnded(); });
}

// Acts on one message of a viewer. A mouse, key or quality payload that does not decode is dropped
// and the session goes on; unknown types are ignored. viewOnly is read anew for each input
// message, so a change applies from the next one without a reconnect.
void SharingEngine::sessionHandler(const std::shared_ptr<HostViewer>& hv, Injector& injector, std::uint8_t type,
                                   const Bytes& payload) {
    switch (type) {
    case Msg::mouse: {
        if (state_->viewOnly) return;
        if (const auto m = decodeMouse(payload)) injector.mouse(m->action, m->button, m->x, m->y, m->value);
        // Replaying input is one of the places where a lost display shows, so the loss is checked
        // for after each mouse message, whether or not it decoded.
        if (displayLostSinceStart()) displayLost();
        return;
    }
    case Msg::key: {
        if (state_->viewOnly) return;
        if (const auto k = decodeKey(payload)) injector.key(k->down, k->vk);
        if (displayLostSinceStart()) displayLost();
        return;
    }
    case Msg::quality:
        // A value out of range is moved to the nearer limit rather than refused.
        if (const auto q = decodeQuality(payload)) hv->quality = std::clamp<int>(*q, kQualityMin, kQualityMax);
        return;
    case Msg::bye:
        hv->peer->close();
        return;
    case Msg::requestFull:
        hv->needsFull = true;
        return;
    case Msg::resolution: {
        // The request's payload is not read, as no size is ever applied. The answer carries the
        // current size of the main display, or 0 × 0 when it cannot be had; that case alone leads
        // to the check for a lost display.
        const auto rect = desktop_->mainDisplayBounds();
        hv->peer->post(Msg::resolutionAck, resAckPayload(rect ? rect->w : 0, rect ? rect->h : 0));
        if (!rect && displayLostSinceStart()) displayLost();
        return;
    }
    default:
        return;
    }
}

std::size_t SharingEngine::viewerCount() { return state_->viewerCount(); }

std::vector<std::shared_ptr<HostViewer>> SharingEngine::viewerSnapshot() { return state_->viewerSnapshot(); }

void SharingEngine::viewerAdd(const std::shared_ptr<HostViewer>& hv) {
    {
        std::lock_guard g(state_->peersLock);
        // Listed before the broadcast is looked at, so that one started below already finds this
        // viewer.
        state_->hostPeers.push_back(hv);
    }
    if (!state_->broadcastRunning) {
        // The broadcast's threads are joined before the engine is gone.
        BroadcastHooks hooks;
        hooks.setStatus = [ui = ui_](const HostStatus& status) { ui->setStatus(status); };
        hooks.displayLost = [this] { displayLost(); };
        hooks.openCapture = [desktop = desktop_] { return desktop->openCapture(); };
        hooks.desktop = desktop_->kind();
        broadcast_.start(std::move(hooks));
    }
}

void SharingEngine::viewerRemove(const std::shared_ptr<HostViewer>& hv) {
    bool empty;
    {
        std::lock_guard g(state_->peersLock);
        auto& list = state_->hostPeers;
        auto it = std::find(list.begin(), list.end(), hv);
        // A viewer that is not in the list is no error; the rest of the function works the same.
        if (it != list.end()) list.erase(it);
        empty = list.empty();
    }
    if (empty) state_->broadcastRunning = false;
}

// Runs through postToUi, so the viewers are counted when the text is shown and not when the
// session began: if two join before the first post is served, both texts say 2.
void SharingEngine::showSessionStart(const std::string& who, bool viaRelay, bool unattended) {
    ui_->showDisplay({.scene = HostDisplay::Scene::sessionStarted,
                      .who = who,
                      .viewers = viewerCount(),
                      .viewOnly = state_->viewOnly,
                      .sharing = state_->sharing,
                      .viaRelay = viaRelay,
                      .unattended = unattended});
}

void SharingEngine::hostEnded() {
    ui_->showDisplay({.scene = HostDisplay::Scene::sessionEnded,
                      .viewers = viewerCount(),
                      .viewOnly = state_->viewOnly,
                      .sharing = state_->sharing});
}

// Closes a copy of the list, without peersLock, as each session takes that lock to remove itself
// once its loop ends. The number reported is the copy's size, since the list itself may already be
// shrinking.
void SharingEngine::kickHost() {
    const auto viewers = viewerSnapshot();
    if (viewers.empty()) return;
    for (const auto& v : viewers) v->peer->close();
    ui_->setStatus({.code = HostStatus::Code::disconnected, .count = viewers.size()});
}

void SharingEngine::sendFileHost() {
    const auto viewers = viewerSnapshot();
    if (viewers.empty()) {
        ui_->alert({.code = HostAlert::Code::noActiveConnection});
        return;
    }
    // The receivers were fixed before this question: a viewer who joins while the user is choosing
    // does not get the file.
    const auto path = ui_->chooseFileToSend();
    if (!path || path->empty()) return;
    for (const auto& v : viewers) {
        // Weak, so that a waiting file sender does not keep the peer of a viewer who has left
        // alive.
        std::weak_ptr<Peer> weak = v->peer;
        const std::string file = *path;
        threads_.spawn("file-send", [weak, file] { Peer::sendFileNow(weak, file); });
    }
}

}  // namespace morvask
