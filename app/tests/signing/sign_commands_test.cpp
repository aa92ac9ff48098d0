// sign_prepare and sign_pdf through the dispatcher, with a stored
// certificate and a scripted save dialog: the signed copy where the person
// put it, registered and intact; tokens used once and expiring; every
// refusal leaving no file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "files/files.h"
#include "files/writer.h"
#include "save/save.h"
#include "certs/cert_store_fixture.h"
#include "signing/pades_fixture.h"
#include "signing/sign_commands.h"
#include "verify/verify.h"
#include "zirn/watcher.h"

using namespace tomel;
using namespace tomel::testing;
using nlohmann::json;

namespace {

const std::string kId = "0123456789abcdef01234567";
const std::string kPassword = "password1";

struct SignCommands : CertStore {
    std::string docs, original_path, original = plain_pdf(), doc_id;

    void SetUp() override {
        CertStore::SetUp();
        stored(kId, kPassword);
        docs = dir / "docs";
        std::filesystem::create_directories(docs);
        original_path = docs + "/report.pdf";
        write_file(original_path, original);
        auto chosen = register_open_file(*h->app.state.find<Files>(), FileRef::path(original_path));
        ASSERT_TRUE(chosen) << chosen.error();
        doc_id = chosen->id;
        // Opened as the window opens it: its base and the watcher's state recorded.
        shell::Answer opened = h->call("open_document", json{{"id", doc_id}}.dump());
        ASSERT_EQ(opened.kind, shell::Answer::Kind::Json) << opened.body;
    }

