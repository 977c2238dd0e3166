// The SecureChannel members that run the second handshake version (SPAKE2);
// the wire and the key schedule are in channel/handshake_v2.h.
#include <sodium.h>

#include "channel/handshake_v2.h"
#include "channel/secure_channel.h"
#include "channel/spake2.h"
#include "core/error.h"

namespace morvask {

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void wipe(Bytes& b) {
    if (!b.empty()) sodium_memzero(b.data(), b.size());
}

// A password nobody knows: 32 random bytes.
std::string standInPassword() {
    const Bytes r = SecureChannel::random(32);
    return std::string(r.begin(), r.end());
}

Bytes halfOf(const Bytes& pair, int half) {
    return Bytes(pair.begin() + half * 32, pair.begin() + (half + 1) * 32);
}

}  // namespace

int SecureChannel::hostV2(const std::vector<std::optional<std::string>>& passwords, const Bytes& hello) {
    const Bytes mark = v2::marker(hello);
    const Bytes viewerMsg = sock_->readExact(Spake2::kMessageLen);
    // A malformed message is a failed attempt like a wrong password, and
    // costs the viewer as much: nothing more is sent.
    if (!Spake2::wellFormed(viewerMsg, Spake2::Side::A)) return -1;
    const std::span<const std::uint8_t> salt(hello.data() + 4, v2::kSaltLen);

    Bytes hostMsgs;
    Bytes keys[v2::kCandidates];
    bool real[v2::kCandidates] = {};
    for (int i = 0; i < v2::kCandidates; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
        real[i] = at < passwords.size() && passwords[at] && !passwords[at]->empty();
        // A closed connection (given up by the intake under a flood) is not
        // worth a key derivation.
        if (real[i] && sock_->isClosed()) throw ConnectionError::closed();
        // An absent candidate gets a random stand-in that nobody can prove,
        // derived like a password, so that the host's answer has the same
        // shape and costs the same time whatever is configured.
        Bytes input = v2::passwordInput(real[i] ? *passwords[at] : standInPassword(), salt);
        Spake2 side(Spake2::Side::B, input, bytesOf(v2::kIdViewer), bytesOf(v2::kIdHost));
        wipe(input);
        auto key = side.finish(viewerMsg);
        if (!key) return -1;
        keys[i] = std::move(*key);
        hostMsgs.insert(hostMsgs.end(), side.message().begin(), side.message().end());
    }
    sock_->writeAll(hostMsgs);

    const Bytes transcript = v2::transcriptHash(hello, mark, viewerMsg, hostMsgs);
    const Bytes confirms = sock_->readExact(v2::kConfirmLen * v2::kCandidates);
    int match = -1;
    v2::Keys chosen;
    for (int i = 0; i < v2::kCandidates && match < 0; ++i) {
        v2::Keys k = v2::schedule(keys[i], transcript);
        wipe(keys[i]);
        const std::span<const std::uint8_t> theirs(confirms.data() + i * v2::kConfirmLen, v2::kConfirmLen);
        if (real[i] && eq(k.confirmViewer, theirs)) {
            match = i;
            chosen = std::move(k);
        }
    }
    for (auto& k : keys) wipe(k);
    if (match < 0) return -1;
    sock_->writeAll(chosen.confirmHost);
    setKeys(halfOf(chosen.hostToViewer, 0), halfOf(chosen.hostToViewer, 1), halfOf(chosen.viewerToHost, 0),
            halfOf(chosen.viewerToHost, 1));
    version_ = Version::spake2;
    return match;
}

SecureChannel::ViewerResult SecureChannel::viewerV2(const std::string& password, const Bytes& hello) {
    const std::span<const std::uint8_t> salt(hello.data() + 4, v2::kSaltLen);
    Bytes input = v2::passwordInput(password, salt);
    Spake2 side(Spake2::Side::A, input, bytesOf(v2::kIdViewer), bytesOf(v2::kIdHost));
    wipe(input);
    const Bytes mark = v2::marker(hello);
    Bytes first = mark;
    first.insert(first.end(), side.message().begin(), side.message().end());
    sock_->writeAll(first);

    const Bytes hostMsgs = sock_->readExact(Spake2::kMessageLen * v2::kCandidates);
    std::optional<v2::Keys> cand[v2::kCandidates];
    const Bytes transcript = v2::transcriptHash(hello, mark, side.message(), hostMsgs);
    Bytes confirms;
    for (int i = 0; i < v2::kCandidates; ++i) {
        auto key = side.finish({hostMsgs.data() + i * Spake2::kMessageLen, Spake2::kMessageLen});
        if (!key) return ViewerResult::failed;  // malformed: nothing more is sent
        cand[i] = v2::schedule(*key, transcript);
        wipe(*key);
        confirms.insert(confirms.end(), cand[i]->confirmViewer.begin(), cand[i]->confirmViewer.end());
    }
    sock_->writeAll(confirms);

    const Bytes hostConfirm = sock_->readExact(v2::kConfirmLen);
    for (auto& c : cand) {
        if (!eq(hostConfirm, c->confirmHost)) continue;
        setKeys(halfOf(c->viewerToHost, 0), halfOf(c->viewerToHost, 1), halfOf(c->hostToViewer, 0),
                halfOf(c->hostToViewer, 1));
        version_ = Version::spake2;
        return ViewerResult::ok;
    }
    return ViewerResult::failed;
}

}  // namespace morvask
