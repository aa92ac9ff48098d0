// A style's sync record, the style hash, sealing items as JSON, and the
// certificates that travel as identity items.
#include <gtest/gtest.h>

#include "memory_remote.h"
#include "certs/cert_passwords.h"
#include "certs/cert_store_fixture.h"
#include "sync/items.h"
#include "zirn/vault_codec.h"

using namespace tomel;
using namespace tomel::testing;
using json = nlohmann::json;
using zirn::RemoteError;
using zirn::vault::Key32;

namespace {

// Checks the pieces a sync run is built from, without running one: reading and writing a style's
// sync record, hashing and sealing styles, turning failures into texts, and moving certificates in
// and out of the account. Uploads go to an in-memory remote that keeps the envelopes and logs each
// put with its base revision, so a test can open what was sent. The two vault ids stand for the
// current vault and another one. The certificate tests at the end add a real store, which needs
// the vault's key before it takes an account certificate.
const std::string kV = "0f8fad5b-d9cb-469f-a165-70867728950e", kW = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kItem = "5a6d3e2c-58f4-4b2d-9a8e-0c1d2e3f4a5b";

Key32 key_of(unsigned char b) {
    Key32::Bytes k{};
    k.fill(b);
    return Key32(k);
}

}  // namespace

// One member of the wrong type discards the whole record: a numeric uuid beside "rev":2 gives
// revision 0, not 2. A record read only in part could pair a revision with the wrong item.
TEST(SyncRecord, UnreadableOrMissingRecordsReadAsNeverSynced) {
    const AppearanceSync none{};
    for (const char* style : {R"({"id":"a"})", R"({"id":"a","sync":"x"})", R"({"id":"a","sync":{"rev":"4"}})",
                              R"({"id":"a","sync":{"rev":-1}})", R"({"id":"a","sync":{"uuid":3,"rev":2}})",
                              R"({"id":"a","sync":{"off":1}})", R"("text")"})
        EXPECT_EQ(parse_appearance_sync(json::parse(style)), none) << style;
    // A null uuid counts as absent and an unknown member is ignored, so neither spoils the rest of
    // the record.
    AppearanceSync s = parse_appearance_sync(
        json::parse(R"({"sync":{"rev":4,"uuid":null,"vault":")" + kV + R"(","hash":"h","other":[1]}})"));
    EXPECT_EQ(s, (AppearanceSync{false, std::nullopt, 4, kV, "h"}));
}

TEST(SyncRecord, WrittenInKeyOrderWithOptionalMembersLeftOut) {
    json style = json::parse(R"({"name":"N","id":"a","sync":{"rev":9}})");
    // The old record is replaced, not merged: its revision 9 gives way to 0.
    EXPECT_EQ(write_appearance_sync(style, AppearanceSync{}).dump(), R"({"id":"a","name":"N","sync":{"off":false,"rev":0}})");
    EXPECT_EQ(write_appearance_sync(style, AppearanceSync{false, kItem, 3, kV, "abc"})["sync"].dump(),
              R"({"hash":"abc","off":false,"rev":3,"uuid":")" + kItem + R"(","vault":")" + kV + R"("})");
    // A style that is not an object has nowhere to hold a record and comes back unchanged.
    EXPECT_EQ(write_appearance_sync(json("text"), AppearanceSync{true, {}, 0, {}, {}}), json("text"));
    // Read back as written.
    AppearanceSync rec{true, kItem, 7, kW, "ff"};
    EXPECT_EQ(parse_appearance_sync(write_appearance_sync(style, rec)), rec);
}

