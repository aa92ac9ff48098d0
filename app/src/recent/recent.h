// The recent documents list the start page shows: this application's entries
// of the makers' shared recent logs (zirn/recent.h) plus its own recent.json
// for documents named by content address, which the shared logs cannot hold.
// The page never receives a path: each row carries its key, and every command
// that acts on a row is handed the key and looks the row up afresh.
//
// Keys follow this system's path rules: only "/" separates, so "/x/a\b.pdf"
// and "/x/a/b.pdf" are two documents with two keys. A path without a
// backslash, a leading "//" or a leading "X:" hashes exactly as
// zirn::recent_key does.
//
// Nothing is kept in memory and nothing is locked: the logs are shared with
// other processes as zirn/recent.h says, and recent.json is read, changed and
// written back whole (0600, through the safe writer). Failures are the texts
// the page is shown; listing never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app.h"
#include "files/files.h"
#include "base/result.h"
#include "base/state.h"
#include "zirn/recent.h"

namespace tomel {

inline constexpr const char* kNotInRecentList = "that file is not in the recent list";
inline constexpr size_t kRecentRowLimit = 30;

// "r" and 16 hex digits; the same text always gives the same key. "." and
// empty components do not count, except a "." that begins the path.
std::string recent_key(std::string_view path);
// The bytes hashed for the key: the counted components, then their rotated
// length sum as 8 bytes little-endian.
std::string recent_key_message(std::string_view path);

// Whether two stored paths name one place as this system reads paths: the
// same root and the same components, ignoring repeated "/" and "." ones.
bool same_recent_path(std::string_view a, std::string_view b);

struct RecentRow {
    std::string key;
    std::string name;
    std::string place;
    std::string opened;
    bool missing = false;
    std::string path;  // stays native: never written for the page
};

// "<application data folder>/recent.json", or the resolver's failure text.
Result<std::string> recent_json_path();

// Newest first. Missing, unreadable, not an array, or any element that is not
// a whole entry (a member given twice included): empty.
std::vector<zirn::RecentEntry> read_recent_json(const std::string& path);
std::optional<std::string> write_recent_json(const std::string& path, const std::vector<zirn::RecentEntry>& entries);
// Puts the address first with the time now, dropping its older entries, and
// keeps 30. The title is kept as given.
std::optional<std::string> add_recent_json_entry(const std::string& path, const std::string& address,
                                                 const std::string& title);
std::optional<std::string> remove_recent_json_path(const std::string& path, const std::string& address);

// Opening's step for a content address: the entry goes first in recent.json.
// Nothing happens when the data folder cannot be resolved; never fails.
void record_content_address(const std::string& address, const std::string& title);

// The shared logs' list, then recent.json's entries.
std::vector<zirn::RecentEntry> list_recent_entries(App& app);

// This application's entries, newest `opened` text first (stable), one row
// per place: at most 30 rows with the missing test, or every row without it.
std::vector<RecentRow> recent_rows(const std::vector<zirn::RecentEntry>& entries);
std::vector<RecentRow> recent_rows_unchecked(const std::vector<zirn::RecentEntry>& entries);

// The stored path of the first row with exactly this key, or kNotInRecentList.
Result<std::string> find_recent_row(const std::vector<RecentRow>& rows, const std::string& key);

// A content address leaves recent.json; any other text is forgotten in the
// shared logs.
std::optional<std::string> forget_recent_path(App& app, const std::string& text);

// The rows as the page receives them: {key, name, place, opened, missing}.
std::string serialize_recent_rows(const std::vector<RecentRow>& rows);

// The command bodies.
std::string recent_pdfs_body(App& app);
Result<Choice> open_recent_row(App& app, Files& files, const std::string& key);
std::optional<std::string> forget_recent_pdf_body(App& app, const std::string& key);
std::optional<std::string> clear_recent_pdfs_body(App& app);
// Waits for the open dialog: call it off the main thread. An empty Choice
// when cancelled; the old row is forgotten once the new file is registered.
Result<Choice> locate_recent_pdf_body(App& app, Files& files, const std::string& key);

// reveal_in_folder: the registered file shown in the file manager.
std::optional<std::string> reveal_in_folder_body(Files& files, const DocumentId& id);

}  // namespace tomel
