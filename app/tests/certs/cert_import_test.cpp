// Importing a picked .p12/.pfx through its token, and storing: the size
// limit, the token's life, the password rules, duplicates, legacy files, and
// a store that fails part-way.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "certs/cert_import.h"
#include "certs/cert_store_fixture.h"
#include "certs/p12_maker.h"

using namespace tomel;
using namespace tomel::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Takes files through the two steps of an import: cert_pick stores the chosen place and hands out
// a token, and cert_import reads the file behind that token with a password. The helpers make a
// PKCS#12 file, pick it and import it, so most tests differ only in the file or the password.
// Whether a token survives a failed import depends on the cause: a wrong password or a too large
// file leaves it usable, while success or a file that can't be used ends it. Other tests check
// what is stored after success, and that nothing stays behind after a failure.
struct Import : CertStore {
    // A P-256 key and its certificate in openssl's own PKCS#12 (extra: -legacy, -nokeys …).
    std::string p12(const std::string& leaf, const std::string& password, const std::string& extra = "") {
        // The order matters, since each step reads the file of the one before. The certificate is
        // made as DER and turned into PEM because pkcs12 -export takes PEM input. The .pem, .crt
        // and .p12 files stay in the folder for tests that need them again.
        ossl.key(leaf, kEcP256);
        ossl.self_signed(leaf, "/CN=Imported " + leaf);
        EXPECT_TRUE(ossl.run("x509 -inform DER -in " + leaf + ".cer -out " + leaf + ".crt")) << ossl.log();
        EXPECT_TRUE(ossl.run("pkcs12 -export -inkey " + leaf + ".pem -in " + leaf + ".crt -passout pass:'" + password +
                             "' " + extra + " -out " + leaf + ".p12"))
            << ossl.log();
        return ossl.read(leaf + ".p12");
    }
    std::string pick(const std::string& path) {
        // The answer stays set after this call, so a later cert_pick in the same test gets the
        // same file unless the test changes it.
        dialogs.open_answer = std::vector<shell::Place>{path};
        json picked = call_json("cert_pick", json::object());
        return picked["token"];
    }
    // Returns the raw answer, not parsed JSON, so a test can expect either success or an error
    // from the same helper.
    shell::Answer import(const std::string& token, const std::string& password) {
        return h->call("cert_import", json{{"token", token}, {"password", password}, {"remember", false}}.dump());
    }
};

}  // namespace

TEST_F(Import, PickShowsOneFilterAndKeepsThePlaceUnderAToken) {
    std::string file = ossl.path("mine.pfx");
    // One byte is no PKCS#12 file, yet picking it succeeds: the content is judged only when it is
    // imported.
    ossl.write("mine.pfx", "x");
    std::string token = pick(file);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
    ASSERT_EQ(dialogs.opened.size(), 1u);
    EXPECT_FALSE(dialogs.opened[0].many);
    ASSERT_EQ(dialogs.opened[0].filters.size(), 1u);
    EXPECT_EQ(dialogs.opened[0].filters[0].name, "Certificates with their keys");
    EXPECT_EQ(dialogs.opened[0].filters[0].extensions, (std::vector<std::string>{"p12", "pfx", "P12", "PFX"}));
    EXPECT_EQ(call_json("cert_pick", json::object())["name"], "mine.pfx");

    // An empty list is a cancelled dialog and answers null, nullopt is a dialog that closed
    // without an answer, and a remote address is refused at the pick.
    dialogs.open_answer = std::vector<shell::Place>{};
    EXPECT_EQ(h->call("cert_pick").body, "null");
    dialogs.open_answer = std::nullopt;
    EXPECT_EQ(error_of(h->call("cert_pick")), err("receiving on a closed channel"));
    dialogs.open_answer = std::vector<shell::Place>{"sftp://host/x.p12"};
    EXPECT_EQ(error_of(h->call("cert_pick")), err("That file cannot be read."));
    // A token of the right form that was never handed out gets the same answer as one already used
    // up.
    EXPECT_EQ(error_of(import("0123456789abcdef0123456789abcdef", "whatever1")), err("Choose the file again."));
}

