#pragma once
// The secure channel of one connection: the password handshake that proves
// both ends know the same password and derives the session keys, then the
// encrypted, authenticated records that carry every session message.
//
// Handshake (runs once, on the connection's own thread, before anything else
// uses the channel). Two versions; the second is negotiated inside the
// first's messages (channel/handshake_v2.h has its wire and keys):
//   VUR1:
//   host -> viewer  "VUR1" | salt(16) | nonce(16)
//   viewer -> host  HMAC-SHA-256(macKey, nonce | "VIEWER")
//   host -> viewer  HMAC-SHA-256(macKey, nonce | "HOST")   (only on a match)
//   with encKey | macKey = PBKDF2-HMAC-SHA1(password, salt, 20000, 64), the
//   same pair in both directions. A recorded VUR1 exchange lets whoever has
//   it test password guesses offline, and the password alone decrypts it.
//   SPAKE2 (v2): a password-authenticated key exchange with key confirmation
//   both ways and fresh keys per session, one pair per direction.
// A v2 host answers both versions; a v2 viewer uses v2 when the host
// announces it and VUR1 otherwise, unless told to refuse VUR1 or to ask
// first (ViewerOptions).
//
// Record: L(i32 LE, = 16 + C + 32) | IV(16) | AES-256-CBC/PKCS#7(type | payload)
//         | HMAC-SHA-256(macKey, seq(u64 LE) | IV | ciphertext)
// The sequence number is implicit, one counter per direction, starting at 0.
// Each direction has its own encKey and macKey (the same pair under VUR1).
//
// Threads: send() may be called from any number of threads at once; each
// record is encrypted outside sendLock and then numbered, authenticated and
// written whole under it, so the wire carries whole records in sequence
// order. receive() is called by one thread at a time (the session's receive
// loop). The keys are written only by the handshake and read-only afterwards.
//
// Ownership: the channel shares the Sock with the session owner; dropping the
// channel never closes the connection. Whoever owns the connection closes it.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "net/sock.h"

namespace morvask {

class SecureChannel {
public:
    static constexpr std::string_view kMagic = "VUR1";
    // Role labels behind the nonce in the two proofs; every copy of the
    // program must use exactly these.
    static constexpr std::string_view kViewerLabel = "VIEWER";
    static constexpr std::string_view kHostLabel = "HOST";
    static constexpr int kIterations = 20000;
    static constexpr std::int32_t kMinRecord = 64;        // smallest accepted L
    static constexpr std::int32_t kMaxRecord = 67108864;  // largest accepted L (64 MiB)

    struct Record {
        std::uint8_t type = 0;
        Bytes payload;
    };
    enum class Op { encrypt, decrypt };
    // Which handshake keyed the channel.
    enum class Version { none, vur1, spake2 };

    struct ViewerOptions {
        bool offerV2 = true;     // answer a v2 host's announcement with v2
        bool requireV2 = false;  // refuse a host that does not announce v2
        // Asked on the handshake's thread when the host offers only VUR1
        // (and requireV2 is false), after the hello and before anything is
        // sent; false ends the handshake with `declined`. Unset: VUR1 is
        // used without asking.
        std::function<bool()> allowVur1;
    };
    enum class ViewerResult {
        ok,         // keyed; version() says how
        notHost,    // wrong magic (4 bytes read, nothing sent)
        failed,     // the host did not prove the password, or sent a
                    // malformed v2 message (nothing more sent)
        downgrade,  // requireV2 and the host offered only VUR1 (the hello
                    // read, nothing sent)
        declined,   // allowVur1 said no (the hello read, nothing sent)
    };

