// Start-up: the state objects in their order, the hooks handed to the shell,
// the context made on its own thread, the event loop.
#pragma once

#include <string>
#include <vector>

#include "shell/request.h"
#include "files/records.h"
#include "base/app.h"
#include "base/config.h"

namespace shell {
class Shell;
}

namespace tomel {

struct Options {
    bool automation = false;
    std::vector<std::string> files;
};

// Splits the command line into the automation flag and the document paths.
Options parse_options(int argc, char** argv);

// The page's address for this start: with documents on the command line it
// carries "#launch=" and their lower-case extensions (letters and digits, at
// most eight, each once, in order), so the page can skip the start view and
// load the viewers they will want before it asks which they are. Only a hint:
// the page still asks launch_pdfs what was opened.
std::string start_page(const std::string& page, const std::vector<std::string>& files);

// Runs the application; returns the process's exit status (0 on a normal end,
// 101 when start-up fails).
int run(const Options& options);

// Makes the context on a thread with an 8 MiB stack; throws with the message
// the process ends with.
Context make_context_on_big_stack(const AssetTable& assets, std::vector<std::string> page_scripts);

// Every page call: dispatched on the command thread; a name that is no
// command is answered "Command <name> not found".
void invoke_handler(App& app, shell::Request request);

// Files dropped on the window are kind-tested on the command thread and reach
// the page as ids in "tomel-dropped".
void on_file_drop(App& app, const std::vector<std::string>& paths);

// The first fit, then the watcher.
void setup(shell::Shell& shell, App& app);

// Starts the file watcher, telling the page of every change but "same", and
// registers it as the state object commands call `watch`.
void start_file_watcher(App& app);

}  // namespace tomel
