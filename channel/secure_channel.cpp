#include "channel/secure_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "channel/handshake_v2.h"
#include "core/error.h"
#include "core/log.h"

namespace morvask {

namespace {

constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 16;
constexpr std::size_t kIvLen = 16;
constexpr std::size_t kMacLen = 32;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kIvBatch = 64 * kIvLen;
// A receive buffer larger than this is given back after the record instead of
// being kept for the next one.
constexpr std::size_t kKeepRecvBuffer = 4u << 20;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

const EVP_CIPHER* cbcFor(std::size_t keyLen) {
    switch (keyLen) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        case 32: return EVP_aes_256_cbc();
        default: return nullptr;
    }
}

EVP_MAC* hmacAlgorithm() {
    // Fetched once: fetching goes through the provider store and is not cheap.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// An HMAC-SHA-256 context holding the key; EVP_MAC_init with no key then
// restarts it without recomputing the padded key blocks.
MacCtx newHmac(std::span<const std::uint8_t> key) {
    MacCtx ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!ctx) return nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    static const std::uint8_t none = 0;  // an empty key still needs a pointer
    if (EVP_MAC_init(ctx.get(), key.empty() ? &none : key.data(), key.size(), params) != 1) return nullptr;
    return ctx;
}

bool macParts(EVP_MAC_CTX* ctx, std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
    if (!ctx) return false;
    for (auto p : parts)
        if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) return false;
    std::size_t len = 0;
    return EVP_MAC_final(ctx, out, &len, kMacLen) == 1 && len == kMacLen;
}

CipherCtx newCipher(std::span<const std::uint8_t> key, bool encrypt) {
    const EVP_CIPHER* cipher = cbcFor(key.size());
    if (!cipher) return nullptr;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
        return nullptr;
    return ctx;
}

void putU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The other end's address for the log: "1.2.3.4:5", "[::1]:5", or "?" when
// the connection is closed or not an IP one. Through the relay it is the
// relay's address.
std::string peerText(Sock& sock) {
    int fd = -1;
    try {
        fd = sock.holdDescriptor();
    } catch (const ConnectionError&) {
        return "?";
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    std::string out = "?";
    char host[INET6_ADDRSTRLEN] = "";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
            if (::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host))
                out = std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
        } else if (ss.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
            if (::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host))
                out = "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
        }
    }
    sock.releaseDescriptor();
    return out;
}

}  // namespace

// Setting up a cipher key schedule or an HMAC key costs about as much as
// processing a small record, so each channel keeps its contexts and only
// restarts them per record.
struct SecureChannel::Contexts {
    // Encryption runs on the sending threads before sendLock, possibly several
    // at once, so encryption contexts come from a small pool: one per sender
    // that has ever run concurrently.
    std::mutex poolLock;
    std::vector<CipherCtx> encPool;
    // Record IVs, drawn from the secure random source a batch at a time:
    // one call costs several microseconds (more than the cryptography of a
    // 1 KB record), a batch costs about the same. Each IV is used once.
    Bytes ivBatch;
    std::size_t ivUsed = 0;
    MacCtx sendMac;     // under sendLock
    CipherCtx decrypt;  // receive thread only
    MacCtx recvMac;     // receive thread only
    Bytes recvBuf;      // receive thread only
};

SecureChannel::SecureChannel(std::shared_ptr<Sock> sock) : sock_(std::move(sock)), ctx_(std::make_unique<Contexts>()) {}

SecureChannel::~SecureChannel() = default;

std::uint64_t SecureChannel::sendSeq() const {
    std::lock_guard g(sendLock_);
    return sendSeq_;
}

// ---- primitives

Bytes SecureChannel::hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out(kMacLen, 0);
    MacCtx ctx = newHmac(key);
    if (!macParts(ctx.get(), parts, out.data())) std::fill(out.begin(), out.end(), 0);
    return out;
}

bool SecureChannel::eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    volatile std::uint8_t acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return acc == 0;
}

namespace {
std::atomic<bool> randomFails{false};
}  // namespace

void SecureChannel::failRandomForTest(bool fail) { randomFails = fail; }

Bytes SecureChannel::random(std::size_t n) {
    Bytes out(n, 0);
    if (n == 0) return out;
    if (randomFails || n > static_cast<std::size_t>(INT32_MAX) ||
        RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        throw ConnectionError(ConnectionFault::noSecureRandom);
    return out;
}

std::optional<Bytes> SecureChannel::aes(Op op, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                        std::span<const std::uint8_t> data) {
    const EVP_CIPHER* cipher = cbcFor(key.size());
    if (!cipher || iv.size() != kIvLen) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const int enc = op == Op::encrypt ? 1 : 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), enc) != 1) return std::nullopt;
    Bytes out(data.size() + kBlock);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(n1) + static_cast<std::size_t>(n2));
    return out;
}

