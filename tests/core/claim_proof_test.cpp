// The relay ID claim's proof: base64 texts read back to exactly one byte
// string, and a signature proves only its own challenge, ID and key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/claim_proof.h"
#include "core/machine_key.h"

using namespace morvask;

namespace {

// Ed25519's own check, without the key filter of verifyClaim.
bool plainEd25519(const PublicKey& key, const std::string& message, const Signature& sig) {
    // OpenSSL gives null when the key bytes do not have Ed25519's length.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so no digest is named and the whole message goes in with
    // one call. Only 1 means verified; 0 and negative results are both failures. When the set-up
    // fails, the && skips the check, and both objects are still freed below.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace

TEST(ClaimProof, Base64KnownTextsAndRoundTrips) {
    // RFC 4648's examples.
    const std::vector<std::pair<std::string, std::string>> known = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, text] : known) {
        EXPECT_EQ(base64(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), text);
        // The decoder gets exactly the length it should produce, which is zero for the empty text.
        std::string back(plain.size(), '\0');
        EXPECT_TRUE(base64Decode(text, reinterpret_cast<std::uint8_t*>(back.data()), back.size())) << text;
        EXPECT_EQ(back, plain);
    }
    PublicKey k{};
    // The bytes wrap at 256: 250 for i = 0, then 287 - 256 = 31 for i = 1. As 37 is odd, the 32
    // bytes all differ, so a swapped or lost byte would show.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 37 + 250);
    const std::string t = base64(k);
    // 32 bytes make eleven groups of three, the last one short by a byte: 11 * 4 = 44 characters
    // with one '='.
    EXPECT_EQ(t.size(), 44u);
    EXPECT_EQ(base64As<PublicKey>(t), k);
}

TEST(ClaimProof, Base64RefusesEveryOtherForm) {
    const std::string good = base64(PublicKey{});  // 43 'A' and '='
    // Apart from the first two rows, each text has 44 characters like a good one, so a check of
    // the length alone cannot refuse it. The last group before '=' carries 18 bits for 2 bytes;
    // its two spare bits must be zero, and 'B' sets the lowest of them. Otherwise two texts would
    // stand for the same key.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"one character short", good.substr(1)},
        {"one character long", good + "A"},
        {"padding missing", std::string(44, 'A')},
        {"space inside", good.substr(0, 10) + " " + good.substr(11)},
        {"url-safe alphabet", std::string(42, 'A') + "_="},
        {"bits under the padding", std::string(42, 'A') + "B="},
        {"padding in the middle", "AA=A" + good.substr(4)},
        {"NUL byte", std::string(42, 'A') + std::string(1, '\0') + "="},
    };
    for (const auto& [why, text] : bad) EXPECT_FALSE(base64As<PublicKey>(text)) << why;
    EXPECT_FALSE(base64As<Signature>(good)) << "a key's length is not a signature's";
}

TEST(ClaimProof, SignatureProvesOnlyItsChallengeIdAndKey) {
    const auto key = MachineKey::generate();
    const auto other = MachineKey::generate();
    ASSERT_TRUE(key && other);
    // With equal keys, the rows about another key below would be true claims.
    ASSERT_NE(key->publicKey(), other->publicKey());
    Challenge ch{};
    ch[0] = 1;
    Challenge ch2 = ch;
    // One bit in byte 31, far from the byte set above, so a message that took in only the start of
    // the challenge would be noticed.
    ch2[31] ^= 0x80;
    const std::string id = "123456789";
    const Signature sig = key->proveClaim(ch, id);
    EXPECT_TRUE(verifyClaim(key->publicKey(), ch, id, sig));

    Signature flipped = sig;
    // Byte 10 lies in R, the first 32 bytes of an Ed25519 signature.
    flipped[10] ^= 1;
    // Each row departs from the claim that has just verified in one point, so a refusal can be put
    // down to that point. In the fourth row the message is right, naming the claimed key, but the
    // other key signed it.
    const struct {
        const char* why;
        PublicKey key;
        Challenge challenge;
        std::string id;
        Signature sig;
    } wrong[] = {
        {"another challenge", key->publicKey(), ch2, id, sig},
        {"another ID", key->publicKey(), ch, "123456788", sig},
        {"another key", other->publicKey(), ch, id, sig},
        {"the other key's own signature for a claim of this key", key->publicKey(), ch, id,
         other->sign(claimMessage(ch, id, key->publicKey()))},
        {"one bit changed", key->publicKey(), ch, id, flipped},
        {"all zero", key->publicKey(), ch, id, Signature{}},
        {"a key that is no curve point", PublicKey{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
         ch, id, sig},
    };
    for (const auto& w : wrong) EXPECT_FALSE(verifyClaim(w.key, w.challenge, w.id, w.sig)) << w.why;
}

TEST(ClaimProof, KeysOfSmallOrderProveNothing) {
    // For each of these, the "signature" R = the neutral point, S = 0
    // verifies for about one message in eight or more without any private
    // key: a plain Ed25519 check alone would accept it.
    std::vector<PublicKey> weak;
    PublicKey k{};
    weak.push_back(k);             // y = 0, order 4
    k[31] = 0x80;
    weak.push_back(k);             // the same with the sign bit
    k = {};
    k[0] = 1;
    weak.push_back(k);             // the neutral point
    // Keys are little-endian and p = 2^255 - 19, so p is written ed, thirty times ff, 7f. With ec
    // as the first byte the value is p - 1.
    k.fill(0xff);
    k[0] = 0xec;
    k[31] = 0x7f;
    weak.push_back(k);             // y = p - 1, order 2
    k[0] = 0xed;
    weak.push_back(k);             // y = p, a second text for 0
    const auto order8 = base64As<PublicKey>("JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=");
    ASSERT_TRUE(order8);
    weak.push_back(*order8);
    const auto otherOrder8 = base64As<PublicKey>("xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=");
    ASSERT_TRUE(otherOrder8);
    weak.push_back(*otherOrder8);
    // Ed25519 accepts when S*B = R + h*A, h being the hash over R, the key and the message. With S
    // = 0 and R neutral this holds whenever h is a multiple of the order of A, which is one time
    // in eight for order 8.
    Signature forged{};
    forged[0] = 1;  // R: the neutral point; S: 0
    for (const PublicKey& w : weak) {
        SCOPED_TRACE(base64(w));
        EXPECT_FALSE(acceptableKey(w));
        int forgeries = 0;
        // The challenge changes h, so 64 of them give about eight hits for a key of order 8. They
        // are fixed values, so the count for a key is the same on each run.
        for (std::uint8_t i = 0; i < 64; ++i) {
            Challenge ch{};
            ch[0] = i;
            if (plainEd25519(w, claimMessage(ch, "123456789", w), forged)) ++forgeries;
            EXPECT_FALSE(verifyClaim(w, ch, "123456789", forged));
        }
        // Without a hit here, the refusals by verifyClaim would show nothing, since the signature
        // would have failed the plain check too.
        EXPECT_GT(forgeries, 0) << "a weak key indeed";
    }
    // The counterpart: a filter that refused every key would pass the loop above.
    const auto real = MachineKey::generate();
    ASSERT_TRUE(real);
    EXPECT_TRUE(acceptableKey(real->publicKey()));
}