TEST_F(Import, TheSizeLimitIncludesOneMebibyteAndATooLargeFileKeepsItsToken) {
    std::string path = ossl.path("big.p12");
    // One byte over the limit. The bytes only need to be present, as the size is refused before
    // the content matters.
    ossl.write("big.p12", std::string(kMaxCertificateFile + 1, '\x30'));
    std::string token = pick(path);
    EXPECT_EQ(error_of(import(token, "right horse 1")), err("This file is too large to be a certificate."));
    // The same token, now a file of exactly the limit: it is read and decrypted.
    ossl.write("big.p12", std::string(kMaxCertificateFile, '\x30'));
    std::string at_limit = error_of(import(token, "right horse 1"));
    // Found at index 1 because the error body is a JSON string and begins with a quote. The
    // message shows that the file got past the size check and was read.
    EXPECT_EQ(at_limit.find("This file is not a certificate with its key that Tomel can read ("), 1u) << at_limit;
    // A file that was read and found unusable ends the token, unlike the too large one above.
    EXPECT_EQ(error_of(import(token, "right horse 1")), err("Choose the file again."));
}

TEST_F(Import, AWrongPasswordKeepsTheTokenAndTheStoredFileOpensWithTheImportPassword) {
    ossl.write("good.p12", p12("good", "right horse 1"));
    std::string token = pick(ossl.path("good.p12"));
    EXPECT_EQ(error_of(import(token, "wrong horse")), err("wrong-password:The password is not right for this file."));
    // The token that just failed with a wrong password works here, and is spent by the success, as
    // the second use below shows.
    shell::Answer ok = import(token, "right horse 1");
    ASSERT_EQ(ok.kind, shell::Answer::Kind::Json) << ok.body;
    json info = json::parse(ok.body);
    EXPECT_EQ(info["name"], "Imported good");
    EXPECT_TRUE(info["unlocked"]);
    EXPECT_TRUE(info["syncOn"]);
    EXPECT_FALSE(info["synced"]);
    EXPECT_EQ(error_of(import(token, "right horse 1")), err("Choose the file again."));

    std::string id = info["id"];
    EXPECT_TRUE(ossl.run("pkcs12 -info -noout -in '" + path(id, "p12") + "' -passin pass:'right horse 1'")) << ossl.log();
    // The certificate is kept exactly as it was signed, byte for byte; only the key file is
    // written anew.
    EXPECT_EQ(read_file(path(id, "cer")), ossl.read("good.cer"));
    // The same file again is refused and names the stored copy.
    EXPECT_EQ(error_of(import(pick(ossl.path("good.p12")), "right horse 1")),
              err("This certificate is already on this device, as \u201cImported good\u201d."));
    EXPECT_EQ(call_json("cert_list", json::object()).size(), 1u);
}

TEST_F(Import, ALegacyPfxIsReadAndStoredInTheOwnProfile) {
    // With -legacy openssl encrypts the certificates with RC2. The stored file must show
    // AES-256-CBC instead, which proves that the import re-encrypts and doesn't copy.
    ossl.write("old.pfx", p12("old", "right horse 1", "-legacy"));
    shell::Answer ok = import(pick(ossl.path("old.pfx")), "right horse 1");
    ASSERT_EQ(ok.kind, shell::Answer::Kind::Json) << ok.body;
    std::string id = json::parse(ok.body)["id"];
    std::string info = openssl_says("pkcs12 -info -noout -in '" + path(id, "p12") + "' -passin pass:'right horse 1'");
    EXPECT_NE(info.find("AES-256-CBC"), std::string::npos) << info;
    EXPECT_EQ(info.find("RC2"), std::string::npos) << info;
}

TEST_F(Import, PasswordsAreCountedInCharactersAfterTheyOpenedTheFile) {
    // Seven characters are too few. Eight umlauts pass, and four are refused although they fill
    // eight bytes in UTF-8, so counting bytes would wrongly accept the last row.
    struct Row {
        std::string password;
        bool accepted;
    } rows[] = {{"seven77", false}, {"\u00e4\u00f6\u00fc\u00df\u00e4\u00f6\u00fc\u00df", true}, {"\u00e4\u00f6\u00fc\u00df", false}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.password);
        std::string leaf = "pw" + std::to_string(n++);
        std::string key = ossl.key(leaf, kEcP256);
        std::string cer = ossl.self_signed(leaf, "/CN=" + leaf);
        // Written with the row's own password, so each password does open its file, and a refusal
        // can only be about its length.
        auto file = write_key_file(key, {cer}, r.password);
        ASSERT_TRUE(std::holds_alternative<std::string>(file));
        ossl.write(leaf + ".p12", std::get<std::string>(file));
        shell::Answer a = import(pick(ossl.path(leaf + ".p12")), r.password);
        if (r.accepted) EXPECT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        else EXPECT_EQ(error_of(a), err(kShortPassword));
    }
}

