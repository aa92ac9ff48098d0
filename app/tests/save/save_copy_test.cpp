// save_copy and save_copy_unchanged through the dispatcher with a fake save
// dialog: what the dialog was offered, what lands at the chosen place, and
// that a copy touches the open document only when written over its file.
#include "save/saving_fixture.h"

using namespace saving_test;
using tomel::DocumentBase;
using tomel::FileRef;

namespace {

// Standard error is captured and dropped because the metadata step may print a line there for
// bytes it cannot read. googletest allows one such capture at a time, so a caller must not have
// its own open. No name means no header at all, which is not the same as an empty one.
shell::Answer copy(Desk& d, const std::string& bytes, std::optional<std::string> name) {
    shell::Headers headers;
    if (name) headers.emplace_back("tomel-name", *name);
    testing::internal::CaptureStderr();
    shell::Answer a = d.h.call("save_copy", bytes, true, headers);
    testing::internal::GetCapturedStderr();
    return a;
}

// The JSON is put together without escaping, so id and name must hold no quotes or backslashes.
shell::Answer copy_unchanged(Desk& d, const std::string& id, const std::string& name) {
    return d.h.call("save_copy_unchanged", "{\"id\":\"" + id + "\",\"name\":\"" + name + "\"}");
}

TEST(SaveCopy, WritesThePagesBytesWithMetadataWhereTheDialogSays) {
    Desk d;
    const std::string opened = classic_document();
    const std::string page = with_page_update(opened, 6, "/Root 1 0 R /Info 5 0 R");
    const std::string target = d.data.docs() + "/copy of report.pdf";
    d.dialogs.answer(target);

    shell::Answer a = copy(d, page, "report.pdf");
    // The answer carries the name picked in the dialog, not the one suggested, and no documents,
    // since no open document has that file.
    EXPECT_EQ(a.body, "{\"name\":\"copy of report.pdf\",\"documents\":[]}");
    const std::string saved = read_file(target);
    EXPECT_EQ(saved.compare(0, page.size(), page), 0);
    EXPECT_GT(saved.size(), page.size());
    auto check = fixture::run("qpdf --check " + fixture::quoted(target));
    EXPECT_EQ(check.status, 0) << check.output;
    auto info = fixture::run("pdfinfo " + fixture::quoted(target));
    // pdfinfo's padding is part of the text searched for, and the line end keeps a longer version
    // from passing.
    EXPECT_NE(info.output.find("Producer:        Kestrune Tomel 0.8.0\n"), std::string::npos) << info.output;

    auto asked = d.dialogs.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].suggested_name, "report.pdf");
    ASSERT_EQ(asked[0].filters.size(), 1u);
    EXPECT_EQ(asked[0].filters[0].name, "PDF documents");
    EXPECT_EQ(asked[0].filters[0].extensions, std::vector<std::string>{"pdf"});
}

TEST(SaveCopy, TheSuggestedNameFallsBackToCopyPdf) {
    struct Row {
        const char* name;
        std::optional<std::string> header;
        std::string offered;
    } rows[] = {
        {"no header", std::nullopt, "Copy.pdf"},
        {"non-ASCII letters", "Bericht \xC3\xBC.pdf", "Copy.pdf"},
        {"a control character", "a\x01.pdf", "Copy.pdf"},
        // The page percent-encodes every name: a name beyond ASCII reaches the dialog whole.
        {"encoded letters beyond ASCII", "%C3%89t%C3%A9%20%28copy%29.pdf", "\xC3\x89t\xC3\xA9 (copy).pdf"},
        {"an encoded percent sign", "100%25.pdf", "100%.pdf"},
        {"lower-case escapes", "%e2%80%94.pdf", "\xE2\x80\x94.pdf"},
        {"an escape cut short", "a%4", "Copy.pdf"},
        {"a percent sign with no escape", "100%.pdf", "Copy.pdf"},
        {"bytes that are not UTF-8", "%C3.pdf", "Copy.pdf"},
        {"an encoded control character", "a%0Ab.pdf", "Copy.pdf"},
        {"an encoded delete", "a%7Fb.pdf", "Copy.pdf"},
        {"present but empty", "", ""},
        {"a tab inside", "a\tb.pdf", "a\tb.pdf"},
    };
    // Escapes are decoded before the name is judged: "100%25.pdf" becomes "100%.pdf" and is
    // offered, while "a%0Ab.pdf" fails for the line feed it decodes to. "100%.pdf" fails because
    // ".p" is no pair of hex digits. A name that cannot be used is replaced whole, not mended.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Desk d;
        d.dialogs.answer("");  // cancelled
        // Cancelling ends the call after the dialog was shown, so the offered name can be checked
        // without a file being written.
        EXPECT_EQ(copy(d, classic_document(), row.header).body, "null");
        auto asked = d.dialogs.asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].suggested_name, row.offered);
    }
}

