/*
 * Replaces the content behind an address in one of two ways, after proving that the content still
 * matches the fingerprint `disk`. New bytes that begin with the present content go to append_tail,
 * which adds only the rest and tries to cut it off again on failure. Other bytes, or a provider
 * that refuses append mode, lead to a rewrite bracketed by `kept.keep` and `kept.remove`. Both
 * ways succeed only after a fresh read equals the new bytes.
 */
#include "save/save_content.h"

#include <openssl/evp.h>

#include <memory>

#include "save/recovery.h"

namespace tomel {

namespace {

constexpr const char* kChanged = "changed:The document was changed outside Tomel since it was opened.";
constexpr const char* kNoSafeSave =
    "readonly:This place does not let Tomel save over the document safely. Save a copy instead.";
constexpr const char* kReadBackDiffers = "The saved document did not read back as written.";
constexpr const char* kStillKept = " The document as it was before this save is kept, and File > Recover offers it.";

bool refused(const std::string& message) { return message.rfind("refused:", 0) == 0; }

// `length` must not exceed `bytes.size()`, as the digest reads that far without a check; both
// callers ensure it.
bool prefix_hashes_to(std::string_view bytes, size_t length, const Fingerprint& f) {
    unsigned char md[32];
    EVP_Digest(bytes.data(), length, md, nullptr, EVP_sha256(), nullptr);
    return std::equal(md, md + 32, f.sha256.begin());
}

// Writes, flushes and syncs; the first failure.
std::optional<SystemError> write_through(ContentHandle& h, std::string_view bytes) {
    if (auto e = h.write_all(bytes)) return e;
    if (auto e = h.flush()) return e;
    return h.sync();
}

// Relies on `bytes` beginning with `current`, which the caller has proved by digest. With 1000
// bytes stored and 1200 to save, the last 200 are written, and a failure sets the length back to
// 1000.
std::optional<std::string> append_tail(const std::string& address, std::string_view bytes, const std::string& current,
                                       const Fingerprint& disk, ContentProvider& provider,
                                       std::unique_ptr<ContentHandle> handle) {
    std::optional<SystemError> write_failed = write_through(*handle, bytes.substr(current.size()));
    // The handle is closed before the read back, so the comparison sees what the address holds
    // once the writer has let go.
    handle.reset();
    auto back = read_content_whole(address, provider);
    if (!write_failed && back && *back == bytes) return std::nullopt;

    // Cut the content back to what it was; failures here only change the message.
    if (auto again = provider.content_address_open(address, "rw")) {
        (void)(*again)->set_len(current.size());
        (void)(*again)->sync();
    }
    // The results of the cut were ignored, so only this second read decides which ending the
    // message gets.
    auto restored = read_content_whole(address, provider);
    bool as_before = restored && read_back_matches(disk, *restored);
    std::string reason = write_failed ? write_error_message(*write_failed) : kReadBackDiffers;
    return "failed:" + reason +
           (as_before ? " The document is as it was before this save."
                      : " The document as it was is still at its start, followed by part of this save; save a copy "
                        "to keep your changes.");
}

}  // namespace

const KeptCopyCalls& recovery_kept_copies() {
    static const KeptCopyCalls calls{keep_original_copy, remove_kept_copy};
    return calls;
}

bool read_back_matches(const Fingerprint& base, std::string_view bytes) {
    return bytes.size() == base.length && prefix_hashes_to(bytes, bytes.size(), base);
}

std::optional<std::string> save_over_content_address(const std::string& address, std::string_view bytes,
                                                     const Fingerprint& disk, const FileRef& ref,
                                                     const std::string& name, ContentProvider& provider,
                                                     const KeptCopyCalls& kept) {
    auto current = read_content_whole(address, provider);
    if (!current) return current.error();
    if (!read_back_matches(disk, *current)) return std::string(kChanged);

    // `current` has just matched `disk`, so a prefix with the digest of `disk` is the present
    // content. The size test comes first to keep the digest within `bytes`. Equal sizes pass too
    // and append nothing.
    if (bytes.size() >= current->size() && prefix_hashes_to(bytes, current->size(), disk)) {
        auto appending = provider.content_address_open(address, "wa");
        if (appending) return append_tail(address, bytes, *current, disk, provider, std::move(*appending));
        // Only a "refused:" answer falls through to the rewrite; another failure ends the save
        // with the provider's text.
        if (!refused(appending.error())) return appending.error();
    }

    auto opened = provider.content_address_open(address, "rwt");
    if (!opened) {
        if (!refused(opened.error())) return opened.error();
        opened = provider.content_address_open(address, "w");
        if (!opened) return refused(opened.error()) ? std::string(kNoSafeSave) : opened.error();
    }
    auto copy = kept.keep(ref, name, *current);
    if (!copy)
        return "failed:Tomel could not keep a copy of the document before saving, so nothing was written (" +
               copy.error() + ").";
    std::unique_ptr<ContentHandle> handle = std::move(*opened);
    std::optional<SystemError> write_failed = write_through(*handle, bytes);
    handle.reset();
    // From here on a failure leaves the kept copy in place, and the message points to it.
    if (write_failed) return "failed:" + write_error_message(*write_failed) + kStillKept;
    auto back = read_content_whole(address, provider);
    if (!back || *back != bytes) return std::string("failed:") + kReadBackDiffers + kStillKept;
    // The copy goes last, once the read back has matched.
    kept.remove(*copy);
    return std::nullopt;
}

}  // namespace tomel
