// The application's own folders: the user's data and configuration folders
// (zirn/user_folders.h, read afresh) joined with the application identifier.
// Both are private to the user: created 0700 with any missing parents when
// asked for. Failures are sentences naming the folder and why; nothing else
// is touched.
#pragma once

#include <string>

#include "base/result.h"

namespace tomel {

// "<data>/<app id>": drafts, side-cars, the recent list, stores.
Result<std::string> app_data_folder();

// "<config>/<app id>": the settings file.
Result<std::string> app_config_folder();

}  // namespace tomel
