// Trusted signers through their commands, in a private data folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "command_harness.h"
#include "certs/cert_details.h"
#include "certs/cert_maker.h"
#include "certs/certs.h"
#include "certs/trusted.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;
using nlohmann::json;

namespace {

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

struct TrustedSigners : ::testing::Test {
    TempDir dir;
    Harness h;
    OwnProfile profile{dir.path()};
    Certs* store = nullptr;

    void SetUp() override {
        store = *certs_folder(*h.app.state.find<Certs>());
    }
    std::string file() const { return store->dir + "/trusted.json"; }
    shell::Answer trust(const std::string& der) {
        return h.call("signer_trust", json{{"certificate", base64(der)}}.dump());
    }
    shell::Answer untrust(const std::string& fingerprint) {
        return h.call("signer_untrust", json{{"fingerprint", fingerprint}}.dump());
    }
    json listed() { return json::parse(h.call("signers_trusted").body); }
};

}  // namespace

TEST_F(TrustedSigners, TrustKeepsOneEntryPerFingerprintInTheFilesFormat) {
    std::string ann = make_certificate("Ann", 1), bob = make_certificate("", 2);
    std::string fa = sha256_hex(ann), fb = sha256_hex(bob);
    EXPECT_EQ(trust(ann).body, "null");
    json first = listed();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["fingerprint"], fa);
    EXPECT_EQ(first[0]["name"], "Ann");

    EXPECT_EQ(trust(bob).body, "null");
    EXPECT_EQ(trust(ann).body, "null");
    json l = listed();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], first[0]);  // the added time of the first trust
    EXPECT_EQ(l[1]["name"], "");
    std::string added_a = l[0]["added"], added_b = l[1]["added"];
    EXPECT_EQ(read_file(file()), "[\n  {\n    \"fingerprint\": \"" + fa + "\",\n    \"name\": \"Ann\",\n    \"added\": \"" +
                                     added_a + "\"\n  },\n  {\n    \"fingerprint\": \"" + fb +
                                     "\",\n    \"name\": \"\",\n    \"added\": \"" + added_b + "\"\n  }\n]");

    EXPECT_EQ(untrust(fa).body, "null");
    EXPECT_EQ(untrust(std::string(fb.size(), 'X')).body, "null");
    std::string upper = fb;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(untrust(upper).body, "null");  // case matters: nothing removed
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(untrust(fb).body, "null");
    EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(TrustedSigners, TextThatIsNoCertificate) {
    std::string good = base64(make_certificate("Ann"));
    std::string unpadded = base64("no cert");  // 7 bytes: one "=" of padding
    ASSERT_EQ(unpadded.back(), '=');
    unpadded.pop_back();
    for (const std::string& text : {unpadded, std::string("not base64!"), std::string("QQ=A"), good + "\n"})
        EXPECT_EQ(error_of(h.call("signer_trust", json{{"certificate", text}}.dump())), err(kNotACertificate)) << text;
    std::string junk = error_of(trust("no certificate here"));
    EXPECT_EQ(junk.rfind("\"the certificate cannot be read (", 0), 0u) << junk;
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(TrustedSigners, UntrustBeforeTheFolderExistsCreatesNothing) {
    EXPECT_EQ(untrust("ab").body, "null");
    EXPECT_FALSE(std::filesystem::exists(store->dir));
    EXPECT_EQ(listed(), json::array());
}

TEST_F(TrustedSigners, UnparsableListIsKeptAndChangesRefused) {
    std::string ann = make_certificate("Ann");
    ASSERT_EQ(trust(ann).body, "null");
    std::string broken = read_file(file()) + "\n{";
    write_file(file(), broken);
    EXPECT_EQ(listed(), json::array());
    EXPECT_EQ(error_of(trust(make_certificate("Bob", 7))), err(kTrustedUnreadable));
    EXPECT_EQ(error_of(untrust(sha256_hex(ann))), err(kTrustedUnreadable));
    EXPECT_EQ(read_file(file()), broken);

    write_file(file(), R"([{"fingerprint":"f","name":"n"}])");  // an element without "added"
    EXPECT_EQ(error_of(trust(ann)), err(kTrustedUnreadable));
    write_file(file(), R"([{"fingerprint":"f","name":"n","added":"a","other":1}])");
    EXPECT_EQ(trust(ann).body, "null");
    EXPECT_EQ(listed().size(), 2u);
}

TEST_F(TrustedSigners, ConcurrentTrustsKeepEveryOne) {
    std::vector<std::string> certs;
    for (int i = 0; i < 50; ++i) certs.push_back(make_certificate("Signer " + std::to_string(i), 100 + i));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const std::string& c : certs)
        threads.emplace_back([&, c] {
            if (trust_signer(*store, c)) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> seen;
    for (const Trusted& t : read_trusted_signers(*store)) seen.insert(t.fingerprint);
    std::set<std::string> want;
    for (const std::string& c : certs) want.insert(sha256_hex(c));
    EXPECT_EQ(seen, want);
}

namespace {

// Another window of the profile: a child process that waits for the word
// on `go`, then trusts or untrusts each of its certificates in turn.
pid_t window_changing(Certs& store, int go, const std::vector<std::string>& certs, bool untrust) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    char c;
    if (read(go, &c, 1) != 1) _exit(2);
    int failed = 0;
    for (const std::string& der : certs)
        failed += (untrust ? untrust_signer(store, sha256_hex(der)) : trust_signer(store, der)).has_value();
    _exit(failed ? 1 : 0);
}

std::vector<std::string> signers(int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) out.push_back(make_certificate("Signer " + std::to_string(i), 1000 + i));
    return out;
}

}  // namespace

