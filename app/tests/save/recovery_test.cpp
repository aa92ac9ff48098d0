// Recovery drafts through the dispatcher, against a recovery folder of the
// test's own: the round trip, the listing's flags and order, the key checks,
// kept copies, and a writer killed before its rename.
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>

#include "save/recovery.h"
#include "save/saving_fixture.h"

using namespace saving_test;
using nlohmann::json;
using tomel::FileRef;

namespace {

// Sends one command through the dispatcher and folds both outcomes into one JSON value. A failing
// answer's body is itself parsed as JSON and wrapped as {"error": ...}, so a test can compare
// success and failure with the same EXPECT_EQ. A command that returns nothing yields JSON null,
// which is why successful writes and discards are compared with nullptr.
json call_json(Desk& d, const std::string& name, const json& args = json::object()) {
    shell::Answer a = d.h.call(name, args.dump());
    if (a.kind != shell::Answer::Kind::Json) return json{{"error", json::parse(a.body)}};
    return json::parse(a.body);
}

// On failure this is an object with one member, so size() == 1 alone does not prove a listing. The
// numeric rows[0] reads that follow throw on an object.
json list(Desk& d) { return call_json(d, "list_recoveries"); }

json write_draft(Desk& d, const std::string& id, const std::string& draft) {
    return call_json(d, "write_recovery", {{"id", id}, {"draft", draft}});
}

// Builds the same shape call_json gives a failed command, so the whole answer is compared and an
// extra member would fail the test.
json error(const std::string& message) { return json{{"error", message}}; }

// Writes the document to disk before opening it and returns the id it was opened under. Drafts are
// written and discarded by that id, while path_out gives tests the other half of a draft's file
// name.
std::string opened_pdf(Desk& d, const std::string& name, std::string* path_out = nullptr) {
    const std::string path = d.data.docs() + "/" + name;
    write_file(path, classic_document());
    if (path_out) *path_out = path;
    return d.open(path, false);
}

// Drops the file-type bits and keeps the set-id and sticky bits, so an unexpected one of those
// also fails a comparison with 0600. The struct starts zeroed, so a path that stat cannot read
// gives 0 and not stack contents.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The recovery code carries a draft as opaque text: other tests store "{}" or "one" the same way.
// This one has quotes in it, so a round trip also exercises the escaping inside the record.
const std::string kDraft = R"({"version":1,"records":[],"deleted":[],"fields":[]})";

TEST(RecoveryDrafts, WriteListRestoreDiscard) {
    Desk d;
    std::string path;
    const std::string id = opened_pdf(d, "report.pdf", &path);
    ASSERT_EQ(write_draft(d, id, kDraft), nullptr);

    const std::string key = tomel::draft_stem(path, id);
    // A draft's stem is two hashes joined by a hyphen, the path's first and the open document's id
    // second. The first half groups drafts of one file, the second keeps two openings of it apart.
    EXPECT_EQ(key, tomel::recovery_key(path) + "-" + tomel::recovery_key(id));
    json rows = list(d);
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["key"], key);
    EXPECT_EQ(rows[0]["name"], "report.pdf");
    EXPECT_EQ(rows[0]["missing"], false);
    EXPECT_EQ(rows[0]["changed"], false);
    // Members in their order, as the page receives them.
    EXPECT_EQ(d.h.call("list_recoveries").body, "[{\"key\":\"" + key + "\",\"name\":\"report.pdf\",\"saved\":" +
                                                     rows[0]["saved"].dump() + ",\"missing\":false,\"changed\":false,\"damaged\":false}]");

