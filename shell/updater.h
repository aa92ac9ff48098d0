// The updater's check on this desktop: one GET to the update service, answered
// without blocking the main loop. Downloading and installing are not offered:
// there is no signed in-place installer here, so a newer version is a download.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "request.h"
#include "update_check.h"

namespace shell {

// Answers null (current), {"version", "currentVersion"} (newer), or an error
// text. On the main thread. Follows no redirect; an answer longer than the
// limit, or one not finished by the deadline, is an error.
void check_for_update(const std::vector<std::string>& endpoints, const std::string& current_version,
                      std::shared_ptr<Responder> out, UpdateCheckLimits limits = {});

}  // namespace shell
