// Document bases and the two commands of the file-change prompts, file_check
// and file_keep, on real files with a real watcher; and the lock order of
// opening, saving, keeping, checking and closing under load.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <thread>

#include "files/bases.h"
#include "open/documents.h"
#include "open/documents_fixture.h"
#include "files/fingerprint.h"
#include "files/writer.h"

using namespace tomel;
using namespace tomel::testing;
using docs_test::make_pdf;
using docs_test::Opening;
using docs_test::write_file;
namespace fs = std::filesystem;

namespace {

// make_pdf numbers objects by position and names object 1 as the root, so the catalogue has to
// come first and its "2 0 R" means the second string, an empty page tree.
const std::string kPdf = make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});

// Goes straight to OpenSSL's one-shot digest, so the expected values below do not pass through the
// fingerprint code they are compared with.
std::array<unsigned char, 32> sha256(const std::string& bytes) {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// Sets the file's modified time to an exact millisecond.
void set_mtime_ms(const std::string& path, uint64_t ms) {
    // utimes takes the access time in tv[0] and the modified time in tv[1]; both are set alike.
    // For 1700000000123 the seconds are 1700000000 and the remaining 123 ms become 123000
    // microseconds.
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(ms / 1000);
    tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::utimes(path.c_str(), tv);
}

// A base as it stands right after opening: the opened and on-disk fingerprints are equal, and the
// stamp's length is taken from the same bytes, so only the time is the caller's choice.
DocumentBase base_of(const std::string& bytes, uint64_t mtime) {
    DocumentBase b;
    b.opened = b.disk = Fingerprint{sha256(bytes), bytes.size()};
    b.disk_stamp = tomel::FileStamp{bytes.size(), mtime};
    return b;
}

}  // namespace

// The bytes count as starting with the opened ones only when their first part, as long as the
// opened file, has the opened digest. Anything shorter fails, and what follows that part does not
// matter.
TEST(Bases, StartsWithOpenedBytes) {
    const std::string opened = "%PDF-1.7 the bytes as opened";
    const DocumentBase base = base_of(opened, 0);
    std::string one_off = opened;
    // Flips the lowest bit of the "1" in "1.7", making it "0". The length stays the same, so only
    // the digest can tell this row from the identical one.
    one_off[5] ^= 1;
    struct Row {
        const char* what;
        std::string bytes;
        bool starts;
    } rows[] = {
        {"identical", opened, true},
        {"an update appended", opened + "\n% update\n", true},
        {"one byte shorter", opened.substr(0, opened.size() - 1), false},
        {"one byte differs", one_off, false},
        {"one byte differs, then more", one_off + "more", false},
        {"empty", "", false},
    };
    for (const Row& r : rows) EXPECT_EQ(starts_with_opened_bytes(r.bytes, base), r.starts) << r.what;
}

TEST(Bases, RenewingChangesOnlyTheOnDiskPart) {
    DocumentBase base = base_of("opened", 1000);
    const Fingerprint opened = base.opened;
    // "opened and saved" is 16 bytes long, which is why both the stamp given here and the
    // fingerprint expected below say 16.
    renew_disk_base(base, "opened and saved", tomel::FileStamp{16, 2000});
    EXPECT_EQ(base.opened, opened);
    EXPECT_EQ(base.disk, (Fingerprint{sha256("opened and saved"), 16}));
    EXPECT_EQ(base.disk_stamp, (tomel::FileStamp{16, 2000}));
}

// Recording under an id that already has a base overwrites it whole, the opened part included,
// unlike renewing, which leaves that part alone.
TEST(Bases, RecordingTakesThePassAndReplacesAnEarlierBase) {
    Bases bases;
    FingerprintPass pass;
    pass.fingerprint = Fingerprint{sha256("a"), 1};
    pass.size = 1;
    pass.modified_ms = 42;
    record_base(bases, "id", pass);
    pass.fingerprint = Fingerprint{sha256("bb"), 2};
    pass.size = 2;
    // modified_ms is not set again after the first pass, so the stamp expected of the second one
    // is the new length 2 with the old time 42.
    record_base(bases, "id", pass);
    ASSERT_EQ(bases.map.size(), 1u);
    const DocumentBase& b = bases.map.at("id");
    EXPECT_EQ(b.opened, pass.fingerprint);
    EXPECT_EQ(b.disk, pass.fingerprint);
    EXPECT_EQ(b.disk_stamp, (tomel::FileStamp{2, 42}));
}

