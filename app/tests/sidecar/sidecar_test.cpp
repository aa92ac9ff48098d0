// Book annotation side-cars through the dispatcher, on real books and real
// side-car files in a private data folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "command_harness.h"
#include "open/documents_fixture.h"
#include "base/config.h"
#include "files/files.h"
#include "sidecar/sidecar.h"
#include "zirn/text.h"

using namespace tomel;
using namespace tomel::testing;
using docs_test::read_file;
using docs_test::TempDir;
using docs_test::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// These tests run the annotation commands on real books and check the side-car files left on disk.
// open_book writes a book and registers it for an id, which the commands then take. A read must
// come before a write or an export, because it records what later calls for that id rely on. A
// side-car is named by the SHA-256 of the book's bytes, so edited bytes lead to a new file name
// and the read falls back to side-cars that name the same book. The expected names are computed
// here independently, and SaveDialogs answers in place of the user.
std::string sha256_hex(const std::string& bytes) {
    unsigned char md[32];
    EVP_Digest(bytes.data(), bytes.size(), md, nullptr, EVP_sha256(), nullptr);
    std::string out;
    zirn::hex_lower(std::string_view(reinterpret_cast<const char*>(md), sizeof md), out);
    return out;
}

// The struct starts zeroed, so a missing file yields mode 0 and fails the comparison instead of
// giving a random value.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// A collection as the page builds it, naming the book and one marked word.
std::string collection(const std::string& book, const std::string& word) {
    // json::array keeps the single item inside an array whatever the braces would deduce. The
    // default json type sorts its members, so this text is already compact and in byte order,
    // which lets tests compare it with stored text exactly.
    return json{{"@context", "http://www.w3.org/ns/anno.jsonld"},
                {"type", "AnnotationCollection"},
                {"generator", "ZirnTomel"},
                {"tomel", {{"name", book}}},
                {"total", 1},
                {"items", json::array({{{"id", "urn:tomel:k1"}, {"type", "Annotation"}, {"exact", word}}})}}
        .dump();
}

// Answers each save dialog with the next place; an empty place cancels.
struct SaveDialogs : shell::Dialogs {
    // A test must queue at least one entry for each dialog it expects, because save() takes the
    // front without checking for an empty list.
    std::vector<shell::Place> answers;
    // Kept so that a test can count the dialogs and see which name and filters were offered.
    std::vector<shell::SaveDialog> shown;
    std::optional<std::vector<shell::Place>> open(const shell::OpenDialog&) override { return std::nullopt; }
    std::optional<shell::Place> save(const shell::SaveDialog& d) override {
        shown.push_back(d);
        shell::Place a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
};

struct Sidecar : ::testing::Test {
    TempDir dir;
    Harness h;
    SaveDialogs dialogs;
    std::string folder;

    void SetUp() override {
        // The data folder is resolved afresh on every call, so each test has its own.
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // This is the expected location, worked out without creating it, so tests of a first write
        // can check the modes the code itself gives the folders.
        folder = dir / "data" + "/" + build_app_id() + "/annotations";
        h.app.dialogs = &dialogs;
        fs::create_directories(dir / "books");
    }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }

    Sidecars& sidecars() { return *h.app.state.find<Sidecars>(); }

    // Writes the book (making its folders) and registers it as a dialog would.
    std::string open_book(const std::string& relative, const std::string& bytes) {
        // Opening the same relative path again overwrites the book in place, which is how the
        // tests make a changed edition under an old name.
        std::string path = dir / ("books/" + relative);
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, bytes);
        return (*register_open_file(*h.app.state.find<Files>(), FileRef::path(path))).id;
    }
    std::string sidecar_of(const std::string& bytes) { return folder + "/" + sha256_hex(bytes) + ".json"; }

    shell::Answer read(const std::string& id) { return h.call("book_annotations_read", json{{"id", id}}.dump()); }
    // The helper returns a value, so it cannot use ASSERT. On a failed answer it records the
    // failure and returns null, and the test runs on.
    json read_json(const std::string& id) {
        shell::Answer a = read(id);
        EXPECT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        return a.kind == shell::Answer::Kind::Json ? json::parse(a.body) : json();
    }
    // The collection travels as a string holding JSON text, not as a nested object, so malformed
    // text can reach the command too.
    shell::Answer write(const std::string& id, const std::string& text) {
        return h.call("book_annotations_write", json{{"id", id}, {"json", text}}.dump());
    }
    shell::Answer exported(const std::string& id, const std::string& text) {
        return h.call("book_annotations_export", json{{"id", id}, {"json", text}}.dump());
    }
};