TEST(SyncRecord, HashIgnoresMemberOrderAndSync) {
    json a = json::parse(R"({"id":"a","name":"N","kind":"typed","font":{"size":3,"face":"x"}})");
    std::string h = appearance_hash(a);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    // nlohmann::json sorts members while parsing, so after this line b differs from a only by its
    // sync member.
    json b = json::parse(R"({"font":{"face":"x","size":3},"kind":"typed","sync":{"rev":5},"name":"N","id":"a"})");
    EXPECT_EQ(appearance_hash(b), h);
    b["name"] = "M";
    EXPECT_NE(appearance_hash(b), h);
    // The sync record is left out of what is sealed, since it describes one device's view of the
    // item.
    EXPECT_EQ(appearance_plaintext(json::parse(R"({"sync":{"rev":1},"id":"a"})")).dump(),
              R"({"style":{"id":"a"},"v":1})");
    EXPECT_EQ(style_id(json::parse(R"({"id":3})")), "");
    // An id that is not a text reads as empty, so a search for the empty id finds this style.
    EXPECT_TRUE(has_style_with_id({json::parse(R"({"id":3})")}, ""));
    EXPECT_FALSE(has_style_with_id({json::parse(R"({"id":"b"})")}, "a"));
}

// A revision is only comparable within the vault that issued it. With a record at 4, the current
// vault gives base 4, while another vault or none gives 0, as for a new item.
TEST(SyncRecord, BaseRevisionCountsOnlyInTheCurrentVault) {
    EXPECT_EQ(base_revision(4, kV, kV), 4u);
    EXPECT_EQ(base_revision(4, kW, kV), 0u);
    EXPECT_EQ(base_revision(4, std::nullopt, kV), 0u);
}

TEST(SyncItems, AppearanceIsSealedForTheNextRevisionAndPutOnItsBase) {
    Key32 key = key_of(7);
    MemoryRemote remote;
    remote.items[kItem] = {"appearance", "old", 4};
    json style = json::parse(R"({"id":"a","name":"N","sync":{"rev":4}})");
    // The envelope is sealed before the service assigns a revision, so it has to be sealed for
    // base + 1: base 4 is sealed for 5, and the put still names 4.
    auto rev = upload_appearance(key, remote, 4, style, kItem);
    ASSERT_TRUE(rev) << zirn::sync_error_text(rev.error());
    EXPECT_EQ(*rev, 5u);
    EXPECT_EQ(remote.puts.back(), std::make_pair(kItem, uint64_t{4}));
    Result<json> opened = open_item_json(key, "appearance", kItem, 5, remote.items[kItem].envelope);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->dump(), R"({"style":{"id":"a","name":"N"},"v":1})");
    // Bound to its revision: opened as another fails.
    EXPECT_EQ(open_item_json(key, "appearance", kItem, 4, remote.items[kItem].envelope).error(),
              "An item in your account could not be opened (" + std::string(zirn::vault::error_text(zirn::vault::VaultError::Wrong)) + ").");

    // A record of another vault counts from 0, and the service refuses the stale base.
    auto stale = upload_appearance(key, remote, 0, style, kItem);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, RemoteError::Kind::Rev);
    // The refused put leaves the item at revision 5, so the earlier upload is not overwritten.
    EXPECT_EQ(remote.items[kItem].rev, 5u);
}

TEST(SyncItems, TooLargeAndUnreadablePlaintexts) {
    Key32 key = key_of(1);
    MemoryRemote remote;
    // The image alone is 600000 characters, which is over the limit. The upload reports this as a
    // Message error with a code before the colon, and nothing reaches the remote.
    json big = json::object({{"id", "a"}, {"image", std::string(600000, 'x')}});
    auto r = upload_appearance(key, remote, 0, big, kItem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (RemoteError{RemoteError::Kind::Message, 0,
                                      "too-large:This signature is too large to keep in your account. Use a smaller image."}));
    EXPECT_TRUE(remote.items.empty());
    // This envelope is sealed properly, so opening it succeeds and only the JSON parse fails. That
    // gives a different text from an envelope that does not open.
    auto env = zirn::vault::seal_item(key, "appearance", kItem, 1, "not json");
    ASSERT_TRUE(env);
    EXPECT_EQ(open_item_json(key, "appearance", kItem, 1, *env).error(),
              "An item in your account is not one Tomel can read.");
}