    // The record on disk, private to the user.
    const std::string record = d.data.recovery() + "/" + key + ".json";
    auto stored = tomel::parse_draft_file(read_file(record));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->path, path);
    EXPECT_EQ(stored->draft, kDraft);
    // The listed time has to be the one stored in the record, not the record file's own time,
    // which is the fallback for damaged records.
    EXPECT_EQ(stored->saved, rows[0]["saved"].get<uint64_t>());
    // The hash is of the bytes held as this id's base. It gives the listing something to compare
    // the document with later when it sets the changed flag.
    EXPECT_EQ(stored->base_sha, tomel::sha256_hex(d.base_of(id).disk));
    EXPECT_EQ(mode_of(record), 0600u);
    EXPECT_EQ(mode_of(d.data.recovery()), 0700u);

    // Restoring registers the file again under a new id and gives the draft back; it removes nothing.
    json restored = call_json(d, "restore_recovery", {{"key", key}});
    ASSERT_TRUE(restored.contains("chosen")) << restored;
    EXPECT_EQ(restored["draft"], kDraft);
    EXPECT_EQ(restored["chosen"]["name"], "report.pdf");
    const std::string again = restored["chosen"]["id"];
    EXPECT_NE(again, id);
    // The new id must lead back to the original document, not to the record in the recovery
    // folder.
    EXPECT_EQ(tomel::lookup_open_file(*d.files, again)->text, path);
    EXPECT_EQ(list(d).size(), 1u);

    // Discarding by the restored id leaves the draft it came from (the page
    // discards that by key once the restored edits have a draft of their own).
    EXPECT_EQ(call_json(d, "discard_recovery", {{"id", again}}), nullptr);
    // Nothing was ever written under the restored id, yet the discard above answered null:
    // discarding when there is no draft is not an error.
    EXPECT_EQ(list(d).size(), 1u);
    EXPECT_EQ(call_json(d, "discard_recovery", {{"id", id}}), nullptr);
    EXPECT_EQ(list(d), json::array());
    EXPECT_EQ(call_json(d, "restore_recovery", {{"key", key}}), error("no such draft"));
}

// Pins the stored text byte for byte, member order included, because records written earlier must
// still parse. The draft is a JSON string inside the record, so its quotes appear escaped.
TEST(RecoveryDrafts, TheRecordFormat) {
    // The backslashes in this path are there for the escaping: each one has to come out doubled in
    // the record.
    tomel::DraftFile d{"D:\\Docs\\report.pdf", "report.pdf", std::string(64, 'e'), 1765700000000, kDraft};
    EXPECT_EQ(tomel::draft_file_json(d),
              "{\"path\":\"D:\\\\Docs\\\\report.pdf\",\"name\":\"report.pdf\",\"base_sha\":\"" + std::string(64, 'e') +
                  "\",\"saved\":1765700000000,\"draft\":\"{\\\"version\\\":1,\\\"records\\\":[],\\\"deleted\\\":[],"
                  "\\\"fields\\\":[]}\"}");
    EXPECT_EQ(tomel::original_note_json({"Document.pdf", "content://a/b", 7}),
              "{\"name\":\"Document.pdf\",\"place\":\"content://a/b\",\"saved\":7}");
    // SHA-256 of "abc" begins ba7816bf8f01cfea4141.
    EXPECT_EQ(tomel::recovery_key("abc"), "ba7816bf8f01cfea4141");

    // Each row is a record and the exact message it must produce. Unknown members are tolerated,
    // even with a repeated key nested inside them, as in the first row, but a repeated known field
    // such as path is refused. The saved time must be an unsigned integer, so both -1 and 1.5 fail
    // with the same message.
    struct Row {
        const char* text;
        const char* error;  // empty: parses
    } rows[] = {
        {R"({"path":"p","name":"n","base_sha":"s","saved":1,"draft":"d","other":[1,{"x":1,"x":2}]})", ""},
        {R"({"path":"p","name":"n","base_sha":"s","saved":1})", "missing field `draft`"},
        {R"({"path":"p","name":"n","base_sha":"s","saved":1,"draft":"d","path":"q"})", "duplicate field `path`"},
        {R"({"path":"p","name":"n","base_sha":"s","saved":-1,"draft":"d"})", "field `saved`: expected an unsigned integer"},
        {R"({"path":"p","name":"n","base_sha":"s","saved":1.5,"draft":"d"})", "field `saved`: expected an unsigned integer"},
        {R"({"path":5,"name":"n","base_sha":"s","saved":1,"draft":"d"})", "field `path`: expected a string"},
        {R"([1])", "expected a JSON object"},
    };
    for (const Row& row : rows) {
        auto parsed = tomel::parse_draft_file(row.text);
        EXPECT_EQ(parsed ? "" : parsed.error(), row.error) << row.text;
    }
    // Only the failure is checked here, since the wording comes from the JSON library.
    EXPECT_FALSE(tomel::parse_draft_file("{\"path\":"));  // the reader's own text
}

