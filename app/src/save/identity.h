// Who a save says wrote the document. The account's name-in-documents rule
// (identity_for_save) is not in this build; until it is, the author is the
// person logged in, as the system names them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "save/meta.h"

namespace tomel {

// The display name of the account database's entry for this user (its gecos
// field up to the first comma), else the first of USER, LOGNAME, USERNAME
// that is set and not blank; none when nothing names the user.
std::optional<std::string> system_author_name();

// The same rule over given sources, for tests.
std::optional<std::string> author_name_from(const std::optional<std::string>& gecos,
                                            const std::function<const char*(const char*)>& env);

// The software text ("Kestrune Tomel 0.8.0") and system_author_name().
SaveIdentity save_identity();

}  // namespace tomel
