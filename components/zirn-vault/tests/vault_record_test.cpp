/*
 * Checks a vault record from two sides: as text, where the reader must take ordinary JSON
 * variations and refuse whatever is not exactly one record, and as a lock, where a passphrase or a
 * recovery key must give back the same vault key. The text tests use a fixed record with no real
 * cryptography behind it; many unlocking tests share one real vault and alter copies of its
 * record, because each passphrase attempt can cost an Argon2id run. Reading checks the form and
 * unlocking checks the Argon2id settings, so a record can parse and still refuse its passphrase.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vault_crypto.h"
#include "vault_test_util.h"
#include "zirn/vault.h"

namespace zirn::vault {
namespace {

using namespace zirn::vault::testing;
using json = nlohmann::json;

// Also the id that wrapped_elsewhere binds its wrap to, and the foreign id a real record is moved
// to further down. It has to keep the lower-case form with hyphens, or the reader refuses every
// text built from it.
const char* kId = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

// A record with fixed texts: what the reader and writer see, without crypto.
VaultRecord fixed_record() {
    // The recovery member stays unset here; tests that need one add it themselves.
    VaultRecord r;
    r.vault_id = kId;
    r.kdf = {"argon2id", 65536, 3, 1, "AAECAwQFBgcICQoLDA0ODw"};
    r.wrap = {1, "A256GCM", "AAECAwQFBgcICQoL", "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"};
    return r;
}

TEST(RecordText, CompactInTheRecordsOrder) {
    VaultRecord r = fixed_record();
    // The expected text is spelled out by hand because the json library would sort the names, and
    // the order is what is being checked.
    std::string wrap = R"({"v":1,"alg":"A256GCM","nonce":"AAECAwQFBgcICQoL","ct":")" + r.wrap.ct + "\"}";
    std::string want = R"({"v":1,"vault_id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","kdf":{"alg":"argon2id","m":65536,)"
                       R"("t":3,"p":1,"salt":"AAECAwQFBgcICQoLDA0ODw"},"wrap":)" +
                       wrap + "}";
    EXPECT_EQ(vault_record_text(r), want);
    r.recovery = r.wrap;
    // Dropping the closing brace and adding the member shows that recovery comes last and that the
    // rest of the text does not change.
    EXPECT_EQ(vault_record_text(r), want.substr(0, want.size() - 1) + ",\"recovery\":" + wrap + "}");

    Outcome<VaultRecord> back = parse_vault_record(vault_record_text(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

TEST(RecordText, ReadsOrdinaryJson) {
    std::string base = vault_record_text(fixed_record());
    json j = json::parse(base);
    j["unknown"] = {{"deep", {{"deeper", {1, 2, {{"x", nullptr}}}}}}};
    j["kdf"]["note"] = "ignored";
    j["wrap"]["extra"] = json::array({1, 2, 3});
    // A null recovery reads the same as none at all, which is why the result below equals the
    // fixed record.
    j["recovery"] = nullptr;
    std::string texts[] = {
        j.dump(2),                                   // white space, keys sorted differently
        " \t\r\n" + base + " \n",
        replaced(base, "{\"v\":1,", "{\"future\":[[],{}],\"v\":1,"),
    };
    for (const std::string& t : texts) {
        Outcome<VaultRecord> r = parse_vault_record(t);
        ASSERT_TRUE(r) << t;
        EXPECT_EQ(*r, fixed_record()) << t;
        EXPECT_FALSE(r->recovery);
    }
}

TEST(RecordText, RefusesWhatIsNotExactlyOneRecord) {
    std::string base = vault_record_text(fixed_record());
    // Walks down to the parent of the last name and erases that name there: for kdf, alg it stops
    // at the kdf object and removes alg. The path must not be empty, since the loop looks one step
    // ahead from its first entry.
    auto without = [&](std::initializer_list<const char*> path) {
        json j = json::parse(base);
        json* at = &j;
        auto it = path.begin();
        for (; std::next(it) != path.end(); ++it) at = &(*at)[*it];
        at->erase(*it);
        return j.dump();
    };
    // Indexing creates a member that is not there, so this can also add recovery, which the base
    // text lacks.
    auto with = [&](std::initializer_list<const char*> path, json value) {
        json j = json::parse(base);
        json* at = &j;
        for (const char* k : path) at = &(*at)[k];
        *at = std::move(value);
        return j.dump();
    };
    // Cases the json library cannot write, such as duplicate names or 65536.0 in place of 65536,
    // are made by replacing text; the others go through the two helpers. 4294967296 is one more
    // than 32 bits can hold. The four altered salts are one byte short, one byte long, padded, and
    // ending in x instead of w: 22 characters carry 132 bits for 128, and the four spare bits must
    // be zero, as in w (48) but not in x (49).
    std::string refused[] = {
        // duplicate keys, at every depth
        replaced(base, "{\"v\":1,", "{\"v\":1,\"v\":1,"),
        replaced(base, "\"m\":65536", "\"m\":65536,\"m\":65536"),
        replaced(base, "{\"v\":1,", "{\"x\":{\"a\":{\"b\":1,\"b\":1}},\"v\":1,"),
        replaced(base, "\"ct\":", "\"ct\":\"AA\",\"ct\":"),
        // required members missing
        without({"v"}), without({"vault_id"}), without({"kdf"}), without({"wrap"}), without({"kdf", "alg"}),
        without({"kdf", "m"}), without({"kdf", "t"}), without({"kdf", "p"}), without({"kdf", "salt"}),
        without({"wrap", "v"}), without({"wrap", "alg"}), without({"wrap", "nonce"}), without({"wrap", "ct"}),
        // numbers that are not integers from 0 to 4294967295
        replaced(base, "\"m\":65536", "\"m\":65536.0"), replaced(base, "\"m\":65536", "\"m\":6.5536e4"),
        replaced(base, "\"m\":65536", "\"m\":-65536"), replaced(base, "\"m\":65536", "\"m\":4294967296"),
        replaced(base, "\"m\":65536", "\"m\":18446744073709551616"), replaced(base, "{\"v\":1,", "{\"v\":-0,"),
        replaced(base, "{\"v\":1,", "{\"v\":1.0,"),
        // wrong types
        with({"v"}, "1"), with({"vault_id"}, 5), with({"kdf"}, json::array()), with({"kdf", "salt"}, nullptr),
        with({"wrap"}, nullptr), with({"wrap"}, "x"), with({"recovery"}, "none"), with({"recovery"}, false),
        with({"recovery"}, json::object()), with({"wrap", "nonce"}, json::array({"AAEC"})),
        // not this format
        with({"v"}, 2), with({"kdf", "alg"}, "Argon2id"), with({"kdf", "alg"}, "argon2i"),
        with({"vault_id"}, "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0"), with({"vault_id"}, "0f1e2d3c4b5a49788796a5b4c3d2e1f0"),
        with({"kdf", "salt"}, "AAECAwQFBgcICQoLDA0O"), with({"kdf", "salt"}, "AAECAwQFBgcICQoLDA0ODxA"),
        with({"kdf", "salt"}, "AAECAwQFBgcICQoLDA0ODw=="), with({"kdf", "salt"}, "AAECAwQFBgcICQoLDA0ODx"),
        with({"wrap", "v"}, 2), with({"wrap", "alg"}, "A128GCM"), with({"wrap", "alg"}, "a256gcm"),
        with({"recovery"}, {{"v", 2}, {"alg", "A256GCM"}, {"nonce", "AAECAwQFBgcICQoL"}, {"ct", "AA"}}),
        // not one JSON object
        base + "x", base + "{}", base + ",", base.substr(0, base.size() - 1), "[" + base + "]", "", "null", "1",
        // a lone surrogate and bytes that are not UTF-8
        replaced(base, kId, "\\ud800"), replaced(base, "{\"v\":1,", "{\"x\":\"\\udc00\",\"v\":1,"),
        replaced(base, "{\"v\":1,", "{\"x\":\"\xff\",\"v\":1,"),
        // nesting past the reader's depth in a member it would otherwise ignore
        replaced(base, "{\"v\":1,", "{\"x\":" + std::string(40, '[') + std::string(40, ']') + ",\"v\":1,"),
    };
    for (const std::string& t : refused) {
        Outcome<VaultRecord> r = parse_vault_record(t);
        // An expectation and not an assertion, so one run lists each text that was wrongly
        // accepted; the error is read only when there is one.
        EXPECT_FALSE(r) << t;
        if (!r) {
            EXPECT_EQ(r.error(), VaultError::NotAVault) << t;
        }
    }
}

TEST(RecordText, LengthLimitCountsBytes) {
    std::string base = vault_record_text(fixed_record());
    // Trailing spaces bring a good record to exactly 4096 bytes, so the limit itself is still
    // allowed. One more space gives TooLarge, not NotAVault, which tells an oversized text from a
    // malformed one.
    std::string at_limit = base + std::string(kMaxRecordText - base.size(), ' ');
    ASSERT_EQ(at_limit.size(), 4096u);
    EXPECT_TRUE(parse_vault_record(at_limit));
    Outcome<VaultRecord> over = parse_vault_record(at_limit + " ");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), VaultError::TooLarge);
}

TEST(RecordText, SettingsOutOfRangeStillReadAndCheck) {
    // 19455 and 262145 lie one step outside the accepted memory range, and the other two are the
    // ends of what 32 bits can hold. The reader keeps such values as they are.
    for (uint32_t m : {0u, 19455u, 262145u, 4294967295u}) {
        VaultRecord r = fixed_record();
        r.kdf.m = m;
        Outcome<VaultRecord> back = parse_vault_record(vault_record_text(r));
        ASSERT_TRUE(back) << m;
        EXPECT_EQ(back->kdf.m, m);
        // check_vault_record reports a problem, so false means that it found none. Settings out of
        // range are not its concern; they come up as KdfSettings when a passphrase is tried.
        EXPECT_FALSE(check_vault_record(*back));
    }
}

TEST(Vault, CreateThenUnlockEitherWay) {
    const NewVault& v = shared_vault();
    EXPECT_TRUE(valid_item_id(v.record.vault_id));
    EXPECT_EQ(v.record.vault_id[14], '4');
    EXPECT_EQ(v.record.kdf.params(), kQuick);
    ASSERT_TRUE(v.recovery_key);
    EXPECT_FALSE(check_vault_record(v.record));

    // Unlocking works on the record after a trip through its text, so a field lost or altered in
    // writing or reading would show up as a failed unlock.
    Outcome<VaultRecord> read = parse_vault_record(vault_record_text(v.record));
    ASSERT_TRUE(read);
    Outcome<Key32> by_pass = unlock_vault(*read, Passphrase{kPassphrase});
    ASSERT_TRUE(by_pass);
    EXPECT_EQ(*by_pass, v.key);
    Outcome<Key32> by_key = unlock_vault(*read, RecoveryKey{v.recovery_key->view()});
    ASSERT_TRUE(by_key);
    EXPECT_EQ(*by_key, v.key);

    // An empty passphrase is merely Wrong here, because the length rule belongs to creating and
    // rewrapping. For recovery keys the two errors differ in kind: a well-formed key of another
    // vault is Wrong, while one that lacks its last group, or is no such key at all, is
    // NotRecoveryKey.
    struct Bad {
        VaultSecret secret;
        VaultError want;
    } bad[] = {
        {Passphrase{"correct horse batterY"}, VaultError::Wrong},
        {Passphrase{"correct horse battery "}, VaultError::Wrong},  // taken exactly as given
        {Passphrase{""}, VaultError::Wrong},
        {RecoveryKey{"AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4"}, VaultError::Wrong},
        {RecoveryKey{"AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO"}, VaultError::NotRecoveryKey},
        {RecoveryKey{kPassphrase}, VaultError::NotRecoveryKey},
    };
    for (const Bad& b : bad) {
        Outcome<Key32> k = unlock_vault(*read, b.secret);
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error(), b.want);
    }
}

TEST(Vault, WithoutRecoveryKey) {
    Outcome<NewVault> v = create_vault(kPassphrase, false, kQuick);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->recovery_key);
    EXPECT_FALSE(v->record.recovery);
    // The member is left out of the text altogether, not written as null.
    EXPECT_EQ(vault_record_text(v->record).find("recovery"), std::string::npos);
    Outcome<Key32> k = unlock_vault(v->record, RecoveryKey{"AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4"});
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), VaultError::NoRecovery);
    // NoRecovery comes before the key text is looked at.
    EXPECT_EQ(unlock_vault(v->record, RecoveryKey{"not a key"}).error(), VaultError::NoRecovery);
}

TEST(Vault, NewPassphrasesCountCharactersNotBytes) {
    // The seven accented letters take 14 bytes and the seven emoji 28, so a rule that counted
    // bytes would let both through.
    const char* short_ones[] = {"abcdefg", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa0\xc3\xa7",  // 7 letters
                                "\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91"
                                "\xf0\x9f\x94\x91\xf0\x9f\x94\x91",  // 7 emoji, 28 bytes
                                ""};
    const NewVault& v = shared_vault();
    for (const char* p : short_ones) {
        // TooShort comes first, before the settings are looked at.
        EXPECT_EQ(create_vault(p, true, KdfParams{1, 1, 0}).error(), VaultError::TooShort) << p;
        EXPECT_EQ(rewrap_vault(v.record, v.key, p, KdfParams{1, 1, 0}).error(), VaultError::TooShort) << p;
    }
    // Eight letters in 16 bytes: the shortest length that is accepted.
    const char* eight = "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa0\xc3\xa7\xc3\xb1";
    Outcome<NewVault> made = create_vault(eight, false, kQuick);
    ASSERT_TRUE(made);
    Outcome<Key32> k = unlock_vault(made->record, Passphrase{eight});
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, made->key);
}

TEST(Vault, SettingsOutsideTheirRangesAreRefused) {
    const NewVault& v = shared_vault();
    // Each set breaks one range by a single step and keeps the other two values of kQuick: memory
    // 19455 and 262145, passes 1 and 11, lanes 0 and 5.
    KdfParams bad[] = {{19455, 2, 1}, {262145, 2, 1}, {19456, 1, 1}, {19456, 11, 1}, {19456, 2, 0}, {19456, 2, 5}};
    for (const KdfParams& k : bad) {
        EXPECT_EQ(create_vault(kPassphrase, false, k).error(), VaultError::KdfSettings) << k.m << k.t << k.p;
        EXPECT_EQ(rewrap_vault(v.record, v.key, kPassphrase, k).error(), VaultError::KdfSettings);
        // A stored record asking for them reads but does not unlock by passphrase;
        // its recovery key still opens it.
        VaultRecord stored = v.record;
        // Only the copy is changed, and its wraps stay valid. The recovery key still opens it
        // because that way neither runs Argon2id with these settings nor binds them into the
        // recovery wrap.
        stored.kdf.m = k.m, stored.kdf.t = k.t, stored.kdf.p = k.p;
        Outcome<VaultRecord> read = parse_vault_record(vault_record_text(stored));
        ASSERT_TRUE(read);
        EXPECT_EQ(unlock_vault(*read, Passphrase{kPassphrase}).error(), VaultError::KdfSettings);
        Outcome<Key32> by_key = unlock_vault(*read, RecoveryKey{v.recovery_key->view()});
        ASSERT_TRUE(by_key);
        EXPECT_EQ(*by_key, v.key);
    }
}

// A wrap made elsewhere, by hand from the format: the passphrase, the
// settings and the plaintext are the test's.
VaultRecord wrapped_elsewhere(std::string_view passphrase, const KdfParams& k, std::string_view plaintext) {
    VaultRecord r = fixed_record();
    // The salt has the 16 bytes and the nonce the 12 bytes that the reader insists on.
    std::string salt = "0123456789abcdef", nonce = "nonce-twelve";
    r.kdf = {"argon2id", k.m, k.t, k.p, base64url_encode(salt)};
    Key32 kek;
    EXPECT_TRUE(detail::argon2id(passphrase, salt, {}, {}, k.m, k.t, k.p, kek.data(), 32));
    std::string ct;
    // The associated data names the format, the role of the wrap and the vault id. It has to match
    // byte for byte what unlock_vault puts together from the record, whose id is kId; otherwise
    // the tag does not verify and the result is Wrong.
    EXPECT_TRUE(detail::gcm_seal(kek, nonce, std::string("zirn-vault-1|wrap|") + kId, plaintext, ct));
    r.wrap = {1, "A256GCM", base64url_encode(nonce), base64url_encode(ct)};
    return r;
}

TEST(Vault, UnlockingAppliesNoLengthRule) {
    std::string key(32, '\x5a');
    // Seven characters are one fewer than create_vault accepts, so only a wrap made by hand can
    // carry this passphrase. It must open all the same, or an existing vault would be shut out by
    // a rule meant for new passphrases.
    VaultRecord r = wrapped_elsewhere("seven77", KdfParams{19456, 2, 4}, key);
    Outcome<Key32> k = unlock_vault(r, Passphrase{"seven77"});
    ASSERT_TRUE(k);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k->data()), 32), key);
}

TEST(Vault, AWrapThatIsNoKeyIsNotAVault) {
    // The passphrase is right and the tag verifies, but the content is not 32 bytes long. That
    // makes the record malformed, so the answer is NotAVault and not Wrong.
    for (size_t n : {0u, 31u, 33u, 64u}) {
        VaultRecord r = wrapped_elsewhere(kPassphrase, kQuick, std::string(n, '\x01'));
        EXPECT_EQ(unlock_vault(r, Passphrase{kPassphrase}).error(), VaultError::NotAVault) << n;
    }
}

TEST(Vault, WrapsCannotStandInForEachOther) {
    const NewVault& v = shared_vault();
    VaultRecord swapped = v.record;
    // Needs a vault that has a recovery wrap, as the shared one does. Both wraps have the same
    // shape, so the swapped record is still well-formed and the refusal has to come from the
    // decryption.
    std::swap(swapped.wrap, *swapped.recovery);
    EXPECT_EQ(unlock_vault(swapped, Passphrase{kPassphrase}).error(), VaultError::Wrong);
    EXPECT_EQ(unlock_vault(swapped, RecoveryKey{v.recovery_key->view()}).error(), VaultError::Wrong);

    // Moved to another vault id, neither wrap opens.
    VaultRecord moved = v.record;
    // Both wraps and both secrets stay as they were; the id alone is enough to stop them, since it
    // is part of what each wrap authenticates.
    moved.vault_id = kId;
    EXPECT_EQ(unlock_vault(moved, Passphrase{kPassphrase}).error(), VaultError::Wrong);
    EXPECT_EQ(unlock_vault(moved, RecoveryKey{v.recovery_key->view()}).error(), VaultError::Wrong);
}

// Each character of the recovery wrap's texts changed: the record no longer
// reads, or no longer opens. Changes to the salt and the passphrase wrap are
// checked on a sample, each costing an Argon2id.
TEST(Vault, TamperedRecordsNeverOpen) {
    const NewVault& v = shared_vault();
    const std::string text = vault_record_text(v.record);
    const std::string recovery_ct = v.record.recovery->ct, recovery_nonce = v.record.recovery->nonce;
    // Either outcome counts as a refusal: the text no longer reads, or it reads and the secret
    // does not open it.
    auto fails = [&](const std::string& t, const VaultSecret& s) {
        Outcome<VaultRecord> r = parse_vault_record(t);
        if (!r) return true;
        return !unlock_vault(*r, s);
    };
    size_t from = text.find("\"recovery\":");
    ASSERT_NE(from, std::string::npos);
    // Starts at the quote before the name, so the name itself is altered too. A renamed member is
    // unknown and ignored, which leaves a record without recovery, and that fails as well.
    for (size_t i = from; i < text.size(); ++i) {
        for (char sub : {'A', 'g', '-', '_', '0'}) {
            if (text[i] == sub) continue;
            std::string t = text;
            t[i] = sub;
            EXPECT_TRUE(fails(t, RecoveryKey{v.recovery_key->view()})) << t;
        }
    }
    // None of the four places in the 36-character id is a hyphen or the version or variant digit,
    // and a and b are both hex digits. The id therefore stays well-formed, and the record has to
    // fail because the wraps are bound to the old one.
    for (size_t i : {size_t(0), size_t(5), size_t(20), size_t(35)}) {
        std::string t = text;
        size_t at = t.find(v.record.vault_id) + i;
        t[at] = t[at] == 'a' ? 'b' : 'a';
        EXPECT_TRUE(fails(t, RecoveryKey{v.recovery_key->view()})) << t;
        EXPECT_TRUE(fails(t, Passphrase{kPassphrase})) << t;
    }
    const std::string& salt = v.record.kdf.salt;
    const std::string& ct = v.record.wrap.ct;
    const std::string& nonce = v.record.wrap.nonce;
    // The last character of the salt is not among the places, since it holds spare bits. The nonce
    // (12 bytes, 16 characters) and the ct (32 + 16 = 48 bytes, 64 characters) have none, so their
    // last characters, 15 and 63, can be changed and still decode.
    std::pair<const std::string*, size_t> spots[] = {{&salt, 0}, {&salt, 10}, {&nonce, 0}, {&nonce, 15},
                                                     {&ct, 0},   {&ct, 30},   {&ct, ct.size() - 1}};
    for (auto [field, i] : spots) {
        std::string changed = *field;
        // A and B are both in the alphabet, so the text still decodes; choosing between them makes
        // sure that the character really changes.
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        std::string t = replaced(text, *field, changed);
        EXPECT_TRUE(fails(t, Passphrase{kPassphrase})) << t;
    }
}

TEST(Vault, RewrapKeepsTheKeyAndTheRecoveryWrap) {
    const NewVault& v = shared_vault();
    Outcome<VaultRecord> r = rewrap_vault(v.record, v.key, "a new passphrase", KdfParams{19456, 3, 2});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vault_id, v.record.vault_id);
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between macro arguments.
    EXPECT_EQ(r->kdf.params(), (KdfParams{19456, 3, 2}));
    EXPECT_NE(r->kdf.salt, v.record.kdf.salt);
    // The recovery wrap can be carried over unchanged because the vault key and the id it is bound
    // to stay the same; the old recovery key therefore goes on working, as checked below.
    EXPECT_EQ(r->recovery, v.record.recovery);
    EXPECT_FALSE(check_vault_record(*r));
    // The old passphrase fails on the new record only. The shared record is const and still opens
    // with it, so an older copy of a record keeps its old passphrase.
    EXPECT_EQ(unlock_vault(*r, Passphrase{kPassphrase}).error(), VaultError::Wrong);
    Outcome<Key32> k = unlock_vault(*r, Passphrase{"a new passphrase"});
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, v.key);
    Outcome<Key32> by_key = unlock_vault(*r, RecoveryKey{v.recovery_key->view()});
    ASSERT_TRUE(by_key);
    EXPECT_EQ(*by_key, v.key);

    Outcome<NewVault> plain = create_vault(kPassphrase, false, kQuick);
    ASSERT_TRUE(plain);
    Outcome<VaultRecord> r2 = rewrap_vault(plain->record, plain->key, "a new passphrase", kQuick);
    ASSERT_TRUE(r2);
    // Rewrapping does not add a recovery wrap to a vault that has none.
    EXPECT_FALSE(r2->recovery);
}

TEST(Vault, NewRecoveryKeyRetiresTheOldOne) {
    const NewVault& v = shared_vault();
    auto made = new_recovery_key(v.record, v.key);
    ASSERT_TRUE(made);
    // Both names refer into made, which therefore has to live as long as they are used.
    const auto& [record, text] = *made;
    EXPECT_NE(text.view(), v.recovery_key->view());
    EXPECT_EQ(record.vault_id, v.record.vault_id);
    EXPECT_EQ(record.kdf, v.record.kdf);
    // The passphrase side is carried over untouched, so a new recovery key needs neither the
    // passphrase nor a run of Argon2id.
    EXPECT_EQ(record.wrap, v.record.wrap);
    // The old key is still well-formed, hence Wrong and not NotRecoveryKey: the new record holds a
    // single recovery wrap, made for the new key.
    EXPECT_EQ(unlock_vault(record, RecoveryKey{v.recovery_key->view()}).error(), VaultError::Wrong);
    Outcome<Key32> k = unlock_vault(record, RecoveryKey{text.view()});
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, v.key);

    // A vault made without one gets its first.
    Outcome<NewVault> plain = create_vault(kPassphrase, false, kQuick);
    ASSERT_TRUE(plain);
    auto first = new_recovery_key(plain->record, plain->key);
    ASSERT_TRUE(first);
    Outcome<Key32> k2 = unlock_vault(first->first, RecoveryKey{first->second.view()});
    ASSERT_TRUE(k2);
    EXPECT_EQ(*k2, plain->key);
}

}  // namespace
}  // namespace zirn::vault