// The answer for a book without annotations: a null text, which differs from an empty collection.
const json kNothing = {{"json", nullptr}, {"moved", false}};

}  // namespace

TEST(AnnotationCollection, ChecksSizeJsonTypeAndItemsInThatOrder) {
    const std::string head = R"({"type":"AnnotationCollection","items":[],"pad":")";
    // Two characters are set aside for the closing quote and brace, so the result is exactly n
    // bytes. The cases below use this to stand on the limit, which is accepted, and one byte past
    // it, which is refused.
    auto of_size = [&](size_t n) { return head + std::string(n - head.size() - 2, 'x') + "\"}"; };
    struct Case {
        // An empty failure means the text must pass. Texts with two faults show which check runs
        // first.
        std::string text, failure;
    } cases[] = {
        {of_size(kMaxAnnotationBytes), ""},
        {of_size(kMaxAnnotationBytes + 1), kAnnotationsTooLarge},
        {std::string(kMaxAnnotationBytes + 1, '!'), kAnnotationsTooLarge},  // size before parsing
        {R"({"type":"AnnotationCollection","items":[]})", ""},
        {R"({"type":"Annotation","items":[]})", kNotACollection},
        {R"({"items":[]})", kNotACollection},
        {R"([{"type":"AnnotationCollection"}])", kNotACollection},
        {R"({"type":"AnnotationCollection"})", kNoItems},
        {R"({"type":"AnnotationCollection","items":{}})", kNoItems},
        {R"({"type":"Annotation"})", kNotACollection},  // the type is looked at first
    };
    for (const Case& c : cases) {
        Result<json> r = check_annotation_collection(c.text);
        // Only the first 60 characters are printed, since some cases are as large as the limit.
        EXPECT_EQ(r ? "" : r.error(), c.failure) << c.text.substr(0, 60);
    }
    Result<json> bad = check_annotation_collection("{\"type\":");
    ASSERT_FALSE(bad);
    // The parser's own wording sits between the parentheses and is not pinned, only the frame
    // around it.
    EXPECT_EQ(bad.error().rfind("the annotations are not valid JSON (", 0), 0u) << bad.error();
    EXPECT_EQ(bad.error().back(), ')');
}

TEST(AnnotationCollection, ExportNamesDropOnlyTheLastExtension) {
    EXPECT_EQ(annotations_export_name("Travel.notes.epub"), "Travel.notes annotations.json");
    EXPECT_EQ(annotations_export_name("notes"), "notes annotations.json");
    EXPECT_EQ(annotations_export_name("Roman.fb2"), "Roman annotations.json");
}

TEST_F(Sidecar, AFirstReadFindsNothingAndTheFirstWriteCreatesThePrivateSidecar) {
    const std::string book = "PK\x03\x04 a small book";
    std::string id = open_book("Book.epub", book);
    EXPECT_EQ(read_json(id), kNothing);

    // The members are out of order at both levels and tomel.path names a wrong place, so the
    // stored text shows both the sorting and the replaced path.
    const std::string page = R"({"type":"AnnotationCollection","total":1,"items":[{"z":1,"a":{"y":2,"b":3}}],)"
                             R"("generator":"ZirnTomel","tomel":{"name":"Book.epub","path":"/elsewhere"},)"
                             R"("@context":"http://www.w3.org/ns/anno.jsonld"})";
    EXPECT_EQ(write(id, page).body, "null");
    // Compact, every object's members in byte order, tomel.path the book's own.
    EXPECT_EQ(read_file(sidecar_of(book)),
              R"({"@context":"http://www.w3.org/ns/anno.jsonld","generator":"ZirnTomel",)"
              R"("items":[{"a":{"b":3,"y":2},"z":1}],"tomel":{"name":"Book.epub","path":")" +
                  (dir / "books/Book.epub") + R"("},"total":1,"type":"AnnotationCollection"})");
    // The side-car is readable and writable by its owner alone, and both the annotations folder
    // and the application's data folder above it are closed to others.
    EXPECT_EQ(mode_of(sidecar_of(book)), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(fs::path(folder).parent_path()), 0700u);

    json again = read_json(id);
    // The read hands back the stored text byte for byte, not a value parsed and written again.
    EXPECT_EQ(again["json"], read_file(sidecar_of(book)));
    EXPECT_EQ(again["moved"], false);
}

