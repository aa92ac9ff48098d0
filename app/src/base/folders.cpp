/*
 * Joins a user base folder with the application identifier and makes sure the result exists before
 * handing out its path.
 */
#include "base/folders.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/config.h"
#include "zirn/user_folders.h"

namespace tomel {

namespace {

Result<std::string> private_folder(const std::optional<std::string>& base, const char* what) {
    if (!base) return Result<std::string>::fail(std::string("Failed to resolve app ") + what + " dir: no home folder is known");
    std::string dir = *base + "/" + build_app_id();
    // Succeeds as well when the folder is already there; 0700 applies only to folders created
    // here, and an existing one keeps its mode.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return Result<std::string>::fail(std::string("Failed to create app ") + what + " dir: " + std::strerror(errno));
    return Result<std::string>::ok(std::move(dir));
}

}  // namespace

Result<std::string> app_data_folder() { return private_folder(zirn::user_data_base(), "data"); }

Result<std::string> app_config_folder() { return private_folder(zirn::user_config_base(), "config"); }

}  // namespace tomel
