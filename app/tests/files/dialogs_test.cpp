// The open and save dialogs with a scripted dialog facility, pick_pdfs
// through the dispatcher, and the operations on the places they answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "command_harness.h"
#include "files/content.h"
#include "files/dialogs.h"
#include "files/doc_fixtures.h"
#include "files/fileref_ops.h"

using namespace tomel;
using namespace tomel::testing;
using docs_test::TempDir;
using docs_test::write_file;
namespace fs = std::filesystem;

namespace {

// Answers with the scripted places and keeps every dialog it was shown; none
// plays a facility that closed without answering.
struct FakeDialogs : shell::Dialogs {
    // An empty list means the user cancelled; nullopt means the facility went away without an
    // answer. The callers treat the two differently.
    std::optional<std::vector<shell::Place>> open_answer;
    std::optional<shell::Place> save_answer;
    std::vector<shell::OpenDialog> opened;
    std::vector<shell::SaveDialog> saved;
    std::optional<std::vector<shell::Place>> open(const shell::OpenDialog& d) override {
        // Recorded before answering, so a test can inspect the dialog whatever the scripted answer
        // is.
        opened.push_back(d);
        return open_answer;
    }
    std::optional<shell::Place> save(const shell::SaveDialog& d) override {
        saved.push_back(d);
        return save_answer;
    }
};

// The app gets a bare pointer to the fake. The fake is declared before the harness and is
// therefore destroyed after it, so the pointer stays valid for as long as the harness lives.
struct Dialogs : ::testing::Test {
    TempDir dir;
    FakeDialogs dialogs;
    Harness h;
    void SetUp() override { h.app.dialogs = &dialogs; }
};

const std::string kPdf = docs_test::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});

}  // namespace

// Six places go in: two are opened, two are refused with a reason, and two that name no local file
// vanish from the answer. One bad place does not spoil the others.
TEST_F(Dialogs, PickPdfsOpensWhatItCanAndRefusesTheRestOneByOne) {
    write_file(dir / "a.pdf", kPdf);
    write_file(dir / "b c.pdf", kPdf);
    write_file(dir / "notes.txt", "plain words\n");
    dialogs.open_answer = std::vector<shell::Place>{
        dir / "a.pdf",
        dir / "notes.txt",
        "file://" + dir.path() + "/b%20c.pdf",
        "content://provider/doc/7",
        "https://example.com/remote.pdf",               // names no file: dropped
        "file://elsewhere.example" + dir.path() + "/a.pdf",  // another host: dropped
    };
    // Both lists keep the order of the places chosen, so the entries can be checked by index.
    auto choice = nlohmann::json::parse(h.call("pick_pdfs").body);
    ASSERT_EQ(choice["opened"].size(), 2u) << choice;
    EXPECT_EQ(choice["opened"][0]["name"], "a.pdf");
    EXPECT_EQ(choice["opened"][1]["name"], "b c.pdf");
    // The content address has no file name to show and appears as "Document.pdf". The text file is
    // readable but of no known kind, hence the two different reasons.
    EXPECT_EQ(choice["refused"], nlohmann::json::parse(R"([
        {"name": "notes.txt", "reason": "it is not a PDF or a book Tomel reads"},
        {"name": "Document.pdf", "reason": "it cannot be read"}])"));
    // The ids stand for the files chosen.
    Files& files = *h.app.state.find<Files>();
    // The second id must lead to the path with a real space in it, which shows that "%20" was
    // decoded before the file was registered and not just for display.
    EXPECT_EQ(*lookup_open_file(files, choice["opened"][1]["id"]), FileRef::path(dir / "b c.pdf"));

    ASSERT_EQ(dialogs.opened.size(), 1u);
    const shell::OpenDialog& shown = dialogs.opened[0];
    EXPECT_TRUE(shown.many);
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    for (const auto& f : shown.filters) filters.emplace_back(f.name, f.extensions);
    // The comparison is exact, including order and letter case; fbz and azw, for example, are
    // listed in lower case only. A new format has to be added to the first, combined group as well
    // as to its own.
    EXPECT_EQ(filters, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                           {"Documents and books",
                            {"pdf", "PDF", "epub", "EPUB", "fb2", "FB2", "fbz", "mobi", "MOBI", "azw", "azw3", "AZW3",
                             "cbz", "CBZ", "xps", "XPS", "oxps", "OXPS"}},
                           {"PDF documents", {"pdf", "PDF"}},
                           {"E-books", {"epub", "EPUB", "fb2", "FB2", "fbz", "mobi", "MOBI", "azw", "azw3", "AZW3"}},
                           {"Comic books", {"cbz", "CBZ"}},
                           {"XPS documents", {"xps", "XPS", "oxps", "OXPS"}},
                           {"All files", {"*"}},
                       }));
}

