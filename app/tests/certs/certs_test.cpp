// The certificate store through its commands and its writers, in a private
// data folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "command_harness.h"
#include "certs/cert_maker.h"
#include "certs/certs.h"
#include "certs/kill_seam.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;
using nlohmann::json;

namespace {

// Each id is one hex letter repeated 24 times, so it has the valid shape, and sorted folder
// listings put the files in the order A to E.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaa", kB = "bbbbbbbbbbbbbbbbbbbbbbbb", kC = "cccccccccccccccccccccccc",
                  kD = "dddddddddddddddddddddddd", kE = "eeeeeeeeeeeeeeeeeeeeeeee";

// Runs the store on real files in a temporary folder. `profile` is built from `dir.path()`, so
// `dir` must stay declared before it. `store` is only borrowed from the application state inside
// `h`: it is looked up again for each test and not freed here.
struct Store : ::testing::Test {
    TempDir dir;
    Harness h;
    OwnProfile profile{dir.path()};
    Certs* store = nullptr;

    void SetUp() override {
        Result<Certs*> s = certs_folder(*h.app.state.find<Certs>());
        ASSERT_TRUE(s) << s.error();
        store = *s;
    }
    std::string folder() const { return store->dir; }
    std::string path(const std::string& id, const std::string& ext) const { return certificate_path(*store, id, ext); }

    // Writes the files one at a time instead of through keep_certificate, so that a test can leave
    // the record out: with `added` unset no json file is made. The p12 holds plain text such as
    // "key file of alpha", which means a listing that shows these certificates cannot depend on
    // opening their key files.
    void stored(const std::string& id, const std::string& name, const std::optional<std::string>& added) {
        ASSERT_FALSE(make_certs_folder(*store));
        ASSERT_FALSE(keep_file(path(id, "p12"), "key file of " + name));
        ASSERT_FALSE(keep_file(path(id, "cer"), make_certificate(name)));
        if (added) {
            ASSERT_FALSE(write_certificate_meta(*store, id, CertMeta{*added, {}, {}, {}}));
        }
    }
    json list() {
        shell::Answer a = h.call("cert_list");
        EXPECT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        return json::parse(a.body);
    }
};

}  // namespace

TEST(CertificateIds, TwentyFourHexDigitsInEitherCase) {
    struct Row {
        std::string id;
        bool valid;
    } rows[] = {{"0123456789abcdef01234567", true}, {"0123456789ABCDEF01234567", true},
                {"0123456789abcdef0123456", false}, {"0123456789abcdef012345678", false},
                {"0123456789abcdef0123456g", false}, {"../23456789abcdef01234567", false}, {"", false}};
    // The check returns the error, so an empty result means a valid id. The row ending in "g" has
    // the right length of 24 and fails on its last character alone, while the rows of 23 and 25
    // hex digits fail on length alone.
    for (const Row& r : rows) {
        std::optional<std::string> bad = check_certificate_id(r.id);
        EXPECT_EQ(!bad, r.valid) << r.id;
        if (bad) EXPECT_EQ(*bad, kNoSuchCertificate);
    }
}

