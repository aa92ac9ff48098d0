// The user's base folders by the XDG rule GLib follows: $XDG_DATA_HOME,
// $XDG_CONFIG_HOME or $XDG_CACHE_HOME when set and not empty, else the
// matching folder under $HOME, else under the account's home folder.
// Read afresh on every call: GLib caches its answer for the whole process,
// and tests (and a changed environment) must be seen. None when no home
// folder is known. Nothing is created here.
#pragma once

#include <optional>
#include <string>

namespace zirn {

std::optional<std::string> user_data_base();
std::optional<std::string> user_config_base();
std::optional<std::string> user_cache_base();

}  // namespace zirn