// An equal stamp settles the answer as Same without a look at the contents. A different stamp is
// not yet a change: the touched row moves the time by 5 seconds, but its bytes still have the
// base's digest, so it is Same too.
TEST(Bases, ChangedOnDiskComparesTheStampFirstThenTheContents) {
    docs_test::TempDir dir;
    const std::string path = dir / "a.pdf";
    // The odd 123 ms matter to the row that puts the time back: a stamp cut to whole seconds would
    // not equal the base's, the contents would be compared, and the row would come out as Changed.
    const uint64_t t = 1700000000123;
    struct Row {
        const char* what;
        void (*outside)(const std::string& path, uint64_t t);
        DiskChange expect;
    } rows[] = {
        {"untouched", [](const std::string&, uint64_t) {}, DiskChange::Same},
        {"rewritten, same length and time",
         [](const std::string& p, uint64_t t) {
             // As long as the original text, with only the case of one word different. Once the
             // time is put back the stamp matches, so this row shows that the contents were not
             // read.
             write_file(p, "%PDF-1.7 the file as OPENED");
             set_mtime_ms(p, t);
         },
         DiskChange::Same},
        {"touched", [](const std::string& p, uint64_t t) { set_mtime_ms(p, t + 5000); }, DiskChange::Same},
        {"changed", [](const std::string& p, uint64_t) { write_file(p, "%PDF-1.7 now longer than it was"); },
         DiskChange::Changed},
        {"deleted", [](const std::string& p, uint64_t) { fs::remove(p); }, DiskChange::Removed},
    };
    for (const Row& r : rows) {
        const std::string bytes = "%PDF-1.7 the file as opened";
        // Each row writes the file and its time afresh, because the row before may have rewritten,
        // touched or deleted it.
        write_file(path, bytes);
        set_mtime_ms(path, t);
        const DocumentBase base = base_of(bytes, t);
        r.outside(path, t);
        EXPECT_EQ(changed_on_disk(path, base), r.expect) << r.what;
    }
}

TEST_F(Opening, FileCheckTellsANewChangeOnceBeforeItAnswers) {
    std::string id = add("a.pdf", kPdf);
    opened(id);
    EXPECT_EQ(h.call("file_check", with_id(id)).body, "null");
    EXPECT_TRUE(reports.all().empty());

    write_file(dir / "a.pdf", kPdf + "% changed outside\n");
    // The answer is null with or without a change. The news travels through the reports instead,
    // and it has to be there by the time this call returns, since nothing below waits for it.
    EXPECT_EQ(h.call("file_check", with_id(id)).body, "null");
    auto seen = reports.all();
    ASSERT_EQ(seen.size(), 1u);  // whether the watcher's own check or this one told it
    EXPECT_EQ(seen[0], std::make_pair(id, zirn::FileChangeKind::changed));
    // The same change is still on disk, but it has been told, so a further check must add no
    // second report.
    EXPECT_EQ(h.call("file_check", with_id(id)).body, "null");
    EXPECT_EQ(reports.all().size(), 1u);
}

TEST_F(Opening, FileCheckAndKeepRefuseOnlyAnUnknownIdAndAPoisonedLock) {
    // Registered without the opened() step the other tests take, so the id is known to the
    // registry but has no watch behind it.
    std::string content = (*register_open_file(files(), FileRef::content_address("content://provider/doc"))).id;
    for (const char* command : {"file_check", "file_keep"}) {
        // This id has the right shape of 32 hex digits but was never issued, so the refusal comes
        // from the lookup and not from the id's form.
        EXPECT_EQ(error_of(h.call(command, with_id("0123456789abcdef0123456789abcdef"))), err(kNotChosen)) << command;
        EXPECT_EQ(h.call(command, with_id(content)).body, "null") << command;  // registered, never watched
    }
    EXPECT_TRUE(reports.all().empty());
    // The poisoning has to come last: the calls above need a working lock, and the same registered
    // id that was answered with null there is refused from here on.
    docs_test::poison(bases().mu);
    for (const char* command : {"file_check", "file_keep"})
        EXPECT_EQ(error_of(h.call(command, with_id(content))), err(kPoisonedLock)) << command;
}