// What the dialog answers decides the outcome; nothing is written but on success.
TEST(SaveCopy, DialogAnswersAndWriteFailures) {
    struct Row {
        const char* name;
        // Takes the documents folder because each row gets its own, made inside the loop. An empty
        // string is a cancelled dialog, no value one that closed without answering. The "%20" of
        // the file address comes back as a space in the name.
        std::function<std::optional<std::string>(const std::string& docs)> place;
        std::string answer;  // the JSON body, or the error value
    } rows[] = {
        {"cancelled", [](const std::string&) { return std::string(); }, "null"},
        {"the facility closed without an answer", [](const std::string&) { return std::nullopt; },
         err("receiving on a closed channel")},
        {"an address of another kind", [](const std::string&) { return std::string("https://example.org/x.pdf"); },
         err("that place cannot be written")},
        {"a content address", [](const std::string&) { return std::string("content://media/1"); },
         err("this system does not open documents by content address")},
        {"a file address", [](const std::string& docs) { return "file://" + docs + "/by%20address.pdf"; },
         "{\"name\":\"by address.pdf\",\"documents\":[]}"},
        {"a folder that is gone", [](const std::string& docs) { return docs + "/gone/x.pdf"; },
         err("The folder is no longer there.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Desk d;
        const std::string docs = d.data.docs();
        d.dialogs.answer(row.place(docs));
        EXPECT_EQ(copy(d, classic_document(), "x.pdf").body, row.answer);
        // A JSON object is the answer of a copy that was made, so the folder must then hold that
        // one file; for the other rows it must be empty, with no partial file either.
        const bool written = row.answer.front() == '{';
        EXPECT_EQ(names_in(docs).size(), written ? 1u : 0u);
    }
}

TEST(SaveCopy, AFailedWriteLeavesTheFileThereAsItWas) {
    Desk d;
    const std::string target = d.data.docs() + "/locked.pdf";
    write_file(target, "their file");
    // Only the file is made read-only while its folder stays as it was, so the refusal turns on
    // the file's own mode.
    chmod(target.c_str(), 0444);
    d.dialogs.answer(target);
    EXPECT_EQ(error_of(copy(d, classic_document(), "x.pdf")),
              err("Tomel could not replace the file because another program may have it open. Close it there and save "
                  "again."));
    EXPECT_EQ(read_file(target), "their file");
    EXPECT_EQ(names_in(d.data.docs()), std::vector<std::string>{"locked.pdf"});
}

// Choosing the document's own file writes over it without the checks of a
// save in place, as the document's own write: no change is told, and the next
// save in place of the document goes through.
TEST(SaveCopy, OverTheOpenDocumentItselfIsThatDocumentsOwnWrite) {
    Desk d;
    const std::string path = d.data.docs() + "/self.pdf";
    const std::string opened = classic_document();
    write_file(path, opened);
    const std::string id = d.open(path);
    const DocumentBase before = d.base_of(id);
    d.dialogs.answer(path);
    EXPECT_EQ(copy(d, "%PDF-1.4 not the opened bytes", "self.pdf").body,
              "{\"name\":\"self.pdf\",\"documents\":[\"" + id + "\"]}");
    EXPECT_EQ(read_file(path), "%PDF-1.4 not the opened bytes");
    // The opened part stays, because later saves must still begin with those bytes; only the
    // on-disk part follows the write. 29 is the full length of the text written, so no metadata
    // was added to bytes that are no readable PDF.
    EXPECT_EQ(d.base_of(id).opened, before.opened);
    EXPECT_EQ(d.base_of(id).disk.length, 29u);
    EXPECT_EQ(zirn::check_document(*d.watcher, id), zirn::FileChangeKind::same);
    EXPECT_TRUE(d.told.empty());

    // The page extends the bytes first opened, which the file no longer holds. The save still goes
    // through, as the file is compared with the renewed on-disk part and the page with the opened
    // part.
    const std::string page = with_page_update(opened, 6, "/Root 1 0 R");
    testing::internal::CaptureStderr();
    shell::Answer saved = d.h.call("save_pdf", page, true, {{"tomel-id", id}});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(saved.kind, shell::Answer::Kind::Json) << saved.body;
    EXPECT_EQ(read_file(path).compare(0, page.size(), page), 0);
}

// A copy over some other file leaves the open document alone.
TEST(SaveCopy, OverAnotherFileTouchesNeitherBaseNorWatch) {
    Desk d;
    const std::string path = d.data.docs() + "/open.pdf";
    write_file(path, classic_document());
    const std::string id = d.open(path);
    const DocumentBase before = d.base_of(id);
    d.dialogs.answer(d.data.docs() + "/other.pdf");
    EXPECT_EQ(copy(d, "%PDF-1.4 elsewhere", "other.pdf").body, "{\"name\":\"other.pdf\",\"documents\":[]}");
    // A base renewed here would describe other.pdf, and the next save in place would take its own
    // untouched file for a changed one.
    EXPECT_EQ(d.base_of(id).disk, before.disk);
    EXPECT_EQ(d.base_of(id).disk_stamp, before.disk_stamp);
    EXPECT_EQ(zirn::check_document(*d.watcher, id), zirn::FileChangeKind::same);
}

TEST(SaveCopyUnchanged, CopiesTheFileAsItIsOnDisk) {
    Desk d;
    const std::string docs = d.data.docs();
    const std::string path = docs + "/signed.pdf";
    const std::string opened = classic_document() + "% /ByteRange [0 1 2 3]\n";
    write_file(path, opened);
    const std::string id = d.open(path);
    const DocumentBase before = d.base_of(id);

    // Byte for byte, no metadata.
    d.dialogs.answer(docs + "/first.pdf");
    EXPECT_EQ(copy_unchanged(d, id, "signed.pdf").body, "{\"name\":\"first.pdf\",\"documents\":[]}");
    // The whole files are compared, not just their start as for a copy of the page's bytes: here
    // nothing may be added.
    EXPECT_EQ(read_file(docs + "/first.pdf"), opened);

    // After a change outside, the changed file, not what the window shows.
    write_file(path, "%PDF-1.7 rewritten by another program");
    d.dialogs.answer(docs + "/second.pdf");
    EXPECT_EQ(copy_unchanged(d, id, "signed.pdf").body, "{\"name\":\"second.pdf\",\"documents\":[]}");
    EXPECT_EQ(read_file(docs + "/second.pdf"), "%PDF-1.7 rewritten by another program");

    // The file has changed since opening, but the base must still describe the old one; otherwise
    // this copy would hide the change from the next save.
    EXPECT_EQ(d.base_of(id).disk, before.disk);
    EXPECT_EQ(d.dialogs.asked().back().suggested_name, "signed.pdf");
}

TEST(SaveCopyUnchanged, ServesEveryKindWithItsFilter) {
    struct Row {
        const char* file;
        // The filter expected for the file's ending; "notes.md" is offered under the PDF one.
        const char* filter;
    } rows[] = {{"book.epub", "EPUB books"}, {"notes.md", "PDF documents"}, {"pages.cbz", "Comic books"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Desk d;
        const std::string path = d.data.docs() + "/" + row.file;
        write_file(path, std::string("contents of ") + row.file);
        // Registered without recording a base: copying a file unchanged needs only its id.
        auto chosen = tomel::register_open_file(*d.files, FileRef::path(path));
        // The chosen name has no extension and the copy is expected under just that name, so none
        // may be added from the filter.
        d.dialogs.answer(d.data.docs() + "/copy");
        EXPECT_EQ(copy_unchanged(d, chosen->id, row.file).body, "{\"name\":\"copy\",\"documents\":[]}");
        EXPECT_EQ(read_file(d.data.docs() + "/copy"), std::string("contents of ") + row.file);
        EXPECT_EQ(d.dialogs.asked().at(0).filters.at(0).name, row.filter);
    }
}

TEST(SaveCopyUnchanged, Failures) {
    Desk d;
    const std::string path = d.data.docs() + "/vanished.pdf";
    write_file(path, classic_document());
    const std::string id = d.open(path, false);
    std::filesystem::remove(path);
    // An answer lies ready although no dialog should be asked: if one were, the last two checks
    // would show the question or the file it led to.
    d.dialogs.answer(d.data.docs() + "/copy.pdf");
    EXPECT_EQ(error_of(copy_unchanged(d, id, "vanished.pdf")), err("the file cannot be read (entity not found)"));
    EXPECT_EQ(error_of(copy_unchanged(d, std::string(32, 'b'), "x.pdf")), err("that file was not chosen in this window"));
    EXPECT_TRUE(d.dialogs.asked().empty());  // failures come before the dialog
    EXPECT_TRUE(names_in(d.data.docs()).empty());
}

}  // namespace