TEST(SyncItems, IdentityItemsReadBack) {
    std::string k = zirn::vault::base64url_encode("KEY"), c = zirn::vault::base64url_encode("CERT"),
                d = zirn::vault::base64url_encode("CA");
    // The certificate comes first in the resulting chain. A chain that is not an array is ignored,
    // and so are single entries that are not texts or do not decode, such as 1 and "**". The key
    // is checked before the certificate, so [1], which has neither, reports the key. Padding is
    // refused: the encoded key followed by "=" counts as no key.
    struct Case {
        std::string item, error;
        std::vector<std::string> chain;
    } cases[] = {
        {R"({"pkcs8":")" + k + R"(","cert":")" + c + R"(","chain":"x"})", "", {"CERT"}},
        {R"({"pkcs8":")" + k + R"(","cert":")" + c + R"(","chain":[1,")" + d + R"(","**"]})", "", {"CERT", "CA"}},
        {R"({"pkcs8":")" + k + R"(","cert":")" + c + R"("})", "", {"CERT"}},
        {R"({"pkcs8":")" + k + R"(=","cert":")" + c + R"("})", "A certificate in your account has no key.", {}},
        {R"({"cert":")" + c + R"("})", "A certificate in your account has no key.", {}},
        {R"({"pkcs8":")" + k + R"(","cert":5})", "A certificate in your account is missing its certificate.", {}},
        {R"([1])", "A certificate in your account has no key.", {}},
    };
    for (const Case& t : cases) {
        Result<KeyAndChain> r = import_identity_item(json::parse(t.item));
        EXPECT_EQ(r.error(), t.error) << t.item;
        if (r) {
            EXPECT_EQ(r->chain, t.chain) << t.item;
            EXPECT_EQ(r->pkcs8.view(), "KEY");
        }
    }
}

TEST(SyncItems, NotesAndOutcomeErrors) {
    using K = RemoteError::Kind;
    EXPECT_EQ(item_note_text({K::Rate, 30, {}}), "Waiting to send");
    EXPECT_EQ(item_note_text({K::Quota, 0, {}}), "No room in your account");
    EXPECT_EQ(item_note_text({K::Offline, 0, "offline:x"}), "Waiting for connection");
    EXPECT_EQ(item_note_text({K::Missing, 0, {}}), "That is no longer in your account.");
    EXPECT_EQ(item_note_text({K::Message, 0, "plain"}), "plain");
    // Only the part up to the first colon is dropped as a code, so later colons in the message
    // survive.
    EXPECT_EQ(item_note_text({K::Message, 0, "code:a: b"}), "a: b");
    SyncOutcome o;
    outcome_error(o, {K::Message, 0, "plain"});
    EXPECT_EQ(o.state, "error");
    EXPECT_EQ(o.message, "plain");
    // The same outcome is used again, so the second call must replace the "error" state left by
    // the first.
    outcome_error(o, {K::Offline, 0, "Could not reach the test service."});
    EXPECT_EQ(o.state, "offline");
    EXPECT_EQ(identity_unlock_error("vault-locked:Unlock signature sync first.").text, "Unlock this certificate to sync it");
    EXPECT_EQ(identity_unlock_error("locked:x").text, "Unlock this certificate to sync it");
    // Both locked codes become one note, but other errors keep their code, unlike in
    // item_note_text.
    EXPECT_EQ(identity_unlock_error("wrong-password:No.").text, "wrong-password:No.");
    // The members are compared as text in a fixed, unsorted order, so a new or moved member
    // changes this string.
    EXPECT_EQ(sync_outcome_json(SyncOutcome{}),
              R"({"state":"ok","message":"","appearances":[],"status":{},"sent":0,"received":0,"removed":0,"copies":0,"certificatesChanged":false})");
}

struct SyncIdentity : CertStore {
    Key32 key = key_of(9);
    // Hands the store the vault's key. Tests call it themselves because one of them first needs a
    // store without it.
    void follow(const std::string& vault) { set_vault_key(*store, vault, key.bytes()); }
    // The chain holds just the self-signed leaf, so there are no further certificates to send.
    KeyAndChain pair(const std::string& leaf) {
        KeyAndChain kc;
        kc.pkcs8 = KeySecret(ossl.key(leaf, kEcP256));
        kc.chain = {ossl.self_signed(leaf, "/CN=Synced " + leaf)};
        return kc;
    }
};

