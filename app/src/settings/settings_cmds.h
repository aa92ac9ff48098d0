// The settings store as the application uses it: the file's place in the
// configuration folder, the page's two commands behind the allow-list, and
// the native readers and writers of other subsystems. The file's format and
// the token's keeping are zirn/settings.h's.
//
// Reads never fail (null or an empty map). Writes answer none or the failure
// text: the allow-list sentence, "Failed to resolve app config dir: …",
// "Failed to create app config dir: …", or the system's text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/app.h"
#include "commands/outcome.h"
#include "zirn/settings.h"

namespace tomel {

// The process's account-token store (Secret Service, or memory for this run).
zirn::TokenStore& account_tokens();

// "<config folder>/<app id>/settings.json"; creates the folders (0700) on every call.
Expected<std::string> settings_path(App& app);

// The whole map, token joined; empty when the path cannot be had.
zirn::SettingsMap load_settings(App& app);

// One key's value, or null.
nlohmann::json read_setting(App& app, std::string_view key);

// The page's reads and writes, behind the allow-list.
Expected<nlohmann::json> window_get_setting(App& app, std::string_view key);
std::optional<std::string> window_set_setting(App& app, const std::string& key, const nlohmann::json& value);

// Native writes (no allow-list).
std::optional<std::string> set_setting_value(App& app, const std::string& key, const nlohmann::json& value);
std::optional<std::string> clear_account(App& app);

// The command bodies of get_setting and set_setting.
Outcome get_setting_command(App& app, const std::string& key);
Outcome set_setting_command(App& app, const std::string& key, const nlohmann::json& value);

}  // namespace tomel
