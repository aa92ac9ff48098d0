// What the saving and draft tests share: a private data folder, a window's
// state with a watcher that checks only when asked, a save dialog that
// answers what the test says, and PDFs opened the way opening records them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "command_harness.h"
#include "pdf_fixture.h"
#include "test_files.h"
#include "files/bases.h"
#include "base/config.h"
#include "files/files.h"
#include "files/fingerprint.h"
#include "zirn/watcher.h"

namespace saving_test {

using tomel::testing::err;
using tomel::testing::error_of;
using tomel::testing::as_unprivileged;
using tomel::testing::names_in;
using tomel::testing::read_file;
using tomel::testing::write_file;

// A folder of the test's own; XDG_DATA_HOME points into it while it lives,
// so drafts never reach the user's data folder.
class DataHome {
public:
    DataHome() { setenv("XDG_DATA_HOME", (root() + "/data").c_str(), 1); }
    const std::string& root() const { return root_.path(); }
    std::string recovery() const { return root() + "/data/" + tomel::build_app_id() + "/recovery"; }
    // A folder for documents beside the data folder.
    std::string docs() const {
        std::filesystem::create_directories(root() + "/docs");
        return root() + "/docs";
    }

private:
    tomel::testing::TempDir root_{"tomel-saving"};
    tomel::testing::EnvSaved saved_{"XDG_DATA_HOME"};
};

// Answers every save dialog with `answer` (a place, "" for a cancel, none
// for a facility that closed) and keeps what it was asked.
class FakeDialogs : public shell::Dialogs {
public:
    std::optional<std::vector<shell::Place>> open(const shell::OpenDialog&) override {
        return std::vector<shell::Place>{};
    }
    std::optional<shell::Place> save(const shell::SaveDialog& d) override {
        std::lock_guard l(mu_);
        asked_.push_back(d);
        return answer_;
    }
    void answer(std::optional<shell::Place> a) {
        std::lock_guard l(mu_);
        answer_ = std::move(a);
    }
    std::vector<shell::SaveDialog> asked() {
        std::lock_guard l(mu_);
        return asked_;
    }

private:
    std::mutex mu_;
    std::optional<shell::Place> answer_ = shell::Place();
    std::vector<shell::SaveDialog> asked_;
};

// A window's state: every state object, a watcher without a notifier or a
// poll worth waiting for (it checks when the test asks), and the dialogs.
struct Desk {
    DataHome data;
    FakeDialogs dialogs;
    std::mutex told_mu;
    std::vector<std::pair<std::string, zirn::FileChangeKind>> told;  // what the watcher reported
    tomel::testing::Harness h{false};
    tomel::Files* files = nullptr;
    tomel::Bases* bases = nullptr;
    tomel::Watcher* watcher = nullptr;

    Desk() {
        auto& s = h.app.state;
        tomel::testing::Harness::register_objects(s);
        files = s.find<tomel::Files>();
        bases = s.find<tomel::Bases>();
        zirn::WatcherOptions quiet;
        quiet.poll_interval = std::chrono::hours(1);
        quiet.make_notifier = [](zirn::NotifierHandler) { return std::unique_ptr<zirn::FolderNotifier>(); };
        quiet.settle.step = std::chrono::milliseconds(10);
        watcher = &s.manage(zirn::start_watcher(
            [this](const std::string& id, zirn::FileChangeKind k) {
                std::lock_guard l(told_mu);
                told.emplace_back(id, k);
            },
            quiet));
        h.app.dialogs = &dialogs;
    }

    // Registers the file and records its base as opening does; watched unless told not to.
    std::string open(const std::string& path, bool watched = true) {
        auto chosen = tomel::register_open_file(*files, tomel::FileRef::path(path));
        EXPECT_TRUE(chosen) << chosen.error();
        auto pass = tomel::fingerprint_file(tomel::FileRef::path(path));
        EXPECT_TRUE(pass) << pass.error();
        {
            auto held = bases->mu.lock();
            tomel::record_base(*bases, chosen->id, *pass);
        }
        if (watched) {
            EXPECT_EQ(zirn::watch_document(*watcher, chosen->id, path), std::nullopt);
        }
        return chosen->id;
    }

    tomel::DocumentBase base_of(const std::string& id) {
        auto held = bases->mu.lock();
        return bases->map.at(id);
    }

    shell::Answer save(const std::string& id, const std::string& bytes) {
        return h.call("save_pdf", bytes, true, {{"tomel-id", id}});
    }
};

// A one-page PDF with a classic table and an Info dictionary, as a file the
// window opens.
inline std::string classic_document() {
    return fixture::classic_pdf(
        fixture::document("<</Type /Catalog /Pages 2 0 R>>", {{5, "<</Title (Report) /Producer (Old Maker)>>"}}),
        "/Root 1 0 R /Info 5 0 R /ID [<0A0B><0A0B>]");
}

// The same page with its objects in an object stream and a cross-reference stream.
inline std::string xref_stream_document() {
    return fixture::xref_stream_pdf({fixture::page_objects()[2]},
                                    {{1, "<</Type /Catalog /Pages 2 0 R>>"}, fixture::page_objects()[0],
                                     fixture::page_objects()[1], {5, "<</Title (Streams)>>"}},
                                    "/Root 1 0 R /Info 5 0 R /ID [<AA><BB>]");
}

// What the page's renderer sends: the opened bytes and one update with a note
// on the page (classic table; `size` is the file's object count before it).
inline std::string with_page_update(const std::string& opened, int size, const std::string& root_and_info) {
    return fixture::append_classic(
        opened,
        {{size, "<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (A note)>>"},
         {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Annots [" + std::to_string(size) +
                 " 0 R]>>"}},
        size + 1, root_and_info);
}

}  // namespace saving_test