TEST_F(SyncIdentity, StoredUnderThePasswordAnyDeviceDerives) {
    KeyAndChain kc = pair("a");
    SyncMeta meta{false, kItem, 1, kV};
    EXPECT_EQ(store_account_certificate(*store, kc, meta).error(), "vault-locked:Unlock signature sync first.");
    EXPECT_TRUE(list_certificates(*store).empty());
    // The vault key is still not set here, so the missing id is reported ahead of the locked
    // vault.
    EXPECT_EQ(store_account_certificate(*store, kc, SyncMeta{}).error(), "the item has no id");
    follow(kV);
    Result<CertInfo> info = store_account_certificate(*store, kc, meta);
    ASSERT_TRUE(info) << info.error();
    CertMeta m = read_certificate_meta(*store, info->id);
    EXPECT_EQ(m.sync, meta);
    EXPECT_EQ(m.derived, kItem);
    EXPECT_EQ(m.derived_vault, kV);
    // The password comes from the vault key and the item id alone, so another device with both can
    // open this certificate without being told a password.
    Result<OpenedCertificate> opened = open_certificate(*store, info->id, derived_password(key.bytes(), kItem));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->chain, kc.chain);
}

TEST_F(SyncIdentity, TheSameCertificateIsLinkedNotStoredTwice) {
    follow(kV);
    KeyAndChain kc = pair("b");
    Result<CertInfo> first = store_account_certificate(*store, kc, SyncMeta{false, kItem, 1, kV});
    ASSERT_TRUE(first) << first.error();
    const std::string other = "3b241101-e2bb-4255-8caf-4136c566a962";
    ASSERT_EQ(link_or_store_identity(*store, SyncMeta{false, other, 2, kV}, kc), std::nullopt);
    std::vector<CertInfo> all = list_certificates(*store);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(read_certificate_meta(*store, all[0].id).sync, (SyncMeta{false, other, 2, kV}));
    // The link now names the other item, but derived keeps the first id, because the stored key is
    // still under the password made from it. Changing it would derive a password that does not
    // open the certificate.
    EXPECT_EQ(read_certificate_meta(*store, all[0].id).derived, kItem);
}

TEST_F(SyncIdentity, UploadedIdentityCrossesOverAndReplacesTheOldVaultsCopy) {
    follow(kV);
    KeyAndChain kc = pair("c");
    // This only seals the identity. put_identity sends it with base 0, so it becomes revision 1,
    // the revision it is opened with below.
    auto env = upload_identity(key, kItem, "Synced c", "2025-01-01", "2026-01-01", kc);
    ASSERT_TRUE(env) << zirn::sync_error_text(env.error());
    MemoryRemote remote;
    auto rev = put_identity(remote, kItem, *env);
    ASSERT_TRUE(rev);
    EXPECT_EQ(remote.puts.back(), std::make_pair(kItem, uint64_t{0}));
    Result<json> plain = open_item_json(key, "identity", kItem, 1, *env);
    ASSERT_TRUE(plain) << plain.error();
    // The leaf travels in its own cert member, and chain lists only the certificates after it.
    EXPECT_EQ((*plain)["chain"], json::array());
    EXPECT_EQ((*plain)["name"], "Synced c");

    // A certificate kept under an earlier vault, replaced by the account's copy.
    stored("00112233445566778899aabb", "password1");
    zirn::RemoteItem item{"identity", *env, *rev};
    // The account's copy is stored under a new id and the old certificate is then gone. The true
    // passed here ends up as the first member of the new SyncMeta.
    ASSERT_EQ(download_identity(key, kItem, *store, "00112233445566778899aabb", true, kV, item), std::nullopt);
    std::vector<CertInfo> all = list_certificates(*store);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].id, "00112233445566778899aabb");
    EXPECT_EQ(read_certificate_meta(*store, all[0].id).sync, (SyncMeta{true, kItem, 1, kV}));
    // An envelope that does not open deletes nothing.
    stored("00112233445566778899aabc", "password1");
    // The envelope was sealed for revision 1, so claiming 2 makes it fail to open. Both the
    // downloaded certificate and the one just stored must remain, which makes two.
    item.rev = 2;
    EXPECT_NE(download_identity(key, kItem, *store, "00112233445566778899aabc", false, kV, item), std::nullopt);
    EXPECT_EQ(list_certificates(*store).size(), 2u);
}
