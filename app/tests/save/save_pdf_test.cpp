// save_pdf through the dispatcher: what lands on disk (judged by qpdf and
// pdfinfo, its update chain read with plain text searches), the renewed base
// and the watcher's view afterwards, and every refusal leaving file and base
// as they were.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "save/saving_fixture.h"
#include "files/writer.h"
#include "pdf/mod.h"

using namespace saving_test;
using tomel::DocumentBase;
using tomel::FileRef;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChanged = "changed:The file was changed outside Tomel since it was opened.";
constexpr const char* kUnsafe =
    "unsafe:Tomel could not keep the original file intact, so it was not saved over. Save a copy instead.";

std::array<unsigned char, 32> sha256(const std::string& bytes) {
    std::array<unsigned char, 32> md{};
    EVP_Digest(bytes.data(), bytes.size(), md.data(), nullptr, EVP_sha256(), nullptr);
    return md;
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint64_t modified_ms(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// pdfinfo's line for a key, without the padding.
std::string info_line(const std::string& info, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(info, m, std::regex(key + ":\\s*([^\\n]*)\\n"))) return "<no " + key + ">";
    return m[1];
}

// The saved file as the outside judges see it: qpdf's check, and pdfinfo's
// Producer and a ModDate written between the two times.
void judge_saved(const std::string& path, int64_t before, int64_t after) {
    auto check = fixture::run("qpdf --check " + fixture::quoted(path));
    EXPECT_EQ(check.status, 0) << check.output;
    auto info = fixture::run("pdfinfo -isodates " + fixture::quoted(path));
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info_line(info.output, "Producer"), "Kestrune Tomel 0.8.0");
    const std::string mod = info_line(info.output, "ModDate");
    auto when = tomel::parse_pdf_date("D:" + std::regex_replace(mod, std::regex("[-T:Z]"), ""));
    ASSERT_TRUE(when) << mod;
    EXPECT_GE(*when, before);
    EXPECT_LE(*when, after);
}

// The page's save of a large document: only the update after the opened bytes.
shell::Answer save_update(Desk& d, const std::string& id, const std::string& opened, const std::string& page,
                          const std::string& after = "") {
    return d.h.call("save_pdf", page.substr(opened.size()), true,
                    {{"tomel-id", id}, {"tomel-update-after", after.empty() ? std::to_string(opened.size()) : after}});
}

std::set<int> newest_numbers(const std::string& pdf) {
    std::set<int> out;
    for (auto& [n, e] : fixture::newest_section(pdf)) out.insert(n);
    return out;
}

