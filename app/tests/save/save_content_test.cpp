// Saving over a content address with a provider that works, kept in memory:
// which modes it is opened in, what is written, what is kept, and where each
// failure leaves the document. The desktop's own refusal is save_pdf's test.
#include <openssl/evp.h>

#include "save/recovery.h"
#include "save/save.h"
#include "save/save_content.h"
#include "save/saving_fixture.h"

using namespace saving_test;
using tomel::ContentHandle;
using tomel::Fingerprint;
using tomel::FileRef;
using tomel::IoKind;
using tomel::Result;
using tomel::SystemError;

namespace {

// Stands for the fingerprint taken at opening, digest and length together. EVP_Digest gets no
// place for the digest's length because SHA-256 yields 32 bytes for input of whatever size.
Fingerprint fingerprint_of(const std::string& bytes) {
    Fingerprint f;
    EVP_Digest(bytes.data(), bytes.size(), f.sha256.data(), nullptr, EVP_sha256(), nullptr);
    f.length = bytes.size();
    return f;
}

// One content; what each open and write did is recorded.
struct Store {
    std::string content;
    std::set<std::string> refused;           // modes answered "refused:…"
    std::optional<SystemError> write_fails;  // after writing half of what it was given
    bool medium_adds_a_byte = false;         // every write stores one byte more
    // A refused mode is listed in opened too, but a write that fails is not listed in written.
    std::vector<std::string> opened, written;
};

// Handles share the store by reference, so it must outlive them, and what one writes the next
// reads back. The read position and the truncated mark belong to one handle and start afresh with
// each open.
class MemoryHandle : public ContentHandle {
public:
    MemoryHandle(Store& s, std::string mode) : s_(s), mode_(std::move(mode)) {}
    std::optional<SystemError> read_to_end(std::string& out) override {
        out = s_.content;
        return std::nullopt;
    }
    std::optional<SystemError> read(char* buf, size_t cap, size_t& got) override {
        // Clamping pos_ to the size keeps the unsigned subtraction from wrapping after a seek
        // beyond the end. With 23 bytes stored, pos_ at 20 and cap 8, got is min(8, 3) = 3.
        got = std::min(cap, s_.content.size() - std::min(pos_, s_.content.size()));
        std::copy_n(s_.content.data() + pos_, got, buf);
        pos_ += got;
        return std::nullopt;
    }
    std::optional<SystemError> seek(uint64_t offset) override {
        pos_ = offset;
        return std::nullopt;
    }
    // Writes go to the end of the content and take no notice of pos_. Emptying waits for the first
    // write, so a save that opens "rwt" and then stops, as when no copy could be kept, still
    // leaves the old bytes.
    std::optional<SystemError> write_all(std::string_view bytes) override {
        // A truncating mode empties the content at its first write.
        if ((mode_ == "rwt" || mode_ == "w") && !truncated_) s_.content.clear(), truncated_ = true;
        // Half, rounded down, lands before the error: a tail of 24 bytes leaves 12. The error
        // stays set, so later writes on this store fail as well.
        if (s_.write_fails) {
            s_.content.append(bytes.substr(0, bytes.size() / 2));
            return s_.write_fails;
        }
        s_.written.emplace_back(bytes);
        s_.content.append(bytes);
        if (s_.medium_adds_a_byte) s_.content += '!';
        return std::nullopt;
    }
    std::optional<SystemError> flush() override { return std::nullopt; }
    std::optional<SystemError> sync() override { return std::nullopt; }
    // The one way to shorten the content without writing, so cutting back a bad append through
    // "rw" depends on it.
    std::optional<SystemError> set_len(uint64_t length) override {
        s_.content.resize(length);
        return std::nullopt;
    }

private:
    Store& s_;
    std::string mode_;
    size_t pos_ = 0;
    bool truncated_ = false;
};

class MemoryProvider : public tomel::ContentProvider {
public:
    explicit MemoryProvider(Store& s) : s_(s) {}
    // The same answer whatever was saved; 1234 is the modification time that the last test expects
    // in the save's answer and in the renewed base.
    Result<tomel::ContentAfterSave> content_address_after_save(const std::string&) override {
        return Result<tomel::ContentAfterSave>::ok({1234, "", 0});
    }
    Result<std::unique_ptr<ContentHandle>> content_address_open(const std::string&, const std::string& mode) override {
        // Recorded before the refusal is decided, because the rows also check which modes were
        // tried in vain, and in what order.
        s_.opened.push_back(mode);
        if (s_.refused.count(mode)) return Result<std::unique_ptr<ContentHandle>>::fail("refused:" + mode);
        return Result<std::unique_ptr<ContentHandle>>::ok(std::make_unique<MemoryHandle>(s_, mode));
    }

private:
    Store& s_;
};

// Records keeping and removing instead of touching the recovery folder.
struct Keeper {
    std::vector<std::string> kept;
    std::vector<std::string> removed;
    std::optional<std::string> refuse;
    // Both functions hold a pointer to this Keeper, so it has to outlive them. The path is
    // numbered after the copy is added, so the first is /kept/1.pdf; no file is made there.
    tomel::KeptCopyCalls calls() {
        return {[this](const FileRef&, const std::string&, std::string_view bytes) {
                    if (refuse) return Result<std::string>::fail(*refuse);
                    kept.emplace_back(bytes);
                    return Result<std::string>::ok("/kept/" + std::to_string(kept.size()) + ".pdf");
                },
                [this](const std::string& path) { removed.push_back(path); }};
    }
};

const std::string kOld = "%PDF-1.7 stored content";
const std::string kAddress = "content://media/5";

TEST(SaveOverContentAddress, EachRoadAndWhereItLeavesTheDocument) {
    // Starts with the stored bytes, so the save can try "wa" and add only the 24 bytes behind
    // them. The next text departs from the store after ten bytes and has to be written whole.
    const std::string extended = kOld + " and the window's update";
    const std::string other = "%PDF-1.7 something else entirely";
    const std::string kept_note = " The document as it was before this save is kept, and File > Recover offers it.";
    struct Row {
        const char* name;
        std::string bytes;
        std::function<void(Store&, Keeper&)> set;
        std::optional<std::string> answer;  // none: saved
        std::string content;                // stored afterwards
        std::vector<std::string> opened;
        // 1 and 1 is a rewrite that read back well, 1 and 0 a failed rewrite whose copy stays for
        // recovery, 0 and 0 a save that wrote nothing or only appended. A copy is kept only once a
        // mode for rewriting was granted, and before the first write.
        size_t kept, removed;
    } rows[] = {
        {"extending bytes append only their tail", extended, [](Store&, Keeper&) {}, std::nullopt, extended,
         {"r", "wa", "r"}, 0, 0},
        {"other bytes rewrite after a copy is kept", other, [](Store&, Keeper&) {}, std::nullopt, other,
         {"r", "rwt", "r"}, 1, 1},
        {"no appending: rewrite", extended, [](Store& s, Keeper&) { s.refused = {"wa"}; }, std::nullopt, extended,
         {"r", "wa", "rwt", "r"}, 1, 1},
        {"no truncating: plain write", other, [](Store& s, Keeper&) { s.refused = {"rwt"}; }, std::nullopt, other,
         {"r", "rwt", "w", "r"}, 1, 1},
        {"no way to save over it", extended, [](Store& s, Keeper&) { s.refused = {"wa", "rwt", "w"}; },
         "readonly:This place does not let Tomel save over the document safely. Save a copy instead.", kOld,
         {"r", "wa", "rwt", "w"}, 0, 0},
        {"changed since it was read", other, [](Store& s, Keeper&) { s.content = "%PDF-1.7 theirs"; },
         "changed:The document was changed outside Tomel since it was opened.", "%PDF-1.7 theirs", {"r"}, 0, 0},
        {"an append that reads back wrong is cut back", extended, [](Store& s, Keeper&) { s.medium_adds_a_byte = true; },
         "failed:The saved document did not read back as written. The document is as it was before this save.", kOld,
         {"r", "wa", "r", "rw", "r"}, 0, 0},
        {"an append that fails and cannot be cut back", extended,
         [](Store& s, Keeper&) {
             // The append stops after 12 of its 24 bytes, and with "rw" refused they cannot be cut
             // off again. The store ends at 23 + 12 = 35 bytes, the old document whole at its
             // start.
             s.write_fails = SystemError{IoKind::StorageFull, "full"};
             s.refused = {"rw"};
         },
         "failed:The storage is full. The document as it was is still at its start, followed by part of this save; "
         "save a copy to keep your changes.",
         kOld + std::string(" and the window's update").substr(0, 12), {"r", "wa", "r", "rw", "r"}, 0, 0},
        {"no copy could be kept", other, [](Store&, Keeper& k) { k.refuse = "The disk is full."; },
         "failed:Tomel could not keep a copy of the document before saving, so nothing was written (The disk is "
         "full.).",
         kOld, {"r", "rwt"}, 0, 0},
        {"a rewrite that fails", other,
         [](Store& s, Keeper&) { s.write_fails = SystemError{IoKind::PermissionDenied, "denied"}; },
         "failed:Tomel is not allowed to write there." + kept_note, other.substr(0, other.size() / 2), {"r", "rwt"}, 1,
         0},
        {"a rewrite that reads back wrong", other, [](Store& s, Keeper&) { s.medium_adds_a_byte = true; },
         "failed:The saved document did not read back as written." + kept_note, other + "!", {"r", "rwt", "r"}, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Store store{kOld};
        Keeper keeper;
        row.set(store, keeper);
        MemoryProvider provider(store);
        // The fingerprint is taken from kOld and not from the store, since it stands for what was
        // read at opening; the row that swaps the content is caught by this difference.
        auto answer = tomel::save_over_content_address(kAddress, row.bytes, fingerprint_of(kOld),
                                                       FileRef::content_address(kAddress), "Document.pdf", provider,
                                                       keeper.calls());
        EXPECT_EQ(answer, row.answer);
        EXPECT_EQ(store.content, row.content);
        EXPECT_EQ(store.opened, row.opened);
        // A wrong count must stop the test here, because the next check reads kept[0].
        ASSERT_EQ(keeper.kept.size(), row.kept);
        if (row.kept) EXPECT_EQ(keeper.kept[0], kOld);
        EXPECT_EQ(keeper.removed.size(), row.removed);
    }
}

TEST(SaveOverContentAddress, AnAppendWritesOnlyTheTail) {
    Store store{kOld};
    MemoryProvider provider(store);
    Keeper keeper;
    ASSERT_EQ(tomel::save_over_content_address(kAddress, kOld + "TAIL", fingerprint_of(kOld),
                                               FileRef::content_address(kAddress), "Document.pdf", provider,
                                               keeper.calls()),
              std::nullopt);
    // The content alone would not tell an append from a rewrite, as both end in the same bytes; a
    // rewrite would have recorded the old 23 bytes here too.
    EXPECT_EQ(store.written, std::vector<std::string>{"TAIL"});
}

// With the real recovery folder: a failed rewrite leaves the old content
// listed for recovery; a good one leaves nothing behind.
TEST(SaveOverContentAddress, TheKeptCopyGoesToTheRecoveryFolder) {
    // One data folder serves both rounds, so the working rewrite has to come first: after the
    // failing one its copy would still be listed and the count of 0 would not hold.
    DataHome data;
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the rewrite fails" : "the rewrite works");
        Store store{kOld};
        if (fails) store.write_fails = SystemError{IoKind::StorageFull, "full"};
        MemoryProvider provider(store);
        // Without the last argument the save uses the real recovery folder. The new bytes do not
        // begin with kOld, so they are a rewrite, the kind of save that keeps a copy.
        auto answer = tomel::save_over_content_address(kAddress, "%PDF-1.7 new", fingerprint_of(kOld),
                                                       FileRef::content_address(kAddress), "Document.pdf", provider);
        EXPECT_EQ(answer.has_value(), fails);
        auto rows = tomel::list_recoveries();
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), fails ? 1u : 0u);
        if (fails) {
            EXPECT_EQ((*rows)[0].name, "Document.pdf (as it was before a save failed)");
            EXPECT_EQ(read_file(data.recovery() + "/" + (*rows)[0].key + ".pdf"), kOld);
        }
    }
}

