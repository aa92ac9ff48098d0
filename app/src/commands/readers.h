// The raw-body commands' readers: header text and the document's bytes. The
// saving and signing bodies reuse them.
//
// A header is read exactly: it must be present and hold only tab and visible
// ASCII (an empty value is empty text). The body is the raw bytes, or, when
// the page sent JSON, an array of byte values or an object whose members are
// exactly "0" … "n-1" in plain decimal with byte values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/request.h"
#include "commands/outcome.h"

namespace tomel {

// The document's bytes: borrowed from a raw body, owned when built from JSON.
class BodyBytes {
public:
    static BodyBytes borrowed(std::string_view raw);
    static BodyBytes owned(std::string bytes);
    std::string_view view() const { return owned_ ? std::string_view(bytes_) : borrowed_; }
    std::string take() && { return owned_ ? std::move(bytes_) : std::string(borrowed_); }

private:
    bool owned_ = false;
    std::string bytes_;
    std::string_view borrowed_;
};

// The header's value when present and made of tab and 0x20–0x7E only.
std::optional<std::string> request_header_value(const shell::Request& request, std::string_view name);

// A name carried in a header: its value percent-decoded (every "%" followed by
// two hex digits), when the bytes are UTF-8 with no control character but tab.
// Headers hold ASCII only, so the page percent-encodes every name it sends.
std::optional<std::string> request_name_header(const shell::Request& request, std::string_view name);

// The same, failing with "the save did not say its " and the name.
Expected<std::string> request_header_text(const shell::Request& request, std::string_view name);

// A save's length header: none when missing, the count when it is plain
// decimal digits (no sign, no leading zero, below 10^19), else the save
// header's message.
Expected<std::optional<uint64_t>> request_length_header(const shell::Request& request, std::string_view name);

// The signing twin, failing with "the call did not say its " and the name.
Expected<std::string> request_call_header_text(const shell::Request& request, std::string_view name);

// The document's bytes, or none when the body is no document in any form.
// The result may borrow from the request, which must outlive it.
std::optional<BodyBytes> request_body_bytes(const shell::Request& request);

}  // namespace tomel
