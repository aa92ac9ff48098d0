// Shared by the record and item tests: cheap Argon2id settings (still in
// range) and one vault made once per test program.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zirn/vault.h"

namespace zirn::vault::testing {

inline constexpr KdfParams kQuick{19456, 2, 1};
inline constexpr const char* kPassphrase = "correct horse battery";

// Made once: every Argon2id costs a real fraction of a second.
inline const NewVault& shared_vault() {
    static NewVault* made = [] {
        Outcome<NewVault> v = create_vault(kPassphrase, true, kQuick);
        if (!v) std::abort();
        return new NewVault(std::move(*v));
    }();
    return *made;
}

inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace zirn::vault::testing
