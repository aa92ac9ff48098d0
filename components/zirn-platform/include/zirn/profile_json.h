// Reading the JSON files of the profile (settings, preferences, stores).
// The JSON reader itself is iterative, but copying, writing out and walking
// a parsed value recurse: a file nested 100,000 deep would overflow the
// stack long after it was read. So a file nested deeper than any file we
// write is refused before it is parsed, and its reader treats it as it
// treats a damaged file.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zirn {

// Far deeper than any file the application writes (a handful of levels).
inline constexpr std::size_t kProfileJsonDepth = 64;

// False when the text opens more than `limit` arrays and objects inside one
// another. Brackets inside strings do not count; the text need not be valid.
bool json_nesting_within(std::string_view text, std::size_t limit = kProfileJsonDepth);

// The same check on a parsed value, without recursing (a value from
// elsewhere may be nested far deeper than the stack allows).
bool json_value_nesting_within(const nlohmann::json& value, std::size_t limit = kProfileJsonDepth);

// json::parse(text, callback, false) for a profile file: a discarded value
// when the text is not JSON or is nested deeper than kProfileJsonDepth.
inline nlohmann::json parse_profile_json(std::string_view text,
                                         const nlohmann::json::parser_callback_t& callback = nullptr) {
    if (!json_nesting_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, callback, false);
}

}  // namespace zirn
