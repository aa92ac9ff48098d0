// Published vectors for the primitives, and the format pinned: the labels
// and associated-data texts every client of the account must share.
#include "vault_crypto.h"

#include <gtest/gtest.h>

#include "zirn/vault.h"

namespace zirn::vault {
namespace {

// Reads two digits at a time and ignores an odd one at the end. std::stoi throws on a pair such as
// "zz".
std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // High half first, so 0x0d becomes "0d". The inner += returns out, which lets the second digit
    // be appended in the same statement.
    for (size_t i = 0; i < n; ++i) (out += d[p[i] >> 4]) += d[p[i] & 15];
    return out;
}

TEST(Argon2id, Rfc9106Vector) {
    // RFC 9106 section 5.3: with a secret and associated data, m 32, t 3, p 4.
    unsigned char out[32];
    // 32 KiB for 4 lanes is the least Argon2 allows, 8 KiB for each lane.
    ASSERT_TRUE(detail::argon2id(std::string(32, '\x01'), std::string(16, '\x02'), std::string(8, '\x03'),
                                 std::string(12, '\x04'), 32, 3, 4, out, sizeof out));
    EXPECT_EQ(hex(out, 32), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, PassphraseSettingsComputedElsewhere) {
    // Neither case has a secret or associated data, so both run with the null pointers that
    // argon2id passes for empty inputs. The second uses four lanes, which changes the hash and not
    // just the speed.
    struct Case {
        uint32_t m, t, p;
        const char* want;
    } cases[] = {
        {65536, 3, 1, "92599c67f23f1d9dce9b6f0cfb5a9b18ce110336de00799947472465edd9e49a"},
        {19456, 2, 4, "4e041ccb22b75f4bfec2136cfc3da04d508a974a48f2558879d89465674dc75b"},
    };
    for (const Case& c : cases) {
        unsigned char out[32];
        ASSERT_TRUE(detail::argon2id("correct horse", "0123456789abcdef", {}, {}, c.m, c.t, c.p, out, sizeof out));
        EXPECT_EQ(hex(out, 32), c.want) << c.m << " " << c.t << " " << c.p;
    }
}

TEST(Argon2id, RefusalLeavesNoOutput) {
    unsigned char out[32];
    // Filled with a non-zero pattern, so the zeros found below can only come from the wipe after
    // the refusal.
    for (auto& b : out) b = 0xAA;
    EXPECT_FALSE(detail::argon2id("pw", "short", {}, {}, 19456, 2, 1, out, sizeof out));  // salt under 8 bytes
    for (auto b : out) EXPECT_EQ(b, 0);
}

TEST(HkdfSha256, Rfc5869CaseA1) {
    // 42 bytes are more than one 32-byte SHA-256 block, so the expand step has to run twice and
    // cut its second block short.
    unsigned char okm[42];
    ASSERT_TRUE(detail::hkdf_sha256(unhex("000102030405060708090a0b0c"), std::string(22, '\x0b'),
                                    unhex("f0f1f2f3f4f5f6f7f8f9"), okm, sizeof okm));
    EXPECT_EQ(hex(okm, 42),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// Needs at least 64 hex digits, because the loop reads 32 decoded bytes without checking the
// length.
Key32 key_of_hex(std::string_view h) {
    std::string b = unhex(h);
    Key32::Bytes a{};
    for (size_t i = 0; i < 32; ++i) a[i] = static_cast<unsigned char>(b[i]);
    return Key32(a);
}

TEST(AesGcm, GcmSpecTestCase16) {
    Key32 key = key_of_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    std::string nonce = unhex("cafebabefacedbaddecaf888");
    std::string ad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // 60 bytes, so the last cipher block is only partly filled.
    std::string plain = unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b39");
    // The first two pieces are the ciphertext, the third is the tag, in the order gcm_seal writes
    // them.
    std::string want = unhex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
        "0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
    std::string ct;
    ASSERT_TRUE(detail::gcm_seal(key, nonce, ad, plain, ct));
    EXPECT_EQ(ct, want);
    Secret back;
    ASSERT_TRUE(detail::gcm_open(key, nonce, ad, ct, back));
    EXPECT_EQ(back.view(), plain);

    // Each byte of ciphertext, tag, nonce or associated data changed: the tag check fails.
    for (size_t i = 0; i < ct.size(); ++i) {
        // A fresh copy each round, so exactly one bit differs from the sealed text.
        std::string bad = ct;
        bad[i] ^= 0x01;
        EXPECT_FALSE(detail::gcm_open(key, nonce, ad, bad, back)) << i;
        // In the first round back still holds the plaintext from the successful open, so this also
        // shows that a failure empties it.
        EXPECT_TRUE(back.empty());
    }
    for (size_t i = 0; i < nonce.size(); ++i) {
        std::string bad = nonce;
        bad[i] ^= 0x80;
        EXPECT_FALSE(detail::gcm_open(key, bad, ad, ct, back)) << i;
    }
    for (size_t i = 0; i < ad.size(); ++i) {
        std::string bad = ad;
        bad[i] ^= 0x40;
        EXPECT_FALSE(detail::gcm_open(key, nonce, bad, ct, back)) << i;
    }
    EXPECT_FALSE(detail::gcm_open(key, nonce, ad + "x", ct, back));
    // 15 bytes cannot hold a tag; gcm_open refuses this on length, before any decryption.
    EXPECT_FALSE(detail::gcm_open(key, nonce, ad, ct.substr(0, 15), back));
}

// The wraps of a new vault opened by hand from the labels and texts the
// header writes down: a change to any of them would strand every vault.
TEST(VaultFormat, WrapsAndItemsAreBoundToTheWrittenTexts) {
    // The same settings are repeated by hand in the argon2id call below, so the two must change
    // together.
    KdfParams kdf{19456, 2, 1};
    Outcome<NewVault> v = create_vault("correct horse battery", true, kdf);
    ASSERT_TRUE(v);
    const VaultRecord& r = v->record;
    // The id is part of the associated data of both wraps, so a wrap copied into a record with
    // another id does not open.
    std::string id = r.vault_id;

    // Uses EXPECT because ASSERT returns without a value, which does not compile in a lambda that
    // returns bool.
    auto open = [](const Key32& k, std::string_view ad, const Envelope& e, Secret& out) {
        std::string nonce, ct;
        EXPECT_TRUE(base64url_decode(e.nonce, nonce));
        EXPECT_TRUE(base64url_decode(e.ct, ct));
        return detail::gcm_open(k, nonce, ad, ct, out);
    };
    std::string salt;
    ASSERT_TRUE(base64url_decode(r.kdf.salt, salt));
    Key32 pkek;
    ASSERT_TRUE(detail::argon2id("correct horse battery", salt, {}, {}, 19456, 2, 1, pkek.data(), 32));
    Secret plain;
    ASSERT_TRUE(open(pkek, "zirn-vault-1|wrap|" + id, r.wrap, plain));
    EXPECT_EQ(plain.size(), 32u);
    // The wrapped plaintext is the raw 32 bytes of the vault key, not its base64url text.
    EXPECT_EQ(0, memcmp(plain.data(), v->key.data(), 32));

    // The key derivation below takes the 16 parsed bytes, not the text, so the case and dashes a
    // person types do not affect it.
    auto bytes = parse_recovery_key(v->recovery_key->view());
    ASSERT_TRUE(bytes);
    Key32 rkek;
    ASSERT_TRUE(detail::hkdf_sha256("zirn-vault-recovery-1",
                                    std::string_view(reinterpret_cast<const char*>(bytes->data()), 16), "kek",
                                    rkek.data(), 32));
    // The recovery envelope opens to the same vault key as the passphrase wrap, but under its own
    // label, so neither envelope can stand in for the other.
    ASSERT_TRUE(open(rkek, "zirn-vault-1|recovery|" + id, *r.recovery, plain));
    EXPECT_EQ(0, memcmp(plain.data(), v->key.data(), 32));

    std::string item = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
    Outcome<std::string> sealed = seal_item(v->key, "appearance", item, 120, "{\"a\":1}");
    ASSERT_TRUE(sealed);
    // Searching backwards from position 0 can match only at the start, so this pins the order of
    // the members and the absence of spaces.
    EXPECT_EQ(sealed->rfind("{\"v\":1,\"alg\":\"A256GCM\",\"nonce\":\"", 0), 0u) << *sealed;
    // Skips the 9 characters of "nonce":" and takes 16 symbols, the length of 12 encoded bytes.
    std::string nonce = sealed->substr(sealed->find("\"nonce\":\"") + 9, 16);
    size_t ct_at = sealed->find("\"ct\":\"") + 6;
    // Drops the closing quote and brace, which works only while "ct" is the last member.
    std::string ct_text = sealed->substr(ct_at, sealed->size() - ct_at - 2);
    std::string n, ct;
    ASSERT_TRUE(base64url_decode(nonce, n));
    ASSERT_TRUE(base64url_decode(ct_text, ct));
    // The item's name, id and number are all bound in, the number as decimal text. Opening with
    // 121 in place of 120 would fail the tag check.
    ASSERT_TRUE(detail::gcm_open(v->key, n, "zirn-vault-1|appearance|" + item + "|120", ct, plain));
    EXPECT_EQ(plain.view(), "{\"a\":1}");
}

}  // namespace
}  // namespace zirn::vault
