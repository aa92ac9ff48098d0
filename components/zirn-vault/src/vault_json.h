// The record and envelope texts: a strict reader (one object, no duplicate
// key at any depth, unsigned 32-bit integers only, nothing after the
// object) and the compact writer. Internal to the component.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zirn/vault.h"

namespace zirn::vault::detail {

// None for text that is not exactly one readable record or envelope. The
// caller has already bounded the text's length; nesting deeper than
// kMaxDepth is refused so a run of brackets cannot grow the reader's stack.
inline constexpr size_t kMaxDepth = 32;
std::optional<VaultRecord> read_record(std::string_view text);
std::optional<Envelope> read_envelope(std::string_view text);

std::string envelope_text(const Envelope& e);
std::string record_text(const VaultRecord& r);

}  // namespace zirn::vault::detail
