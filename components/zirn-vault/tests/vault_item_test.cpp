/*
 * Checks that an item sealed into a JSON envelope opens again with the key, kind, id and revision
 * it was sealed under, and that other uses are refused with the expected error. Typically a test
 * seals through one helper, alters an argument or the envelope text, and calls open_item. Wrong
 * stands for a well-formed envelope that does not authenticate, NotAVault for text that is no
 * proper envelope. The last tests swap the random source for one that runs dry after a set number
 * of draws, and that hook has to come out again before other tests run.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "vault_crypto.h"
#include "vault_test_util.h"
#include "zirn/vault.h"

namespace zirn::vault {
namespace {

using namespace zirn::vault::testing;
using json = nlohmann::json;

const char* kItem = "3b5d8c2e-9f41-4a6b-b7c8-0123456789ab";

// The same fill byte gives an equal key and another fill a different one, so a test picks a right
// or a wrong key by number alone.
Key32 test_key(unsigned char fill) {
    Key32::Bytes b;
    b.fill(fill);
    return Key32(b);
}

std::string sealed(const Key32& key, std::string_view kind, std::string_view id, uint64_t rev,
                   std::string_view plain) {
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed seal is recorded
    // here and the caller goes on with an empty string instead of reading a value that is not
    // there.
    Outcome<std::string> e = seal_item(key, kind, id, rev, plain);
    EXPECT_TRUE(e);
    return e ? *e : std::string();
}

TEST(Items, RoundTrip) {
    Key32 key = test_key(7);
    // The explicit length of 9 keeps the NUL at each end; without it the string would stop at the
    // first byte and be empty.
    std::string binary("\0\x01\xff{\"x\"}\0", 9);
    struct Case {
        const char* kind;
        uint64_t rev;
        std::string plain;
    } cases[] = {{"identity", 0, "{}"},
                 {"appearance", 1, "{\"name\":\"Sign\"}"},
                 {"appearance", UINT64_MAX, binary},
                 {"identity", 42, ""}};
    for (const Case& c : cases) {
        std::string env = sealed(key, c.kind, kItem, c.rev, c.plain);
        EXPECT_EQ(env.find(' '), std::string::npos);
        Outcome<Secret> back = open_item(key, c.kind, kItem, c.rev, env);
        ASSERT_TRUE(back) << error_text(back.error());
        EXPECT_EQ(back->view(), c.plain);
    }
}

// Each row differs from the sealing call in exactly one of key, kind, id or revision, so a row
// that opened would show which one is not bound. The envelope itself is untouched, hence Wrong and
// not NotAVault.
TEST(Items, BoundToKeyKindIdAndRevision) {
    Key32 key = test_key(7);
    std::string env = sealed(key, "identity", kItem, 10, "secret");
    struct Case {
        Key32 key;
        const char* kind;
        const char* id;
        uint64_t rev;
    } cases[] = {
        {test_key(8), "identity", kItem, 10},
        {test_key(7), "appearance", kItem, 10},
        {test_key(7), "identity", "3b5d8c2e-9f41-4a6b-b7c8-0123456789aa", 10},
        {test_key(7), "identity", kItem, 11},
        {test_key(7), "identity", kItem, 1},  // "1" is a prefix of "10"
        {test_key(7), "identity", kItem, 0},
    };
    for (const Case& c : cases) {
        Outcome<Secret> r = open_item(c.key, c.kind, c.id, c.rev, env);
        ASSERT_FALSE(r) << c.kind << c.id << c.rev;
        EXPECT_EQ(r.error(), VaultError::Wrong);
    }
}

TEST(Items, KindAndIdRules) {
    Key32 key = test_key(1);
    std::string env = sealed(key, "identity", kItem, 1, "x");
    // Kinds match exactly, with no case folding and no trimming of a trailing space. The envelope
    // handed to open_item is a good one, so the refusal can only come from the argument.
    for (const char* kind : {"Identity", "", "style", "identity "}) {
        EXPECT_EQ(seal_item(key, kind, kItem, 1, "x").error(), VaultError::UnknownKind) << kind;
        EXPECT_EQ(open_item(key, kind, kItem, 1, env).error(), VaultError::UnknownKind) << kind;
    }
    // Only the lower-case form with hyphens counts as an id: upper case, missing hyphens and a
    // valid id with more text behind it are all refused.
    for (const char* id : {"3B5D8C2E-9F41-4A6B-B7C8-0123456789AB", "", "3b5d8c2e9f414a6bb7c80123456789ab",
                           "3b5d8c2e-9f41-4a6b-b7c8-0123456789ab|1"}) {
        EXPECT_EQ(seal_item(key, "identity", id, 1, "x").error(), VaultError::BadItemId) << id;
        EXPECT_EQ(open_item(key, "identity", id, 1, env).error(), VaultError::BadItemId) << id;
    }
    // The kind is looked at before the id, the id before the size.
    EXPECT_EQ(seal_item(key, "x", "y", 1, std::string(kMaxItemPlaintext + 1, 'a')).error(), VaultError::UnknownKind);
    EXPECT_EQ(seal_item(key, "identity", "y", 1, std::string(kMaxItemPlaintext + 1, 'a')).error(),
              VaultError::BadItemId);
}

TEST(Items, SizeLimits) {
    Key32 key = test_key(3);
    std::string most(kMaxItemPlaintext, 'p');
    std::string env = sealed(key, "appearance", kItem, 2, most);
    Outcome<Secret> back = open_item(key, "appearance", kItem, 2, env);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), most.size());
    EXPECT_EQ(seal_item(key, "appearance", kItem, 2, most + "p").error(), VaultError::TooLarge);

    // Sizes are unsigned: if the envelope were longer than the limit, the subtraction on the next
    // line would wrap round to a huge padding length.
    ASSERT_LT(env.size(), kMaxEnvelopeText);
    // White space after a JSON value is legal, so the padding reaches the limit of 786432
    // characters (768 × 1024) without changing the content. One more space is then refused for its
    // size alone.
    std::string padded = env + std::string(kMaxEnvelopeText - env.size(), ' ');
    ASSERT_EQ(padded.size(), 786432u);
    EXPECT_TRUE(open_item(key, "appearance", kItem, 2, padded));
    EXPECT_EQ(open_item(key, "appearance", kItem, 2, padded + " ").error(), VaultError::TooLarge);
}

// Key, revision and plaintext stay the same over 64 seals, so only the nonce can make the
// ciphertexts differ. AES-GCM loses its protection when a nonce repeats under one key; a repeat
// would leave a set with fewer than 64 entries.
TEST(Items, FreshNonceForEverySeal) {
    Key32 key = test_key(4);
    std::set<std::string> nonces, texts;
    for (int i = 0; i < 64; ++i) {
        std::string env = sealed(key, "identity", kItem, 5, "same plaintext");
        json j = json::parse(env);
        nonces.insert(j["nonce"].get<std::string>());
        texts.insert(j["ct"].get<std::string>());
    }
    EXPECT_EQ(nonces.size(), 64u);
    EXPECT_EQ(texts.size(), 64u);
}

TEST(Items, EveryChangedCharacterFails) {
    Key32 key = test_key(5);
    const std::string env = sealed(key, "appearance", kItem, 9, "{\"name\":\"Initials\",\"size\":12}");
    for (size_t i = 0; i < env.size(); ++i) {
        for (char sub : {'A', 'B', 'z', '-', '_', '0', '"', ' ', '}'}) {
            // Putting the same character back leaves the envelope whole, and it would rightly
            // open.
            if (env[i] == sub) continue;
            std::string t = env;
            t[i] = sub;
            // The error is left open because it depends on the place: a lost brace breaks the JSON
            // and gives NotAVault, while another letter in the nonce still decodes and gives
            // Wrong.
            EXPECT_FALSE(open_item(key, "appearance", kItem, 9, t)) << t;
        }
    }
    for (size_t n = 0; n < env.size(); ++n) {
        Outcome<Secret> r = open_item(key, "appearance", kItem, 9, env.substr(0, n));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error(), VaultError::NotAVault);
    }
}

// The bytes are changed after decoding and then encoded again, so the envelope stays well-formed
// and the error has to be Wrong. The 25 bytes of plaintext give a ct of 25 + 16 = 41 bytes; with
// the 12 of the nonce and two bits for each byte that makes 106 openings.
TEST(Items, EveryFlippedByteIsWrong) {
    Key32 key = test_key(6);
    const std::string env = sealed(key, "identity", kItem, 3, "a certificate and its key");
    json j = json::parse(env);
    for (const char* field : {"nonce", "ct"}) {
        std::string bytes;
        ASSERT_TRUE(base64url_decode(j[field].get<std::string>(), bytes));
        for (size_t i = 0; i < bytes.size(); ++i) {
            for (unsigned char bit : {0x01, 0x80}) {
                std::string b = bytes;
                b[i] = static_cast<char>(b[i] ^ bit);
                json t = j;
                t[field] = base64url_encode(b);
                Outcome<Secret> r = open_item(key, "identity", kItem, 3, t.dump());
                ASSERT_FALSE(r) << field << i;
                EXPECT_EQ(r.error(), VaultError::Wrong) << field << i;
            }
        }
    }
}

TEST(Items, EnvelopeShape) {
    Key32 key = test_key(9);
    const std::string env = sealed(key, "identity", kItem, 1, "hello");
    const json j = json::parse(env);
    std::string nonce, ct;
    ASSERT_TRUE(base64url_decode(j["nonce"].get<std::string>(), nonce));
    ASSERT_TRUE(base64url_decode(j["ct"].get<std::string>(), ct));
    EXPECT_EQ(nonce.size(), 12u);
    EXPECT_EQ(ct.size(), 5u + 16u);

    // Each call starts from a fresh copy of j, so the changes do not add up and each case has one
    // altered member.
    auto with = [&](const char* key_name, json value) {
        json t = j;
        t[key_name] = std::move(value);
        return t.dump();
    };
    // These fail on form: a nonce of 11 or 13 bytes, a ct of 15 bytes that cannot even hold the
    // 16-byte tag, padding signs, a plus sign from the ordinary Base64 alphabet. Duplicate members
    // are spliced in as text because a json object holds one value per name.
    std::string not_a_vault[] = {
        with("nonce", base64url_encode(nonce.substr(0, 11))),
        with("nonce", base64url_encode(nonce + "x")),
        with("ct", base64url_encode(ct.substr(0, 15))),
        with("ct", ""),
        with("nonce", j["nonce"].get<std::string>() + "=="),
        with("ct", j["ct"].get<std::string>() + "="),
        with("nonce", "AAECAwQFBgcICQo+"),
        with("v", 2),
        with("v", 0),
        with("v", "1"),
        with("alg", "a256gcm"),
        with("alg", "A128GCM"),
        with("ct", nullptr),
        replaced(env, "\"ct\":", "\"ct\":\"AAAA\",\"ct\":"),
        replaced(env, "{\"v\":1,", "{\"v\":1,\"v\":1,"),
        env + "]",
        "[" + env + "]",
        "",
    };
    for (const std::string& t : not_a_vault) {
        Outcome<Secret> r = open_item(key, "identity", kItem, 1, t);
        ASSERT_FALSE(r) << t;
        EXPECT_EQ(r.error(), VaultError::NotAVault) << t;
    }
    json extra = j;
    extra["future"] = {{"a", json::array({1, 2})}};
    std::string readable[] = {extra.dump(), j.dump(4), "\n" + env + "\t\r\n"};
    for (const std::string& t : readable) {
        Outcome<Secret> r = open_item(key, "identity", kItem, 1, t);
        ASSERT_TRUE(r) << t;
        EXPECT_EQ(r->view(), "hello");
    }
}

TEST(ItemIds, RandomVersionFourInTheIdForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 256; ++i) {
        Outcome<std::string> id = new_item_id();
        ASSERT_TRUE(id);
        EXPECT_TRUE(valid_item_id(*id)) << *id;
        // In the 8-4-4-4-12 layout index 14 opens the third group and holds the version. Index 19
        // opens the fourth and holds the variant, whose top bits are 10, which leaves 8, 9, a or
        // b.
        EXPECT_EQ((*id)[14], '4');
        EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 256u);
}

// The random source failing at any one of its draws ends the operation with
// NoRandom and nothing else.
thread_local int draws_left = -1;
// One call is one draw. With a count of 2, two draws succeed and the third fails; 0 stays 0, so
// later draws fail too, and a negative count never runs out. The bytes are the same on each draw
// (7, 38, 69 and so on), so nothing may expect distinct values while the hook is in.
bool failing_random(unsigned char* p, size_t n) {
    if (draws_left == 0) return false;
    if (draws_left > 0) --draws_left;
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 31 + 7);
    return true;
}

// The hook stays in for the lifetime of the object. The count is per thread, so the operation
// under test has to draw on the thread that built the object. The destructor leaves the count as
// it is, since the next constructor sets it anew.
struct RandomFails {
    explicit RandomFails(int after) {
        draws_left = after;
        detail::set_random_hook_for_tests(failing_random);
    }
    ~RandomFails() { detail::set_random_hook_for_tests(nullptr); }
};

TEST(NoRandomSource, EndsEveryOperation) {
    // Must come before the first RandomFails: shared_vault builds the vault on first use and
    // aborts the program if that fails, as it would with the failing source in place.
    const NewVault& v = shared_vault();
    // create_vault with a recovery key draws six times: key, id, salt, nonce, recovery key, nonce.
    for (int after = 0; after < 6; ++after) {
        RandomFails f(after);
        Outcome<NewVault> made = create_vault(kPassphrase, true, kQuick);
        ASSERT_FALSE(made) << after;
        EXPECT_EQ(made.error(), VaultError::NoRandom);
    }
    {
        // Together with the loop above this pins the number: five draws are too few and six are
        // enough. A draw added to create_vault would fail here.
        RandomFails f(6);
        EXPECT_TRUE(create_vault(kPassphrase, true, kQuick));
    }
    for (int after = 0; after < 2; ++after) {
        RandomFails f(after);
        EXPECT_EQ(rewrap_vault(v.record, v.key, kPassphrase, kQuick).error(), VaultError::NoRandom);
        EXPECT_EQ(new_recovery_key(v.record, v.key).error(), VaultError::NoRandom);
    }
    RandomFails f(0);
    EXPECT_EQ(seal_item(v.key, "identity", kItem, 1, "x").error(), VaultError::NoRandom);
    EXPECT_EQ(new_item_id().error(), VaultError::NoRandom);
}

}  // namespace
}  // namespace zirn::vault