TEST_F(Sidecar, WritesAreCheckedAndNeedARead) {
    std::string id = open_book("Book.epub", "book bytes");
    EXPECT_EQ(error_of(write(id, collection("Book.epub", "w"))), err(kNotReadHere));
    // The result is unused; the call is made for what it records, so the failures below come from
    // the text and not from a missing read.
    read_json(id);
    // An empty failure here marks the parser's error, for which the opening words alone are
    // compared.
    struct Case {
        std::string text, failure;
    } cases[] = {
        {R"({"type":"AnnotationCollection","items":[],"tomel":"Book.epub"})", kTomelNotObject},
        {R"({"type":"AnnotationCollection","items":[],"tomel":null})", kTomelNotObject},
        {R"({"type":"AnnotationCollection"})", kNoItems},
        {"not json", ""},
    };
    for (const Case& c : cases) {
        std::string failure = error_of(write(id, c.text));
        if (c.failure.empty())
            EXPECT_EQ(failure.rfind("\"the annotations are not valid JSON (", 0), 0u) << failure;
        else
            EXPECT_EQ(failure, err(c.failure)) << c.text;
    }
    EXPECT_FALSE(fs::exists(sidecar_of("book bytes")));  // nothing failed half-way

    // A collection without a tomel member is accepted and gains one holding just the path. An
    // explicit null, as above, is refused.
    EXPECT_EQ(write(id, R"({"type":"AnnotationCollection","items":[]})").body, "null");
    EXPECT_EQ(json::parse(read_file(sidecar_of("book bytes")))["tomel"], json({{"path", dir / "books/Book.epub"}}));

    // Closing the document forgets what the read found.
    EXPECT_EQ(h.call("close_pdf", json{{"id", id}}.dump()).body, "null");
    EXPECT_EQ(error_of(write(id, collection("Book.epub", "w"))), err(kNotReadHere));
}

// The mended case: a changed book adopts its older side-car by copying it,
// and the side-car it came from stays with the book it belongs to.
TEST_F(Sidecar, AChangedBookAdoptsACopyAndNoBookLosesItsOwn) {
    // Both editions share one path, but their different bytes give two side-car names.
    std::string v1 = open_book("Notes.epub", "first edition");
    read_json(v1);
    ASSERT_EQ(write(v1, collection("Notes.epub", "old")).body, "null");
    const std::string first = read_file(sidecar_of("first edition"));

    std::string v2 = open_book("Notes.epub", "second edition");
    json adopted = read_json(v2);
    // "moved" reports that the text came from another book's side-car. The original file stays
    // where it was despite the word.
    EXPECT_EQ(adopted["moved"], true);
    EXPECT_EQ(adopted["json"], first);
    EXPECT_EQ(read_file(sidecar_of("second edition")), first);  // copied at once

    // Two writes in a row check that neither the first after an adoption nor a later one goes back
    // to the source file.
    ASSERT_EQ(write(v2, collection("Notes.epub", "new")).body, "null");
    ASSERT_EQ(write(v2, collection("Notes.epub", "newer")).body, "null");
    EXPECT_EQ(read_file(sidecar_of("first edition")), first);
    EXPECT_NE(read_file(sidecar_of("second edition")).find("newer"), std::string::npos);
    // The book now has a side-car under its own hash, so the search by name is not needed.
    EXPECT_EQ(read_json(v2)["moved"], false);

    // Another book that happens to share the name: it starts from a copy too,
    // and the first book still has its own marks.
    std::string other = open_book("shelf/Notes.epub", "a different book");
    // For an EPUB the shared name is enough, even from another folder.
    EXPECT_EQ(read_json(other)["moved"], true);
    ASSERT_EQ(write(other, collection("Notes.epub", "other")).body, "null");
    std::string back = open_book("copy/Notes.epub", "first edition");
    // The same bytes give the same hash, so the side-car is found directly from a new folder.
    // Newer ones with the same name do not take its place.
    EXPECT_EQ(read_json(back), json({{"json", first}, {"moved", false}}));
}