TEST_F(Store, ListsNewestFirstThenByNameBytewise) {
    stored(kA, "alpha", "2024-01-02T00:00:00Z");
    stored(kB, "Beta", "2024-01-02T00:00:00Z");
    stored(kC, "Zed", "2025-06-01T10:00:00Z");
    stored(kD, "no record", std::nullopt);
    // Not listed: a key file without its certificate, a certificate without
    // its key file (swept: nothing else can reach it), a key file whose name
    // is no id.
    write_file(path(kE, "p12"), "lonely key");
    write_file(folder() + "/" + "0123456789abcdef01234567.cer", make_certificate("no key"));
    write_file(folder() + "/not-an-id.p12", "x");

    json l = list();
    std::vector<std::string> ids;
    for (const auto& c : l) ids.push_back(c["id"]);
    // Zed has the latest date and leads. Beta and alpha share a date, so the name decides, and by
    // byte value "B" (0x42) comes before "a" (0x61), though a comparison ignoring case would swap
    // them. The certificate without a record has an empty date, which sorts after every real one.
    EXPECT_EQ(ids, (std::vector<std::string>{kC, kB, kA, kD}));

    const json& d = l[3];
    // Without a json file the default record is shown: an empty date, and sync on because its off
    // flag is not set.
    EXPECT_EQ(d["added"], "");
    EXPECT_EQ(d["syncOn"], true);
    EXPECT_EQ(d["synced"], false);
    EXPECT_EQ(d["fromAccount"], false);
    EXPECT_EQ(d["issuer"], "Self-signed");
    EXPECT_EQ(d["unlocked"], false);
    EXPECT_FALSE(d.contains("note"));
    // The listing has side effects. It removed the certificate file that had no key file, yet it
    // must leave a key file without its certificate on disk, merely unlisted.
    EXPECT_FALSE(std::filesystem::exists(folder() + "/" + "0123456789abcdef01234567.cer"));
    EXPECT_TRUE(std::filesystem::exists(path(kE, "p12")));
}

// A store killed at each of its renames: no listing ever shows a part of a
// certificate, and the next start's first listing leaves the folder as it
// was before the store; killed after the last rename, it is whole.
TEST_F(Store, AStoreKilledAtAnyRenameLeavesOnlyWholeCertificates) {
    stored(kA, "whole", "2024-01-01T00:00:00Z");
    const std::vector<std::string> before = names_in(folder());
    const std::string der = make_certificate("killed");
    const CertMeta meta{"2025-01-01T00:00:00Z", {true, "uuid", 7, "vault"}, "derived", "vault"};
    // A certificate has three files. For 1 to 3 the interrupted store must not show up at all; 4
    // lies past the last of them, so there the new certificate must be complete.
    for (int n : {1, 2, 3, 4}) {
        SCOPED_TRACE("killed at rename " + std::to_string(n));
        WriterCalls dying = dying_at_rename(n);
        // The store runs in a child process because SIGKILL cannot be caught and would end the
        // test run too. The parent sees nothing of the child's memory, so what it checks
        // afterwards comes from the folder alone.
        bool killed = killed_in_child([&] {
            (void)keep_certificate(*store, kB, "key file", der, meta, dying);
            ::kill(::getpid(), SIGKILL);  // past its last rename
        });
        ASSERT_TRUE(killed);
        std::vector<std::string> ids;
        for (const auto& c : list()) ids.push_back(c["id"]);
        if (n == 4) {
            // kB is dated 2025 and kA 2024, so the new certificate is listed first. Comparing the
            // whole record then shows that its sync and vault fields were written too.
            EXPECT_EQ(ids, (std::vector<std::string>{kB, kA}));
            EXPECT_EQ(read_certificate_meta(*store, kB), meta);
            EXPECT_FALSE(delete_certificate(*store, kB));
            continue;
        }
        EXPECT_EQ(ids, std::vector<std::string>{kA});
        // The listing before this call only had to hide the partial certificate. Once the
        // leftovers count as an earlier run's, the next listing must also clear them, so list()
        // has to run before the folder is compared with `before`.
        as_left_by_an_earlier_run(folder());
        EXPECT_EQ(list().size(), 1u);
        EXPECT_EQ(names_in(folder()), before);
    }
}

