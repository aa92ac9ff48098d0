// Routes one page request to its command by exact name, reads its arguments
// in order and runs it the command's way: at once or inline on the calling
// thread (the serial command thread), or as a task on the task pool with its
// heavy work on the blocking pool. Answers exactly once: JSON, raw bytes, or
// the message as a JSON string. Plain C++: no GTK.
#pragma once

#include "shell/request.h"
#include "base/app.h"

namespace tomel {

// True when the name is a command: the request is then answered, or moved
// into a task that answers it. False for any other name, unanswered, for the
// caller to refuse with "Command <name> not found".
bool dispatch_command(App& app, shell::Request& request);

}  // namespace tomel
