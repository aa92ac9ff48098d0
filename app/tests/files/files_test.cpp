/*
 * Exercises the registry that exchanges chosen files for random ids, together with the reads that
 * work on the files behind those ids. Paths or content addresses become refs, each ref is tested
 * and registered under a new id, and later calls reach the file through that id until it is
 * forgotten. Lists of paths end in a choice with opened and refused entries, which is also checked
 * in its JSON form. The registry's map is guarded by one lock, and a failure while that lock is
 * held makes later registrations and lookups refuse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "files/doc_fixtures.h"
#include "files/files.h"
#include "files/fileref_ops.h"

using namespace tomel;
using docs_test::TempDir;
using docs_test::write_file;

namespace {

// Throws while the guard is alive, so the guard is destroyed during unwinding, and that marks the
// lock as poisoned. The exception is swallowed here so that the test can go on.
void poison(Files& files) {
    try {
        auto g = files.mu.lock();
        throw std::runtime_error("a task failed");
    } catch (const std::runtime_error&) {
    }
}

std::vector<std::string> names_of(const std::vector<Refused>& r) {
    std::vector<std::string> out;
    for (auto& x : r) out.push_back(x.name + ": " + x.reason);
    return out;
}

}  // namespace

TEST(Files, IdsAreUnpredictableLowerHex) {
    std::set<std::string> seen;
    // 32 hex digits are 128 bits, so a repeat among 200 ids would mean a broken generator and not
    // bad luck.
    std::regex shape("[0-9a-f]{32}");
    for (int i = 0; i < 200; ++i) {
        std::string id = new_random_id();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Files, RefsAndDisplayNames) {
    EXPECT_TRUE(file_ref_from_string("content://media/1").is_content_address());
    EXPECT_TRUE(file_ref_from_string("content://").is_content_address());
    EXPECT_FALSE(file_ref_from_string("content:/x").is_content_address());
    EXPECT_FALSE(file_ref_from_string("content://\xFF").is_content_address());
    EXPECT_FALSE(file_ref_from_string("/home/a/content://x").is_content_address());
    EXPECT_EQ(file_ref_from_string("/a/b.pdf"), FileRef::path("/a/b.pdf"));

    struct Row {
        const char* path;
        const char* name;
    } rows[] = {{"/a/b.pdf", "b.pdf"}, {"b.pdf", "b.pdf"},  {"/a/b/", "b"},         {"/a/b/.", "b"},
                {"/", "/"},             {"/a/..", "/a/.."}, {"/a/b\xFF.pdf", "b\xEF\xBF\xBD.pdf"}};
    // A trailing slash or "/." is ignored when the name is taken. Paths without a last name, such
    // as "/" and "/a/..", are shown whole, and a byte that is not UTF-8 is shown as the
    // replacement character EF BF BD.
    for (const Row& r : rows) EXPECT_EQ(suggested_file_name(FileRef::path(r.path)), r.name) << r.path;
    EXPECT_EQ(suggested_file_name(FileRef::content_address("content://media/7")), "Document.pdf");
    // A dialog may hand over a real path that merely begins like an address.
    EXPECT_EQ(suggested_file_name(FileRef::path("content://x/y.pdf")), "y.pdf");
}

TEST(Files, RegistryIssuesLooksUpAndForgets) {
    Files files;
    FileRef ref = FileRef::path("/docs/a.pdf");
    // Registering one file twice gives two separate ids, so forgetting the first must leave the
    // second working.
    auto one = register_open_file(files, ref);
    auto two = register_open_file(files, ref);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->id, two->id);
    EXPECT_EQ(one->name, "a.pdf");
    EXPECT_EQ(*lookup_open_file(files, one->id), ref);

    forget_open_file(files, one->id);
    EXPECT_EQ(lookup_open_file(files, one->id).error(), "that file was not chosen in this window");
    EXPECT_EQ(*lookup_open_file(files, two->id), ref);
    // Forgetting an id that was never issued does nothing and must not leave an entry behind.
    forget_open_file(files, "never-issued");
    EXPECT_EQ(lookup_open_file(files, "never-issued").error(), "that file was not chosen in this window");

    auto linked = register_open_file_from_string(files, "content://x/1");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->name, "Document.pdf");
    EXPECT_TRUE(lookup_open_file(files, linked->id)->is_content_address());
}

TEST(Files, PoisonedRegistryRefusesAndKeepsWhatItHad) {
    TempDir dir;
    write_file(dir / "a.pdf", "%PDF-1.7");
    Files files;
    auto kept = register_open_file(files, FileRef::path(dir / "a.pdf"));
    poison(files);
    EXPECT_EQ(register_open_file(files, FileRef::path("/x.pdf")).error(), "the open files are in an unknown state");
    EXPECT_EQ(lookup_open_file(files, kept->id).error(), "the open files are in an unknown state");
    forget_open_file(files, kept->id);  // does nothing, reports nothing
    // Reads the map directly, without the lock, to show that the refused calls neither added the
    // new file nor removed the old one.
    EXPECT_EQ(files.map.size(), 1u);
    // The file is a good PDF, so the refusal can come only from the registry. It is reported for
    // that file instead of failing the whole call.
    Choice c = open_launch_paths(files, {dir / "a.pdf"});
    EXPECT_TRUE(c.opened.empty());
    EXPECT_EQ(names_of(c.refused), std::vector<std::string>{"a.pdf: the open files are in an unknown state"});
}

TEST(Files, DroppedPathsAreEachTestedAndOneBadFileFailsNoOther) {
    TempDir dir;
    write_file(dir / "a.pdf", "%PDF-1.7\n");
    write_file(dir / "notes.txt", "hello\n");
    write_file(dir / "b.md", "# b\n");
    mkdir((dir / "folder").c_str(), 0755);
    Files files;
    // Good and bad paths are mixed, with a good one last, to show that work goes on after a
    // refusal. Both lists come back in the order given here.
    Choice c = open_launch_paths(files, {dir / "a.pdf", dir / "notes.txt", dir / "folder", dir / "missing.pdf",
                                         "content://media/3", dir / "b.md"});
    ASSERT_EQ(c.opened.size(), 2u);
    EXPECT_EQ(c.opened[0].name, "a.pdf");
    EXPECT_EQ(c.opened[1].name, "b.md");
    EXPECT_EQ(lookup_open_file(files, c.opened[0].id)->text, dir / "a.pdf");
    EXPECT_EQ(lookup_open_file(files, c.opened[1].id)->text, dir / "b.md");
    EXPECT_EQ(names_of(c.refused), (std::vector<std::string>{
                                       "notes.txt: it is not a PDF or a book Tomel reads",
                                       "folder: it cannot be read",
                                       "missing.pdf: it cannot be read",
                                       "Document.pdf: it cannot be read",
                                   }));
    // Refused files must not take up an id, so only the two opened ones are in the map.
    EXPECT_EQ(files.map.size(), 2u);
}

TEST(Files, LaunchAnswersTheStartUpFilesOnceAndDropsFoldersAndMissing) {
    TempDir dir;
    write_file(dir / "a.pdf", "%PDF-1.7\n");
    write_file(dir / "notes.txt", "hello\n");
    mkdir((dir / "folder").c_str(), 0755);
    symlink((dir / "a.pdf").c_str(), (dir / "link.pdf").c_str());
    Files files;
    // The caller owns this flag and passes it to both calls. The first call finds it unset and
    // does the work; the second finds it set and answers with empty lists, though the arguments
    // are the same.
    std::atomic<bool> launched{false};
    // Unlike dropped paths, a folder or missing file among the start-up arguments is left out
    // silently, and only the text file is refused. The link counts as the file it points to but
    // keeps its own name.
    std::vector<std::string> args{dir / "folder", dir / "a.pdf", dir / "missing.pdf", dir / "notes.txt", dir / "link.pdf"};
    Choice first = launch_pdfs_body(files, args, launched);
    ASSERT_EQ(first.opened.size(), 2u);
    EXPECT_EQ(first.opened[0].name, "a.pdf");
    EXPECT_EQ(first.opened[1].name, "link.pdf");
    EXPECT_EQ(names_of(first.refused), std::vector<std::string>{"notes.txt: it is not a PDF or a book Tomel reads"});
    Choice second = launch_pdfs_body(files, args, launched);
    EXPECT_EQ(serialize_choice(second), "{\"opened\":[],\"refused\":[]}");
}

// Quotes and backslashes in names have to be escaped, or the page could not parse the answer. The
// byte form must equal the string form exactly.
TEST(Files, ChoiceJson) {
    Choice c{{{"0123", "a \"b\".pdf"}}, {{"x\\y.txt", "it is empty"}}};
    EXPECT_EQ(serialize_choice(c),
              "{\"opened\":[{\"id\":\"0123\",\"name\":\"a \\\"b\\\".pdf\"}],"
              "\"refused\":[{\"name\":\"x\\\\y.txt\",\"reason\":\"it is empty\"}]}");
    EXPECT_EQ(choice_json_bytes(c), serialize_choice(c));
    EXPECT_EQ(chosen_json_bytes(c.opened[0]), "{\"id\":\"0123\",\"name\":\"a \\\"b\\\".pdf\"}");
}

TEST(Files, BoundedReads) {
    TempDir dir;
    std::string bytes = "0123456789";
    write_file(dir / "ten", bytes);
    FileRef ten = FileRef::path(dir / "ten");
    // The arguments are offset, then length: from offset 2, three bytes are "234". A length past
    // the end is cut short, and an offset at or past the end gives an empty result, not an error.
    EXPECT_EQ(*read_file_capped(ten, 2, 3), "234");
    EXPECT_EQ(*read_file_capped(ten, 7, 100), "789");
    EXPECT_EQ(*read_file_capped(ten, 10, 5), "");
    EXPECT_EQ(*read_file_capped(ten, 50, 5), "");
    EXPECT_EQ(*read_file_capped(ten, 0, 0), "");

    // A sparse 30 MiB file: a 100 MiB request answers 16 MiB.
    std::string big = dir / "big";
    // The comma makes write_file create the empty file first and then passes the path to truncate,
    // which stretches it to 30 MiB.
    ASSERT_EQ(truncate((write_file(big, ""), big).c_str(), 30 << 20), 0);
    // From offset 1 there are 30 MiB less one byte left, well over 16 MiB, so it is the cap and
    // not the end of the file that limits the answer.
    auto capped = read_file_capped(FileRef::path(big), 1, 100u << 20);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), 16u << 20);

    EXPECT_EQ(read_file_capped(FileRef::path(dir / "gone"), 0, 1).error(), "the file cannot be read (entity not found)");
    EXPECT_EQ(read_file_capped(FileRef::content_address("content://a/b"), 0, 1).error(),
              "this system does not open documents by content address");
    EXPECT_EQ(*file_size_of(ten), 10u);
    // The same missing file is worded differently by the two calls: "it cannot be read" here, "the
    // file cannot be read" for a read.
    EXPECT_EQ(file_size_of(FileRef::path(dir / "gone")).error(), "it cannot be read (entity not found)");
    EXPECT_EQ(file_size_of(FileRef::content_address("content://a/b")).error(),
              "this system does not open documents by content address");
}

// Whole reads size their buffer from the file and read into it; the size is
// only a guess, so files that report none or grow still read to their end.
TEST(Files, WholeReads) {
    TempDir dir;
    std::string big(9u << 20, '\0');
    // Spreads varied values over 9 MiB, byte 0 being 0x00 and byte 1 0xBB, so that a block lost,
    // repeated or put in the wrong place makes the comparison fail.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(dir / "big", big);
    write_file(dir / "empty", "");
    for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{{"big", big}, {"empty", ""}}) {
        // The old text must be replaced and not added to. The empty file shows this best, as
        // nothing is read over it.
        std::string out = "left over";
        EXPECT_EQ(read_path_whole(dir / name, out), 0) << name;
        // Compared with == inside EXPECT_TRUE, so a failure prints the length and not 9 MiB of
        // bytes.
        EXPECT_TRUE(out == want) << name << ": " << out.size() << " bytes";
    }

    // /proc files report a size of 0 and still have bytes.
    std::string status;
    ASSERT_EQ(read_path_whole("/proc/self/status", status), 0);
    EXPECT_NE(status.find("Pid:"), std::string::npos);

    // A FIFO with its writer gone before the read: no bytes, no wait.
    std::string fifo = dir / "fifo";
    // Nothing opens the write end, so an ordinary blocking open would wait for ever. The read has
    // to come back at once with success and an emptied string.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string none = "x";
    EXPECT_EQ(read_path_whole(fifo, none), 0);
    EXPECT_EQ(none, "");

    std::string gone;
    // This level answers with the bare errno value, 0 meaning success; read_whole_file turns it
    // into the sentence checked next.
    EXPECT_EQ(read_path_whole(dir / "gone", gone), ENOENT);
    EXPECT_EQ(read_whole_file(FileRef::path(dir / "gone")).error(), "the file cannot be read (entity not found)");
}