// ---- keys and handshake

Bytes SecureChannel::pbkdf2(std::string_view password, std::span<const std::uint8_t> salt, int iterations,
                           std::size_t length) {
    Bytes out(length, 0);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                      iterations, EVP_sha1(), static_cast<int>(out.size()), out.data());
    return out;
}

void SecureChannel::derive(const std::string& password, const Bytes& salt) {
    const Bytes out = pbkdf2(password, salt, kIterations, 64);
    setKeys(Bytes(out.begin(), out.begin() + 32), Bytes(out.begin() + 32, out.end()));
}

void SecureChannel::setKeys(Bytes encKey, Bytes macKey) {
    Bytes e2 = encKey, m2 = macKey;
    setKeys(std::move(encKey), std::move(macKey), std::move(e2), std::move(m2));
}

void SecureChannel::setKeys(Bytes sendEnc, Bytes sendMac, Bytes recvEnc, Bytes recvMac) {
    sendEnc_ = std::move(sendEnc);
    sendMac_ = std::move(sendMac);
    recvEnc_ = std::move(recvEnc);
    recvMac_ = std::move(recvMac);
    {
        std::lock_guard g(ctx_->poolLock);
        ctx_->encPool.clear();
    }
    {
        std::lock_guard g(sendLock_);
        ctx_->sendMac = newHmac(sendMac_);
    }
    ctx_->recvMac = newHmac(recvMac_);
    ctx_->decrypt = newCipher(recvEnc_, false);
    if (ctx_->decrypt) EVP_CIPHER_CTX_set_padding(ctx_->decrypt.get(), 0);
}

Bytes SecureChannel::proof(std::string_view label, std::span<const std::uint8_t> nonce) const {
    return hmac(sendMac_, {nonce, asBytes(label)});
}

Bytes SecureChannel::hostHello(bool offerV2) {
    const Bytes salt = random(kSaltLen);
    const Bytes nonce = offerV2 ? v2::announcingNonce(salt) : random(kNonceLen);
    Bytes hello(kMagic.begin(), kMagic.end());
    hello.insert(hello.end(), salt.begin(), salt.end());
    hello.insert(hello.end(), nonce.begin(), nonce.end());
    return hello;
}

int SecureChannel::hostHandshake(const std::vector<std::optional<std::string>>& passwords,
                                 const std::function<bool()>& admit, bool offerV2) {
    const Bytes hello = hostHello(offerV2);
    sock_->writeAll(hello);
    const Bytes firstAnswer = sock_->readExact(kAnswerLen);
    if (admit && !admit()) return kRefused;
    return hostFinish(passwords, hello, firstAnswer);
}

int SecureChannel::hostFinish(const std::vector<std::optional<std::string>>& passwords, const Bytes& hello,
                              const Bytes& firstAnswer) {
    if (hello.size() != kHelloLen || firstAnswer.size() != kAnswerLen) return -1;
    // The marker is public and depends only on the hello: an ordinary
    // comparison serves.
    if (v2::announces(hello) && firstAnswer == v2::marker(hello)) return hostV2(passwords, hello);
    const Bytes salt(hello.begin() + 4, hello.begin() + 4 + kSaltLen);
    const Bytes nonce(hello.begin() + 4 + kSaltLen, hello.end());
    const int match = hostV1(passwords, salt, nonce, firstAnswer);
    // Offered SPAKE2 and answered with a proof of the first version: a
    // viewer that knows only VUR1 (or one made to look so) got in with it.
    if (match >= 0 && v2::announces(hello))
        logWarning(logs::handshake, "the viewer at " + peerText(*sock_) +
                                        " answered in the first handshake version (VUR1); the session falls back to it");
    return match;
}

int SecureChannel::hostV1(const std::vector<std::optional<std::string>>& passwords, const Bytes& salt,
                          const Bytes& nonce, const Bytes& viewerProof) {
    int match = -1;
    for (std::size_t i = 0; i < passwords.size(); ++i) {
        const auto& pw = passwords[i];
        // A connection closed meanwhile (given up by the intake under a
        // flood) is not worth a key derivation: it could not go on anyway.
        if (sock_->isClosed()) throw ConnectionError::closed();
        if (!pw || pw->empty()) {
            // An absent candidate costs what a present one does, so that the
            // time of a failed attempt does not tell whether unattended
            // access is on. Nothing can match it.
            if (i < static_cast<std::size_t>(v2::kCandidates)) {
                const Bytes standIn = random(32);
                pbkdf2(std::string_view(reinterpret_cast<const char*>(standIn.data()), standIn.size()), salt,
                       kIterations, 64);
            }
            continue;
        }
        derive(*pw, salt);
        if (eq(proof(kViewerLabel, nonce), viewerProof)) {
            match = static_cast<int>(i);
            break;
        }
    }
    if (match < 0) return -1;
    sock_->writeAll(proof(kHostLabel, nonce));
    version_ = Version::vur1;
    return match;
}

