/*
 * Reads and writes the settings file through zirn's store functions, for the page and for native
 * callers. The window functions ask the allow-list first and then hand over to the same native
 * ones. Each access resolves the path, calls the store with the one shared token store and passes
 * on a waiting notice of a damaged file. Reads also hide the remembered account when no token is
 * held, so whole-map and single-key reads agree.
 */
#include "settings/settings_cmds.h"


#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/folders.h"

namespace tomel {

using nlohmann::json;

// Built on the first call and then shared, so the reads and writes below work on the same store
// object.
zirn::TokenStore& account_tokens() {
    static zirn::AccountTokenStore store(build_app_id());
    return store;
}

namespace {

// A damaged file was kept aside by this call: the page tells the person once.
void tell_kept_aside(App& app) {
    std::optional<std::string> kept = zirn::take_settings_notice();
    // The text may hold bytes that are not UTF-8; the replace handler keeps dump from throwing on
    // them.
    if (kept && app.emit) app.emit("settings-kept-aside", json{{"kept", *kept}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Signed in means a token is held: the remembered account of a sign-in whose
// token is gone (kept for one run only, or removed from the keyring) is not
// shown, so the Account page, the name in documents and the sync view agree.
bool remembered_account_key(std::string_view key) { return key == "accountState" || key == "accountCache"; }

// The map must come with the token already joined, or a signed-in person would lose both keys
// here. The file itself is not changed.
void drop_remembered_account(zirn::SettingsMap& map) {
    if (map.contains(zirn::kAccountToken)) return;
    map.erase("accountState");
    map.erase("accountCache");
}

}  // namespace

Expected<std::string> settings_path(App&) {
    Result<std::string> dir = app_config_folder();
    if (!dir) return fail(dir.error());
    return *dir + "/settings.json";
}

zirn::SettingsMap load_settings(App& app) {
    Expected<std::string> path = settings_path(app);
    if (!path) return json::object();
    zirn::SettingsMap map = zirn::read_settings_file(*path, account_tokens());
    tell_kept_aside(app);
    drop_remembered_account(map);
    return map;
}

json read_setting(App& app, std::string_view key) {
    Expected<std::string> path = settings_path(app);
    if (!path) return nullptr;
    json value = zirn::read_setting(*path, key, account_tokens());
    tell_kept_aside(app);
    // The rule of drop_remembered_account, for one key. The token costs a second read, made only
    // when an account key has a value.
    if (!value.is_null() && remembered_account_key(key) && zirn::read_setting(*path, zirn::kAccountToken, account_tokens()).is_null())
        return nullptr;
    return value;
}

Expected<json> window_get_setting(App& app, std::string_view key) {
    // Asked before the path is resolved, so a refused key neither creates the folder nor reads the
    // file.
    if (!zirn::window_may_read_setting(key)) return fail(zirn::kSettingRefused);
    return read_setting(app, key);
}

std::optional<std::string> set_setting_value(App& app, const std::string& key, const json& value) {
    Expected<std::string> path = settings_path(app);
    if (!path) return path.error();
    std::optional<std::string> failed = zirn::write_setting(*path, key, value, account_tokens());
    tell_kept_aside(app);
    return failed;
}

std::optional<std::string> window_set_setting(App& app, const std::string& key, const json& value) {
    if (!zirn::window_may_write_setting(key)) return std::string(zirn::kSettingRefused);
    return set_setting_value(app, key, value);
}

std::optional<std::string> clear_account(App& app) {
    Expected<std::string> path = settings_path(app);
    if (!path) return path.error();
    std::optional<std::string> failed = zirn::clear_account(*path, account_tokens());
    tell_kept_aside(app);
    return failed;
}

Outcome get_setting_command(App& app, const std::string& key) {
    Expected<json> value = window_get_setting(app, key);
    if (!value) return Outcome::error(value.error());
    return Outcome::json(value->dump(-1, ' ', false, json::error_handler_t::replace));
}

Outcome set_setting_command(App& app, const std::string& key, const json& value) {
    if (auto failed = window_set_setting(app, key, value)) return Outcome::error(*failed);
    return Outcome::null();
}

}  // namespace tomel
