/*
 * Gathers the build's constants and the caller's version texts into one record and writes that
 * record as JSON. The engine version takes its own path: it is stored as text under a mutex, and
 * about_info_answer reads it back when it builds the answer, so it has to be recorded first to
 * appear there.
 */
#include "about/about_info.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "about/build_info.h"
#include "base/config.h"

namespace tomel {

namespace {

// Guards g_engine, so a version recorded on one thread can be read on another; both functions that
// touch the string hold it.
std::mutex g_engine_mu;
std::string g_engine;

}  // namespace

AboutInfo build_about_info(const std::string& app, const std::string& version, const std::string& framework_version) {
    AboutInfo a;
    a.app = app;
    a.version = version;
    a.suite_version = "0.8.0";
    a.release = build_info::kRelease;
    a.build = build_info::kBuild;
    a.commit = build_info::kCommit;
    a.commit_date = build_info::kCommitDate;
    a.modified = build_info::kModified;
    a.git_state = build_info::kGitState;
    a.built = "";
    a.target = build_info::kTarget;
    a.profile = build_info::kProfile;
    a.framework_version = framework_version;
    return a;
}

std::string about_info_json(const AboutInfo& a) {
    nlohmann::ordered_json j;
    j["app"] = a.app;
    j["version"] = a.version;
    j["suiteVersion"] = a.suite_version;
    j["release"] = a.release;
    j["build"] = a.build;
    j["commit"] = a.commit;
    j["commitDate"] = a.commit_date;
    j["modified"] = a.modified;
    j["gitState"] = a.git_state;
    j["built"] = a.built;
    j["target"] = a.target;
    j["profile"] = a.profile;
    j[kFrameworkName] = a.framework_version;
    // The replace handler turns bytes that are not UTF-8 into U+FFFD, where the default handler
    // would throw. An indent of -1 keeps the text on one line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void record_engine_version(unsigned major, unsigned minor, unsigned micro) {
    std::lock_guard l(g_engine_mu);
    // 2, 44 and 1 become "2.44.1"; a second call replaces the first.
    g_engine = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

std::string engine_version() {
    std::lock_guard l(g_engine_mu);
    return g_engine;
}

std::string about_info_answer() { return about_info_json(build_about_info("Tomel", Identity{}.version, engine_version())); }

}  // namespace tomel
