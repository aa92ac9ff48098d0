#include "lib/settings_cmds.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "lib/config.h"

namespace tomel {

using nlohmann::json;

namespace {

// GLib's rule for the user's configuration folder, read afresh each time
// (GLib caches its answer for the whole process).
std::optional<std::string> user_config_base() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x);
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir) + "/.config";
    return std::nullopt;
}

}  // namespace

zirn::TokenStore& account_tokens() {
    static zirn::AccountTokenStore store(build_app_id());
    return store;
}

Expected<std::string> settings_path(App&) {
    std::optional<std::string> base = user_config_base();
    if (!base) return fail("Failed to resolve app config dir: no home folder is known");
    std::string dir = *base + "/" + build_app_id();
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return fail("Failed to create app config dir: " + std::string(std::strerror(errno)));
    return dir + "/settings.json";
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
