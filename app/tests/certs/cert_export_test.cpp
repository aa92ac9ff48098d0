// Exporting stored certificates: the key file under its new password in the
// store's own profile and mode, the public certificate as the stored DER, and
// the refusals that come before any dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "certs/cert_export.h"
#include "certs/cert_store_fixture.h"
#include "certs/kill_seam.h"

using namespace tomel;
using namespace tomel::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Exports a stored certificate through the cert_export and cert_export_public commands, with the
// save dialog answered in advance by dialogs.save_answer. Each test first stores a certificate
// under kId and kOwn, runs the command, then examines the file with openssl and the recorded
// dialogs in dialogs.saved. Key files are opened with the new password, and public ones are
// compared byte for byte with the store's own. The refusal tests rely on the recorded dialogs to
// show that nothing was asked.
const std::string kId = "0123456789abcdef01234567";
const std::string kOwn = "right horse 1";
const std::string kNew = "export stallion 2";

struct Export : CertStore {
    // Creates the folder as a side effect, even for an empty leaf. A test that expects no "out"
    // folder must therefore not call this.
    std::string out(const std::string& leaf) {
        fs::create_directories(dir / "out");
        return dir / ("out/" + leaf);
    }
    // password is JSON and not a string so that a test can pass null, meaning that no password was
    // given.
    json key_args(const json& password, const std::string& export_password, const std::string& id = kId) {
        return {{"id", id}, {"password", password}, {"exportPassword", export_password}, {"name", "Office signing"}};
    }
    unsigned mode_of(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        // The mask keeps the permission bits together with setuid, setgid and sticky, and drops
        // the file type, so the result compares directly with an octal mode such as 0600.
        return st.st_mode & 07777;
    }
    // The public key (DER) of a PEM key or of a key file's key.
    std::string public_of_pem(const std::string& pem_path) {
        // Each call overwrites pub.der, but the bytes are returned, so two keys can be compared in
        // one expression.
        EXPECT_TRUE(ossl.run("pkey -in '" + pem_path + "' -pubout -outform DER -out pub.der")) << ossl.log();
        return ossl.read("pub.der");
    }
};

}  // namespace

TEST_F(Export, TheKeyFileOpensUnderTheNewPasswordInTheOwnProfileWithTheSameKeyAndCertificate) {
    stored(kId, kOwn);
    std::string target = out("Office signing.p12");
    // An earlier file with a wide mode lies at the target, so the mode check below tells a private
    // key file from one that took over the old permissions.
    write_file(target, "an earlier file");
    chmod(target.c_str(), 0644);
    dialogs.save_answer = target;

    EXPECT_EQ(call_json("cert_export", key_args(kOwn, kNew)), json({{"name", "Office signing.p12"}}));
    ASSERT_EQ(dialogs.saved.size(), 1u);
    EXPECT_EQ(dialogs.saved[0].suggested_name, "Office signing.p12");
    ASSERT_EQ(dialogs.saved[0].filters.size(), 1u);
    EXPECT_EQ(dialogs.saved[0].filters[0].name, "Certificate with its key");
    EXPECT_EQ(dialogs.saved[0].filters[0].extensions, std::vector<std::string>{"p12"});
    // A key file never keeps a document's mode, not even the earlier file's.
    EXPECT_EQ(mode_of(target), 0600u);

    std::string info = openssl_says("pkcs12 -info -noout -in '" + target + "' -passin pass:'" + kNew + "'");
    expect_our_key_file_profile(info);
    // The store's password must not open the export: the file is encrypted anew, not copied.
    EXPECT_FALSE(ossl.run("pkcs12 -info -noout -in '" + target + "' -passin pass:'" + kOwn + "'"));

    ASSERT_TRUE(ossl.run("pkcs12 -in '" + target + "' -passin pass:'" + kNew + "' -nocerts -nodes -out got.pem"))
        << ossl.log();
    // The key from the export is compared with the one openssl made for the store, by public half,
    // so differences in how the private key is wrapped do not matter.
    EXPECT_EQ(public_of_pem(ossl.path("got.pem")), public_of_pem(ossl.path("k" + kId + ".pem")));
    ASSERT_TRUE(ossl.run("pkcs12 -in '" + target + "' -passin pass:'" + kNew +
                         "' -nokeys -clcerts -out got.crt"))
        << ossl.log();
    // The extracted certificate is PEM, the stored one DER; once converted, the two can be
    // compared byte by byte.
    ASSERT_TRUE(ossl.run("x509 -in got.crt -outform DER -out got.cer")) << ossl.log();
    EXPECT_EQ(ossl.read("got.cer"), read_file(path(kId, "cer")));
}