    shell::Answer prepare(json extra = json::object()) {
        json p = {{"request", json::object()}, {"certificate", kId}, {"name", "report signed.pdf"}, {"password", kPassword}};
        for (auto& [k, v] : extra.items()) p[k] = v;
        return h->call("sign_prepare", json{{"prepare", p}}.dump());
    }
    std::string token(json extra = json::object()) {
        shell::Answer a = prepare(std::move(extra));
        EXPECT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        return a.kind == shell::Answer::Kind::Json ? json::parse(a.body).get<std::string>() : std::string();
    }
    shell::Answer sign(const std::string& token, const std::string& body, std::string id = {}) {
        return h->call("sign_pdf", body, true, {{"tomel-id", id.empty() ? doc_id : id}, {"tomel-token", token}});
    }
    void answer_dialog(std::optional<shell::Place> place) {
        std::lock_guard l(dialogs.mu);
        dialogs.save_answer = std::move(place);
    }
    std::vector<std::string> docs_files() { return names_in(docs); }
};

TEST_F(SignCommands, TheSignedCopyIsWrittenWhereChosenRegisteredAndIntact) {
    const std::string target = docs + "/report signed.pdf";
    answer_dialog(target);
    const std::string t = token({{"request", {{"reason", "Approved"}}}});
    ASSERT_EQ(t.size(), 32u);
    shell::Answer a = sign(t, original);
    ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
    json answer = json::parse(a.body);
    EXPECT_EQ(answer["chosen"]["name"], "report signed.pdf");
    auto ref = lookup_open_file(*h->app.state.find<Files>(), answer["chosen"]["id"].get<std::string>());
    ASSERT_TRUE(ref) << ref.error();
    EXPECT_EQ(ref->text, target);

    const std::string written = read_file(target);
    EXPECT_EQ(written.compare(0, original.size(), original), 0);
    EXPECT_EQ(read_file(original_path), original);
    auto check = verify_all_signatures(written, {});
    ASSERT_TRUE(check);
    ASSERT_EQ(check->signatures.size(), 1u);
    EXPECT_EQ(check->signatures[0].integrity, "intact");
    EXPECT_EQ(check->signatures[0].reason, "Approved");
    EXPECT_EQ(check->signatures[0].signer, "Stored 0123");

    {
        std::lock_guard l(dialogs.mu);
        ASSERT_EQ(dialogs.saved.size(), 1u);
        EXPECT_EQ(dialogs.saved[0].suggested_name, "report signed.pdf");
        ASSERT_EQ(dialogs.saved[0].filters.size(), 1u);
        EXPECT_EQ(dialogs.saved[0].filters[0].name, "PDF documents");
        EXPECT_EQ(dialogs.saved[0].filters[0].extensions, std::vector<std::string>{"pdf"});
    }
    // The token served once.
    EXPECT_EQ(error_of(sign(t, original)), err(kStartAgain));
}

TEST_F(SignCommands, AnEmptyBodySignsTheFileAsSavedAndAByteArrayIsTheSameAsRaw) {
    // The window's state: one more revision than the file on disk.
    const std::string edited = fixture::append_classic(original, {{5, "<</Producer (Edited)>>"}}, 6, "/Root 1 0 R /Info 5 0 R");
    struct Row {
        const char* name;
        std::string body;
        std::string signed_part;
        bool raw = true;
    } rows[] = {
        {"empty: the file on disk", "", original},
        {"raw bytes", edited, edited},
        {"a JSON array of bytes", [&] {
             json a = json::array();
             for (unsigned char c : edited) a.push_back(c);
             return a.dump();
         }(), edited, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string target = docs + "/copy.pdf";
        answer_dialog(target);
        const std::string t = token();
        shell::Answer a = h->call("sign_pdf", row.body, row.raw, {{"tomel-id", doc_id}, {"tomel-token", t}});
        ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        const std::string written = read_file(target);
        EXPECT_EQ(written.compare(0, row.signed_part.size(), row.signed_part), 0);
        EXPECT_EQ(written.find("(Edited)") != std::string::npos, row.signed_part == edited);
        auto check = verify_all_signatures(written, {});
        ASSERT_TRUE(check);
        EXPECT_EQ(check->signatures.at(0).integrity, "intact");
        ::unlink(target.c_str());
    }
}

TEST_F(SignCommands, RefusalsLeaveNoFileBehind) {
    const std::string target = docs + "/copy.pdf";
    answer_dialog(target);

    EXPECT_EQ(error_of(prepare({{"password", "not the one"}})), err(kWrongPassword));
    EXPECT_EQ(error_of(prepare({{"certificate", "ffffffffffffffffffffffff"}})), err(kNoSuchCertificate));
    EXPECT_EQ(error_of(prepare({{"password", nullptr}})), err(kLocked));
    EXPECT_EQ(error_of(prepare({{"request", {{"rect", {1, 2, 3}}}}})).rfind("\"invalid args `prepare` for command `sign_prepare`: field `request`: field `rect`: expected an array of 4 numbers", 0), 0u);
    {
        Pending& pending = *h->app.state.find<Pending>();
        auto g = pending.prepared_mu.lock();
        EXPECT_TRUE(pending.prepared.empty());
    }

    // Expired: the entry and its key are gone.
    const std::string old = token();
    {
        Pending& pending = *h->app.state.find<Pending>();
        auto g = pending.prepared_mu.lock();
        pending.prepared.at(old)->made -= kPreparedLifetime;
    }
    EXPECT_EQ(error_of(sign(old, original)), err(kStartAgain));

    // A header that is not plain text leaves the token in place.
    const std::string t = token();
    shell::Answer accented = h->call("sign_pdf", original, true, {{"tomel-id", "\xC3\xA9"}, {"tomel-token", t}});
    EXPECT_EQ(error_of(accented), err("the call did not say its tomel-id"));
    // An id never issued uses it up.
    EXPECT_EQ(error_of(sign(t, original, std::string(32, 'a'))), err(kNotChosen));
    EXPECT_EQ(error_of(sign(t, original)), err(kStartAgain));

    EXPECT_EQ(error_of(sign(token(), "%PDF-1.7 not really")).rfind(
                  "\"Tomel cannot read this file's structure well enough to sign it (", 0),
              0u);
    EXPECT_EQ(error_of(sign(token({{"request", {{"field", "Nope"}}}}), original)),
              err("There is no field named \xE2\x80\x9CNope\xE2\x80\x9D."));

    answer_dialog(original_path);
    EXPECT_EQ(error_of(sign(token(), original)), err(kSameFile));
    // Other spellings of the same file are refused as well.
    answer_dialog(docs + "/../docs/report.pdf");
    EXPECT_EQ(error_of(sign(token(), original)), err(kSameFile));
    ASSERT_EQ(::symlink(original_path.c_str(), (dir / "link.pdf").c_str()), 0);
    answer_dialog(dir / "link.pdf");
    EXPECT_EQ(error_of(sign(token(), original)), err(kSameFile));
    answer_dialog(shell::Place());
    EXPECT_EQ(sign(token(), original).body, "null");
    answer_dialog(std::nullopt);
    EXPECT_EQ(error_of(sign(token(), original)), err("receiving on a closed channel"));

    EXPECT_EQ(docs_files(), std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(read_file(original_path), original);
}

// The writer's write call, changing one byte of the first piece it is given.
std::atomic<bool> damage_next{false};
ssize_t damaging_write(int fd, const void* data, size_t size) {
    if (damage_next.exchange(false) && size > 20) {
        std::string copy(static_cast<const char*>(data), size);
        copy[12] ^= 0x01;
        return system_writer_calls().write(fd, copy.data(), size);
    }
    return system_writer_calls().write(fd, data, size);
}

TEST_F(SignCommands, ACopyThatFailsOurCheckLeavesTheEarlierFileAsItWas) {
    // The chosen name is taken by an earlier file, which a failed copy must not cost.
    const std::string target = docs + "/copy.pdf";
    write_file(target, "the earlier copy");
    answer_dialog(target);
    WriterCalls calls = system_writer_calls();
    calls.write = damaging_write;
    damage_next = true;
    auto r = sign_pdf_body(h->app, *h->app.state.find<Files>(), *h->app.state.find<Pending>(), doc_id, token(),
                           original, &calls);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("The signed copy did not pass Tomel's own check, so it was not saved (", 0), 0u) << r.error();
    EXPECT_EQ(read_file(target), "the earlier copy");
    EXPECT_EQ(docs_files(), (std::vector<std::string>{"copy.pdf", "report.pdf"}));

    // Without the fault the same seam writes a copy that passes, over the earlier file.
    auto ok = sign_pdf_body(h->app, *h->app.state.find<Files>(), *h->app.state.find<Pending>(), doc_id, token(),
                            original, &calls);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(read_file(target).compare(0, original.size(), original), 0);
    EXPECT_EQ(docs_files(), (std::vector<std::string>{"copy.pdf", "report.pdf"}));
}

// A signed copy written over a file open in another tab is that tab's own
// write: the tab takes it as its file's new state, not as another program's
// change, and signs the file as it now is on disk.
TEST_F(SignCommands, ACopyOverAFileOpenInAnotherTabIsThatTabsOwnWrite) {
    const std::string other_path = docs + "/other.pdf";
    write_file(other_path, plain_pdf());
    auto other = register_open_file(*h->app.state.find<Files>(), FileRef::path(other_path));
    ASSERT_TRUE(other) << other.error();
    ASSERT_EQ(h->call("open_document", json{{"id", other->id}}.dump()).kind, shell::Answer::Kind::Json);

    answer_dialog(other_path);
    shell::Answer a = sign(token(), original);
    ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
    EXPECT_EQ(read_file(other_path).compare(0, original.size(), original), 0);
    EXPECT_EQ(zirn::check_document(*h->app.state.find<Watcher>(), other->id), zirn::FileChangeKind::same);

    answer_dialog(docs + "/other signed.pdf");
    shell::Answer again = sign(token(), "", other->id);
    ASSERT_EQ(again.kind, shell::Answer::Kind::Json) << again.body;
    auto check = verify_all_signatures(read_file(docs + "/other signed.pdf"), {});
    ASSERT_TRUE(check);
    EXPECT_EQ(check->signatures.size(), 2u);
}

// Another program rewrites the document after the window opened it, before
// signing starts or between sign_prepare and sign_pdf: what would be signed
// is not what the window shows, so nothing is signed or written.
TEST_F(SignCommands, AFileChangedSinceTheWindowOpenedItIsNotSigned) {
    const std::string rewritten = fixture::append_classic(original, {{5, "<</Producer (100000 euros)>>"}}, 6,
                                                          "/Root 1 0 R /Info 5 0 R");
    // The same length and time as opened: only its bytes tell it apart.
    std::string same_size = original;
    same_size[same_size.find("%PDF-1.") + 7] ^= 0x01;
    struct Row {
        const char* name;
        bool before_prepare;
        std::string outside;
        bool keep_stamp;
        std::string body;  // empty: the file as saved
    } rows[] = {
        {"rewritten before signing, the file as saved", true, rewritten, false, ""},
        {"rewritten between prepare and sign, the file as saved", false, rewritten, false, ""},
        {"rewritten between prepare and sign, the window's bytes", false, rewritten, false, original},
        {"same length and time, the file as saved", false, same_size, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(original_path, original);
        ASSERT_EQ(h->call("file_keep", json{{"id", doc_id}}.dump()).body, "null");
        ASSERT_EQ(h->call("open_document", json{{"id", doc_id}}.dump()).kind, shell::Answer::Kind::Json);
        answer_dialog(docs + "/copy.pdf");
        struct stat opened {};
        ASSERT_EQ(::stat(original_path.c_str(), &opened), 0);
        auto rewrite = [&] {
            write_file(original_path, row.outside);
            if (row.keep_stamp) {
                const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, original_path.c_str(), times, 0), 0);
            }
        };
        if (row.before_prepare) rewrite();
        const std::string t = token();
        if (!row.before_prepare) rewrite();
        EXPECT_EQ(error_of(sign(t, row.body)), err(kSaveChanged));
        EXPECT_EQ(docs_files(), std::vector<std::string>{"report.pdf"});
        std::lock_guard l(dialogs.mu);
        EXPECT_TRUE(dialogs.saved.empty());
    }
    // Kept as it is now (the file bar's Keep this version), the window's bytes sign again.
    ASSERT_EQ(h->call("file_keep", json{{"id", doc_id}}.dump()).body, "null");
    EXPECT_EQ(sign(token(), original).kind, shell::Answer::Kind::Json);
}

// What a killed signing left beside its chosen name goes with the next
// signing to that name; another window's write under way (newer than this
// process) stays.
TEST_F(SignCommands, SigningSweepsWhatKilledSigningsLeft) {
    const std::string target = docs + "/copy.pdf";
    const std::string stale = *temporary_path_for(target, std::string(32, 'a'));
    const std::string fresh = *temporary_path_for(target, std::string(32, 'b'));
    const std::string other_name = *temporary_path_for(docs + "/report.pdf", std::string(32, 'c'));
    for (const std::string& p : {stale, fresh, other_name}) write_file(p, "part of a killed write");
    const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old_times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, other_name.c_str(), old_times, 0), 0);
    answer_dialog(target);
    ASSERT_EQ(sign(token(), original).kind, shell::Answer::Kind::Json);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(target));
}

// An empty password stands for the store's own: the one that opened the
// key is what the run keeps, so the remembered one still opens it later.
TEST_F(SignCommands, AnEmptyPasswordKeepsTheRememberedOne) {
    ASSERT_EQ(keyring_set_password(*store, kId, kPassword), std::nullopt);
    restart();
    EXPECT_EQ(token({{"password", ""}}).size(), 32u);
    EXPECT_EQ(token({{"password", nullptr}}).size(), 32u);
    EXPECT_EQ(keyring_get_password(*store, kId), kPassword);
    EXPECT_EQ(token({{"password", ""}, {"remember", true}}).size(), 32u);
    EXPECT_EQ(keyring_get_password(*store, kId), kPassword);
}

TEST_F(SignCommands, APasswordThatCannotBeRememberedStillSigns) {
    keyring->refuse = zirn::KeyringRefusal{true, "no keyring"};
    const std::string t = token({{"remember", true}});
    EXPECT_EQ(t.size(), 32u);
    // The password was kept for the run: no password is needed now.
    EXPECT_EQ(token({{"password", nullptr}}).size(), 32u);
}

}  // namespace