// Two windows (or tabs) of one file: each keeps its own draft, a later write
// replaces only its own, and one saving (which discards by its id) never
// takes the other's unsaved work with it.
TEST(RecoveryDrafts, OneDraftPerOpenDocumentNoneRemovesAnothers) {
    Desk d;
    std::string path;
    const std::string first = opened_pdf(d, "twice.pdf", &path);
    // Opening the same path again gives a different id, and so a different stem. Without that, the
    // second write below would replace the first window's draft.
    const std::string second = d.open(path, false);  // the same file opened again
    ASSERT_EQ(write_draft(d, first, "one"), nullptr);
    ASSERT_EQ(write_draft(d, second, "two"), nullptr);
    // The first document writes again after the second has written, so the reads below show both
    // that its own draft was replaced and that the other's was not.
    ASSERT_EQ(write_draft(d, first, "one again"), nullptr);
    const std::string mine = tomel::draft_stem(path, first), theirs = tomel::draft_stem(path, second);
    std::vector<std::string> both{mine + ".json", theirs + ".json"};
    // Both stems start with the same path hash and differ only in the hash of an id, so their
    // order is not known beforehand and has to be sorted for the comparison.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(names_in(d.data.recovery()), both);
    EXPECT_EQ(call_json(d, "restore_recovery", {{"key", mine}})["draft"], "one again");
    EXPECT_EQ(call_json(d, "restore_recovery", {{"key", theirs}})["draft"], "two");

    EXPECT_EQ(call_json(d, "discard_recovery", {{"id", first}}), nullptr);
    json rows = list(d);
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["key"], theirs);
    EXPECT_EQ(call_json(d, "restore_recovery", {{"key", theirs}})["draft"], "two");

    // A draft written before drafts were kept per document is still listed,
    // restored and discarded by its key, and no document's discard takes it.
    const std::string older = tomel::recovery_key(path);
    // The record is placed by hand because the write command names drafts by path and id. This
    // older form has the path's hash alone as its stem, with no hyphen.
    write_file(d.data.recovery() + "/" + older + ".json",
               tomel::draft_file_json({path, "twice.pdf", std::string(64, '0'), 1, "older"}));
    // Removes the second document's own draft. The older record shares the path hash at the start
    // of its name, so a discard that matched by prefix would wrongly take it too.
    EXPECT_EQ(call_json(d, "discard_recovery", {{"id", second}}), nullptr);
    rows = list(d);
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["key"], older);
    EXPECT_EQ(call_json(d, "restore_recovery", {{"key", older}})["draft"], "older");
    EXPECT_EQ(call_json(d, "discard_recovery", {{"key", older}}), nullptr);
    EXPECT_EQ(list(d), json::array());
}

TEST(RecoveryDrafts, TheListingTellsMissingAndChangedDocuments) {
    // The then step runs after the draft is written, so each row shows what the listing makes of a
    // later change to the document. A document that is gone is reported as missing only, not also
    // as changed.
    struct Row {
        const char* name;
        std::function<void(const std::string& path)> then;
        bool missing, changed;
    } rows[] = {
        {"untouched", [](const std::string&) {}, false, false},
        {"touched, same contents", [](const std::string& p) { write_file(p, read_file(p)); }, false, false},
        {"rewritten by another program", [](const std::string& p) { write_file(p, "%PDF-1.7 other"); }, false, true},
        {"deleted", [](const std::string& p) { std::filesystem::remove(p); }, true, false},
        {"replaced by a folder",
         [](const std::string& p) {
             // The file has to go first, since a directory cannot be created over it. Something
             // still exists at the path afterwards, but a folder cannot be the document, so it
             // counts as missing.
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         },
         true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh Desk for each row keeps one row's draft and altered document out of the next
        // row's listing.
        Desk d;
        std::string path;
        const std::string id = opened_pdf(d, "doc.pdf", &path);
        ASSERT_EQ(write_draft(d, id, "{}"), nullptr);
        row.then(path);
        json listed = list(d);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["missing"], row.missing);
        EXPECT_EQ(listed[0]["changed"], row.changed);
    }
}