TEST(SavePdf, WritesTheUpdateOverTheFileAndRenewsTheBase) {
    struct Row {
        const char* name;
        std::string opened;
        std::function<std::string(const std::string&)> page;  // the page's bytes for the opened bytes
        std::set<int> newest;                                 // objects of the metadata update's section
        bool stream_section;
    } rows[] = {
        {"classic table with the page's update", classic_document(),
         [](const std::string& o) { return with_page_update(o, 6, "/Root 1 0 R /Info 5 0 R /ID [<0A0B><0A0B>]"); },
         {1, 7, 8}, false},
        {"cross-reference stream, saved unchanged", xref_stream_document(), [](const std::string& o) { return o; },
         {1, 8, 9, 10}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Desk d;
        const std::string path = d.data.docs() + "/report.pdf";
        write_file(path, row.opened);
        const std::string id = d.open(path);
        const std::string page = row.page(row.opened);
        const DocumentBase opened_base = d.base_of(id);

        const int64_t before = now_seconds();
        shell::Answer a = d.save(id, page);
        const int64_t after = now_seconds();
        ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        const std::string saved = read_file(path);
        EXPECT_EQ(a.body, "{\"size\":" + std::to_string(saved.size()) + ",\"modified\":" +
                              std::to_string(modified_ms(path)) + "}");

        // The page's bytes, and so the opened bytes, stay the file's start.
        ASSERT_GT(saved.size(), page.size());
        EXPECT_EQ(saved.compare(0, page.size(), page), 0);
        judge_saved(path, before, after);

        // One more section, pointing back at the page's, in the file's own form.
        std::vector<std::size_t> chain = fixture::section_chain(saved);
        std::vector<std::size_t> page_chain = fixture::section_chain(page);
        ASSERT_EQ(chain.size(), page_chain.size() + 1);
        EXPECT_TRUE(std::equal(page_chain.begin(), page_chain.end(), chain.begin() + 1));
        EXPECT_GT(chain.front(), page.size());
        EXPECT_EQ(saved.compare(chain.front(), 4, "xref") != 0, row.stream_section);
        EXPECT_EQ(newest_numbers(saved), row.newest);

        // The base: opened part kept, on-disk part the file as written.
        DocumentBase renewed = d.base_of(id);
        EXPECT_EQ(renewed.opened, opened_base.opened);
        EXPECT_EQ(renewed.disk.sha256, sha256(saved));
        EXPECT_EQ(renewed.disk.length, saved.size());
        EXPECT_EQ(renewed.disk_stamp, (tomel::FileStamp{saved.size(), modified_ms(path)}));

        // The watcher took the write as the window's own.
        EXPECT_EQ(zirn::check_document(*d.watcher, id), zirn::FileChangeKind::same);
        EXPECT_EQ(zirn::watch_status(*d.watcher, id), std::nullopt);
        EXPECT_TRUE(d.told.empty());

        // The next save of the window checks against the renewed base; the
        // page again sends an update of the bytes it first opened.
        shell::Answer again = d.save(id, page);
        ASSERT_EQ(again.kind, shell::Answer::Kind::Json) << again.body;
        const std::string second = read_file(path);
        EXPECT_EQ(second.compare(0, page.size(), page), 0);
        EXPECT_EQ(fixture::section_chain(second).size(), page_chain.size() + 1);
        EXPECT_EQ(d.base_of(id).disk.sha256, sha256(second));
    }
}

// The update alone lands where the whole document would: after the opened
// bytes, now read from the file (which after a first save also holds that
// save's updates, left out of the next).
TEST(SavePdf, AnUpdateAloneFollowsTheOpenedBytesReadFromTheFile) {
    for (const auto& [name, opened, page] : std::vector<std::tuple<const char*, std::string, std::string>>{
             {"classic table", classic_document(),
              with_page_update(classic_document(), 6, "/Root 1 0 R /Info 5 0 R /ID [<0A0B><0A0B>]")},
             {"cross-reference stream, nothing added", xref_stream_document(), xref_stream_document()}}) {
        SCOPED_TRACE(name);
        Desk d;
        const std::string path = d.data.docs() + "/report.pdf";
        write_file(path, opened);
        const std::string id = d.open(path);
        const DocumentBase opened_base = d.base_of(id);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const int64_t before = now_seconds();
            shell::Answer a = save_update(d, id, opened, page);
            const int64_t after = now_seconds();
            ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
            const std::string saved = read_file(path);
            ASSERT_GT(saved.size(), page.size());
            EXPECT_EQ(saved.compare(0, page.size(), page), 0);
            judge_saved(path, before, after);
            EXPECT_EQ(fixture::section_chain(saved).size(), fixture::section_chain(page).size() + 1);
            DocumentBase renewed = d.base_of(id);
            EXPECT_EQ(renewed.opened, opened_base.opened);
            EXPECT_EQ(renewed.disk.sha256, sha256(saved));
            EXPECT_EQ(renewed.disk_stamp, (tomel::FileStamp{saved.size(), modified_ms(path)}));
            EXPECT_EQ(zirn::check_document(*d.watcher, id), zirn::FileChangeKind::same);
            EXPECT_TRUE(d.told.empty());
        }
    }

    // Removed outside: what the update follows is gone, so nothing is written.
    Desk d;
    const std::string path = d.data.docs() + "/report.pdf";
    write_file(path, classic_document());
    const std::string id = d.open(path, false);
    fs::remove(path);
    shell::Answer a = save_update(d, id, classic_document(), with_page_update(classic_document(), 6, "/Root 1 0 R"));
    EXPECT_EQ(error_of(a), err("Tomel could not read the document to add the changes to it (entity not found)."));
    EXPECT_TRUE(names_in(d.data.docs()).empty());
}