TEST_F(Opening, FileKeepMakesTheFileOnDiskTheBaseOfTheNextSave) {
    std::string id = add("a.pdf", kPdf);
    opened(id);
    // A copy, not a reference, because file_keep alters the entry in the map and the old opened
    // part is compared with the new one below.
    const DocumentBase before = bases().map.at(id);
    const std::string outside = kPdf + "% appended by another program\n";
    write_file(dir / "a.pdf", outside);
    // The check makes the watcher take note of the change, which gives file_keep a standing
    // "changed" status to clear.
    h.call("file_check", with_id(id));
    ASSERT_EQ(zirn::watch_status(watcher(), id), zirn::FileChangeKind::changed);
    EXPECT_EQ(changed_on_disk(dir / "a.pdf", bases().map.at(id)), DiskChange::Changed);

    EXPECT_EQ(h.call("file_keep", with_id(id)).body, "null");
    const DocumentBase& after = bases().map.at(id);
    // Keeping moves only the on-disk side. The opened part still describes the bytes the document
    // was loaded from.
    EXPECT_EQ(after.opened, before.opened);
    EXPECT_EQ(after.disk, (Fingerprint{sha256(outside), outside.size()}));
    struct stat st {};
    ::stat((dir / "a.pdf").c_str(), &st);
    EXPECT_EQ(after.disk_stamp.length, outside.size());
    // The stamp counts whole milliseconds, so the nanoseconds are cut and not rounded: 5 s and
    // 123999999 ns give 5123.
    EXPECT_EQ(after.disk_stamp.modified_ms,
              static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000);
    EXPECT_EQ(zirn::watch_status(watcher(), id), std::nullopt);
    EXPECT_EQ(changed_on_disk(dir / "a.pdf", after), DiskChange::Same);
}

// A book has a watch but no entry in the bases, so keeping has to succeed without one and must not
// create one. What moves is the watcher's stored digest, which becomes that of the rewritten text.
TEST_F(Opening, FileKeepOnABookAcceptsTheFileInTheWatcherOnly) {
    std::string id = add("notes.md", "# Notes\n");
    opened(id);
    write_file(dir / "notes.md", "# Notes, rewritten outside\n");
    h.call("file_check", with_id(id));
    EXPECT_EQ(h.call("file_keep", with_id(id)).body, "null");
    EXPECT_EQ(bases().map.count(id), 0u);
    auto state = zirn::stored_watch_state(watcher(), id);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->sha256, sha256("# Notes, rewritten outside\n"));
    EXPECT_EQ(zirn::watch_status(watcher(), id), std::nullopt);
}

// Opening, a save as save_pdf makes it (Bases, then the save lock, then the
// registry), keeping, checking and closing, all at once on one file: a wrong
// lock order deadlocks here. At the end, a keep leaves base and disk agreed.
TEST_F(Opening, OpeningSavingKeepingCheckingAndClosingTogetherNeverDeadlock) {
    const std::string path = dir / "shared.pdf";
    std::string id = add("shared.pdf", kPdf);
    opened(id);
    // One save. The lock on the bases is held from the lookup to the renewal, so no other thread
    // can see the new file beside the old base. An ASSERT in here leaves only this lambda, not the
    // test.
    auto save = [&](int round) {
        auto held = bases().mu.lock();
        ASSERT_TRUE(held.has_value());
        auto it = bases().map.find(id);
        // With no base for the id there is nothing to renew, so the round ends before it writes.
        if (it == bases().map.end()) return;
        std::string bytes = kPdf + "% save " + std::to_string(round) + "\n";
        zirn::WriteOutcome w = zirn::write_watched_file(
            watcher(), id, path, bytes, [](const std::string& p, std::string_view b) {
                // Carries the result of the atomic write over into the outcome type the watcher
                // expects: size and time on success, the error text otherwise.
                zirn::WriteOutcome out;
                auto r = write_file_atomically(p, b);
                if (r)
                    out.file = zirn::WrittenFile{r->size, r->modified_ms};
                else
                    out.error = r.error();
                return out;
            });
        ASSERT_TRUE(w) << w.error;
        // Uses the size and time the write itself reported, not a fresh look at the file, which
        // could already show something newer.
        renew_disk_base(it->second, bytes, tomel::FileStamp{w.file->size, w.file->modified});
    };
    const int rounds = 40;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) save(i);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) opened(id);
    });
    threads.emplace_back([&] {
        // Even rounds check and odd rounds keep, so both commands compete with the saves.
        for (int i = 0; i < rounds; ++i) h.call(i % 2 ? "file_keep" : "file_check", with_id(id));
    });
    // Registers the same path under a new id each round and closes that one. Closing thus competes
    // for the same locks while the id shared by the other threads stays registered.
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            std::string other = register_path(path);
            opened(other);
            h.call("close_pdf", with_id(other));
        }
    });
    // A deadlock shows up as a join that does not return, not as a failed expectation.
    for (auto& t : threads) t.join();
    EXPECT_EQ(h.call("file_keep", with_id(id)).body, "null");
    EXPECT_EQ(changed_on_disk(path, bases().map.at(id)), DiskChange::Same);
}
