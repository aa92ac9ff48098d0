// The built-in configuration: identity, the one window, the page's security
// policy, the updater's deployment settings and the four page scripts. Nothing
// here is read from disk; `build_context` lays it out once per process.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/permissions.h"
#include "base/assets.h"

namespace tomel {

struct Identity {
    std::string product = "ZirnTomel";
    std::string version = "0.8.0";
    std::string identifier;  // deployment setting (build option TOMEL_APP_ID)
    std::string package_name = "zirntomel";
};

struct WindowSettings {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "Tomel";
    int width = 1360, height = 860;
    int min_width = 720, min_height = 480;
    // No zoom-shortcut setting: WebKitGTK has no keyboard zoom of its own to
    // turn off, and the shell turns a pinch into Ctrl+wheel for the page.
};

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // the service address + kUpdatePath
    std::string pubkey;                  // base64 minisign public-key text; empty: no verified updates
    std::string install_mode = "passive";
    std::string json() const;
};

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
};

struct Context {
    Identity identity;
    WindowSettings window;
    std::vector<Directive> policy;
    std::vector<std::string> frozen_directives;  // the shell adds nothing to these
    UpdaterSettings updater;
    Version package_version;
    const AssetTable* assets = nullptr;
    shell::PermissionAuthority permissions;
    std::vector<std::string> page_scripts;  // interface, dialogs, process, updater
};

inline constexpr std::string_view kAppOrigin = "tomel://app";
inline constexpr std::string_view kUpdatePath = "/updates/tomel/{{target}}/{{arch}}/{{current_version}}";

// The policy as one text, directives in order, "; " between them.
std::string policy_text(const std::vector<Directive>& policy, const std::vector<std::string>& frozen,
                        const std::vector<std::string>& script_hashes);

// Adds the hashes to "script-src" of a policy text (the shell's serving step).
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// Parses "MAJOR.MINOR.PATCH"; throws on anything else.
Version parse_version(std::string_view text);

// The deployment settings this build was configured with.
std::string build_app_id();
std::string build_update_host();
std::string build_update_pubkey();

// Lays out the whole context. The table must outlive it.
Context build_context(const AssetTable& assets, std::vector<std::string> page_scripts);

}  // namespace tomel
