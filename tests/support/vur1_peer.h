#pragma once
// The first handshake version (VUR1) written out again from its description,
// straight on OpenSSL and a Sock, without the program's channel code: a
// viewer and a host that know nothing of the second version, to check that
// ours still speaks to such peers and how it treats them. After a match the
// keys go into a SecureChannel, whose record layer both versions share.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

#include "channel/secure_channel.h"
#include "core/bytes.h"
#include "net/sock.h"

namespace morvask::test::vur1 {

struct Keys {
    Bytes enc, mac;
};

inline Keys derive(const std::string& pw, const Bytes& salt) {
    Bytes out(64);
    PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), salt.data(), static_cast<int>(salt.size()), 20000,
                      EVP_sha1(), 64, out.data());
    return {Bytes(out.begin(), out.begin() + 32), Bytes(out.begin() + 32, out.end())};
}

inline Bytes proof(const Bytes& mac, const Bytes& nonce, const std::string& label) {
    Bytes data = nonce;
    data.insert(data.end(), label.begin(), label.end());
    Bytes out(32);
    unsigned len = 0;
    HMAC(EVP_sha256(), mac.data(), static_cast<int>(mac.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

// Viewer half. Returns the keyed channel, or null when the host's proof does
// not match or the magic is wrong. Throws ConnectionError::closed like any Sock read.
inline std::shared_ptr<SecureChannel> viewer(const std::shared_ptr<Sock>& sock, const std::string& pw) {
    const Bytes hello = sock->readExact(36);
    if (Bytes(hello.begin(), hello.begin() + 4) != toBytes("VUR1")) return nullptr;
    const Bytes salt(hello.begin() + 4, hello.begin() + 20), nonce(hello.begin() + 20, hello.end());
    const Keys k = derive(pw, salt);
    sock->writeAll(proof(k.mac, nonce, "VIEWER"));
    if (sock->readExact(32) != proof(k.mac, nonce, "HOST")) return nullptr;
    auto ch = std::make_shared<SecureChannel>(sock);
    ch->setKeys(k.enc, k.mac);
    return ch;
}

// Host half for one password: the keyed channel, or null on a wrong proof
// (nothing sent after the hello). Throws ConnectionError::closed.
inline std::shared_ptr<SecureChannel> host(const std::shared_ptr<Sock>& sock, const std::string& pw) {
    Bytes salt(16), nonce(16);
    RAND_bytes(salt.data(), 16);
    RAND_bytes(nonce.data(), 16);
    Bytes hello = toBytes("VUR1");
    hello.insert(hello.end(), salt.begin(), salt.end());
    hello.insert(hello.end(), nonce.begin(), nonce.end());
    sock->writeAll(hello);
    const Bytes got = sock->readExact(32);
    const Keys k = derive(pw, salt);
    if (got != proof(k.mac, nonce, "VIEWER")) return nullptr;
    sock->writeAll(proof(k.mac, nonce, "HOST"));
    auto ch = std::make_shared<SecureChannel>(sock);
    ch->setKeys(k.enc, k.mac);
    return ch;
}

}  // namespace morvask::test::vur1
