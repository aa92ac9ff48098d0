// Who a save says wrote the document: this program's agent text, and the
// author name while the person's switch "Put my name in documents I save" is
// on. The switch is the makers' one preference for all their applications on
// this computer, "nameInDocuments" in the shared prefs.json (the Kestrune
// folder of the recent logs), on unless turned off. The author is the
// signed-in account's name, else the system's full name for this login,
// else the login name, always cleaned the same way.
//
// Nothing here fails a save: a missing or damaged prefs.json reads as on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app.h"
#include "base/result.h"
#include "save/meta.h"

namespace tomel {

inline constexpr const char* kNoPrefsFolder = "Kestrune has no state directory for its preferences";

// Runs of white space and control characters become one space, at most 255
// characters, nothing at either end; none when nothing is left.
std::optional<std::string> sanitize_author_name(std::string_view text);

// The account database's display name (its gecos field up to the first comma), trimmed.
std::optional<std::string> os_display_name();

// The first of USER, LOGNAME, USERNAME that is set and valid UTF-8, trimmed;
// none when none is set or that one is blank.
std::optional<std::string> login_name_from_env(const std::function<const char*(const char*)>& env = nullptr);

struct SystemNames {
    std::optional<std::string> display, login;
};
SystemNames system_names();

// Off: none. Else the account name when it cleans to something, else the
// display name, else the login name, cleaned (an uncleanable display name gives none).
std::optional<std::string> document_author_name(bool on, const std::optional<std::string>& account_name,
                                                const SystemNames& system = system_names());

// "<Kestrune folder>/prefs.json", or kNoPrefsFolder.
Result<std::string> prefs_path();

// The switch in the given prefs.json: true unless it holds "nameInDocuments": false.
bool read_name_in_documents(const std::string& path);
bool read_name_in_documents();

// Sets the switch, keeping the file's other keys (a file that is not an
// object starts over); written whole through prefs.json.<pid>.tmp and a rename.
std::optional<std::string> write_name_in_documents(const std::string& path, bool on);
std::optional<std::string> write_name_in_documents(bool on);

// The agent ("Kestrune Tomel 0.8.0") and the author of the rule above, the
// account name coming from the settings.
SaveIdentity identity_for_save(App& app, std::string_view app_name);

// The commands' answers: the switch, and the name a save would record with it on.
bool name_in_documents_get();
std::optional<std::string> name_in_documents_set(bool on);
std::optional<std::string> name_in_documents_preview(App& app);

}  // namespace tomel
