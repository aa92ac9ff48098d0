// The settings file: one JSON object in "settings.json", keys sorted byte-wise
// at every depth, two-space indentation. Nothing is cached: every read reads
// the file, every write rewrites it whole through a temporary file under one
// process-wide lock. The account token is never written to the file; it lives
// in a TokenStore and is joined to what is read.
//
// Reads never fail (anything unreadable is an empty map). Writes answer none
// on success or the failure text. A file whose content is damaged (not JSON,
// not an object, or nested deeper than the profile's bound) is kept beside it
// as "settings.json.damaged" (then "-2", "-3", …) by the first read or write
// that meets it, and replaced by the defaults; a file that exists but cannot
// be opened is never replaced.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zirn/token_store.h"

namespace zirn {

using SettingsMap = nlohmann::json;  // always an object

inline constexpr const char* kAccountToken = "accountToken";
inline constexpr const char* kSettingRefused = "That setting is not available to the window.";
inline constexpr const char* kSettingTooDeep = "That value is nested too deeply to be kept in the settings.";

// The page's allow-list: the shared keys and "ui." followed by 1 to 64 of
// [A-Za-z0-9._-]. Writing is the same without "accountSite".
bool window_may_read_setting(std::string_view key);
bool window_may_write_setting(std::string_view key);

// The whole map, with the token joined when the file holds none.
SettingsMap read_settings_file(const std::string& path, TokenStore& tokens);

// One key's value, or null; the token store is asked only for the token.
nlohmann::json read_setting(const std::string& path, std::string_view key, TokenStore& tokens);

// Sets one key (null removes it) and rewrites the file. The token goes to
// `tokens` instead, and a token left in the file by an older build moves there.
std::optional<std::string> write_setting(const std::string& path, const std::string& key, const nlohmann::json& value,
                                         TokenStore& tokens);

// Removes the token and the account keys accountState, accountCache and
// accountName (accountSite stays) and rewrites the file even when none was there.
std::optional<std::string> clear_account(const std::string& path, TokenStore& tokens);

// The file name ("settings.json.damaged", …) a damaged file was last kept
// under, once: the next call answers none until another is kept.
std::optional<std::string> take_settings_notice();

// The file's bytes for a map: "{}" when empty, else one member a line.
std::string to_pretty_json(const SettingsMap& map);

// accountName, else accountState's name, else its username before "@", trimmed.
std::optional<std::string> account_display_name(const SettingsMap& map);

}  // namespace zirn
