// A certificate store in a private data folder with a keyring of the test's
// choosing, and certificates put into it as the store keeps them.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "command_harness.h"
#include "shell/dialogs.h"
#include "certs/cert_passwords.h"
#include "certs/certs.h"
#include "certs/key_file.h"
#include "openssl_fixtures.h"
#include "test_files.h"

namespace tomel::testing {

// Answers open and save dialogs as the test says ("" / empty: cancelled;
// none: the facility closed) and keeps what it was asked.
class ScriptedDialogs : public shell::Dialogs {
public:
    std::optional<std::vector<shell::Place>> open(const shell::OpenDialog& d) override {
        std::lock_guard l(mu);
        opened.push_back(d);
        return open_answer;
    }
    std::optional<shell::Place> save(const shell::SaveDialog& d) override {
        std::lock_guard l(mu);
        saved.push_back(d);
        return save_answer;
    }
    std::mutex mu;
    std::optional<std::vector<shell::Place>> open_answer = std::vector<shell::Place>{};
    std::optional<shell::Place> save_answer = shell::Place();
    std::vector<shell::OpenDialog> opened;
    std::vector<shell::SaveDialog> saved;
};

struct CertStore : ::testing::Test {
    TempDir dir;
    EnvSaved saved[3] = {EnvSaved("XDG_DATA_HOME"), EnvSaved("HOME"), EnvSaved("ZIRN_TOMEL_KEYRING")};
    std::shared_ptr<zirn::MemoryKeyring> keyring = std::make_shared<zirn::MemoryKeyring>();
    std::unique_ptr<Harness> h = std::make_unique<Harness>();
    Certs* store = nullptr;
    OpensslFolder ossl;
    ScriptedDialogs dialogs;

    void SetUp() override {
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        unsetenv("ZIRN_TOMEL_KEYRING");
        open_store();
    }
    // A new run: a new application with empty state over the same folders.
    void restart() {
        h = std::make_unique<Harness>();
        open_store();
    }
    void open_store() {
        h->app.dialogs = &dialogs;
        Certs& certs = *h->app.state.find<Certs>();
        use_keyring(certs, keyring, "org.example.Tomel");
        Result<Certs*> s = certs_folder(certs);
        ASSERT_TRUE(s) << s.error();
        store = *s;
    }
    std::string path(const std::string& id, const std::string& ext) const { return certificate_path(*store, id, ext); }
    // What an openssl command line printed (both streams), in the fixture's folder.
    std::string openssl_says(const std::string& args) {
        std::string cmd = "cd '" + ossl.path("") + "' && openssl " + args + " 2>&1";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            pclose(p);
        }
        return out;
    }

    // A P-256 certificate stored under `id` with this password, as if imported.
    void stored(const std::string& id, const std::string& password, const CertMeta& meta = {"2025-01-01T00:00:00Z", {}, {}, {}}) {
        std::string key = ossl.key("k" + id, kEcP256);
        std::string cer = ossl.self_signed("k" + id, "/CN=Stored " + id.substr(0, 4));
        auto file = write_key_file(key, {cer}, password);
        ASSERT_TRUE(std::holds_alternative<std::string>(file));
        ASSERT_FALSE(make_certs_folder(*store));
        ASSERT_FALSE(keep_certificate(*store, id, std::get<std::string>(file), cer, meta));
    }
    nlohmann::json call_json(const std::string& name, const nlohmann::json& args) {
        shell::Answer a = h->call(name, args.dump());
        EXPECT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        return a.kind == shell::Answer::Kind::Json ? nlohmann::json::parse(a.body) : nlohmann::json();
    }
    std::string call_error(const std::string& name, const nlohmann::json& args) {
        return error_of(h->call(name, args.dump()));
    }
};

}  // namespace tomel::testing