SecureChannel::ViewerResult SecureChannel::viewerHandshake(const std::string& password, const ViewerOptions& options) {
    const Bytes magic = sock_->readExact(kMagic.size());
    if (!std::equal(magic.begin(), magic.end(), kMagic.begin(), kMagic.end())) return ViewerResult::notHost;
    const Bytes salt = sock_->readExact(kSaltLen);
    const Bytes nonce = sock_->readExact(kNonceLen);
    Bytes hello = magic;
    hello.insert(hello.end(), salt.begin(), salt.end());
    hello.insert(hello.end(), nonce.begin(), nonce.end());
    const bool v2Host = v2::announces(hello);
    if (v2Host && options.offerV2) return viewerV2(password, hello);
    const std::string offer =
        v2Host ? "" : "the host at " + peerText(*sock_) + " offers only the first handshake version (VUR1); ";
    // Refused before the proof: a VUR1 proof is what an offline guesser needs.
    if (options.requireV2) {
        if (!v2Host) logWarning(logs::handshake, offer + "refused, as this host spoke SPAKE2 before");
        return ViewerResult::downgrade;
    }
    if (options.allowVur1 && !options.allowVur1()) {
        if (!v2Host) logWarning(logs::handshake, offer + "the user declined it");
        return ViewerResult::declined;
    }
    if (!v2Host && options.offerV2) logWarning(logs::handshake, offer + "falling back to it");
    derive(password, salt);
    sock_->writeAll(proof(kViewerLabel, nonce));
    const Bytes hostProof = sock_->readExact(kMacLen);
    if (!eq(hostProof, proof(kHostLabel, nonce))) return ViewerResult::failed;
    version_ = Version::vur1;
    return ViewerResult::ok;
}

// ---- records

void SecureChannel::send(std::uint8_t type, std::span<const std::uint8_t> payload) {
    std::uint8_t iv[kIvLen];
    {
        std::lock_guard g(ctx_->poolLock);
        if (ctx_->ivUsed + kIvLen > ctx_->ivBatch.size()) {
            ctx_->ivBatch = random(kIvBatch);
            ctx_->ivUsed = 0;
        }
        std::memcpy(iv, ctx_->ivBatch.data() + ctx_->ivUsed, kIvLen);
        ctx_->ivUsed += kIvLen;
    }
    sendWithIv(type, payload, iv);
}

void SecureChannel::sendWithIv(std::uint8_t type, std::span<const std::uint8_t> payload,
                               std::span<const std::uint8_t> iv) {
    // Plaintext is the type byte then the payload; padding adds 1 to 16 bytes.
    const std::size_t ctLen = (payload.size() + 1) / kBlock * kBlock + kBlock;
    const std::size_t bodyLen = kIvLen + ctLen + kMacLen;
    if (iv.size() != kIvLen || bodyLen > static_cast<std::size_t>(INT32_MAX)) throw ConnectionError::badData();

    // Every byte is written below, so the buffer is not zero-filled first.
    const std::size_t recLen = 4 + bodyLen;
    std::unique_ptr<std::uint8_t[]> rec(new std::uint8_t[recLen]);
    std::uint8_t* const ivAt = rec.get() + 4;
    std::uint8_t* const ct = ivAt + kIvLen;
    std::memcpy(ivAt, iv.data(), kIvLen);

    // Encrypt outside sendLock, straight into the record buffer.
    CipherCtx enc;
    {
        std::lock_guard g(ctx_->poolLock);
        if (!ctx_->encPool.empty()) {
            enc = std::move(ctx_->encPool.back());
            ctx_->encPool.pop_back();
        }
    }
    if (!enc) enc = newCipher(sendEnc_, true);
    int n1 = 0, n2 = 0, n3 = 0;
    const bool ok = enc && EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, iv.data()) == 1 &&
                    EVP_EncryptUpdate(enc.get(), ct, &n1, &type, 1) == 1 &&
                    EVP_EncryptUpdate(enc.get(), ct + n1, &n2, payload.data(), static_cast<int>(payload.size())) == 1 &&
                    EVP_EncryptFinal_ex(enc.get(), ct + n1 + n2, &n3) == 1 &&
                    static_cast<std::size_t>(n1 + n2 + n3) == ctLen;
    if (ok) {
        std::lock_guard g(ctx_->poolLock);
        ctx_->encPool.push_back(std::move(enc));
    }
    if (!ok) throw ConnectionError::badData();

    const auto L = static_cast<std::uint32_t>(bodyLen);
    for (int i = 0; i < 4; ++i) rec[i] = static_cast<std::uint8_t>(L >> (8 * i));

    std::lock_guard g(sendLock_);
    std::uint8_t seq[8];
    putU64(seq, sendSeq_++);
    EVP_MAC_CTX* mac = ctx_->sendMac.get();
    if (!mac || EVP_MAC_init(mac, nullptr, 0, nullptr) != 1 ||
        !macParts(mac, {seq, {ivAt, kIvLen}, {ct, ctLen}}, ct + ctLen))
        throw ConnectionError::badData();
    sock_->writeAll(rec.get(), recLen);
}