// Each case sets the scene after the document was opened and answers the
// page's bytes; the save must fail with the message and change nothing.
TEST(SavePdf, RefusalsLeaveFileAndBaseAsTheyWere) {
    struct Scene {
        Desk& d;
        std::string path, id, opened, page;
    };
    struct Row {
        const char* name;
        std::function<void(Scene&)> set;
        std::string error;
        std::function<shell::Answer(Scene&)> call = [](Scene& s) { return s.d.save(s.id, s.page); };
    } rows[] = {
        {"changed outside, not yet noticed", [](Scene& s) { write_file(s.path, s.opened + "% appended outside\n"); },
         kChanged},
        {"changed outside with the same length",
         [](Scene& s) {
             std::string other = s.opened;
             other[other.find("Report")] = 'X';
             struct stat st {};
             stat(s.path.c_str(), &st);
             write_file(s.path, other);
             // Within one clock tick the stamp alone would not show it.
             struct timespec later[2] = {st.st_atim, st.st_mtim};
             later[1].tv_sec += 2;
             utimensat(AT_FDCWD, s.path.c_str(), later, 0);
         },
         kChanged},
        {"a reported change the page has not answered, the file since put back",
         [](Scene& s) {
             write_file(s.path, s.opened + "% someone else\n");
             EXPECT_EQ(zirn::check_document(*s.d.watcher, s.id), zirn::FileChangeKind::changed);
             write_file(s.path, s.opened);
         },
         kChanged},
        {"bytes that change one opened byte",
         [](Scene& s) { s.page[s.page.find("Report")] = 'r'; }, kUnsafe},
        {"bytes shorter than the opened ones", [](Scene& s) { s.page = s.opened.substr(0, s.opened.size() / 2); },
         kUnsafe},
        {"a read-only file, checked before the change",
         [](Scene& s) {
             write_file(s.path, s.opened + "% changed too\n");
             chmod(s.path.c_str(), 0444);
         },
         "readonly:The file is read-only."},
        {"a document without a base (registered, never opened as a PDF)",
         [](Scene& s) { s.id = tomel::register_open_file(*s.d.files, FileRef::path(s.path))->id; },
         "that document was not opened in this window"},
        {"an id never issued", [](Scene& s) { s.id = std::string(32, 'a'); }, "that file was not chosen in this window"},
        {"a closed document",
         [](Scene& s) { tomel::forget_open_file(*s.d.files, s.id); }, "that file was not chosen in this window"},
        {"poisoned bases",
         [](Scene& s) {
             try {
                 auto held = s.d.bases->mu.lock();
                 throw std::runtime_error("a task failed");
             } catch (const std::runtime_error&) {
             }
         },
         "poisoned lock: another task failed inside"},
        {"no id header", [](Scene&) {}, "the save did not say its tomel-id",
         [](Scene& s) { return s.d.h.call("save_pdf", s.page, true, {}); }},
        {"an id header with a non-ASCII byte", [](Scene&) {}, "the save did not say its tomel-id",
         [](Scene& s) { return s.d.h.call("save_pdf", s.page, true, {{"tomel-id", s.id + "\xC3\xA9"}}); }},
        {"an update, the file changed outside",
         [](Scene& s) { write_file(s.path, s.opened + "% appended outside\n"); }, kChanged,
         [](Scene& s) { return save_update(s.d, s.id, s.opened, s.page); }},
        {"an update after another length than opened", [](Scene&) {}, kUnsafe,
         [](Scene& s) { return save_update(s.d, s.id, s.opened, s.page, std::to_string(s.opened.size() - 1)); }},
        {"an update-after header that is no plain count", [](Scene&) {}, "the save did not say its tomel-update-after",
         [](Scene& s) {
             for (const char* bad : {"", "+12", "012", "12 ", "-1", "99999999999999999999"}) {
                 shell::Answer a = s.d.h.call("save_pdf", "x", true, {{"tomel-id", s.id}, {"tomel-update-after", bad}});
                 EXPECT_EQ(error_of(a), err("the save did not say its tomel-update-after")) << bad;
             }
             return s.d.h.call("save_pdf", "x", true, {{"tomel-id", s.id}, {"tomel-update-after", "1e3"}});
         }},
        {"a body that is no document", [](Scene&) {}, "the save did not include the document",
         [](Scene& s) { return s.d.h.call("save_pdf", "\"text\"", false, {{"tomel-id", s.id}}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Desk d;
        const std::string path = d.data.docs() + "/report.pdf";
        const std::string opened = classic_document();
        write_file(path, opened);
        Scene s{d, path, d.open(path), opened, with_page_update(opened, 6, "/Root 1 0 R /Info 5 0 R")};
        const std::string first_id = s.id;
        const DocumentBase before = d.base_of(first_id);
        row.set(s);
        const std::string on_disk = read_file(path);

        testing::internal::CaptureStderr();
        shell::Answer a = row.call(s);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(error_of(a), err(row.error));
        EXPECT_EQ(read_file(path), on_disk);
        EXPECT_EQ(names_in(d.data.docs()), std::vector<std::string>{"report.pdf"});  // no temporary left
        if (!d.bases->mu.poisoned()) {
            DocumentBase after = d.base_of(first_id);
            EXPECT_EQ(after.disk, before.disk);
            EXPECT_EQ(after.disk_stamp, before.disk_stamp);
        }
        chmod(path.c_str(), 0644);
    }
}

TEST(SavePdf, AReadOnlyFolderIsRefusedBeforeAnyWrite) {
    DataHome scratch;
    const std::string folder = scratch.docs() + "/shelf";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/report.pdf";
    const std::string opened = classic_document();
    write_file(path, opened);
    // The user nobody may read and write the file but not the folder.
    chmod(scratch.root().c_str(), 0755);
    chmod(scratch.docs().c_str(), 0755);
    chmod(path.c_str(), 0666);
    chmod(folder.c_str(), 0555);

    std::string answer = as_unprivileged([&] {
        Desk d;
        const std::string id = d.open(path);
        return error_of(d.save(id, with_page_update(opened, 6, "/Root 1 0 R /Info 5 0 R")));
    });
    EXPECT_EQ(answer, err("readonly:The folder it is in is read-only."));
    EXPECT_EQ(read_file(path), opened);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"report.pdf"});
    chmod(folder.c_str(), 0755);
}

TEST(SavePdf, AFileRemovedOutsideIsWrittenAnew) {
    for (bool reported : {false, true}) {
        SCOPED_TRACE(reported ? "the removal reported" : "the removal not yet noticed");
        Desk d;
        const std::string path = d.data.docs() + "/gone.pdf";
        const std::string opened = classic_document();
        write_file(path, opened);
        const std::string id = d.open(path);
        std::filesystem::remove(path);
        if (reported) EXPECT_EQ(zirn::check_document(*d.watcher, id), zirn::FileChangeKind::removed);
        shell::Answer a = d.save(id, opened);
        ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        const std::string saved = read_file(path);
        EXPECT_EQ(saved.compare(0, opened.size(), opened), 0);
        EXPECT_GT(saved.size(), opened.size());
    }
}

TEST(SavePdf, AfterKeepingTheOutsideVersionTheNextSaveWritesOverIt) {
    Desk d;
    const std::string path = d.data.docs() + "/kept.pdf";
    const std::string opened = classic_document();
    write_file(path, opened);
    const std::string id = d.open(path);
    const std::string page = with_page_update(opened, 6, "/Root 1 0 R /Info 5 0 R");
    write_file(path, opened + "% their change\n");
    EXPECT_EQ(error_of(d.save(id, page)), err(kChanged));

    ASSERT_EQ(d.h.call("file_keep", "{\"id\":\"" + id + "\"}").body, "null");
    shell::Answer a = d.save(id, page);
    ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
    EXPECT_EQ(read_file(path).compare(0, page.size(), page), 0);
}

// The metadata update is left out (and the page's bytes written exactly)
// for an encrypted file, silently, and for one qpdf cannot read without
// repairing, after one line on standard error.
TEST(SavePdf, FilesTheMetadataStepLeavesAloneAreSavedAsThePageMadeThem) {
    fixture::Folder judges;
    const std::string plain = judges.write("plain.pdf", classic_document());
    const std::string locked = judges.path() + "/locked.pdf";
    auto made = fixture::run("qpdf --encrypt user owner 256 -- " + fixture::quoted(plain) + " " +
                             fixture::quoted(locked));
    ASSERT_EQ(made.status, 0) << made.output;

    std::string damaged = classic_document();
    damaged.replace(damaged.rfind("startxref\n") + 10, 3, "999");  // the table is not where it says

    struct Row {
        const char* name;
        std::string opened;
        bool reported;
    } rows[] = {{"encrypted", read_file(locked), false}, {"damaged cross-reference table", damaged, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Desk d;
        const std::string path = d.data.docs() + "/as-is.pdf";
        write_file(path, row.opened);
        const std::string id = d.open(path);
        testing::internal::CaptureStderr();
        shell::Answer a = d.save(id, row.opened);
        const std::string stderr_text = testing::internal::GetCapturedStderr();
        ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        EXPECT_EQ(read_file(path), row.opened);
        EXPECT_EQ(stderr_text.rfind("tomel: the save's Info and XMP were not written (", 0) == 0, row.reported)
            << stderr_text;
        EXPECT_EQ(std::count(stderr_text.begin(), stderr_text.end(), '\n'), row.reported ? 1 : 0);
    }
}

// A content address goes its own road; on this desktop it ends at the
// provider's refusal, after the same prefix check.
TEST(SavePdf, AContentAddressIsRefusedByThisSystem) {
    Desk d;
    const std::string opened = classic_document();
    auto chosen = tomel::register_open_file(*d.files, FileRef::content_address("content://docs/7"));
    ASSERT_TRUE(chosen);
    tomel::FingerprintPass pass;
    pass.fingerprint = {sha256(opened), opened.size()};
    pass.size = opened.size();
    {
        auto held = d.bases->mu.lock();
        tomel::record_base(*d.bases, chosen->id, pass);
    }
    EXPECT_EQ(error_of(d.save(chosen->id, opened + "%more\n")),
              err("this system does not open documents by content address"));
    testing::internal::CaptureStderr();  // the metadata step cannot read these bytes
    EXPECT_EQ(error_of(d.save(chosen->id, "%PDF-1.7\n")), err(kUnsafe));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(names_in(d.data.recovery()).empty());  // no copy kept
}

}  // namespace

namespace {

// Another Tomel process saving beside the document: it takes the folder's
// save lock, says so through the pipe, replaces the file a moment later and
// ends, which lets the lock go.
pid_t another_process_saves(const std::string& path, const std::string& bytes, int told) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    auto lock = tomel::lock_folder_of(path);
    char c = lock ? 'L' : 'F';
    (void)!write(told, &c, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool ok = lock && tomel::write_file_atomically(path, bytes);
    _exit(ok ? 0 : 1);
}

}  // namespace

// Two windows saving one file: the later save waits for the earlier one and
// is told the file changed, instead of both answering success.
TEST(SavePdf, ASaveOfAnotherProcessUnderWayMakesThisOneSeeTheChange) {
    Desk d;
    const std::string path = d.data.docs() + "/shared.pdf";
    const std::string opened = classic_document();
    write_file(path, opened);
    const std::string id = d.open(path);
    const std::string theirs = with_page_update(opened, 6, "/Root 1 0 R /Comment (theirs)");

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t other = another_process_saves(path, theirs, pipe_fds[1]);
    ASSERT_GT(other, 0);
    char c = 0;
    ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    shell::Answer mine = d.h.call("save_pdf", with_page_update(opened, 6, "/Root 1 0 R"), true, {{"tomel-id", id}});
    int status = 0;
    waitpid(other, &status, 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(error_of(mine), err(kChanged));
    EXPECT_EQ(read_file(path), theirs);
}

// What a crash during a save left beside the document goes at the next save;
// files that only look alike, and ones newer than this process, stay.
TEST(SavePdf, RemovesTemporaryFilesThatAnEarlierProcessLeft) {
    Desk d;
    const std::string docs = d.data.docs();
    const std::string path = docs + "/report.pdf";
    const std::string opened = classic_document();
    write_file(path, opened);
    const std::string id = d.open(path);
    const std::string hex = "0123456789abcdef0123456789abcdef";
    struct Row {
        std::string name;
        int age_s;  // how long before now its time is set; 0 leaves it as written
        bool stays;
    } rows[] = {
        {".report.pdf." + hex + ".tomel-part", 3600, false},
        {".report.pdf.fedcba9876543210fedcba9876543210.tomel-part", 0, true},  // this process's age
        // A moment before this process started: file times lag the clock a little, so it may be ours.
        {".report.pdf.00112233445566778899aabbccddeeff.tomel-part", 1, true},
        {".report.pdf." + hex.substr(1) + ".tomel-part", 3600, true},
        {".report.pdf.0123456789ABCDEF0123456789ABCDEF.tomel-part", 3600, true},
        {".other.pdf." + hex + ".tomel-part", 3600, true},
        {"report.pdf." + hex + ".tomel-part", 3600, true},
    };
    for (const Row& r : rows) {
        write_file(docs + "/" + r.name, "partial");
        if (r.age_s) {
            timespec times[2] = {{now_seconds() - r.age_s, 0}, {now_seconds() - r.age_s, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (docs + "/" + r.name).c_str(), times, 0), 0);
        }
    }
    testing::internal::CaptureStderr();
    shell::Answer a = d.h.call("save_pdf", with_page_update(opened, 6, "/Root 1 0 R"), true, {{"tomel-id", id}});
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
    for (const Row& r : rows) EXPECT_EQ(fs::exists(docs + "/" + r.name), r.stays) << r.name;
}