TEST(RecoveryDrafts, OnlyPdfsOpenedHereGetDrafts) {
    Desk d;
    const std::string book = d.data.docs() + "/book.epub";
    write_file(book, "PK not really");
    // Registering the file directly gives it an id but no base, which is what the first refusal
    // below rests on. An id that was never registered has neither and gets the other message, so
    // registration is checked before the base.
    auto chosen = tomel::register_open_file(*d.files, FileRef::path(book));
    EXPECT_EQ(write_draft(d, chosen->id, "{}"), error("that document was not opened in this window"));
    EXPECT_EQ(write_draft(d, std::string(32, 'c'), "{}"), error("that file was not chosen in this window"));
    EXPECT_TRUE(names_in(d.data.recovery()).empty());

    // A content address has a base only where such documents open; its draft is always missing here.
    auto addressed = tomel::register_open_file(*d.files, FileRef::content_address("content://media/9"));
    {
        // The inner block ends the guard before write_draft is called, so the command does not run
        // with the bases' mutex still held here. A default FingerprintPass is enough of a base for
        // the write to be accepted.
        auto held = d.bases->mu.lock();
        tomel::record_base(*d.bases, addressed->id, tomel::FingerprintPass{});
    }
    ASSERT_EQ(write_draft(d, addressed->id, "{}"), nullptr);
    json rows = list(d);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "Document.pdf");
    EXPECT_EQ(rows[0]["missing"], true);
    // For a content address, the address text is hashed where a path would be; the id half is
    // formed as usual.
    EXPECT_EQ(rows[0]["key"], tomel::draft_stem("content://media/9", addressed->id));
}

TEST(RecoveryDrafts, TheListingSkipsWhatIsNoRecordAndSortsNewestFirst) {
    Desk d;
    std::string path;
    const std::string id = opened_pdf(d, "doc.pdf", &path);
    ASSERT_EQ(write_draft(d, id, "{}"), nullptr);  // makes the folder
    const std::string folder = d.data.recovery();
    // Writes a record directly so that its key and saved time can be chosen; the command stamps
    // the current time, which would leave no way to set up ties.
    auto record = [&](const std::string& key, uint64_t saved) {
        write_file(folder + "/" + key + ".json",
                   tomel::draft_file_json({path, key + ".pdf", std::string(64, '0'), saved, "{}"}));
    };
    record("aa01", 5);
    record("aa02", 9);
    record("aa03", 5);
    record("aa04", 5);
    // These five files must not appear in the listing. The stem bb would do as a key, but the
    // extension's case is wrong; .json holds a sound record but has no stem; broken is not
    // hexadecimal; the last is a writer's temporary file, marked by its leading dot.
    write_file(folder + "/bb.JSON", "{}");
    write_file(folder + "/notes.txt", "x");
    write_file(folder + "/.json", tomel::draft_file_json({path, "hidden", "", 1, ""}));
    write_file(folder + "/broken.json", "{\"path\":");
    write_file(folder + "/." + tomel::recovery_key(path) + ".json." + std::string(32, 'f') + ".tomel-part", "{}");

    // Equal times keep the listing's order, which is the folder's.
    std::vector<std::string> folder_order;
    // The order of a directory iterator is unspecified, so it is read here and not assumed.
    // Nothing may change the folder between this loop and the listing below. The entry aa02 is
    // left out because its time, 9, puts it ahead of the three tied at 5.
    for (auto& e : std::filesystem::directory_iterator(folder)) {
        std::string n = e.path().filename().string();
        if (n.rfind("aa0", 0) == 0 && n != "aa02.json") folder_order.push_back(n.substr(0, 4));
    }
    json rows = list(d);
    std::vector<std::string> keys;
    for (auto& r : rows) keys.push_back(r["key"]);
    ASSERT_EQ(keys.size(), 5u) << rows;
    const uint64_t newest = rows[0]["saved"];
    EXPECT_EQ(keys[0], tomel::draft_stem(path, id));  // written now
    // The draft written through the command carries the real clock, which is far above the made-up
    // times and therefore sorts first.
    EXPECT_GT(newest, 9u);
    EXPECT_EQ(keys[1], "aa02");
    // Skips the draft written now and aa02. The three left, aa01, aa03 and aa04, all have time 5,
    // so the sort must be stable to keep them in folder order.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 2, keys.end()), folder_order);

    // A record that does not parse is listed as damaged, and restoring it says why.
    write_file(folder + "/bad0.json", "{\"path\":");
    // The text is the same as in broken.json, which stays unlisted. The difference is the stem:
    // bad0 is hexadecimal and so a possible key, which turns an unreadable file into a damaged
    // draft.
    rows = list(d);
    ASSERT_EQ(rows.size(), 6u) << rows;
    json why = call_json(d, "restore_recovery", {{"key", "bad0"}});
    ASSERT_TRUE(why.contains("error"));
    EXPECT_NE(why["error"].get<std::string>().find("parse error"), std::string::npos) << why;
}