// Cancelling is an ordinary answer with two empty lists, while a dialog that closes without
// answering is an error.
TEST_F(Dialogs, PickPdfsCancelledIsAnEmptyChoiceAndAClosedDialogAFailure) {
    dialogs.open_answer = std::vector<shell::Place>{};
    shell::Answer cancelled = h.call("pick_pdfs");
    EXPECT_EQ(cancelled.kind, shell::Answer::Kind::Json);
    EXPECT_EQ(cancelled.body, R"({"opened":[],"refused":[]})");
    dialogs.open_answer = std::nullopt;
    EXPECT_EQ(error_of(h.call("pick_pdfs")), err("receiving on a closed channel"));
    // Having no dialog facility at all must end in the same error as one that closed, not in a
    // crash on the null pointer.
    h.app.dialogs = nullptr;
    EXPECT_EQ(error_of(h.call("pick_pdfs")), err("receiving on a closed channel"));
}

TEST_F(Dialogs, AskOpenPathsForOneFile) {
    // This file is never created, so the asking step must pass the path on without looking at the
    // disk.
    dialogs.open_answer = std::vector<shell::Place>{dir / "x.epub"};
    auto refs = ask_open_paths(h.app, false);
    ASSERT_TRUE(refs);
    EXPECT_EQ(*refs, std::vector<FileRef>{FileRef::path(dir / "x.epub")});  // existence is the kind test's
    EXPECT_FALSE(dialogs.opened.at(0).many);
}

// Only the part after the last dot counts, and its case is ignored: "archive.json.pdf" is a PDF,
// and "tale.FBZ" gets the whole FictionBook group. An unknown, empty or absent extension falls
// back to the PDF filter.
TEST_F(Dialogs, TheSaveFilterFollowsTheSuggestedNamesExtension) {
    struct Row {
        const char* name;
        const char* filter;
        std::vector<std::string> extensions;
    } rows[] = {
        {"Notes.JSON", "Annotations", {"json"}},
        {"Book.epub", "EPUB books", {"epub"}},
        {"Book.Epub", "EPUB books", {"epub"}},
        {"tale.fb2", "FictionBook books", {"fb2", "fbz"}},
        {"tale.FBZ", "FictionBook books", {"fb2", "fbz"}},
        {"k.mobi", "Kindle books", {"mobi", "azw3", "azw", "prc"}},
        {"k.AZW3", "Kindle books", {"mobi", "azw3", "azw", "prc"}},
        {"k.prc", "Kindle books", {"mobi", "azw3", "azw", "prc"}},
        {"comic.cbz", "Comic books", {"cbz"}},
        {"page.oxps", "XPS documents", {"xps", "oxps"}},
        {"report.pdf", "PDF documents", {"pdf"}},
        {"readme.md", "PDF documents", {"pdf"}},
        {"no extension", "PDF documents", {"pdf"}},
        {"ends in a dot.", "PDF documents", {"pdf"}},
        {"archive.json.pdf", "PDF documents", {"pdf"}},
    };
    for (const Row& r : rows) {
        // A default-made place plays a cancelled dialog. The outcome is the same for each row,
        // which leaves the dialog that was shown as the thing under test.
        dialogs.save_answer = shell::Place();
        auto place = ask_save_path(h.app, r.name);
        // Two layers: the result itself succeeds, because cancelling is no error, and the optional
        // inside it is empty.
        ASSERT_TRUE(place) << r.name;
        EXPECT_FALSE(place->has_value()) << r.name;  // cancelled
        const shell::SaveDialog& shown = dialogs.saved.back();
        EXPECT_EQ(shown.suggested_name, r.name);
        ASSERT_EQ(shown.filters.size(), 1u) << r.name;
        EXPECT_EQ(shown.filters[0].name, r.filter) << r.name;
        EXPECT_EQ(shown.filters[0].extensions, r.extensions) << r.name;
    }
}

