/*
 * Asks GIO for two desktop ids, this program's own and the current handler of PDFs, and compares
 * them to fill one status record. make_default_app sets the default through GIO and then takes the
 * status afresh, so the caller sees what GIO now reports rather than what was asked for.
 * Separately, is_package_managed looks at an environment variable and then at two marker paths.
 */
#include "about/default_app.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/config.h"

namespace tomel {

namespace {

constexpr const char* kPdfType = "application/pdf";

std::string trimmed(std::string s) {
    const char* space = " \t\r\n\v\f";
    size_t a = s.find_first_not_of(space);
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(space);
    return s.substr(a, b - a + 1);
}

bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a marker that is a dangling link still counts as
    // present.
    auto st = std::filesystem::symlink_status(p, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::string own_desktop_id() { return build_app_id() + ".desktop"; }

DefaultAppStatus default_app_status(const std::string& desktop_id) {
    DefaultAppStatus s;
    if (GDesktopAppInfo* own = g_desktop_app_info_new(desktop_id.c_str())) {
        s.entry = desktop_id;
        s.action = "set";
        g_object_unref(own);
    }
    if (GAppInfo* current = g_app_info_get_default_for_type(kPdfType, FALSE)) {
        // The id belongs to the GAppInfo, so it is copied before the unref. It is null for an
        // application without a desktop id, which leaves current empty.
        if (const char* id = g_app_info_get_id(current)) s.current = id;
        g_object_unref(current);
    }
    // Both ids must be known and equal; with either one missing the result is false, not an empty
    // optional.
    s.is_default = s.current && s.entry && *s.current == *s.entry;
    return s;
}

Expected<DefaultAppStatus> make_default_app(const std::string& desktop_id) {
    GDesktopAppInfo* own = g_desktop_app_info_new(desktop_id.c_str());
    if (!own) return fail("Tomel is not installed as an application yet, so it cannot be made the default.");
    GError* error = nullptr;
    gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(own), kPdfType, &error);
    g_object_unref(own);
    if (!ok) {
        // The message is copied before the error that owns it is freed.
        std::string why = error && error->message ? error->message : "no reason given";
        if (error) g_error_free(error);
        return fail("Tomel could not be made the app for PDF files (" + why + ")");
    }
    return default_app_status(desktop_id);
}

std::string default_app_status_json(const DefaultAppStatus& s) {
    nlohmann::ordered_json j;
    j["platform"] = s.platform;
    j["current"] = s.current ? nlohmann::ordered_json(*s.current) : nlohmann::ordered_json(nullptr);
    j["isDefault"] = s.is_default ? nlohmann::ordered_json(*s.is_default) : nlohmann::ordered_json(nullptr);
    j["entry"] = s.entry ? nlohmann::ordered_json(*s.entry) : nlohmann::ordered_json(nullptr);
    j["action"] = s.action;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_package_managed(const std::string& root) {
    if (const char* v = std::getenv("KESTRUNE_PACKAGE_MANAGED")) {
        std::string text(v);
        // " 1\n" counts as set. Other values, such as "true", or text that is not UTF-8 do not
        // answer no by themselves: the marker paths are still tried.
        if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) && trimmed(text) == "1") return true;
    }
    std::filesystem::path base = root.empty() ? std::filesystem::path("/") : std::filesystem::path(root);
    return entry_exists(base / "usr/share/kestrune/package-managed") || entry_exists(base / "etc/kestrune/package-managed");
}

}  // namespace tomel