// A damaged record holds edits out of reach: it is listed (named by what can
// still be read of it), never removed by listing, and goes only when discarded.
TEST(RecoveryDrafts, DamagedRecordsAreListedKeptAndDiscardedByKey) {
    Desk d;
    std::string path;
    const std::string id = opened_pdf(d, "doc.pdf", &path);
    // No draft is written through a command in this test, so the folder has to be made here before
    // records are put in it by hand.
    ASSERT_TRUE(tomel::recovery_folder());
    // The source for the cut records. Half of it still holds the complete name, which the listing
    // then shows; the first 40 bytes end before the name is complete, so that row falls back to
    // the record's file name.
    const std::string whole = tomel::draft_file_json({path, "Été.pdf", std::string(64, '0'), 7, kDraft});
    const std::string key = tomel::draft_stem(path, id);
    // Its first 25 characters run through the name's closing quote, the 22nd, and stop at ,"p. The
    // name can still be read although the rest is lost, and the -original stem adds the words
    // about the failed save.
    const std::string note = tomel::original_note_json({"Document.pdf", "content://x", 7});
    struct Row {
        const char* what;
        std::string stem, text, name;
    } rows[] = {
        {"truncated", key, whole.substr(0, whole.size() / 2), "Été.pdf"},
        {"garbage", key, std::string("\x89PNG\r\n\x1a\n\0\xff", 10), key + ".json"},
        {"empty", key, "", key + ".json"},
        {"a record of the wrong shape", key, R"({"path":"p","name":"n.pdf","saved":"soon"})", "n.pdf"},
        {"a name that is no text", key, R"({"name":"\udc00"})", key + ".json"},
        {"an older draft cut short", tomel::recovery_key(path), whole.substr(0, 40), tomel::recovery_key(path) + ".json"},
        {"a kept copy's note cut short", "abcd-original", note.substr(0, 25),
         "Document.pdf (as it was before a save failed)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string file = d.data.recovery() + "/" + row.stem + ".json";
        write_file(file, row.text);
        json listed = list(d);
        ASSERT_EQ(listed.size(), 1u) << listed;
        EXPECT_EQ(listed[0]["key"], row.stem);
        EXPECT_EQ(listed[0]["name"], row.name);
        EXPECT_EQ(listed[0]["damaged"], true);
        EXPECT_EQ(listed[0]["missing"], false);
        EXPECT_GT(listed[0]["saved"].get<uint64_t>(), 0u);  // the file's own time
        EXPECT_EQ(read_file(file), row.text);
        // A second listing must match the first exactly. This also shows that the time given for a
        // damaged record is stable and not taken from the clock at each call.
        EXPECT_EQ(list(d), listed);
        EXPECT_EQ(call_json(d, "discard_recovery", {{"key", row.stem}}), nullptr);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST(RecoveryDrafts, KeysThePageGivesStayInsideTheFolder) {
    Desk d;
    std::string path;
    const std::string id = opened_pdf(d, "doc.pdf", &path);
    ASSERT_EQ(write_draft(d, id, "{}"), nullptr);
    // A record just outside the folder, which a key with separators would reach.
    write_file(d.data.root() + "/data/" + tomel::build_app_id() + "/outside.json",
               tomel::draft_file_json({path, "outside", "", 1, "stolen"}));
    // Upper-case hexadecimal is accepted in a key, and the key is used as spelled, so this record
    // answers to ABCDEF only.
    write_file(d.data.recovery() + "/ABCDEF.json", tomel::draft_file_json({path, "upper", "", 1, "upper"}));

    // A key is hexadecimal, optionally followed by one hyphen and either more hexadecimal or the
    // word original. Restoring answers the same for a malformed key and for one with no record.
    // Discarding tells them apart: a malformed key is an error, while a well-formed one with
    // nothing behind it, such as ab-cd, answers null.
    struct Row {
        std::string key;
        json restore, discard;
    } rows[] = {
        {"zz", error("no such draft"), error("no draft named")},
        {"", error("no such draft"), error("no draft named")},
        {"-original", error("no such draft"), error("no draft named")},
        {"../outside", error("no such draft"), error("no draft named")},
        {"ab/../../outside", error("no such draft"), error("no draft named")},
        {"abc-original-original", error("no such draft"), error("no draft named")},
        {"abc-", error("no such draft"), error("no draft named")},
        {"-abc", error("no such draft"), error("no draft named")},
        {"ab-cd-ef", error("no such draft"), error("no draft named")},
        {"ab-../x", error("no such draft"), error("no draft named")},
        {"ab-cd", error("no such draft"), nullptr},
        {"abcdef", error("no such draft"), nullptr},  // looked for exactly as given
        {"0123456789abcdef0123", error("no such draft"), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(call_json(d, "restore_recovery", {{"key", row.key}}), row.restore);
        EXPECT_EQ(call_json(d, "discard_recovery", {{"key", row.key}}), row.discard);
    }
    EXPECT_EQ(call_json(d, "restore_recovery", {{"key", "ABCDEF"}})["draft"], "upper");
    // An absent id and key are treated the same as both being null.
    EXPECT_EQ(call_json(d, "discard_recovery", json::object()), error("no draft named"));
    EXPECT_EQ(call_json(d, "discard_recovery", {{"id", nullptr}, {"key", nullptr}}), error("no draft named"));
    // With both, the id decides.
    EXPECT_EQ(call_json(d, "discard_recovery", {{"id", id}, {"key", "zz"}}), nullptr);
    // The document's own draft is gone, so the id was acted on; the key zz alone would have been
    // answered with an error.
    EXPECT_EQ(names_in(d.data.recovery()), std::vector<std::string>{"ABCDEF.json"});
    EXPECT_TRUE(std::filesystem::exists(d.data.root() + "/data/" + tomel::build_app_id() + "/outside.json"));
}

TEST(RecoveryDrafts, RestoringADocumentThatIsNoLongerAPdf) {
    Desk d;
    std::string path;
    const std::string id = opened_pdf(d, "doc.pdf", &path);
    ASSERT_EQ(write_draft(d, id, "{}"), nullptr);
    const std::string key = tomel::draft_stem(path, id);
    // Restoring reads the document again and refuses with a reason, where the listing would only
    // set a flag. All rows share one Desk: each make step replaces the state left by the row
    // before, and the draft itself stays in place throughout.
    struct Row {
        const char* name;
        std::function<void()> make;
        std::string error;
    } rows[] = {
        {"emptied", [&] { write_file(path, ""); }, "doc.pdf cannot be opened: it is empty"},
        {"text now", [&] { write_file(path, "plain text"); }, "doc.pdf cannot be opened: it is not a PDF"},
        {"gone", [&] { std::filesystem::remove(path); }, "doc.pdf cannot be opened: it cannot be read (entity not found)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        EXPECT_EQ(call_json(d, "restore_recovery", {{"key", key}}), error(row.error));
    }
}

TEST(RecoveryDrafts, KeptCopiesAreListedRestoredAndDiscardedByKey) {
    Desk d;
    const FileRef address = FileRef::content_address("content://media/3");
    const std::string old_bytes = classic_document();
    auto kept = tomel::keep_original_copy(address, "Document.pdf", old_bytes);
    ASSERT_TRUE(kept) << kept.error();
    // A kept copy's key holds the hash of the place alone, with no id in it. The .pdf and its
    // .json note share this stem, and together they make a single row in the listing.
    const std::string key = tomel::recovery_key("content://media/3") + "-original";
    EXPECT_EQ(*kept, d.data.recovery() + "/" + key + ".pdf");
    EXPECT_EQ(read_file(*kept), old_bytes);
    EXPECT_EQ(mode_of(*kept), 0600u);
    auto note = tomel::parse_original_note(read_file(d.data.recovery() + "/" + key + ".json"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->place, "content://media/3");

    json rows = list(d);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["key"], key);
    EXPECT_EQ(rows[0]["name"], "Document.pdf (as it was before a save failed)");
    EXPECT_EQ(rows[0]["missing"], false);
    EXPECT_EQ(rows[0]["changed"], false);

    json restored = call_json(d, "restore_recovery", {{"key", key}});
    // There are no edits to give back, so the draft is empty. What opens is the copy in the
    // recovery folder, under its own file name, and not the content address it was taken from.
    EXPECT_EQ(restored["draft"], "");
    EXPECT_EQ(restored["chosen"]["name"], key + ".pdf");
    EXPECT_EQ(tomel::lookup_open_file(*d.files, restored["chosen"]["id"])->text, *kept);

    // Without its .pdf it is listed as missing and cannot be opened.
    std::filesystem::rename(*kept, *kept + ".moved");
    EXPECT_EQ(list(d)[0]["missing"], true);
    EXPECT_EQ(call_json(d, "restore_recovery", {{"key", key}}),
              error("The kept copy cannot be opened: it cannot be read (entity not found)"));
    // Put back so that the discard below has both the copy and its note to remove.
    std::filesystem::rename(*kept + ".moved", *kept);

    EXPECT_EQ(call_json(d, "discard_recovery", {{"key", key}}), nullptr);
    EXPECT_TRUE(names_in(d.data.recovery()).empty());

    // remove_kept_copy takes the note with it.
    auto again = tomel::keep_original_copy(address, "Document.pdf", old_bytes);
    ASSERT_TRUE(again);
    tomel::remove_kept_copy(*again);
    EXPECT_TRUE(names_in(d.data.recovery()).empty());
}

// Stands in for rename in the writer's table of calls. SIGKILL cannot be caught, so no cleanup
// code runs and the temporary file stays as a real crash would leave it. The return only satisfies
// the signature.
int kill_myself(const char*, const char*) {
    kill(getpid(), SIGKILL);
    return -1;
}

// The writer flushed the new draft but never renamed it: the earlier draft
// is the one listed and restored, and the temporary file is no draft.
TEST(RecoveryDrafts, ADraftSurvivesAKillBetweenWriteAndRename) {
    for (bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "over an earlier draft" : "the first draft");
        Desk d;
        std::string path;
        const std::string id = opened_pdf(d, "doc.pdf", &path);
        if (earlier) {
            ASSERT_EQ(write_draft(d, id, "earlier"), nullptr);
        }
        // In the first-draft case nothing has been written yet, so the folder is made here, in the
        // parent, before the fork.
        ASSERT_TRUE(tomel::recovery_folder());

        // Only rename is replaced. The other calls are the system's, so the child really creates
        // and fills the temporary file before it dies.
        tomel::WriterCalls dying = tomel::system_writer_calls();
        dying.rename = kill_myself;
        pid_t child = fork();
        if (child == 0) {
            (void)tomel::write_recovery(*d.files, *d.bases, id, "later", dying);
            // Reached only if the writer returns without calling rename. _exit ends the child
            // without running destructors or the rest of the test in a second process, and the
            // parent's check for a signal then fails.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const std::string key = tomel::draft_stem(path, id);
        std::vector<std::string> names = names_in(d.data.recovery());
        // The temporary name is a dot, the final file name and a further suffix. The leading dot
        // is what keeps it out of the listing.
        auto temp = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; });
        ASSERT_NE(temp, names.end());
        EXPECT_EQ(temp->rfind("." + key + ".json.", 0), 0u);
        // The temporary file already holds the complete new record, so what separates the old
        // draft from the new one is the rename alone.
        EXPECT_EQ(tomel::parse_draft_file(read_file(d.data.recovery() + "/" + *temp))->draft, "later");

        json rows = list(d);
        ASSERT_EQ(rows.size(), earlier ? 1u : 0u) << rows;
        if (earlier) {
            EXPECT_EQ(rows[0]["key"], key);
            EXPECT_EQ(call_json(d, "restore_recovery", {{"key", key}})["draft"], "earlier");
        }
    }
}

TEST(RecoveryDrafts, AFolderThatCannotBeMadeIsEveryCommandsAnswer) {
    Desk d;
    std::string path;
    const std::string id = opened_pdf(d, "doc.pdf", &path);
    // A file where the data folder should be.
    std::filesystem::create_directories(d.data.root() + "/data");
    // A regular file at this path keeps the folder below it from being created. The document is
    // opened before this, so the write gets as far as needing the folder.
    write_file(d.data.root() + "/data/" + tomel::build_app_id(), "not a folder");
    auto folder = tomel::recovery_folder();
    ASSERT_FALSE(folder);
    // The expected text is taken from recovery_folder itself, so each command must pass its
    // message on unaltered. The key ab used below is well formed, which rules out a complaint
    // about the key.
    const json blocked = error(folder.error());
    EXPECT_EQ(write_draft(d, id, "{}"), blocked);
    EXPECT_EQ(list(d), blocked);
    EXPECT_EQ(call_json(d, "restore_recovery", {{"key", "ab"}}), blocked);
    EXPECT_EQ(call_json(d, "discard_recovery", {{"key", "ab"}}), blocked);
}

}  // namespace

// A draft whose window is still running is that window's: another window
// neither offers, restores nor discards it; once the window has ended (its
// lock let go, as a crash lets go of it) the draft is offered as any other.
TEST(RecoveryDrafts, ADraftOfAWindowStillRunningIsLeftToIt) {
    Desk d;
    std::string path;
    const std::string id = opened_pdf(d, "running.pdf", &path);
    ASSERT_EQ(write_draft(d, id, kDraft), nullptr);
    // Another window's draft of the same file, its lock held as a running
    // window holds it (a lock on another descriptor conflicts as another
    // process's would).
    const std::string theirs = tomel::recovery_key(path) + "-" + tomel::recovery_key("another window's document");
    write_file(d.data.recovery() + "/" + theirs + ".json",
               tomel::draft_file_json({path, "running.pdf", std::string(64, '0'), 1, "theirs"}));
    // Locks live in a folder beside the recovery folder, one per draft stem, so they never mix
    // with the records there.
    const std::string lock = d.data.recovery() + "-locks/" + theirs + ".lock";
    // O_CREAT makes the file but not its folder, so this relies on the -locks folder existing by
    // now, after this window's own draft was written.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file description, not to the process, which is how one test
    // process can play both windows. Nobody else holds this lock, so the call does not block.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    json rows = list(d);
    ASSERT_EQ(rows.size(), 1u) << rows;  // this window's own draft only
    EXPECT_EQ(rows[0]["key"], tomel::draft_stem(path, id));
    EXPECT_EQ(call_json(d, "restore_recovery", {{"key", theirs}}), error(tomel::kDraftOfAnOpenWindow));
    EXPECT_EQ(call_json(d, "discard_recovery", {{"key", theirs}}), error(tomel::kDraftOfAnOpenWindow));
    EXPECT_TRUE(std::filesystem::exists(d.data.recovery() + "/" + theirs + ".json"));

    ::close(fd);  // that window ends
    // Closing the only descriptor releases the lock but leaves the lock file on disk. The draft is
    // offered now, so the listing goes by whether the lock is held and not by whether its file
    // exists.
    rows = list(d);
    ASSERT_EQ(rows.size(), 2u) << rows;
    EXPECT_EQ(call_json(d, "restore_recovery", {{"key", theirs}})["draft"], "theirs");
    EXPECT_EQ(call_json(d, "discard_recovery", {{"key", theirs}}), nullptr);
    EXPECT_FALSE(std::filesystem::exists(lock));  // its lock file goes with it
    // Discarding its own draft, a window lets go of the lock and its file.
    EXPECT_EQ(call_json(d, "discard_recovery", {{"id", id}}), nullptr);
    EXPECT_EQ(names_in(d.data.recovery() + "-locks"), std::vector<std::string>{});
}