TEST_F(Store, CertInfoKeysInOrderAndValidity) {
    ASSERT_FALSE(make_certs_folder(*store));
    ASSERT_FALSE(keep_file(path(kA, "p12"), "k"));
    // These arguments give a certificate whose validity has not begun, which is why notYetValid is
    // true and expired is false below.
    ASSERT_FALSE(keep_file(path(kA, "cer"), make_certificate("Later", 1, 30, 86400)));
    {
        // The block ends the lock's scope before cert_list is called, so the command can take the
        // same mutex while working out `unlocked`.
        auto g = store->session_mu.lock();
        store->session_passwords[kA] = "pw";
    }
    std::string body = h.call("cert_list").body;
    std::vector<std::string> keys;
    (void)json::parse(body, [&](int depth, json::parse_event_t ev, json& parsed) {
        // Key order has to be caught during parsing, since a parsed json object keeps its keys
        // sorted by name. The array and the object inside it make depth 2, so keys nested deeper
        // in a certificate would not be collected.
        if (depth == 2 && ev == json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
        return true;
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "email", "organisation", "issuer", "selfSigned", "validFrom",
                                              "validUntil", "expired", "notYetValid", "keyType", "fingerprint",
                                              "subject", "unlocked", "remembered", "added", "stranded", "syncOn",
                                              "synced", "fromAccount"}));
    json c = json::parse(body)[0];
    EXPECT_EQ(c["notYetValid"], true);
    EXPECT_EQ(c["expired"], false);
    EXPECT_EQ(c["unlocked"], true);
    // The password was put only in the session map. That is enough for `unlocked`, but
    // `remembered` must stay false.
    EXPECT_EQ(c["remembered"], false);
    EXPECT_EQ(c["keyType"], "ECDSA P-256");
    EXPECT_EQ(c["subject"], "CN=Later,C=DE");
}

TEST_F(Store, DeleteRemovesAllThreeFilesAndForgetsThePassword) {
    stored(kA, "gone", "2024-01-01T00:00:00Z");
    stored(kB, "stays", "2024-01-01T00:00:00Z");
    {
        auto g = store->session_mu.lock();
        store->session_passwords[kA] = "pw";
    }
    EXPECT_EQ(h.call("cert_delete", json{{"id", kA}}.dump()).body, "null");
    // Comparing the full folder listing shows both that nothing of kA is left and that its
    // neighbour kept all three files.
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{kB + ".cer", kB + ".json", kB + ".p12"}));
    EXPECT_EQ(store->session_passwords.count(kA), 0u);
    EXPECT_EQ(h.call("cert_delete", json{{"id", kA}}.dump()).body, "null");  // twice is fine
    // A malformed id is an error, unlike a well-formed id whose files are already gone, which
    // answers null as the second delete did.
    EXPECT_EQ(error_of(h.call("cert_delete", R"({"id":"../x"})")), err(kNoSuchCertificate));
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(Store, FilesArePrivate) {
    stored(kA, "private", "2024-01-01T00:00:00Z");
    struct stat st;
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. 0700 lets only the owner enter
    // the folder, and 0600 below lets only the owner read or write each file.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* ext : {"p12", "cer", "json"}) {
        ASSERT_EQ(::stat(path(kA, ext).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
    }
}

TEST_F(Store, ConcurrentWritesOfOneCertificateNeverMixFiles) {
    ASSERT_FALSE(make_certs_folder(*store));
    // Built from the same values that thread b writes, so the file can be compared byte for byte
    // after both threads finish.
    const std::string record = certificate_meta_json({"2024-01-01T00:00:00Z", {}, {}, {}});
    // A key file and a record written at once: each keeps its own bytes.
    std::thread a([&] {
        for (int i = 0; i < 200; ++i) ASSERT_FALSE(keep_file(path(kA, "p12"), std::string(4096, 'K')));
    });
    std::thread b([&] {
        for (int i = 0; i < 200; ++i) ASSERT_FALSE(write_certificate_meta(*store, kA, {"2024-01-01T00:00:00Z", {}, {}, {}}));
    });
    a.join();
    b.join();
    EXPECT_EQ(read_file(path(kA, "p12")), std::string(4096, 'K'));
    EXPECT_EQ(read_file(path(kA, "json")), record);

    // Two whole stores of one id: the three files come from one of them.
    auto writer = [&](char tag) {
        // Each writer puts its own tag into the key file, the certificate's name and the record's
        // date, so a mixture of two stores would show as differing tags.
        for (int i = 0; i < 50; ++i)
            ASSERT_FALSE(keep_certificate(*store, kB, std::string(2048, tag), make_certificate(std::string(1, tag)),
                                          {std::string(1, tag), {}, {}, {}}));
    };
    std::thread x(writer, 'x'), y(writer, 'y');
    x.join();
    y.join();
    // Either writer may finish last, so the winner is read from the key file and the other two
    // files must agree with it.
    char tag = read_file(path(kB, "p12"))[0];
    EXPECT_EQ(read_file(path(kB, "p12")), std::string(2048, tag));
    EXPECT_EQ(certificate_info(*store, kB)->name, std::string(1, tag));
    EXPECT_EQ(read_certificate_meta(*store, kB).added, std::string(1, tag));
    // The exact listing also proves that no temporary files remain. kA has no cer because only its
    // key file and record were written.
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{kA + ".json", kA + ".p12", kB + ".cer", kB + ".json",
                                                            kB + ".p12"}));
}