TEST_F(Import, AFileWithoutAKeyIsRefusedAndItsTokenGoes) {
    // Called for its side effect: it leaves nokey.crt in the folder, from which the file without a
    // key is made.
    p12("nokey", "right horse 1");
    ASSERT_TRUE(ossl.run("pkcs12 -export -nokeys -in nokey.crt -passout pass:'right horse 1' -out certonly.p12"))
        << ossl.log();
    std::string token = pick(ossl.path("certonly.p12"));
    EXPECT_EQ(error_of(import(token, "right horse 1")),
              err("This file has no private key, so it cannot sign. Import a .p12 or .pfx that has one."));
    EXPECT_EQ(error_of(import(token, "right horse 1")), err("Choose the file again."));
}

TEST_F(Import, AStoreThatFailsPartWayLeavesNoKeyFileBehind) {
    // A fixed id instead of a generated one, so the obstacle can be put at the record's path
    // before the store is attempted.
    const std::string id = "feedfacefeedfacefeedface";
    std::string key = ossl.key("k", kEcP256);
    std::string cer = ossl.self_signed("k", "/CN=Half");
    // The returned value is an error, so false means that the folder is there.
    ASSERT_FALSE(make_certs_folder(*store));
    // The record cannot replace a folder that holds something.
    fs::create_directories(path(id, "json") + "/in-the-way");
    Result<CertInfo> r = store_certificate_as(*store, id, key, {cer}, "right horse 1", false, new_certificate_meta());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("The certificate could not be kept on this device ("), 0u) << r.error();
    // The failure at the record must also take back the key file and the certificate, or a private
    // key would lie in the store with no entry in the list.
    EXPECT_FALSE(fs::exists(path(id, "p12")));
    EXPECT_FALSE(fs::exists(path(id, "cer")));
    EXPECT_EQ(call_json("cert_list", json::object()).size(), 0u);
}

// A file the password opens but whose key is damaged, or whose key is not
// the certificate's: each says what is wrong with the file, stores nothing,
// and is never taken for a wrong password.
TEST_F(Import, ADamagedKeyOrAKeyOfAnotherCertificateIsRefusedForWhatItIs) {
    std::string key = ossl.key("mine", kEcP256), cert = ossl.self_signed("mine", "/CN=Mine");
    ossl.key("theirs", kEcP256);
    std::string theirs = ossl.self_signed("theirs", "/CN=Theirs");
    // The writer joins any key with any certificate and doesn't compare them, which is how the
    // mismatched file comes about.
    auto mismatched = write_key_file(key, {theirs}, kMadePassword);
    ASSERT_TRUE(std::holds_alternative<std::string>(mismatched));
    struct Row {
        const char* what;
        std::string file, error;
    } rows[] = {
        {"no key", generated(key, cert, NID_hmacWithSHA256, 2048, 2048, 1, "no key at all"),
         "This file is not a certificate with its key that Tomel can read (" + std::string(kKeyNotAKey) + ")."},
        {"another's key", std::get<std::string>(mismatched), kKeyNotOfCertificate},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ossl.write("file.p12", r.file);
        // Neither expected error has the "wrong-password:" prefix that a wrong password gives, and
        // the list stays empty after each row.
        EXPECT_EQ(error_of(import(pick(ossl.path("file.p12")), kMadePassword)), err(r.error));
        EXPECT_EQ(call_json("cert_list", json::object()), json::array());
    }
    // The same generator with a sound key imports, so the first refusal above is due to the
    // damaged key and not to the way the file was made.
    ossl.write("file.p12", generated(key, cert, NID_hmacWithSHA256, 2048));
    EXPECT_EQ(call_json("cert_import", {{"token", pick(ossl.path("file.p12"))}, {"password", kMadePassword},
                                        {"remember", false}})["name"],
              "Mine");
}
