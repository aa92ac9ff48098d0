// open_document, read_range and close_pdf through the dispatcher, on real
// files in a private folder with a real watcher.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>

#include "files/bases.h"
#include "open/documents.h"
#include "open/documents_fixture.h"
#include "files/fileref.h"
#include "files/writer.h"
#include "settings/settings_cmds.h"
#include "zirn/recent.h"
#include "zirn/recent_key.h"

using namespace tomel;
using namespace tomel::testing;
using docs_test::make_pdf;
using docs_test::Opening;
using docs_test::read_file;
using docs_test::TempDir;
using docs_test::write_file;
namespace fs = std::filesystem;

namespace {

// Runs the commands that open, read, record and close documents against real files and checks the
// JSON, bytes or error sentence they answer with. A test first registers a path, which yields an
// id, and then passes that id to the commands; opening a PDF fills the bases map and starts a
// watch, and closing ends the watch but leaves the base. The recent list is a separate step,
// written when record_shown follows an opening. A poisoned lock stays poisoned, so later steps of
// that test expect its error or avoid it. The writability checks skip the dispatcher and call
// describe_file in a child process.
const std::vector<std::string> kPage{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"};

// A catalog whose /Perms name a signature with this /Reference; the
// signature carries a /ByteRange, so opening parses the file.
std::string certified_pdf(const std::string& reference) {
    // The references 2 0 R and 3 0 R name the second and third bodies of this list, so a body
    // added in front of them would need the references changed too.
    return make_pdf({"<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP 3 0 R >> >>",
                     "<< /Type /Pages /Kids [] /Count 0 >>",
                     "<< /Type /Sig /ByteRange [0 10 20 30] /Reference " + reference + " >>"});
}

// Whole milliseconds, rounded down: 5 s and 1,999,999 ns give 5001. The answers' "modified" is
// compared for equality, so the rounding here has to be the same as theirs.
uint64_t mtime_ms(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Needs ordered_json, which keeps keys as they stand in the text; plain nlohmann::json sorts them
// by name and would hide a changed order.
std::vector<std::string> keys_in_order(const std::string& json_text) {
    std::vector<std::string> keys;
    const auto parsed = nlohmann::ordered_json::parse(json_text);
    for (auto& [k, v] : parsed.items()) keys.push_back(k);
    return keys;
}

// Compares path strings exactly, so a caller must spell the path as the list stores it; another
// spelling of the same file counts as not recorded.
bool recorded(const std::string& path) {
    for (const zirn::RecentEntry& e : zirn::list_recent())
        if (e.path == path) return true;
    return false;
}

}  // namespace

TEST_F(Opening, APdfIsDescribedWithItsSignaturesAndCertification) {
    // The signature count follows the /ByteRange entries, even where the PDF cannot be parsed: the
    // last row has two and reports 2. Certified is true only for /P 1 in a file that has a
    // /ByteRange; /P 2, which still allows form filling, reports false.
    struct Row {
        const char* what;
        std::string bytes;
        uint64_t signatures;
        bool certified;
    } rows[] = {
        {"no /ByteRange", make_pdf(kPage), 0, false},
        {"certified, but without /ByteRange it is not parsed",
         make_pdf({"<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP 3 0 R >> >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                   "<< /Type /Sig /Reference [<< /TransformParams << /P 1 >> >>] >>"}),
         0, false},
        {"certified with no changes allowed", certified_pdf("[<< /TransformParams << /P 1 >> >>]"), 1, true},
        {"certified, form filling allowed", certified_pdf("[<< /TransformParams << /P 2 >> >>]"), 1, false},
        {"two signatures the library cannot parse", "%PDF-1.7\n/ByteRange [0 1 2 3]\n/ByteRange [4 5 6 7]\n", 2, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        std::string leaf = "doc" + std::to_string(n++) + ".pdf";
        std::string id = add(leaf, r.bytes);
        shell::Answer a = open(id);
        ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << r.what << ": " << a.body;
        // Compares the lists element by element, so a key that is added, dropped or moved fails
        // here, not just a wrong value.
        EXPECT_EQ(keys_in_order(a.body), (std::vector<std::string>{"id", "name", "size", "modified", "read_only",
                                                                   "signatures", "certified", "location", "kind", "key"}));
        auto j = nlohmann::json::parse(a.body);
        EXPECT_EQ(j["id"], id) << r.what;
        EXPECT_EQ(j["name"], leaf) << r.what;
        EXPECT_EQ(j["size"], r.bytes.size()) << r.what;
        EXPECT_EQ(j["modified"], mtime_ms(dir / leaf)) << r.what;
        // Null stands for a file that can be written in place; otherwise this field holds a
        // sentence with the reason.
        EXPECT_TRUE(j["read_only"].is_null()) << r.what;
        EXPECT_EQ(j["signatures"], r.signatures) << r.what;
        EXPECT_EQ(j["certified"], r.certified) << r.what;
        EXPECT_EQ(j["kind"], "pdf") << r.what;
        EXPECT_EQ(j["key"], zirn::recent_key(dir / leaf)) << r.what;
    }
}

TEST_F(Opening, TheKeyIsTheRecentKeyOfTheFileThePathNames) {
    write_file(dir / "a.pdf", make_pdf(kPage));
    std::string plain = opened(register_path(dir / "a.pdf"))["key"];
    // regex_match must cover the whole string: an "r" and exactly 16 lowercase hex digits, 17
    // characters in all.
    EXPECT_TRUE(std::regex_match(plain, std::regex("r[0-9a-f]{16}"))) << plain;
    // The folder has to exist, because the system resolves "sub/../a.pdf" by walking through
    // "sub".
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(dir / "a.pdf", dir / "link.pdf");
    for (const std::string& other : {dir.path() + "/./a.pdf", dir.path() + "/sub/../a.pdf", dir / "link.pdf"})
        EXPECT_EQ(opened(register_path(other))["key"], plain) << other;
    // The same bytes under another name get another key, so the key depends on the path and not on
    // the content.
    write_file(dir / "b.pdf", make_pdf(kPage));
    EXPECT_NE(opened(register_path(dir / "b.pdf"))["key"], plain);
}

// A save that crashed left its temporary file; opening the document clears
// it, but only while no save of that folder is under way.
TEST_F(Opening, OpeningClearsWhatACrashedSaveLeftBeside) {
    // The name is a dot, the document's own name, 32 hex digits and the part suffix, which ties
    // the leftover to a.pdf.
    const std::string stale = dir / ".a.pdf.0123456789abcdef0123456789abcdef.tomel-part";
    auto leave = [&] {
        write_file(stale, "partial");
        // Sets access and modification time one hour back, so the file does not look like one
        // being written at this moment.
        timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    };
    write_file(dir / "a.pdf", make_pdf(kPage));
    leave();
    {
        // The lock is held until the end of this block. The opening inside it must leave the stale
        // file alone, and the same opening after the block must remove it.
        auto busy = tomel::lock_folder_of(dir / "a.pdf");
        ASSERT_TRUE(busy && busy->holds());
        opened(register_path(dir / "a.pdf"));
        EXPECT_TRUE(fs::exists(stale));
    }
    opened(register_path(dir / "a.pdf"));
    EXPECT_FALSE(fs::exists(stale));
}

// Uses shown() rather than opened(), since opening alone does not enter a document in the recent
// list. The Markdown text contains "/ByteRange" on purpose: the words count as a signature only in
// a PDF.
TEST_F(Opening, OtherKindsGetNoFingerprintOrBaseButAreWatchedAndRecorded) {
    struct Row {
        const char* leaf;
        std::string bytes;
        const char* kind;
    } rows[] = {
        {"notes.md", "# Notes\n\nA /ByteRange in prose is no signature.\n", "markdown"},
        {"book.epub", docs_test::make_zip({{"mimetype", "application/epub+zip"}, {"META-INF/container.xml", "<c/>"}}),
         "epub"},
    };
    for (const Row& r : rows) {
        std::string id = add(r.leaf, r.bytes);
        auto j = shown(id);
        EXPECT_EQ(j["kind"], r.kind) << r.leaf;
        EXPECT_EQ(j["signatures"], 0) << r.leaf;
        EXPECT_EQ(j["certified"], false) << r.leaf;
        EXPECT_EQ(bases().map.count(id), 0u) << r.leaf;
        EXPECT_TRUE(zirn::stored_watch_state(watcher(), id).has_value()) << r.leaf;
        EXPECT_TRUE(recorded(dir / r.leaf)) << r.leaf;
    }
}

TEST_F(Opening, FailuresNameTheFileAndTheReason) {
    // Each file is a good PDF when it is registered and is changed or removed afterwards, so the
    // id is valid and the failure comes from the opening itself.
    std::string became_text = add("report.pdf", make_pdf(kPage));
    write_file(dir / "report.pdf", "just some words\n");
    std::string gone = add("gone.pdf", make_pdf(kPage));
    fs::remove(dir / "gone.pdf");
    // A content address has no file name to show, so the message falls back to "Document.pdf".
    std::string content = (*register_open_file(files(), FileRef::content_address("content://provider/doc/1"))).id;
    struct Row {
        std::string id;
        std::string message;
    } rows[] = {
        {became_text, "report.pdf cannot be opened: it is not a PDF or a book Tomel reads"},
        {gone, "gone.pdf cannot be opened: it cannot be read"},
        {content, "Document.pdf cannot be opened: it cannot be read"},
        {"0123456789abcdef0123456789abcdef", kNotChosen},
    };
    for (const Row& r : rows) EXPECT_EQ(error_of(open(r.id)), err(r.message)) << r.message;
    // None of the failed openings may leave a base behind, not even for the ids that were validly
    // registered.
    EXPECT_TRUE(bases().map.empty());
}

// Everything the recent list is made of: the shared logs' files, byte for byte.
std::map<std::string, std::string> recent_logs(const std::string& folder) {
    std::map<std::string, std::string> files;
    // A folder not yet created counts as no logs; recursive_directory_iterator would throw on it.
    if (!fs::exists(folder)) return files;
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files[e.path().string()] = read_file(e.path().string());
    return files;
}

TEST_F(Opening, OnlyADocumentThatOpenedIsRecorded) {
    const std::string logs = dir / "local";
    // One document is recorded first, so the logs are not empty and "unchanged" below compares
    // real content.
    shown(add("earlier.pdf", make_pdf(kPage)));
    const auto before = recent_logs(logs);
    const std::string listed = h.call("recent_pdfs").body;
    ASSERT_FALSE(before.empty());

    // A zip archive ends with its end-of-central-directory record, at least 22 bytes long. Cutting
    // off the last 10 bytes below therefore damages that record while the start still looks like a
    // book.
    const std::string book =
        docs_test::make_zip({{"mimetype", "application/epub+zip"}, {"META-INF/container.xml", "<c/>"}});
    std::string became_text = add("report.pdf", make_pdf(kPage));
    write_file(dir / "report.pdf", "just some words\n");
    std::string gone = add("gone.pdf", make_pdf(kPage));
    fs::remove(dir / "gone.pdf");
    fs::create_directories(dir / "folder.pdf");
    struct Row {
        const char* what;
        std::string id;
    } rows[] = {
        {"unknown kind", add("notes.txt", "just some words\n")},
        {"became another kind after it was chosen", became_text},
        {"gone", gone},
        {"unreadable: a folder", register_path(dir / "folder.pdf")},
        {"empty", add("empty.pdf", "")},
        {"damaged: a book cut short", add("cut.epub", book.substr(0, book.size() - 10))},
        {"not chosen in this window", "0123456789abcdef0123456789abcdef"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(open(r.id).kind, shell::Answer::Kind::Error) << r.what;
        // Checks both the log files and the list built from them, since a log could grow without
        // the list showing it.
        EXPECT_EQ(recent_logs(logs), before) << r.what;
        EXPECT_EQ(h.call("recent_pdfs").body, listed) << r.what;
    }

    // A failure after the file was recognised and read records nothing either.
    std::string pdf = add("late failure.pdf", make_pdf(kPage));
    // poison() throws while it holds the guard, so the lock is marked as failed. The PDF is
    // recognised and read, and the opening fails only when it comes to the bases.
    docs_test::poison(bases().mu);
    EXPECT_EQ(error_of(open(pdf)), err(kPoisonedLock));
    EXPECT_EQ(recent_logs(logs), before);

    // Opening passes for a file the page's renderer may still refuse (a damaged
    // PDF): only the page's word that it showed the document records it.
    std::string good = add("good.md", "# Good\n");
    // A Markdown file, because the bases lock is still poisoned here and opening a PDF would fail.
    opened(good);
    EXPECT_EQ(recent_logs(logs), before);
    EXPECT_EQ(error_of(h.call("record_shown", with_id("0123456789abcdef0123456789abcdef"))), err(kNotChosen));
    EXPECT_EQ(recent_logs(logs), before);
    EXPECT_EQ(h.call("record_shown", with_id(good)).kind, shell::Answer::Kind::Json);
    EXPECT_NE(recent_logs(logs), before);
    EXPECT_TRUE(recorded(dir / "good.md"));
}

// Only a PDF gets a base, so only a PDF needs this lock; the Markdown file opens although the lock
// is poisoned.
TEST_F(Opening, APoisonedBasesLockFailsOnlyAPdf) {
    std::string pdf = add("a.pdf", make_pdf(kPage));
    std::string md = add("a.md", "# a\n");
    docs_test::poison(bases().mu);
    EXPECT_EQ(error_of(open(pdf)), err(kPoisonedLock));
    EXPECT_EQ(opened(md)["kind"], "markdown");
}

TEST_F(Opening, ThePdfsBaseIsTheFileAsOpenedAndAReopeningStartsAfresh) {
    std::string first = make_pdf(kPage);
    std::string id = add("a.pdf", first);
    opened(id);
    // A copy, so it keeps the first opening's values when the reload below replaces the entry in
    // the map.
    DocumentBase base = bases().map.at(id);
    EXPECT_EQ(base.opened, base.disk);
    EXPECT_EQ(base.opened.length, first.size());
    EXPECT_EQ(base.disk_stamp, (tomel::FileStamp{first.size(), mtime_ms(dir / "a.pdf")}));
    EXPECT_TRUE(starts_with_opened_bytes(first, base));

    // The second version only appends to the first, so it would also match the old base. The new
    // length, and the first version no longer matching, show that the base was replaced.
    std::string second = first + "% a later revision\n";
    write_file(dir / "a.pdf", second);
    opened(id);  // the page's reload
    DocumentBase again = bases().map.at(id);
    EXPECT_EQ(again.opened.length, second.size());
    EXPECT_TRUE(starts_with_opened_bytes(second, again));
    EXPECT_FALSE(starts_with_opened_bytes(first, again));

    // Closed and opened anew: a new id, a new base; the old one stays unreached.
    h.call("close_pdf", with_id(id));
    std::string next = register_path(dir / "a.pdf");
    opened(next);
    EXPECT_NE(next, id);
    // Closing leaves the old id's base in place, while the new id gets one of its own with an
    // equal fingerprint, as the bytes are the same.
    EXPECT_EQ(bases().map.count(id), 1u);
    EXPECT_EQ(bases().map.at(next).opened, again.opened);
}

TEST_F(Opening, LocationShowsTheHomeFolderAsTilde) {
    tomel::testing::EnvSaved home("HOME");
    fs::create_directories(dir / "home/anna/Docs");
    std::string id = add("home/anna/Docs/a.pdf", make_pdf(kPage));
    // HOME changes after the file was registered, and again before the second opening of the same
    // id, so the location is worked out at each opening and not kept from registration.
    setenv("HOME", (dir / "home/anna").c_str(), 1);
    EXPECT_EQ(opened(id)["location"], "~/Docs");
    // "home/ann" is a prefix of "home/anna" as text but not as a folder, so no tilde is used.
    setenv("HOME", (dir / "home/ann").c_str(), 1);
    EXPECT_EQ(opened(id)["location"], dir / "home/anna/Docs");
}

TEST(PlaceOf, TheFolderWithHomeAsTildeOnlyAtAWholeComponent) {
    tomel::testing::EnvSaved home("HOME");
    // A trailing slash on HOME makes no difference, and an empty, unset or "/" HOME gives no
    // tilde. A bare file name and "/" itself have no folder to show and give an empty string. The
    // byte FF is not valid UTF-8 and comes out as the replacement character, EF BF BD.
    struct Row {
        const char* home;  // null: unset
        const char* path;
        const char* place;
    } rows[] = {
        {"/home/anna", "/home/anna/Docs/a.pdf", "~/Docs"},
        {"/home/anna/", "/home/anna/Docs/a.pdf", "~/Docs"},
        {"/home/anna", "/home/anna/a.pdf", "~"},
        {"/home/ann", "/home/anna/Docs/a.pdf", "/home/anna/Docs"},
        {"", "/home/anna/Docs/a.pdf", "/home/anna/Docs"},
        {nullptr, "/home/anna/Docs/a.pdf", "/home/anna/Docs"},
        {"/", "/srv/a.pdf", "/srv"},
        {"/home/anna", "/a.pdf", "/"},
        {"/home/anna", "a.pdf", ""},
        {"/home/anna", "/", ""},
        {"/home/anna", "/home/anna/D\xFFocs/a.pdf", "~/D\xEF\xBF\xBDocs"},
    };
    for (const Row& r : rows) {
        if (r.home)
            setenv("HOME", r.home, 1);
        else
            unsetenv("HOME");
        EXPECT_EQ(place_of(r.path), r.place) << (r.home ? r.home : "(unset)") << " " << r.path;
    }
}

TEST_F(Opening, RecordingFollowsTheRememberRecentSetting) {
    // Only the boolean false turns recording off. A missing setting, the text "false", the number
    // 0 or a value of the wrong shape all leave it on.
    struct Row {
        const char* settings;  // the value of "ui.tomel.settings", or null for none
        bool records;
    } rows[] = {
        {nullptr, true},
        {R"({"general":{"rememberRecent":false}})", false},
        {R"({"general":{"rememberRecent":true}})", true},
        {R"({"general":{"rememberRecent":"false"}})", true},
        {R"({"general":{"rememberRecent":0}})", true},
        {R"({"general":{}})", true},
        {R"({"general":false})", true},
        {R"([false])", true},
    };
    int n = 0;
    for (const Row& r : rows) {
        set_setting_value(h.app, "ui.tomel.settings",
                          r.settings ? nlohmann::json::parse(r.settings) : nlohmann::json(nullptr));
        // A new name for each row, so an entry recorded by an earlier row cannot satisfy the check
        // for this one.
        std::string leaf = "r" + std::to_string(n++) + ".pdf";
        std::string id = add(leaf, make_pdf(kPage));
        auto j = shown(id);
        EXPECT_EQ(recorded(dir / leaf), r.records) << (r.settings ? r.settings : "none");
        // Not recording changes nothing else.
        EXPECT_EQ(j["key"], zirn::recent_key(dir / leaf));
        EXPECT_EQ(j["location"], place_of(dir / leaf));
        EXPECT_TRUE(zirn::stored_watch_state(watcher(), id).has_value());
    }
}

TEST_F(Opening, ReadRangeAnswersRawBytesClampedToTheEndAnd16MiB) {
    std::string big(30u << 20, '\0');
    // Fills the file with bytes that depend on their position, so a long read from a wrong offset
    // shows up. The pattern repeats every 2 MiB, because only the low 21 bits of the product reach
    // the byte.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The header replaces exactly nine bytes with nine, so the size stays 30 MiB.
    big.replace(0, 9, "%PDF-1.7\n");
    std::string id = add("big.pdf", big);
    const uint64_t size = big.size();
    // Rows that yield nothing expect start 0, because substr throws for a start past the end. The
    // UINT64_MAX rows cover overflow: size - 5 plus UINT64_MAX wraps round to size - 6, before the
    // start, yet the answer must be the last 5 bytes.
    struct Row {
        uint64_t start, length;
        uint64_t expect_start, expect_length;
    } rows[] = {
        {0, 0, 0, 0},
        {0, 1024, 0, 1024},
        {12345, 20u << 20, 12345, 16u << 20},             // the cap
        {size - 100, 1000, size - 100, 100},              // up to the end
        {size, 10, 0, 0},                                 // at the end: nothing
        {size + 1, 10, 0, 0},                             // past it
        {UINT64_MAX, UINT64_MAX, 0, 0},
        {size - 5, UINT64_MAX, size - 5, 5},
    };
    for (const Row& r : rows) {
        // Reads without opening first; a registered id is enough.
        shell::Answer a = read(id, r.start, r.length);
        ASSERT_EQ(a.kind, shell::Answer::Kind::Bytes) << r.start << "+" << r.length << ": " << a.body;
        EXPECT_EQ(a.body.size(), r.expect_length) << r.start << "+" << r.length;
        // EXPECT_TRUE instead of EXPECT_EQ keeps up to 16 MiB of raw bytes out of a failure
        // message.
        EXPECT_TRUE(a.body == big.substr(r.expect_start, r.expect_length)) << r.start << "+" << r.length;
    }
}

TEST_F(Opening, ReadRangeFailures) {
    std::string id = add("a.pdf", make_pdf(kPage));
    EXPECT_EQ(error_of(read("0123456789abcdef0123456789abcdef", 0, 1)), err(kNotChosen));
    // Written as raw JSON because read() takes unsigned numbers and cannot send -1. The expected
    // position 1 means the sentence begins after one leading character.
    EXPECT_EQ(error_of(h.call("read_range", R"({"id":")" + id + R"(","start":-1,"length":1})")).find("invalid args `start`"),
              1u);
    fs::remove(dir / "a.pdf");
    EXPECT_EQ(error_of(read(id, 0, 1)), err("the file cannot be read (entity not found)"));
}

TEST_F(Opening, ClosingForgetsTheIdStopsTheWatchAndKeepsTheBase) {
    std::string id = add("a.pdf", make_pdf(kPage));
    opened(id);
    {
        auto g = sidecars().mu.lock();
        // Put in by hand, since nothing in this test saves. The guard goes at the end of the
        // block, before close_pdf has to reach the same map.
        sidecars().map[id] = SidecarRecord{"hash", "a.pdf", "/x"};
    }
    // Closing is repeatable: the second round finds nothing left to forget and still answers null,
    // as does an id that was never issued.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(h.call("close_pdf", with_id(id)).body, "null") << i;
    EXPECT_EQ(error_of(read(id, 0, 1)), err(kNotChosen));
    EXPECT_EQ(error_of(open(id)), err(kNotChosen));
    EXPECT_FALSE(zirn::stored_watch_state(watcher(), id).has_value());
    EXPECT_EQ(sidecars().map.count(id), 0u);
    EXPECT_EQ(bases().map.count(id), 1u);
    EXPECT_EQ(h.call("close_pdf", with_id("never issued")).body, "null");
    // Even with the sidecars lock poisoned, closing answers null and the id is forgotten, which
    // the read after it confirms.
    docs_test::poison(sidecars().mu);
    std::string other = add("b.pdf", make_pdf(kPage));
    EXPECT_EQ(h.call("close_pdf", with_id(other)).body, "null");
    EXPECT_EQ(error_of(read(other, 0, 1)), err(kNotChosen));
}

// The read-only sentences as a user who is not root sees them: CI runs as
// root, where everything may be written, so a child drops to "nobody".
namespace {

constexpr uid_t kNobody = 65534;

// Forks a child that describes the file and sends one string back through a pipe: the read-only
// sentence, "null" when there is none, or a text saying which step failed. The privilege drop and
// the folder change stay in the child, which leaves by _exit so that it does not run the test
// program's exit handlers.
std::string described_as_user(const std::string& path, const std::string& working_folder = "") {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // The group goes first, because after setuid the process no longer has the right to change
        // it. A run that is not root keeps its own user.
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) out = "could not drop privileges";
        if (out.empty() && !working_folder.empty() && ::chdir(working_folder.c_str()) != 0) out = "chdir failed";
        if (out.empty()) {
            auto d = describe_file("id", FileRef::path(path));
            out = !d ? "error: " + d.error() : d->read_only.value_or("null");
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    // Reads until end of file, which comes only once all write ends are closed, hence the parent
    // closing its own first. Emptying the pipe before waitpid also keeps a child with a long
    // answer from blocking.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got;
}

// Hands the tree to the user the child becomes.
void give_to_child(const std::string& path) {
    // Without root the owner cannot be changed, and it need not be, as the child then runs as the
    // same user.
    if (::geteuid() != 0) return;
    (void)!::chown(path.c_str(), kNobody, kNobody);
    // The iterator does not visit the starting folder itself, so that one is changed separately
    // above.
    if (fs::is_directory(path))
        for (auto& e : fs::recursive_directory_iterator(path)) (void)!::chown(e.path().c_str(), kNobody, kNobody);
}

}  // namespace

TEST(ReadOnly, TheSentenceSaysWhyTheFileCannotBeWrittenInPlace) {
    TempDir dir;
    for (const char* folder : {"open", "shut"}) fs::create_directories(dir / folder);
    const std::string pdf = make_pdf(kPage);
    write_file(dir / "open/writable.pdf", pdf);
    write_file(dir / "open/locked.pdf", pdf);
    write_file(dir / "shut/inside.pdf", pdf);
    // Must come before the files in the root-only part below are made: those have to stay root's.
    give_to_child(dir.path());
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "open/locked.pdf").c_str(), 0444);
    ::chmod((dir / "shut").c_str(), 0555);
    struct Row {
        std::string path, working_folder, sentence;
    };
    // inside.pdf can be written itself but lies in a folder that cannot, so the sentence names the
    // folder; locked.pdf is the reverse case.
    std::vector<Row> rows = {
        {dir / "open/writable.pdf", "", "null"},
        {dir / "open/locked.pdf", "", kFileReadOnly},
        {dir / "shut/inside.pdf", "", kFolderReadOnly},
        {"writable.pdf", dir / "open", "null"},  // a bare name lies in the working folder
        {"inside.pdf", dir / "shut", kFolderReadOnly},
    };
    if (::geteuid() == 0) {
        // Another user's file and folder, writable by their owner only.
        fs::create_directories(dir / "theirs");
        ::chmod((dir / "theirs").c_str(), 0755);
        // Made after the tree was handed over, so both belong to root. The child may write the
        // 0666 file but not its folder, and may write the folder "open" but not the 0644 file in
        // it.
        for (const char* leaf : {"theirs/mine to write.pdf", "open/theirs.pdf"}) write_file(dir / leaf, pdf);
        ::chmod((dir / "open/theirs.pdf").c_str(), 0644);
        ::chmod((dir / "theirs/mine to write.pdf").c_str(), 0666);
        rows.push_back({dir / "open/theirs.pdf", "", kFileReadOnly});
        rows.push_back({dir / "theirs/mine to write.pdf", "", kFolderReadOnly});
    }
    for (const Row& r : rows) EXPECT_EQ(described_as_user(r.path, r.working_folder), r.sentence) << r.path;
    ::chmod((dir / "shut").c_str(), 0755);
}