TEST_F(Store, UnreadableRecordIsRefusedAndKept) {
    stored(kA, "from account", std::nullopt);
    // The object itself is well formed; the text after it makes the record unreadable. It carries
    // `derived` and `derived_vault`, which would be lost if a default record were written over it.
    const std::string broken = R"({"added":"2024-01-01T00:00:00Z","derived":"abc","derived_vault":"v1"} trailing)";
    write_file(path(kA, "json"), broken);

    SyncMeta on{false, "uuid-1", 3, "v1"};
    // Changing the sync part means reading the record, replacing that part and writing it all
    // back, so a record that cannot be read must stop the change before the write.
    EXPECT_EQ(set_certificate_sync(*store, kA, on), std::optional<std::string>(kRecordUnreadable));
    EXPECT_EQ(read_file(path(kA, "json")), broken);
    // Shown with the default record meanwhile.
    EXPECT_EQ(list()[0]["added"], "");

    // A missing record is the default one and is written with the new sync.
    stored(kB, "no record", std::nullopt);
    EXPECT_FALSE(set_certificate_sync(*store, kB, on));
    EXPECT_EQ(read_file(path(kB, "json")), R"({"added":"","sync":{"off":false,"uuid":"uuid-1","rev":3,"vault":"v1"}})");
    Result<SyncMeta> back = read_certificate_sync(*store, kB);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, on);

    // A record kept whole when its sync part changes.
    write_file(path(kB, "json"), R"({"added":"2024-01-01T00:00:00Z","derived":"d","derived_vault":"v0","x":1})");
    // The unset uuid and vault are left out of the written sync part, while `off` and `rev` are
    // written even at 0. The date and derived fields survive, but the unknown key "x" does not,
    // because only known fields are written back.
    EXPECT_FALSE(set_certificate_sync(*store, kB, {true, {}, 0, {}}));
    EXPECT_EQ(read_file(path(kB, "json")),
              R"({"added":"2024-01-01T00:00:00Z","sync":{"off":true,"rev":0},"derived":"d","derived_vault":"v0"})");

    // kC has no files at all. The refusal must come before any write, or a record would appear for
    // a certificate that does not exist.
    EXPECT_EQ(set_certificate_sync(*store, kC, on), std::optional<std::string>(kNoSuchCertificate));
    EXPECT_FALSE(std::filesystem::exists(path(kC, "json")));
}

TEST_F(Store, StrandedWhenDerivedUnderAnotherVault) {
    // The record exists only in memory: the answer depends on its `derived_vault` and the store's
    // `vault_id`, so no files or vault key are needed.
    CertMeta m{"", {}, "d", "v-old"};
    EXPECT_FALSE(is_stranded(*store, m));  // no vault followed
    store->vault_id = "v-new";
    EXPECT_TRUE(is_stranded(*store, m));
    store->vault_id = "v-old";
    EXPECT_FALSE(is_stranded(*store, m));
}
