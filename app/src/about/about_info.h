// The facts the About page shows and a problem report quotes: which
// application, which suite and release, which commit, built for what. The
// build's constants come from a header generated when the build is configured
// (git is asked then, never at run time); the engine's version is recorded by
// start-up, since only the window side links the web engine.
#pragma once

#include <string>

namespace tomel {

struct AboutInfo {
    std::string app, version, suite_version, release, build, commit, commit_date;
    bool modified = false;
    std::string git_state, built, target, profile;
    std::string framework_version;  // the web engine's, under the key kFrameworkName
};

inline constexpr const char* kFrameworkName = "WebKitGTK";

// The record with this build's constants. Never fails.
AboutInfo build_about_info(const std::string& app, const std::string& version, const std::string& framework_version);

// The fields in their fixed order, compact.
std::string about_info_json(const AboutInfo& info);

// Start-up records the running engine's version once; empty until then.
void record_engine_version(unsigned major, unsigned minor, unsigned micro);
std::string engine_version();

// about_info's answer: "Tomel", the package version, the recorded engine.
std::string about_info_answer();

}  // namespace tomel