// An export killed at its rename leaves a key file under a temporary name
// beside the chosen one; the next export there takes it away, and an
// earlier file of the chosen name stays as it was until then.
TEST_F(Export, WhatAnExportKilledAtItsRenameLeftGoesAtTheNextExportThere) {
    stored(kId, kOwn);
    std::string target = out("Office signing.p12");
    write_file(target, "an earlier file");
    dialogs.save_answer = target;
    WriterCalls dying = dying_at_rename(1);
    // The body is called directly, not through the command, since only this way can the test pass
    // in the dying writer calls. It runs in a child so that the test process lives on to look at
    // the folder.
    ASSERT_TRUE(killed_in_child([&] {
        (void)cert_export_body(h->app, *store, kId, kOwn, SecretText(kNew), "Office signing", dying);
    }));
    EXPECT_EQ(read_file(target), "an earlier file");
    std::vector<std::string> left = names_in(out(""));
    ASSERT_EQ(left.size(), 2u);
    // The temporary name is a dot, the chosen name, another dot and more. It is expected first, as
    // "." sorts before "O".
    EXPECT_EQ(left[0].rfind(".Office signing.p12.", 0), 0u) << left[0];

    as_left_by_an_earlier_run(out(""));
    EXPECT_EQ(call_json("cert_export", key_args(kOwn, kNew)), json({{"name", "Office signing.p12"}}));
    EXPECT_EQ(names_in(out("")), std::vector<std::string>{"Office signing.p12"});
    EXPECT_TRUE(ossl.run("pkcs12 -info -noout -in '" + target + "' -passin pass:'" + kNew + "'")) << ossl.log();
}

TEST_F(Export, AnUnlockedCertificateExportsWithoutItsPasswordAndTheStoreIsUnchanged) {
    stored(kId, kOwn);
    // Unlocked without remembering, so the null password in the export below can only be filled
    // from this run's memory; the empty keyring at the end confirms that nothing was saved there.
    ASSERT_TRUE(call_json("cert_unlock", {{"id", kId}, {"password", kOwn}, {"remember", false}})["unlocked"]);
    std::string before = read_file(path(kId, "p12"));
    dialogs.save_answer = out("k.p12");
    EXPECT_EQ(call_json("cert_export", key_args(nullptr, kNew)), json({{"name", "k.p12"}}));
    EXPECT_TRUE(ossl.run("pkcs12 -info -noout -in '" + out("k.p12") + "' -passin pass:'" + kNew + "'")) << ossl.log();
    EXPECT_EQ(read_file(path(kId, "p12")), before);
    EXPECT_EQ(keyring->size(), 0u);
}