// File URLs are decoded into paths, so "a%23b%20c" becomes "a#b c"; the scheme may be in capitals
// and the host may be localhost. Another host, a web address, an encoded zero byte or a relative
// path cannot be written to, and each gets the same refusal.
TEST_F(Dialogs, TheSavePlaceBecomesAFileRef) {
    struct Row {
        std::optional<shell::Place> answer;
        std::string outcome;
    } rows[] = {
        {std::string("/home/anna/copy.pdf"), "path /home/anna/copy.pdf"},
        {std::string("file:///home/anna/a%23b%20c.pdf"), "path /home/anna/a#b c.pdf"},
        {std::string("file://localhost/tmp/x.pdf"), "path /tmp/x.pdf"},
        {std::string("FILE:/tmp/y.pdf"), "path /tmp/y.pdf"},
        {std::string("content://provider/doc/9"), "content content://provider/doc/9"},
        {std::string("https://example.com/x.pdf"), "fails that place cannot be written"},
        {std::string("file://elsewhere/x.pdf"), "fails that place cannot be written"},
        {std::string("file:///tmp/nul%00.pdf"), "fails that place cannot be written"},
        {std::string("relative.pdf"), "fails that place cannot be written"},
        {std::nullopt, "fails receiving on a closed channel"},
    };
    for (const Row& r : rows) {
        dialogs.save_answer = r.answer;
        auto place = ask_save_path(h.app, "copy.pdf");
        // Folds the outcomes into one string for comparing. The order of the tests matters: the
        // inner optional may be read only after the result is known to be good, and the place only
        // after the optional is known to be filled.
        std::string got = !place               ? "fails " + place.error()
                          : !place->has_value() ? "cancelled"
                          : (*place)->is_content_address() ? "content " + (*place)->text
                                                           : "path " + (*place)->text;
        EXPECT_EQ(got, r.outcome) << r.answer.value_or("(none)");
    }
}

TEST(FileRefOps, ByKindOfPlace) {
    TempDir dir;
    write_file(dir / "a.pdf", "%PDF-1.7 whole");
    fs::create_directories(dir / "folder");
    const FileRef content = FileRef::content_address("content://provider/doc");
    // A folder and a missing path are both "not a file", but reading them must give different
    // reasons. The content address fails with the desktop's fixed refusal.
    struct Row {
        FileRef ref;
        bool is_file;
        std::string read;
    } rows[] = {
        {FileRef::path(dir / "a.pdf"), true, "%PDF-1.7 whole"},
        {FileRef::path(dir / "folder"), false, "fails the file cannot be read (is a directory)"},
        {FileRef::path(dir / "missing.pdf"), false, "fails the file cannot be read (entity not found)"},
        {content, false, std::string("fails ") + kNoContentAddress},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(file_ref_is_file(r.ref), r.is_file) << r.ref.text;
        auto bytes = read_whole_file(r.ref);
        EXPECT_EQ(bytes ? *bytes : "fails " + bytes.error(), r.read) << r.ref.text;
        EXPECT_EQ(clone_file_ref(r.ref), r.ref);
    }
    // The target does not exist yet, so the write has to create it. The size reported back is 12:
    // eight characters of "%PDF-1.7", a space and "new".
    auto written = write_file_ref(FileRef::path(dir / "new.pdf"), "%PDF-1.7 new");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->size, 12u);
    EXPECT_EQ(docs_test::read_file(dir / "new.pdf"), "%PDF-1.7 new");
    auto refused = write_file_ref(content, "bytes");
    EXPECT_EQ(refused ? "written" : refused.error(), kNoContentAddress);
    // The full listing shows that the write left no temporary file in the folder and that the
    // refused write created nothing.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.pdf", "folder", "new.pdf"}));
}
