// Routes one page request to its command by exact name. Answers the request
// (or hands it to a task that will) and returns true, or returns false for a
// name that is no command, leaving the request unanswered for the caller.
#pragma once

#include "../../shell/request.h"
#include "app.h"

namespace tomel {

bool dispatch_command(App& app, shell::Request& request);

}  // namespace tomel