    // A channel with empty keys and both sequence numbers 0.
    explicit SecureChannel(std::shared_ptr<Sock> sock);
    ~SecureChannel();
    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    // Host half. `passwords` in order of preference; absent or empty entries
    // are skipped; v2 answers at most the first two. Returns the index of the
    // password the viewer proved, or below 0: -1 for a wrong proof or any
    // malformed v2 message (then nothing more has been sent and the channel
    // must not be used), kRefused when `admit` said no. Throws ConnectionError::closed
    // when a read or write fails. With offerV2 false the host speaks VUR1
    // only. `admit`, when given, is asked once the viewer's first answer (its
    // proof, or the v2 marker) has arrived and before any key derivation;
    // when it says no, nothing is derived.
    static constexpr int kRefused = -2;
    int hostHandshake(const std::vector<std::optional<std::string>>& passwords, bool offerV2 = true) {
        return hostHandshake(passwords, std::function<bool()>{}, offerV2);
    }
    int hostHandshake(const std::vector<std::optional<std::string>>& passwords, const std::function<bool()>& admit,
                      bool offerV2 = true);
    // The host half in two steps, for a caller that sends the hello and
    // collects the viewer's first answer itself (without a thread per
    // connection): hostHello makes the hello (kHelloLen bytes, fresh salt and
    // nonce; throws ConnectionError with noSecureRandom when the random source fails), and
    // hostFinish goes on from that hello and the kAnswerLen bytes that came
    // back, exactly as hostHandshake does after its `admit`. The socket must
    // be blocking again by then.
    static constexpr std::size_t kHelloLen = 36;
    static constexpr std::size_t kAnswerLen = 32;
    static Bytes hostHello(bool offerV2 = true);
    int hostFinish(const std::vector<std::optional<std::string>>& passwords, const Bytes& hello,
                   const Bytes& firstAnswer);
    // Viewer half. Throws ConnectionError::closed when a read or write fails.
    ViewerResult viewerHandshake(const std::string& password, const ViewerOptions& options);
    // The same with the default options; true on ok.
    bool viewerHandshake(const std::string& password) { return viewerHandshake(password, {}) == ViewerResult::ok; }
    Version version() const { return version_; }
    // Sets encKey and macKey from PBKDF2-HMAC-SHA1 over the UTF-8 password.
    void derive(const std::string& password, const Bytes& salt);
    // Installs keys taken elsewhere (tests and fuzzers that skip the
    // handshake), the same pair for both directions. Same rule as derive:
    // only before records flow.
    void setKeys(Bytes encKey, Bytes macKey);
    // One pair per direction.
    void setKeys(Bytes sendEnc, Bytes sendMac, Bytes recvEnc, Bytes recvMac);

    // One record. Throws ConnectionError::badData when encryption fails (nothing written,
    // sequence number unchanged) and ConnectionError::closed when the write fails (the
    // sequence number is used up; the connection is dead).
    // Takes any contiguous bytes: a Bytes, a part of one, or {} for none.
    void send(std::uint8_t type, std::span<const std::uint8_t> payload);
    // The same with a caller-chosen IV. Only for known-answer tests: a live
    // connection must never reuse an IV.
    void sendWithIv(std::uint8_t type, std::span<const std::uint8_t> payload, std::span<const std::uint8_t> iv);
    // One record. Throws ConnectionError::closed when a read fails and ConnectionError::badData for
    // a length outside 64..67108864 (nothing more read), a MAC mismatch
    // (recvSeq unchanged), or a decryption error or empty plaintext.
    Record receive();

    const std::shared_ptr<Sock>& sock() const { return sock_; }
    // The keys of the records this end sends, and of those it receives.
    const Bytes& encKey() const { return sendEnc_; }
    const Bytes& macKey() const { return sendMac_; }
    const Bytes& recvEncKey() const { return recvEnc_; }
    const Bytes& recvMacKey() const { return recvMac_; }
    std::uint64_t sendSeq() const;
    std::uint64_t recvSeq() const { return recvSeq_; }

    // HMAC-SHA-256 of the parts joined in order; 32 bytes.
    static Bytes hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);
    // Constant-time equality: every byte is visited whatever the contents.
    static bool eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
    // PBKDF2 with HMAC-SHA-1 over the password's bytes; `length` bytes.
    static Bytes pbkdf2(std::string_view password, std::span<const std::uint8_t> salt, int iterations,
                        std::size_t length);
    // n bytes from the system's secure random source. Throws ConnectionError (noSecureRandom)
    // when the source fails: no key, salt, nonce or IV is ever made of
    // zeros instead.
    static Bytes random(std::size_t n);
    // Tests only: makes random() fail while set (the failure path).
    static void failRandomForTest(bool fail);
    // AES-CBC with PKCS#7 padding, the variant chosen by the key length.
    // Absent when the cipher reports an error (bad key or IV length, a
    // ciphertext that is not whole blocks, bad padding).
    static std::optional<Bytes> aes(Op op, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> data);

private:
    struct Contexts;  // OpenSSL cipher and MAC contexts kept for the channel's life

    Bytes proof(std::string_view label, std::span<const std::uint8_t> nonce) const;
    int hostV1(const std::vector<std::optional<std::string>>& passwords, const Bytes& salt, const Bytes& nonce,
               const Bytes& viewerProof);
    int hostV2(const std::vector<std::optional<std::string>>& passwords, const Bytes& hello);
    ViewerResult viewerV2(const std::string& password, const Bytes& hello);

    std::shared_ptr<Sock> sock_;
    Bytes sendEnc_, sendMac_;
    Bytes recvEnc_, recvMac_;
    Version version_ = Version::none;
    std::uint64_t sendSeq_ = 0;  // under sendLock_
    std::uint64_t recvSeq_ = 0;  // receive thread only
    mutable std::mutex sendLock_;
    std::unique_ptr<Contexts> ctx_;
};

}  // namespace morvask
