/*
 * Checks that a file is replaced as a whole or not at all. The writer fills a temporary file
 * beside the target, flushes and closes it, then renames it over the target; after a failure the
 * old content must stand and no leftover may remain. Some tests provoke real failures of the
 * system. Others pass kFaulty, a table of calls that fail on demand, steered by the globals
 * g_fault and g_calls, so these must be set before each such write and tests that use them cannot
 * run at the same time in one process.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "files/doc_fixtures.h"
#include "files/writer.h"

using namespace tomel;
using docs_test::names_in;
using docs_test::read_file;
using docs_test::TempDir;
using docs_test::write_file;
using tomel::testing::as_unprivileged;

namespace {

const std::string kOriginal = "%PDF-1.7 the original bytes\n";

// The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails,
// the zeroed struct gives mode 0.
mode_t mode_of(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The umask belongs to the whole process, so the destructor puts it back even when an ASSERT
// leaves the test early.
struct UmaskScope {
    mode_t old;
    explicit UmaskScope(mode_t m) : old(umask(m)) {}
    ~UmaskScope() { umask(old); }
};

std::string outcome(const Result<WrittenFile>& r) { return r ? "written" : r.error(); }

// --- the fault seam ---
struct Fault {
    enum Step { None, Open, Write, Fsync, Close, Rename } step = None;
    int err = 0;        // 0 with Write: the write accepts nothing
    int after = 0;      // calls of that step that work first
    size_t chunk = 0;   // when set, each working write takes at most this many bytes
    int times = 1 << 30;  // calls that fail after those
};
Fault g_fault;
// Path the writer last tried to create, noted even when that open is made to fail.
std::string g_temp;
// Counts calls of the chosen step only; it goes back to 0 with each new g_fault.
int g_calls = 0;

// With after 1 and times 3, call 0 works, calls 1 to 3 fail and call 4 works again.
bool fails(Fault::Step s) {
    if (g_fault.step != s) return false;
    int call = g_calls++;
    return call >= g_fault.after && call < g_fault.after + g_fault.times;
}

// The entries go by position: open, write, fsync, close, rename. They capture nothing and share
// state with the tests through the globals.
const WriterCalls kFaulty{
    [](const char* p, int f, mode_t m) {
        g_temp = p;
        // The comma sets errno first and then yields -1, as a failed system call does.
        if (fails(Fault::Open)) return errno = g_fault.err, -1;
        return ::open(p, f, m);
    },
    [](int fd, const void* d, size_t n) -> ssize_t {
        // The return type is spelled out because this branch yields an int and ::write an ssize_t.
        if (fails(Fault::Write)) return g_fault.err ? (errno = g_fault.err, -1) : 0;
        return ::write(fd, d, g_fault.chunk ? std::min(n, g_fault.chunk) : n);
    },
    [](int fd) {
        if (fails(Fault::Fsync)) return errno = g_fault.err, -1;
        return ::fsync(fd);
    },
    [](int fd) {
        ::close(fd);
        // The descriptor is really closed before the failure is reported, so the fault leaks none.
        if (fails(Fault::Close)) return errno = g_fault.err, -1;
        return 0;
    },
    [](const char* a, const char* b) {
        // The real move is skipped, so the temporary file is still there for the writer to remove.
        if (fails(Fault::Rename)) return errno = g_fault.err, -1;
        return ::rename(a, b);
    },
};

Result<WrittenFile> write_with(Fault f, const std::string& target, const std::string& bytes) {
    g_fault = f;
    g_calls = 0;
    return write_file_atomically(target, bytes, FileAccess::Document, kFaulty);
}

}  // namespace

TEST(SafeWriter, NewFileGetsItsModeSizeAndTime) {
    UmaskScope mask(022);
    TempDir dir;
    auto r = write_file_atomically(dir / "new.pdf", "%PDF-1.7 new");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dir / "new.pdf"), "%PDF-1.7 new");
    // What a umask of 022 leaves of 0666.
    EXPECT_EQ(mode_of(dir / "new.pdf"), 0644u);
    struct stat st {};
    stat((dir / "new.pdf").c_str(), &st);
    EXPECT_EQ(r->size, 12u);
    EXPECT_EQ(r->modified_ms, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);

    ASSERT_TRUE(write_file_atomically(dir / "settings.json", "{}", FileAccess::Private));
    EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"new.pdf", "settings.json"}));
}

TEST(SafeWriter, ExistingDocumentKeepsItsModeAndPrivateFilesStayPrivate) {
    UmaskScope mask(022);
    TempDir dir;
    write_file(dir / "doc.pdf", kOriginal);
    // 0640 differs from the 0644 of a new file, so a mode that was not carried over would show.
    // The private file below goes the other way: its 0644 is tightened to 0600.
    chmod((dir / "doc.pdf").c_str(), 0640);
    ASSERT_TRUE(write_file_atomically(dir / "doc.pdf", "replaced"));
    EXPECT_EQ(read_file(dir / "doc.pdf"), "replaced");
    EXPECT_EQ(mode_of(dir / "doc.pdf"), 0640u);

    write_file(dir / "store.json", "{}");
    chmod((dir / "store.json").c_str(), 0644);
    ASSERT_TRUE(write_file_atomically(dir / "store.json", "{\"a\":1}", FileAccess::Private));
    EXPECT_EQ(mode_of(dir / "store.json"), 0600u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"doc.pdf", "store.json"}));
}

TEST(SafeWriter, TemporaryFileSitsBesideTheTargetUnderItsOwnName) {
    TempDir dir;
    ASSERT_TRUE(write_with({}, dir / "doc.pdf", "x"));
    // The dots of the folder path are escaped because it becomes part of the pattern. The token
    // before the suffix is 32 hex digits.
    std::regex shape(std::regex_replace(dir.path(), std::regex("[.]"), "\\.") + "/\\.doc\\.pdf\\.[0-9a-f]{32}\\.tomel-part");
    EXPECT_TRUE(std::regex_match(g_temp, shape)) << g_temp;
    // The temporary file has to stay in the target's folder: rename cannot move a file to another
    // file system.
    EXPECT_EQ(temporary_path_for("/d/a.pdf", "ab"), "/d/.a.pdf.ab.tomel-part");
    EXPECT_EQ(temporary_path_for("a.pdf", "ab"), ".a.pdf.ab.tomel-part");
    EXPECT_EQ(temporary_path_for("/a.pdf", "ab"), "/.a.pdf.ab.tomel-part");
    EXPECT_EQ(write_file_atomically("/", "x").error(), "the file has no folder");
    EXPECT_EQ(write_file_atomically("", "x").error(), "the file has no folder");
}

TEST(SafeWriter, InterruptedAndShortWritesStillWriteEverything) {
    TempDir dir;
    std::string bytes(100000, 'q');
    bytes += "end";
    // The first write takes 4096 bytes, the next three fail with EINTR, and the rest goes in steps
    // of at most 4096. The 100003 bytes need at least 25 working writes, each continuing where the
    // last one stopped.
    ASSERT_TRUE(write_with({Fault::Write, EINTR, 1, 4096, 3}, dir / "doc.pdf", bytes));
    EXPECT_EQ(read_file(dir / "doc.pdf"), bytes);
}

TEST(SafeWriter, EveryFailureLeavesTheOriginalAndNoTemporaryFile) {
    // The step matters as much as the errno: EACCES while creating means no permission, at the
    // move it is put down to another program. The first row lets one write of 5 bytes through, so
    // a partly filled temporary file has to go too. A write that returns 0 must end in an error,
    // since repeating it might never finish.
    struct Row {
        const char* what;
        Fault fault;
        std::string sentence;
    } rows[] = {
        {"disk full while writing", {Fault::Write, ENOSPC, 1, 5}, "The disk is full."},
        {"quota while flushing", {Fault::Fsync, EDQUOT}, "The disk is full."},
        {"denied while creating", {Fault::Open, EACCES}, "Tomel is not allowed to write there."},
        {"read-only medium", {Fault::Open, EROFS}, "That disk is read-only."},
        {"folder gone at the move", {Fault::Rename, ENOENT}, "The folder is no longer there."},
        {"denied at the move", {Fault::Rename, EACCES},
         "Tomel could not replace the file because another program may have it open. Close it there and save again."},
        {"busy at the move", {Fault::Rename, EBUSY},
         "Tomel could not replace the file because another program may have it open. Close it there and save again."},
        {"device error while flushing", {Fault::Fsync, EIO},
         "The file could not be written (Input/output error (os error 5))."},
        {"error reported at close", {Fault::Close, EIO}, "The file could not be written (Input/output error (os error 5))."},
        {"write accepts nothing", {Fault::Write, 0}, "The file could not be written (the system accepted no bytes)."},
    };
    for (const Row& r : rows) {
        TempDir dir;
        write_file(dir / "doc.pdf", kOriginal);
        EXPECT_EQ(outcome(write_with(r.fault, dir / "doc.pdf", std::string(50000, 'n'))), r.sentence) << r.what;
        EXPECT_EQ(read_file(dir / "doc.pdf"), kOriginal) << r.what;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"doc.pdf"}) << r.what;
    }
}

TEST(SafeWriter, RealFailuresOfTheSystem) {
    TempDir dir;
    // A read-only document is not replaced.
    write_file(dir / "locked.pdf", kOriginal);
    // rename needs write permission on the folder, not on the file, so the move alone would
    // replace this document. The refusal has to come from a look at the file itself.
    chmod((dir / "locked.pdf").c_str(), 0444);
    EXPECT_EQ(outcome(write_file_atomically(dir / "locked.pdf", "new")),
              "Tomel could not replace the file because another program may have it open. Close it there and save again.");
    EXPECT_EQ(read_file(dir / "locked.pdf"), kOriginal);
    // A folder in the target's place.
    mkdir((dir / "folder.pdf").c_str(), 0755);
    // rename cannot put a file in a folder's place; Linux answers EISDIR, number 21.
    EXPECT_EQ(outcome(write_file_atomically(dir / "folder.pdf", "new")),
              "The file could not be written (Is a directory (os error 21)).");
    // A folder that was deleted.
    EXPECT_EQ(outcome(write_file_atomically(dir / "gone/doc.pdf", "new")), "The folder is no longer there.");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder.pdf", "locked.pdf"}));
}

TEST(SafeWriter, FolderTheUserMayNotWriteTo) {
    TempDir dir;
    // Others may enter this folder but not create files in it, so an unprivileged write fails as
    // soon as it needs its temporary file.
    chmod(dir.path().c_str(), 0755);
    write_file(dir / "doc.pdf", kOriginal);
    std::string target = dir / "doc.pdf";
    EXPECT_EQ(as_unprivileged([&] { return outcome(write_file_atomically(target, "new")); }),
              "Tomel is not allowed to write there.");
    EXPECT_EQ(read_file(target), kOriginal);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"doc.pdf"});
}

TEST(SafeWriter, FullAndReadOnlyFileSystems) {
    TempDir dir;
    std::string mnt = dir / "mnt";
    mkdir(mnt.c_str(), 0755);
    // 64 KiB is small enough for the 1 MiB write below to fill it and get a real ENOSPC.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); the fault seam covers these";
    // Declared after dir and so destroyed before it, also when an ASSERT fails: the mount is gone
    // when dir's destructor runs. MNT_DETACH works even if the mount is still in use.
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    std::string target = mnt + "/doc.pdf";
    write_file(target, kOriginal);

    EXPECT_EQ(outcome(write_file_atomically(target, std::string(1 << 20, 'x'))), "The disk is full.");
    EXPECT_EQ(read_file(target), kOriginal);
    // A leftover here would also keep the small file system full.
    EXPECT_EQ(names_in(mnt), std::vector<std::string>{"doc.pdf"});

    ASSERT_EQ(mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(outcome(write_file_atomically(target, "new")), "That disk is read-only.");
    EXPECT_EQ(read_file(target), kOriginal);
    EXPECT_EQ(names_in(mnt), std::vector<std::string>{"doc.pdf"});
}

TEST(SafeWriter, ConcurrentWritersNeverShareATemporaryFile) {
    TempDir dir;
    // Different letters and lengths, so a mixture or a cut version would equal neither.
    std::string a(200000, 'a'), b(300000, 'b');
    auto loop = [&](const std::string& bytes) {
        // ASSERT returns from this lambda only: a failed write ends that thread's loop, and the
        // test still reaches the joins.
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(write_file_atomically(dir / "doc.pdf", bytes));
    };
    std::thread t1(loop, a), t2(loop, b);
    t1.join();
    t2.join();
    std::string end = read_file(dir / "doc.pdf");
    EXPECT_TRUE(end == a || end == b);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"doc.pdf"});
}

TEST(SafeWriter, PiecesAreWrittenInOrderAndAConfirmationCanStillRefuse) {
    TempDir dir;
    // The empty piece must not be taken for a write that accepted nothing, which is an error. The
    // size is 13 + 0 + 15 = 28.
    const std::string_view pieces[] = {"%PDF-1.7 body", "", " and its update"};
    auto r = write_file_atomically(dir / "doc.pdf", pieces);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dir / "doc.pdf"), "%PDF-1.7 body and its update");
    EXPECT_EQ(r->size, 28u);

    // Refused once the bytes are down: the target stays, no temporary is left.
    int asked = 0;
    // A string from the callback is a refusal and becomes the error; no value lets the move go
    // ahead.
    auto refused = write_file_atomically(dir / "doc.pdf", pieces, FileAccess::Document, [&]() {
        ++asked;
        return std::optional<std::string>("the check failed");
    });
    EXPECT_EQ(refused.error(), "the check failed");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(read_file(dir / "doc.pdf"), "%PDF-1.7 body and its update");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"doc.pdf"});

    // A write that already failed is not confirmed; its own sentence is the answer.
    g_fault = {Fault::Fsync, EIO};
    g_calls = 0;
    auto failed = write_file_atomically(dir / "doc.pdf", pieces, FileAccess::Document, kFaulty, [&]() {
        ++asked;
        return std::optional<std::string>();
    });
    ASSERT_FALSE(failed);
    // Still 1 from the refusal above: the callback is asked only after the flush has worked.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"doc.pdf"});
}


// A file that begins with another file's first bytes, copied by the system:
// what follows and the check see exactly what the new file holds.
TEST(SafeWriter, AfterALeadCopiedFromAnotherFile) {
    TempDir dir;
    const std::string source(3u << 20, 's');  // several copy calls' worth
    write_file(dir / "source.pdf", source + "tail that is not copied");
    write_file(dir / "doc.pdf", kOriginal);
    struct Seen {
        std::string body, last;
    };
    // Opens the source anew for each run, so none starts at an offset left by another, and closes
    // it after the call. The first callback gets the lead plus the update and returns the bytes to
    // put last; the second gets both and may refuse. Seen keeps copies for the checks below.
    auto write = [&](uint64_t lead, const WriterCalls& calls, const char* refuse = nullptr) {
        Seen seen;
        int fd = ::open((dir / "source.pdf").c_str(), O_RDONLY);
        auto r = write_file_after_lead(
            dir / "doc.pdf", fd, lead, " and the update", FileAccess::Document,
            [&](std::string_view body) {
                seen.body = body;
                return std::string(" and the metadata");
            },
            [&](std::string_view body, std::string_view last) -> std::optional<std::string> {
                EXPECT_EQ(body, seen.body);
                seen.last = last;
                if (refuse) return std::string(refuse);
                return std::nullopt;
            },
            calls);
        ::close(fd);
        return std::make_pair(r ? std::string("written") : r.error(), seen);
    };

    auto [outcome_text, seen] = write(source.size(), system_writer_calls());
    EXPECT_EQ(outcome_text, "written");
    // The lead is exactly 3 MiB, so the tail of the source must not appear.
    EXPECT_EQ(seen.body, source + " and the update");
    EXPECT_EQ(seen.last, " and the metadata");
    EXPECT_EQ(read_file(dir / "doc.pdf"), source + " and the update and the metadata");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"doc.pdf", "source.pdf"}));

    // A source shorter than the lead gives what it has, for the check to refuse.
    write_file(dir / "doc.pdf", kOriginal);
    // The source has 3 MiB + 23 bytes and the lead asks for 3 MiB + 1000. Being 977 bytes short is
    // no error in itself: the whole source is copied, and it is the second callback that stops the
    // move.
    auto [refused, short_seen] = write(source.size() + 1000, system_writer_calls(), "the lead is short");
    EXPECT_EQ(refused, "the lead is short");
    EXPECT_EQ(short_seen.body, source + "tail that is not copied" + " and the update");
    EXPECT_EQ(read_file(dir / "doc.pdf"), kOriginal);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"doc.pdf", "source.pdf"}));

    // Failures of the writes after the lead, the flush and the move leave the target as it was.
    for (Fault f : {Fault{Fault::Write, ENOSPC}, Fault{Fault::Fsync, EIO}, Fault{Fault::Rename, EBUSY}}) {
        // The refused run left kOriginal in the target, so each fault is checked against the same
        // bytes.
        g_fault = f;
        g_calls = 0;
        EXPECT_NE(write(source.size(), kFaulty).first, "written") << f.step;
        EXPECT_EQ(read_file(dir / "doc.pdf"), kOriginal) << f.step;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"doc.pdf", "source.pdf"})) << f.step;
    }
}