// Two windows of one profile changing the list at the same moment: each
// change reads the list the other one wrote.
TEST_F(TrustedSigners, TwoProcessesChangingTheListAtOnceLoseNoChange) {
    ASSERT_FALSE(make_certs_folder(*store));
    std::vector<std::string> gone = signers(0, 5), kept = signers(5, 3);
    for (const auto* set : {&gone, &kept})
        for (const std::string& c : *set) ASSERT_FALSE(trust_signer(*store, c));
    struct Row {
        const char* what;
        std::vector<std::string> a, b;
        bool a_untrusts;
    } rows[] = {
        {"both trust ten", signers(10, 10), signers(20, 10), false},
        {"one untrusts five while the other trusts ten", gone, signers(30, 10), true},
    };
    std::set<std::string> now;
    for (const std::string& c : gone) now.insert(sha256_hex(c));
    for (const std::string& c : kept) now.insert(sha256_hex(c));
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (const std::string& c : r.a) r.a_untrusts ? (void)now.erase(sha256_hex(c)) : (void)now.insert(sha256_hex(c));
        for (const std::string& c : r.b) now.insert(sha256_hex(c));
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t a = window_changing(*store, go[0], r.a, r.a_untrusts), b = window_changing(*store, go[0], r.b, false);
        ASSERT_EQ(write(go[1], "ab", 2), 2);
        for (pid_t p : {a, b}) {
            int status = 0;
            ASSERT_EQ(waitpid(p, &status, 0), p);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        close(go[0]);
        close(go[1]);
        std::set<std::string> seen;
        for (const Trusted& t : read_trusted_signers(*store)) seen.insert(t.fingerprint);
        EXPECT_EQ(seen, now);
    }
}

TEST_F(TrustedSigners, TrustedSetJoinsTheStore) {
    std::string mine = make_certificate("Mine", 11), theirs = make_certificate("Theirs", 12);
    const std::string id = "0123456789abcdef01234567";
    ASSERT_FALSE(make_certs_folder(*store));
    ASSERT_FALSE(keep_certificate(*store, id, "key", mine, {}));
    ASSERT_EQ(trust(theirs).body, "null");
    EXPECT_EQ(trusted_fingerprints(*store), (std::set<std::string>{sha256_hex(mine), sha256_hex(theirs)}));
    ASSERT_EQ(trust(mine).body, "null");
    EXPECT_EQ(trusted_fingerprints(*store).size(), 2u);
}