TEST_F(Sidecar, TheNewestSidecarOfTheNameIsAdoptedAndOnlyLowerCaseJsonCounts) {
    fs::create_directories(folder);
    // The times are set by hand because files written moments apart could tie. A larger age_s
    // makes an older file.
    auto put = [&](const std::string& file, const std::string& text, int age_s) {
        write_file(folder + "/" + file, text);
        fs::last_write_time(folder + "/" + file, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    };
    put("a.json", collection("Book.epub", "older"), 300);
    put("b.json", collection("Book.epub", "newest"), 100);
    // The files from here on have age 0, newer than b.json at 100 seconds, so each would win by
    // date if it were not ruled out by its extension, its content or its name.
    put("c.JSON", collection("Book.epub", "upper case"), 0);
    put("d.json", "{not json", 0);
    // The name is an array holding the right string, so a search that did not check the type could
    // match it or fail on it.
    put("e.json", R"({"tomel":{"name":["Book.epub"]}})", 0);
    put("f.json", collection("Other.epub", "other name"), 0);
    put(".b.json.0123.tomel-part", collection("Book.epub", "half written"), 0);
    std::string id = open_book("Book.epub", "changed bytes");
    // Adoption returns the text of b.json unchanged, and a.json loses by its age of 300 seconds.
    EXPECT_EQ(read_json(id), json({{"json", collection("Book.epub", "newest")}, {"moved", true}}));
}

TEST_F(Sidecar, MarkdownFilesOfOneNameKeepToTheirOwnFolders) {
    std::string here = open_book("one/notes.md", "# One\n");
    read_json(here);
    ASSERT_EQ(write(here, collection("notes.md", "one")).body, "null");

    // The name is the same but the folder differs, so nothing is offered, unlike the EPUB case.
    // The first side-car carries its book's path, which the write put there.
    std::string there = open_book("two/notes.md", "# Two\n");
    EXPECT_EQ(read_json(there), kNothing);

    // Same folder and name with new bytes: here the older side-car is adopted.
    std::string edited = open_book("one/notes.md", "# One, edited\n");
    json found = read_json(edited);
    EXPECT_EQ(found["moved"], true);
    // The quotes in the search text make it match the marked word itself, not part of a longer
    // string.
    EXPECT_NE(found["json"].get<std::string>().find("\"one\""), std::string::npos);
}

TEST_F(Sidecar, AnUnreadableSidecarIsAFailureNotAnEmptyBook) {
    fs::create_directories(folder);
    std::string id = open_book("Book.epub", "bytes");
    // The byte 0xFF cannot occur in UTF-8, so this is not valid text although the JSON around it
    // is well formed.
    write_file(sidecar_of("bytes"), std::string("{\"x\":\"\xff\"}"));
    EXPECT_EQ(error_of(read(id)), err("the book's annotations cannot be read (invalid data)"));
    fs::remove(sidecar_of("bytes"));
    // A folder now takes the side-car's exact name, giving a second kind of failure that must not
    // pass for "no annotations".
    fs::create_directories(sidecar_of("bytes"));
    EXPECT_EQ(error_of(read(id)), err("the book's annotations cannot be read (is a directory)"));
    // The read recorded nothing, so nothing can be written over it.
    EXPECT_EQ(error_of(write(id, collection("Book.epub", "w"))), err(kNotReadHere));

    // With the book itself gone, the error speaks of the book and not of its annotations.
    fs::remove(dir / "books/Book.epub");
    EXPECT_EQ(error_of(read(id)), err("it cannot be read (entity not found)"));
    // The id was never issued, so it is refused as a document nobody chose.
    EXPECT_EQ(error_of(read("0123456789abcdef0123456789abcdef")), err(kNotChosen));
}

// Reads stop at the size writes may store: a larger side-car is a clear
// failure, read no further than one byte past the cap and left as it is; a
// larger one found by name is passed over.
TEST_F(Sidecar, ASidecarLargerThanAWriteMayStoreIsRefusedAndLeftAsItIs) {
    fs::create_directories(folder);
    std::string id = open_book("Big.epub", "big bytes");
    const std::string own = sidecar_of("big bytes");
    std::string whole = collection("Big.epub", "w");
    // JSON allows trailing spaces, so the text reaches the limit exactly and still parses.
    whole.append(kMaxAnnotationBytes - whole.size(), ' ');
    write_file(own, whole);  // exactly the cap: read as it is
    EXPECT_EQ(read_json(id)["json"], whole);

    {
        // The inner block closes the stream, so the extra byte is on disk before the next read.
        std::ofstream grow(own, std::ios::app);
        grow << ' ';
    }
    const std::string refused = std::string("the book's annotations cannot be read (") + kAnnotationsTooLarge + ")";
    ASSERT_EQ(error_of(read(id)), err(refused));  // before a read of 200 MiB could take the machine's memory
    fs::resize_file(own, 200u << 20);  // sparse: 200 MiB the reader must not take in
    EXPECT_EQ(error_of(read(id)), err(refused));
    // The refused read neither cut the file short nor replaced it.
    EXPECT_EQ(fs::file_size(own), 200u << 20);
    EXPECT_EQ(error_of(write(id, collection("Big.epub", "w"))), err(kNotReadHere));

    // Found by name only, the oversized file is no candidate: the book starts empty.
    std::string renamed = open_book("renamed/Big.epub", "changed bytes");
    // The new name has the shape of a hash but matches neither book, so the file can be reached
    // only by the search through the folder.
    fs::rename(own, folder + "/" + std::string(64, 'a') + ".json");
    EXPECT_EQ(read_json(renamed), kNothing);
    EXPECT_EQ(fs::file_size(folder + "/" + std::string(64, 'a') + ".json"), 200u << 20);
}

TEST_F(Sidecar, ExportWritesTheTextAsReceivedWhereTheUserChose) {
    std::string id = open_book("Travel.notes.epub", "travel");
    // The odd spacing and final newline would be lost if the text were parsed and written out
    // again, as a write does.
    const std::string text = "{ \"type\": \"AnnotationCollection\",\n  \"items\": [] }\n";
    EXPECT_EQ(error_of(exported(id, text)), err(kNotReadHere));
    read_json(id);

    // Two dialogs are expected: the first gets a path, the second is cancelled.
    dialogs.answers = {dir / "out/mine.json", ""};
    fs::create_directories(dir / "out");
    // The answer is the chosen file's name without its folder.
    EXPECT_EQ(exported(id, text).body, "\"mine.json\"");
    EXPECT_EQ(read_file(dir / "out/mine.json"), text);
    // The count is asserted before indexing, so a missing dialog ends the test instead of reading
    // past the list.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].suggested_name, "Travel.notes annotations.json");
    ASSERT_EQ(dialogs.shown[0].filters.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].filters[0].name, "Annotations");

    EXPECT_EQ(exported(id, text).body, "null");  // cancelled
    // A collection that fails its checks never reaches the dialog.
    EXPECT_EQ(error_of(exported(id, R"({"type":"AnnotationCollection"})")), err(kNoItems));
    // One dialog was saved and one cancelled; the refused collection added none.
    EXPECT_EQ(dialogs.shown.size(), 2u);
}

TEST_F(Sidecar, APoisonedLockFailsEveryCommand) {
    std::string id = open_book("Book.epub", "bytes");
    read_json(id);
    // The read above succeeded, so the refusals below can only come from the lock.
    docs_test::poison(sidecars().mu);
    EXPECT_EQ(error_of(read(id)), err(kPoisonedLock));
    EXPECT_EQ(error_of(write(id, collection("Book.epub", "w"))), err(kPoisonedLock));
    EXPECT_EQ(error_of(exported(id, collection("Book.epub", "w"))), err(kPoisonedLock));
    // The lock is checked before the user is asked for a place.
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(Sidecar, ForgettingDropsOnlyThatBook) {
    std::string a = open_book("A.epub", "a");
    std::string b = open_book("B.epub", "b");
    read_json(a);
    read_json(b);
    forget_sidecar(sidecars(), a);
    // An id that was never recorded is ignored, and b keeps its record.
    forget_sidecar(sidecars(), "never issued");
    EXPECT_EQ(error_of(write(a, collection("A.epub", "w"))), err(kNotReadHere));
    EXPECT_EQ(write(b, collection("B.epub", "w")).body, "null");
}
