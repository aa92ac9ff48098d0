// The running application as commands see it: the state objects, the work
// queues and the way back to the page. Plain C++: no GTK here, so every
// command runs in tests without a window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/dialogs.h"
#include "base/runtime.h"
#include "base/state.h"

namespace tomel {

struct App {
    ManagedState state;
    Runtime* runtime = nullptr;
    // Sends an event to the page; safe from any thread. Empty in tests that do not listen.
    std::function<void(std::string name, std::string json_payload)> emit;
    // The window's file dialogs (a fake in tests); wait on them only off the main thread.
    shell::Dialogs* dialogs = nullptr;
    // The process's arguments after the program path.
    std::vector<std::string> launch_args;
};

}  // namespace tomel
