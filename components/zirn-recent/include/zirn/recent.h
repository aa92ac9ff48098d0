// The makers' shared recent logs: every application of the suite appends the
// documents it opens to a log of its own ("recent/<app>.jsonl"), and every
// application appends the paths the user removed to one shared forget log
// ("recent/hub.jsonl"). Listing merges them all afresh on each call.
//
// Ownership: nothing is kept in memory between calls; the files are the whole
// state, and other processes and applications write them at the same time.
// No lock is taken: each entry reaches its file as one append of one whole
// line, and a log grown past 200 lines is rewritten through a temporary file
// that is renamed over it, so a reader always finds a whole log.
// Failures: recording and forgetting answer none or a failure text; listing
// never fails. A damaged line is skipped wherever lines are read, and never
// costs the lines around it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn {

inline constexpr const char* kRecentNoFolder = "Kestrune has no state directory for recent files";
inline constexpr const char* kRecentRefused = "Kestrune refused an invalid recent document";
inline constexpr const char* kForgetTimeRefused = "Kestrune refused an invalid forget time";

inline constexpr std::string_view kTomelAppId = "tomel";

// One line of an application's log. Members are written in this order.
struct RecentEntry {
    std::string app;
    std::string path;
    std::string title;
    std::string opened;  // UTC, whole seconds: YYYY-MM-DDTHH:MM:SSZ
    bool operator==(const RecentEntry&) const = default;
};

// One line of the forget log.
struct ForgetEntry {
    std::string path;
    std::string forget;
    bool operator==(const ForgetEntry&) const = default;
};

// The suite's application ids in reading order; "tomel" comes last, so on
// equal times its entries win.
const std::vector<std::string_view>& recent_app_ids();

// --- line format -------------------------------------------------------------

// The record as one JSON object without white space and without the line
// feed. Only the quotation mark, the backslash and characters below U+0020 are
// escaped; the texts must be valid UTF-8 (the recorders make them so).
std::string recent_entry_json(const RecentEntry& entry);
std::string forget_entry_json(const ForgetEntry& entry);

// Reads one record from an object (every member a string, none twice, others
// ignored) or from an array of exactly the values in member order. White
// space around it is allowed; anything else, or invalid UTF-8, is none.
std::optional<RecentEntry> parse_recent_entry(std::string_view text);
std::optional<ForgetEntry> parse_forget_entry(std::string_view text);

// The lines of a file's content: split at line feeds, a carriage return just
// before one dropped, no empty line after a final line feed.
std::vector<std::string_view> split_log_lines(std::string_view content);

// --- times -------------------------------------------------------------------

// A point in time to the nanosecond. A leap second keeps second :59 and
// carries 1e9 or more nanoseconds, so it still sorts in its place.
struct Instant {
    int64_t seconds = 0;  // since the Unix epoch, UTC
    int64_t nanos = 0;
    auto operator<=>(const Instant&) const = default;
};

// An RFC 3339 date-time: "T", "t" or a space between date and time,
// fractional seconds allowed, "Z", "z" or a numeric offset. Else none.
std::optional<Instant> parse_rfc3339(std::string_view text);

// YYYY-MM-DDTHH:MM:SSZ for whole seconds since the epoch. A year outside
// 0000-9999 gives a text that does not parse back.
std::string format_utc_seconds(int64_t seconds);

// --- the logs ----------------------------------------------------------------

// The makers' shared folder: "$LOCALAPPDATA/Kestrune" when LOCALAPPDATA is set
// and not empty, else "Kestrune" in the user data folder (GLib's, which
// follows XDG_DATA_HOME). None when neither names a folder.
std::optional<std::string> kestrune_folder();

// The path the system reports for the file (links resolved, absolute), or the
// text as handed when the file cannot be resolved; as UTF-8, every invalid
// byte becoming U+FFFD.
std::string canonical_path_text(const std::string& path);

// Appends one entry for an existing file that is not a folder, the app id one
// of `recent_app_ids`, the title trimmed of Unicode white space. When the log
// then holds 201 lines or more it keeps only the newest line of each of the
// 50 newest paths. Fails with kRecentNoFolder, kRecentRefused (nothing
// written) or the system's description of a file failure (what was already
// written stays).
std::optional<std::string> record_recent(std::string_view app, const std::string& path, std::string_view title);

// Appends one forget of the path (which need not exist) to the forget log.
// Fails with kRecentNoFolder, kForgetTimeRefused or the system's description.
std::optional<std::string> forget_recent(const std::string& path);

// Every application's newest entry per path that no forget at or after its
// time hides, newest first (on equal times the line read later first).
// Unreadable files and lines contribute nothing.
std::vector<RecentEntry> list_recent();

}  // namespace zirn