// Every refusal comes before the dialog: nothing is asked, nothing written.
TEST_F(Export, RefusalsComeBeforeAnyDialog) {
    stored(kId, kOwn);
    // A usable answer is waiting, so a dialog shown too early would lead to a written file, which
    // the check after the loop would find.
    dialogs.save_answer = out("never.p12");
    struct Case {
        const char* what;
        json password;
        std::string export_password;
        std::string id;
        std::string answer;
    };
    // In the first two rows the certificate is locked and no password is given; only the export
    // password differs. That shows the order of the checks: length first, then opening the store's
    // file.
    const Case cases[] = {
        // Seven characters (fourteen bytes): short, and said before the locked certificate is opened.
        {"short export password", nullptr, "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", kId, kExportPasswordShort},
        {"locked certificate", nullptr, kNew, kId, kLocked},
        {"wrong password", "wrong horse", kNew, kId, kWrongPassword},
        {"id of the wrong form", kOwn, kNew, "../0123", kNoSuchCertificate},
        {"id never stored", kOwn, kNew, "ffffffffffffffffffffffff", kNoSuchCertificate},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call_error("cert_export", key_args(c.password, c.export_password, c.id)), err(c.answer)) << c.what;
    }
    EXPECT_TRUE(dialogs.saved.empty());
    EXPECT_FALSE(fs::exists(out("never.p12")));
    // Eight characters in sixteen bytes are enough.
    EXPECT_EQ(call_json("cert_export", key_args(kOwn, "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4")),
              json({{"name", "never.p12"}}));
}

TEST_F(Export, ACancelledOrClosedDialogWritesNothing) {
    stored(kId, kOwn);
    // An empty Place stands for a dialog the person cancelled, which answers null. The nullopt
    // further down stands for a dialog that went away without answering, which is an error. Both
    // count as shown, hence three recorded dialogs.
    dialogs.save_answer = shell::Place();
    EXPECT_EQ(call_json("cert_export", key_args(kOwn, kNew)), nullptr);
    EXPECT_EQ(call_json("cert_export_public", {{"id", kId}, {"name", "Office signing"}}), nullptr);
    dialogs.save_answer = std::nullopt;
    EXPECT_EQ(call_error("cert_export", key_args(kOwn, kNew)), err("receiving on a closed channel"));
    EXPECT_EQ(dialogs.saved.size(), 3u);
    // out() is not called in this test, so the folder would exist only if an export had made it.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(Export, ThePublicCertificateIsTheStoredDerUnderEitherName) {
    stored(kId, kOwn);  // locked: no password is needed
    // The extension chosen does not change the format: a .crt gets the same DER bytes as a .cer.
    for (const char* leaf : {"Office signing.cer", "Office signing.crt"}) {
        dialogs.save_answer = out(leaf);
        EXPECT_EQ(call_json("cert_export_public", {{"id", kId}, {"name", "Office signing"}}), json({{"name", leaf}}));
        EXPECT_EQ(read_file(out(leaf)), read_file(path(kId, "cer"))) << leaf;
        std::string subject = openssl_says("x509 -inform DER -in '" + out(leaf) + "' -noout -subject");
        EXPECT_NE(subject.find("CN = Stored 0123"), std::string::npos) << subject;
    }
    ASSERT_EQ(dialogs.saved.size(), 2u);
    EXPECT_EQ(dialogs.saved[0].suggested_name, "Office signing.cer");
    ASSERT_EQ(dialogs.saved[0].filters.size(), 1u);
    EXPECT_EQ(dialogs.saved[0].filters[0].name, "Certificate");
    EXPECT_EQ(dialogs.saved[0].filters[0].extensions, (std::vector<std::string>{"cer", "crt"}));
}

TEST_F(Export, APublicExportOfAnUnknownOrDeletedCertificateIsRefused) {
    stored(kId, kOwn);
    ASSERT_EQ(call_json("cert_delete", {{"id", kId}}), nullptr);
    dialogs.save_answer = out("x.cer");
    // Three ways to be unknown: an id of the wrong form, a well-formed one never stored, and one
    // whose certificate was just deleted. All get the same answer, and no dialog is shown.
    for (const std::string& id : {std::string("zz"), std::string("ffffffffffffffffffffffff"), kId})
        EXPECT_EQ(call_error("cert_export_public", {{"id", id}, {"name", "x"}}), err(kNoSuchCertificate)) << id;
    EXPECT_TRUE(dialogs.saved.empty());
}