SecureChannel::Record SecureChannel::receive() {
    std::uint8_t head[4];
    sock_->readExactInto(head, sizeof head);
    const std::int32_t L = static_cast<std::int32_t>(std::uint32_t(head[0]) | (std::uint32_t(head[1]) << 8) |
                                                     (std::uint32_t(head[2]) << 16) | (std::uint32_t(head[3]) << 24));
    if (L < kMinRecord || L > kMaxRecord) throw ConnectionError::badData();

    Bytes& body = ctx_->recvBuf;
    body.resize(static_cast<std::size_t>(L));
    struct Trim {  // a buffer kept after a huge record would pin its memory
        Bytes& b;
        ~Trim() {
            if (b.capacity() > kKeepRecvBuffer) Bytes().swap(b);
        }
    } trim{body};
    sock_->readExactInto(body.data(), body.size());

    const std::uint8_t* iv = body.data();
    const std::uint8_t* ct = iv + kIvLen;
    const std::size_t ctLen = body.size() - kIvLen - kMacLen;
    const std::uint8_t* mac = ct + ctLen;

    std::uint8_t seq[8];
    putU64(seq, recvSeq_);
    std::uint8_t expected[kMacLen];
    EVP_MAC_CTX* m = ctx_->recvMac.get();
    if (!m || EVP_MAC_init(m, nullptr, 0, nullptr) != 1 || !macParts(m, {seq, {iv, kIvLen}, {ct, ctLen}}, expected))
        throw ConnectionError::badData();
    if (!eq({expected, kMacLen}, {mac, kMacLen})) throw ConnectionError::badData();
    ++recvSeq_;

    // Decrypt the first block apart, so that the type byte is split off and
    // the rest lands straight in the payload without moving it afterwards.
    // Padding is checked here (the context has it turned off); the MAC has
    // already vouched for the ciphertext, so this reveals nothing.
    EVP_CIPHER_CTX* dec = ctx_->decrypt.get();
    if (!dec || ctLen % kBlock != 0) throw ConnectionError::badData();
    std::uint8_t first[kBlock];
    Record r;
    r.payload.resize(ctLen - 1);
    int n1 = 0, n2 = 0, n3 = 0;
    if (EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_DecryptUpdate(dec, first, &n1, ct, static_cast<int>(kBlock)) != 1 || n1 != static_cast<int>(kBlock))
        throw ConnectionError::badData();
    std::memcpy(r.payload.data(), first + 1, kBlock - 1);
    if (ctLen > kBlock &&
        (EVP_DecryptUpdate(dec, r.payload.data() + kBlock - 1, &n2, ct + kBlock, static_cast<int>(ctLen - kBlock)) != 1 ||
         n2 != static_cast<int>(ctLen - kBlock)))
        throw ConnectionError::badData();
    std::uint8_t tail[kBlock];
    if (EVP_DecryptFinal_ex(dec, tail, &n3) != 1 || n3 != 0) throw ConnectionError::badData();
    // PKCS#7: the last byte p (1..16) repeated p times; the type byte must
    // remain, so an empty plaintext is refused too.
    const std::size_t pad = r.payload.back();
    if (pad < 1 || pad > kBlock || pad > r.payload.size()) throw ConnectionError::badData();
    for (std::size_t i = r.payload.size() - pad; i < r.payload.size(); ++i)
        if (r.payload[i] != pad) throw ConnectionError::badData();
    r.type = first[0];
    r.payload.resize(r.payload.size() - pad);
    return r;
}

}  // namespace morvask
