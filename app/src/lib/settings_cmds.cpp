#include "lib/settings_cmds.h"


#include <nlohmann/json.hpp>

#include "lib/config.h"
#include "lib/folders.h"

namespace tomel {

using nlohmann::json;

zirn::TokenStore& account_tokens() {
    static zirn::AccountTokenStore store(build_app_id());
    return store;
}

Expected<std::string> settings_path(App&) {
    Result<std::string> dir = app_config_folder();
    if (!dir) return fail(dir.error());
    return *dir + "/settings.json";
}

zirn::SettingsMap load_settings(App& app) {
    Expected<std::string> path = settings_path(app);
    if (!path) return json::object();
    return zirn::read_settings_file(*path, account_tokens());
}

json read_setting(App& app, std::string_view key) {
    Expected<std::string> path = settings_path(app);
    if (!path) return nullptr;
    return zirn::read_setting(*path, key, account_tokens());
}

Expected<json> window_get_setting(App& app, std::string_view key) {
    if (!zirn::window_may_read_setting(key)) return fail(zirn::kSettingRefused);
    return read_setting(app, key);
}

std::optional<std::string> set_setting_value(App& app, const std::string& key, const json& value) {
    Expected<std::string> path = settings_path(app);
    if (!path) return path.error();
    return zirn::write_setting(*path, key, value, account_tokens());
}

std::optional<std::string> window_set_setting(App& app, const std::string& key, const json& value) {
    if (!zirn::window_may_write_setting(key)) return std::string(zirn::kSettingRefused);
    return set_setting_value(app, key, value);
}

std::optional<std::string> clear_account(App& app) {
    Expected<std::string> path = settings_path(app);
    if (!path) return path.error();
    return zirn::clear_account(*path, account_tokens());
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