// save_pdf over an address that a provider serves: the base is renewed with
// the provider's time, and the next save checks against it.
TEST(SaveOverContentAddress, SavePdfRenewsTheBaseFromTheProvider) {
    DataHome data;
    const std::string opened = classic_document();
    Store store{opened};
    MemoryProvider provider(store);
    tomel::Files files;
    tomel::Bases bases;
    auto watcher = zirn::start_watcher([](const std::string&, zirn::FileChangeKind) {});
    auto chosen = tomel::register_open_file(files, FileRef::content_address(kAddress));
    tomel::FingerprintPass pass;
    // Recording the base by hand takes the place of opening. The fingerprint must match the
    // store's content, or the first save would be refused as changed.
    pass.fingerprint = fingerprint_of(opened);
    pass.size = opened.size();
    tomel::record_base(bases, chosen->id, pass);
    const tomel::SaveIdentity who{"Kestrune Tomel 0.8.0", std::nullopt};
    const std::string page = with_page_update(opened, 6, "/Root 1 0 R /Info 5 0 R");

    // Both rounds send the same page, made from the bytes first opened, while in the second the
    // store already holds the first round's result. That save passes only because the first one
    // put the new fingerprint into the base.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto saved = tomel::save_pdf_body(files, bases, *watcher, chosen->id, page, who, provider);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->size, store.content.size());
        EXPECT_EQ(saved->modified, 1234u);
        EXPECT_EQ(store.content.compare(0, page.size(), page), 0);
        EXPECT_EQ(bases.map.at(chosen->id).disk, fingerprint_of(store.content));
        EXPECT_EQ(bases.map.at(chosen->id).disk_stamp, (tomel::FileStamp{store.content.size(), 1234}));
    }
    // A copy kept for a rewrite is gone once the rewrite read back.
    EXPECT_TRUE(names_in(data.recovery()).empty());
}

}  // namespace
