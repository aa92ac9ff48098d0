// Puts a whole State into sync.json, as a test's starting point.
#pragma once

#include "sync/state.h"

namespace tomel::testing {

inline std::optional<std::string> seed_sync_state(const State& s) {
    return change_sync_state([&](State& now) {
        now = s;
        return true;
    });
}

}  // namespace tomel::testing
