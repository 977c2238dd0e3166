// Connection intake: the host half of the handshake, failed attempts and
// their penalty, password rotation, the approval question, accept or deny.
#include <semaphore>

#include "channel/secure_channel.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/msg.h"
#include "core/store.h"
#include "host/sharing_engine.h"

namespace morvask {

namespace {
constexpr int kHandshakeTimeout = 15;  // seconds of silence on one read
// How long the approval question stays open: the viewer waits this long for
// the answer and then gives up, so nobody would learn a later one.
constexpr std::chrono::seconds kApprovalWait{90};
// Seconds a session's send may hand nothing to the system before the viewer
// is given up. Each viewer's frames go through its own lane, so nobody else
// waits meanwhile, but a viewer that stops reading would otherwise hold its
// lane, its thread and its connection for ever.
constexpr int kSendStallLimit = 15;
// Bytes an admitted viewer's connection may hold unsent in the kernel. A
// slow link then keeps its frame lane busy instead of the kernel queueing
// megabytes of old frames, and the lane hands over the newest picture once
// the link has taken the last one.
constexpr int kUnsentLimit = 16 * 1024;

// Releases the intake's claim on an intake thread exactly once.
class IntakeClaim {
public:
    explicit IntakeClaim(std::atomic<int>& n) : n_(&n) {}
    ~IntakeClaim() { release(); }
    void release() {
        if (n_) n_->fetch_sub(1);
        n_ = nullptr;
    }

private:
    std::atomic<int>* n_;
};
}  // namespace


void SharingEngine::answered(IntakeDoor::Answered a) {
    // The budget is asked here, before any thread: an attempt that could not
    // be evaluated costs nothing more.
    const AttemptBudget::Grant grant = budget_.take(a.source);
    if (!grant.granted) {
        attemptLog_.refused(a.address.empty() ? a.who : a.address, a.viaRelay);
        a.sock->close();
        return;
    }
    if (intakesInHandshake_.load() >= options_.maxIntakeThreads) {
        budget_.refund(a.source);
        attemptLog_.dropped(AttemptLog::Drop::noThread, a.address.empty() ? a.who : a.address, a.viaRelay);
        a.sock->close();
        return;
    }
    intakesInHandshake_++;  // reserved here so that a burst cannot overshoot the bound
    auto sock = a.sock;
    const std::string source = a.source;
    // The engine joins its intake threads before it is gone.
    const bool started = intakeThreads_.spawn("intake", [this, a = std::move(a), grant]() mutable {
        intake(std::move(a), grant);
    });
    if (!started) {
        intakesInHandshake_--;
        budget_.refund(source);
        sock->close();
    }
}

void SharingEngine::intake(IntakeDoor::Answered a, AttemptBudget::Grant grant) {
    IntakeClaim claim(intakesInHandshake_);
    const std::shared_ptr<Sock> sock = a.sock;
    const bool viaRelay = a.viaRelay;
    // The user is told a direct viewer's address; one through the relay is
    // named as such where the words are.
    const std::string who = viaRelay ? std::string() : a.who;
    // The log names the viewer's address where it is known.
    const std::string& logged = a.address.empty() ? a.who : a.address;
    auto endStep = [&](bool closeNow) {
        if (closeNow) sock->close();
        postToUi([](SharingEngine& e) { e.hostEnded(); });
    };

    sock->setRecvTimeout(kHandshakeTimeout);
    auto ch = std::make_shared<SecureChannel>(sock);
    std::vector<std::optional<std::string>> candidates{state_->oneTimePassword.get(), std::nullopt};
    const bool unattended = options_.unattendedEnabled ? options_.unattendedEnabled() : Store::unattendedEnabled();
    if (unattended) candidates[1] = state_->unattendedPassword.get();

    const std::string& source = a.source;
    int result;
    {
        // One deadline for the whole handshake, from the hello on.
        auto ticket = gate_.enter(sock, source, a.helloAt);
        ticket.proofArrived();
        // A wait ends early when sharing stops, the gate closes the
        // connection or the viewer has hung up: nobody would learn the
        // answer, and a queued attempt holds a place that another viewer
        // could use.
        const auto wanted = [&] { return state_->sharing.load() && !sock->peerHungUp(); };
        bool admitted = budget_.serve(source, grant, wanted);
        // Then the turn among all sources, which is what bounds guessing.
        // A refused attempt keeps its source's unit spent although it is not
        // evaluated: otherwise a source could ask for turns as fast as it
        // connects.
        if (admitted && !queue_.wait(source, wanted)) {
            if (wanted()) attemptLog_.dropped(AttemptLog::Drop::waitedTooLong, logged, viaRelay);
            endStep(true);
            return;
        }
        try {
            result = admitted ? ch->hostFinish(candidates, a.hello, a.answer) : SecureChannel::kRefused;
        } catch (const ConnectionError&) {
            endStep(true);
            return;
        }
    }

    if (result == SecureChannel::kRefused) {
        // Beyond the budget: the proof was never evaluated, so this is no
        // failed attempt of the password's own count either.
        attemptLog_.refused(logged, viaRelay);
        endStep(true);
        return;
    }
    if (result < 0) {
        attemptLog_.failed(logged, viaRelay);
        queue_.failed(source);
        ++state_->fails;
        if (rotation_.failed()) postToUi([](SharingEngine& e) { e.newPassword(); });
        const int delay = std::min(state_->fails.load(), kPenaltyMax);
        // Nothing is sent: the viewer learns of the failure when the
        // connection closes after the delay.
        if (options_.penalty) {
            options_.penalty(sock, std::chrono::seconds(delay));
            endStep(true);
        } else {
            gate_.closeLater(sock, std::chrono::seconds(delay));
            endStep(false);
        }
        return;
    }
    budget_.refund(source);  // a right password spends nothing
    queue_.refund();

    bool allow = result == 1;
    if (!allow && options_.canAskApproval) {
        // The question goes away by itself once its viewer has hung up or
        // has stopped waiting. Asked on the user-interface thread while this
        // thread waits for the answer, which orders the flag's accesses.
        const auto until = std::chrono::steady_clock::now() + kApprovalWait;
        bool withdrawn = false;
        allow = ui_->askApprovalUnless({.who = who, .viewOnly = state_->viewOnly, .viaRelay = viaRelay}, [&] {
            if (!withdrawn) withdrawn = sock->peerHungUp() || std::chrono::steady_clock::now() >= until;
            return withdrawn;
        });
        if (withdrawn) {
            sock->close();
            // After the display that follows the connection's end, so that
            // the status line keeps saying what happened.
            postToUi([who, viaRelay](SharingEngine& e) {
                e.hostEnded();
                e.ui_->setStatus({.code = HostStatus::Code::requestWithdrawn, .who = who, .viaRelay = viaRelay});
            });
            return;
        }
    }
    if (!allow) {
        try {
            ch->send(Msg::deny, Bytes{});
        } catch (const ConnectionError&) {
        }
        endStep(true);
        return;
    }

    sock->setRecvTimeout(0);
    sock->setSendTimeout(kSendStallLimit);
    sock->limitUnsent(kUnsentLimit);
    try {
        ch->send(Msg::accept, Bytes{});
    } catch (const ConnectionError&) {
        endStep(true);
        return;
    }
    state_->fails = 0;
    rotation_.admitted();
    claim.release();  // a session is not an intake any more
    runHostSession(ch, a.who, viaRelay, result == 1);
    endStep(true);
}

void SharingEngine::newPassword() {
    const std::string pw = Store::randomDigits(kPasswordLength);
    state_->oneTimePassword.set(pw);  // "" when the random source failed: no one-time password then
    if (pw.empty()) {
        ui_->setStatus({.code = HostStatus::Code::passwordClosed});
        return;
    }
    ui_->showPassword(pw);
    ui_->setStatus({.code = HostStatus::Code::passwordRenewed});
}

}  // namespace morvask
