// Content addresses ("content://…"): documents some systems hand out without a
// path. Every operation on one goes through a ContentProvider; the desktop's
// provider refuses everything with kNoContentAddress, so these roads end at
// their first provider call here, and a provider for another system plugs in
// beneath them unchanged. The roads keep no state and lock nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/io_error.h"
#include "base/result.h"

namespace tomel {

inline constexpr const char* kNoContentAddress = "this system does not open documents by content address";

struct SystemError {
    IoKind kind = IoKind::Other;
    std::string text;
};

// An open content; closed when destroyed. Each operation answers the system
// error, or none when it worked.
class ContentHandle {
public:
    virtual ~ContentHandle() = default;
    virtual std::optional<SystemError> read_to_end(std::string& out) = 0;
    // Reads at most cap bytes into buf; got 0 means the end.
    virtual std::optional<SystemError> read(char* buf, size_t cap, size_t& got) = 0;
    virtual std::optional<SystemError> seek(uint64_t offset) = 0;
    virtual std::optional<SystemError> write_all(std::string_view bytes) = 0;
    virtual std::optional<SystemError> flush() = 0;
    virtual std::optional<SystemError> sync() = 0;
    virtual std::optional<SystemError> set_len(uint64_t length) = 0;
};

struct ContentAfterSave {
    uint64_t modified_ms = 0;
    std::string text;
    uint64_t number = 0;
};

class ContentProvider {
public:
    virtual ~ContentProvider() = default;
    virtual Result<ContentAfterSave> content_address_after_save(const std::string& address) = 0;
    // Modes: "r", "wa", "rw", "rwt", "w". A mode the provider does not offer
    // fails with a message beginning "refused:".
    virtual Result<std::unique_ptr<ContentHandle>> content_address_open(const std::string& address,
                                                                        const std::string& mode) = 0;
};

// This system's provider: refuses every operation.
ContentProvider& content_provider();

// Bytes [start, start + length), fewer at the end of the content.
Result<std::string> read_content_range(const std::string& address, uint64_t start, uint64_t length,
                                       ContentProvider& provider = content_provider());
Result<std::string> read_content_whole(const std::string& address, ContentProvider& provider = content_provider());
// Writes the bytes over the content and reads them back; none when they read back equal.
std::optional<std::string> write_content_copy(const std::string& address, std::string_view bytes,
                                              ContentProvider& provider = content_provider());

// The user's sentence for a failed write.
std::string write_error_message(const SystemError& error);

}  // namespace tomel
