// Reading a shell operation's arguments out of the page's JSON, and the
// boundary every request handler runs behind. Plain C++, no GTK, so both are
// testable without a window.
//
// A reader that fails throws InvalidArgs with the commands' wording:
// "invalid args `title` for command `window.setTitle`: " and the reason (the
// missing member, or what was expected and what was found). A body that is not
// a JSON object has no members. Extra members are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "request.h"

namespace shell {

class InvalidArgs : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Colour {
    double red = 0, green = 0, blue = 0, alpha = 1;  // 0 to 1 each
};

struct Filter {
    std::string name;
    std::vector<std::string> extensions;
};

class OpArgs {
public:
    OpArgs(std::string_view operation, std::string_view body_json);

    std::string text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;  // absent or null: none
    bool yes_no(std::string_view key) const;
    std::optional<bool> optional_yes_no(std::string_view key) const;
    double number(std::string_view key) const;  // any finite JSON number
    // A JSON integer from lo to hi.
    int64_t integer(std::string_view key, int64_t lo, int64_t hi) const;
    std::vector<std::string> texts(std::string_view key) const;  // an array of strings
    // One of `names`, exactly.
    std::string choice(std::string_view key, std::initializer_list<std::string_view> names) const;
    // [r, g, b] or [r, g, b, a] of integers 0 to 255, or a colour text that
    // `parse` understands (the caller's colour parser; none: not a colour).
    Colour colour(std::string_view key, const std::function<std::optional<Colour>(const std::string&)>& parse) const;
    // Absent or null: none; else [{name, extensions: [text]}].
    std::vector<Filter> filters(std::string_view key) const;
    const nlohmann::json& value(std::string_view key) const;  // any JSON value
    bool has(std::string_view key) const;

    [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

private:
    const nlohmann::json& required(std::string_view key) const;
    const nlohmann::json* optional(std::string_view key) const;  // null also when the member is null
    std::string operation_;
    nlohmann::json body_;
};

// "expected a string, found the integer 5": the reason texts of both readers.
std::string describe_json(const nlohmann::json& v);
std::string expected_found(std::string_view what, const nlohmann::json& found);

// Runs `handler` for one request; whatever it throws stays here. InvalidArgs
// is answered with its text; anything else is answered with `what` and the
// exception's text and logged as one line. A handler that answered before it
// threw keeps its answer. Never throws.
void guarded(std::string_view what, Responder& out, const std::function<void()>& handler);

// The one log line of a failure at the boundary: "tomel: <what>: <message>"
// on standard error, or to the sink a test installs (empty: standard error).
void log_failure(std::string_view what, std::string_view message);
void set_failure_log(std::function<void(const std::string& line)> sink);

}  // namespace shell
