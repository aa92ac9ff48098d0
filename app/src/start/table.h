// The 75 commands: each name with the way it runs, its marks, its parameters
// in reading order, the kind of answer and its body. Bodies of subsystems not
// built yet answer that the command is not available in this build yet, after
// their arguments were read for real.
#pragma once

#include <string_view>
#include <vector>

#include "shell/request.h"
#include "base/app.h"
#include "commands/args.h"
#include "commands/outcome.h"

namespace tomel {

enum class Way {
    AtOnce,  // a handler on the command thread
    Inline,  // the same, written into the dispatcher
    Task,    // on the task pool
};

enum class AnswerKind { Json, Bytes };

struct Call {
    App& app;
    const Args& args;
    const shell::Request& request;
    std::string_view command;
};

struct CommandEntry {
    std::string_view name;
    Way way;
    bool dialog;    // the task waits for a native file dialog
    bool blocking;  // the body runs on the blocking pool
    AnswerKind answer;
    std::vector<Param> params;
    Outcome (*body)(Call&);
};

const std::vector<CommandEntry>& command_table();

// The command of exactly that name (no case folding, trimming or prefixes), or none.
const CommandEntry* find_command(std::string_view name);

// "<name> is not available in this build yet".
Outcome not_available(std::string_view name);

}  // namespace tomel
