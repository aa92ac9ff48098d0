/*
 * Checks reading and writing of documents by content address. The desktop's own provider, used
 * when none is passed, has to refuse every operation, while an in-memory provider passed as the
 * last argument plays a system that supports them. Its handles all work on the provider's one map,
 * so bytes written through one handle are what a later handle reads back. The provider also logs
 * the mode of each opening, which lets the tests check the order in which modes are tried.
 */
#include <gtest/gtest.h>

#include <map>

#include "files/content.h"
#include "files/doc_fixtures.h"

using namespace tomel;

namespace {

// A provider for another system, in memory: it cannot seek, offers no "rwt",
// and may garble what it stores.
class MemoryProvider : public ContentProvider {
public:
    std::map<std::string, std::string> contents;
    bool garble = false;

    class Handle : public ContentHandle {
    public:
        // Keeps a reference to the provider, not a copy, so the provider must outlive its handles.
        Handle(MemoryProvider& p, std::string a) : p_(p), a_(std::move(a)) {}
        std::optional<SystemError> read_to_end(std::string& out) override {
            out = p_.contents[a_].substr(pos_);
            return std::nullopt;
        }
        // Copies what is left, at most cap bytes, and moves on. With 10 bytes stored, position 8
        // and cap 100, got is 2; the next call gives 0, which means the end and is not an error.
        std::optional<SystemError> read(char* buf, size_t cap, size_t& got) override {
            const std::string& c = p_.contents[a_];
            got = pos_ >= c.size() ? 0 : std::min(cap, c.size() - pos_);
            std::copy_n(c.data() + pos_, got, buf);
            pos_ += got;
            return std::nullopt;
        }
        // Refusing to seek forces a caller who wants a later range to read and throw away the
        // bytes before it.
        std::optional<SystemError> seek(uint64_t) override { return SystemError{IoKind::NotSeekable, "no seek"}; }
        std::optional<SystemError> write_all(std::string_view b) override {
            // Replaces the whole stored content whatever the position, so no old tail survives
            // even in a mode that does not truncate. When garbling, "copy" is stored as "copy!".
            p_.contents[a_] = std::string(b) + (p_.garble ? "!" : "");
            return std::nullopt;
        }
        std::optional<SystemError> flush() override { return std::nullopt; }
        std::optional<SystemError> sync() override { return std::nullopt; }
        std::optional<SystemError> set_len(uint64_t) override { return std::nullopt; }

    private:
        MemoryProvider& p_;
        std::string a_;
        size_t pos_ = 0;
    };

    std::vector<std::string> modes;
    Result<ContentAfterSave> content_address_after_save(const std::string&) override {
        return Result<ContentAfterSave>::ok({});
    }
    Result<std::unique_ptr<ContentHandle>> content_address_open(const std::string& a, const std::string& mode) override {
        // Logged before the refusal below, so a refused mode shows in the list as well.
        modes.push_back(mode);
        if (mode == "rwt") return Result<std::unique_ptr<ContentHandle>>::fail("refused: no truncating writes");
        return Result<std::unique_ptr<ContentHandle>>::ok(std::make_unique<Handle>(*this, a));
    }
};

}  // namespace

TEST(ContentAddress, TheDesktopRefusesEveryRoad) {
    docs_test::TempDir dir;
    const std::string refusal = "this system does not open documents by content address";
    EXPECT_EQ(read_content_range("content://a/1", 0, 10).error(), refusal);
    EXPECT_EQ(read_content_whole("content://a/1").error(), refusal);
    EXPECT_EQ(write_content_copy("content://a/1", "bytes"), refusal);
    EXPECT_EQ(content_provider().content_address_after_save("content://a/1").error(), refusal);
}

TEST(ContentAddress, ProviderRoadsForAnotherSystem) {
    MemoryProvider p;
    p.contents["content://m/1"] = "0123456789";
    EXPECT_EQ(*read_content_range("content://m/1", 3, 4, p), "3456");  // skipped through by reading
    EXPECT_EQ(*read_content_range("content://m/1", 8, 100, p), "89");
    // A range that starts past the 10 stored bytes is an empty answer, not a failure.
    EXPECT_EQ(*read_content_range("content://m/1", 20, 1, p), "");

    EXPECT_EQ(write_content_copy("content://m/2", "copy", p), std::nullopt);
    EXPECT_EQ(p.contents["content://m/2"], "copy");
    // One "r" for each of the three range reads; then the copy tries "rwt", is refused, falls back
    // to "w" and opens once more with "r" to compare what was stored.
    EXPECT_EQ(p.modes, (std::vector<std::string>{"r", "r", "r", "rwt", "w", "r"}));
    // Every write still reports success now, so only the reading back can notice that "copy!" is
    // not "copy".
    p.garble = true;
    EXPECT_EQ(write_content_copy("content://m/3", "copy", p), "The document did not read back as written.");
}

// The two kinds with a sentence of their own drop the system's text, here "x"; the input/output
// error quotes it in brackets.
TEST(ContentAddress, WriteErrorSentences) {
    EXPECT_EQ(write_error_message({IoKind::PermissionDenied, "x"}), "Tomel is not allowed to write there.");
    EXPECT_EQ(write_error_message({IoKind::StorageFull, "x"}), "The storage is full.");
    EXPECT_EQ(write_error_message({IoKind::InputOutput, "Input/output error (os error 5)"}),
              "The document could not be written (Input/output error (os error 5)).");
}
