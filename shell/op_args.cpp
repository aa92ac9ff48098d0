#include "op_args.h"

#include <errno.h>

#include <cmath>
#include <cstdio>
#include <mutex>

namespace shell {

using nlohmann::json;

namespace {

std::mutex g_log_lock;
std::function<void(const std::string&)> g_log_sink;

// Strings are shown cut to 40 bytes, never splitting a UTF-8 sequence.
std::string shown_text(const std::string& s) {
    if (s.size() <= 40) return s;
    size_t end = 40;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end) + "…";
}

}  // namespace

std::string describe_json(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "the boolean true" : "the boolean false";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "the integer " + v.dump();
        case json::value_t::number_float: return "the number " + v.dump();
        case json::value_t::string:
            return "the string " + json(shown_text(v.get_ref<const std::string&>()))
                                       .dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array: return "an array";
        default: return "an object";
    }
}

std::string expected_found(std::string_view what, const json& found) {
    return "expected " + std::string(what) + ", found " + describe_json(found);
}

OpArgs::OpArgs(std::string_view operation, std::string_view body_json) : operation_(operation) {
    body_ = json::parse(body_json.begin(), body_json.end(), nullptr, false);
    if (body_.is_discarded() || !body_.is_object()) body_ = json::object();
}

void OpArgs::fail(std::string_view key, std::string_view reason) const {
    throw InvalidArgs("invalid args `" + std::string(key) + "` for command `" + operation_ + "`: " +
                      std::string(reason));
}

bool OpArgs::has(std::string_view key) const { return body_.contains(key); }

const json& OpArgs::required(std::string_view key) const {
    auto it = body_.find(key);
    if (it == body_.end()) fail(key, "command " + operation_ + " missing required key " + std::string(key));
    return *it;
}

const json* OpArgs::optional(std::string_view key) const {
    auto it = body_.find(key);
    if (it == body_.end() || it->is_null()) return nullptr;
    return &*it;
}

const json& OpArgs::value(std::string_view key) const { return required(key); }

std::string OpArgs::text(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_string()) fail(key, expected_found("a string", v));
    return v.get<std::string>();
}

std::optional<std::string> OpArgs::optional_text(std::string_view key) const {
    const json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(key, expected_found("a string", *v));
    return v->get<std::string>();
}

bool OpArgs::yes_no(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_boolean()) fail(key, expected_found("a boolean", v));
    return v.get<bool>();
}

std::optional<bool> OpArgs::optional_yes_no(std::string_view key) const {
    const json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) fail(key, expected_found("a boolean", *v));
    return v->get<bool>();
}

double OpArgs::number(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_number()) fail(key, expected_found("a number", v));
    double d = v.get<double>();
    if (!std::isfinite(d)) fail(key, expected_found("a finite number", v));
    return d;
}

int64_t OpArgs::integer(std::string_view key, int64_t lo, int64_t hi) const {
    const json& v = required(key);
    std::string range = "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (hi < 0 || u > static_cast<uint64_t>(hi)) fail(key, expected_found(range, v));
        return static_cast<int64_t>(u);
    }
    if (!v.is_number_integer()) fail(key, expected_found(range, v));
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) fail(key, expected_found(range, v));
    return i;
}

std::vector<std::string> OpArgs::texts(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_array()) fail(key, expected_found("an array of strings", v));
    std::vector<std::string> out;
    for (const json& e : v) {
        if (!e.is_string()) fail(key, expected_found("an array of strings", e));
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string OpArgs::choice(std::string_view key, std::initializer_list<std::string_view> names) const {
    const json& v = required(key);
    std::string list;
    for (std::string_view n : names) list += (list.empty() ? "" : ", ") + std::string(n);
    if (v.is_string())
        for (std::string_view n : names)
            if (v.get_ref<const std::string&>() == n) return std::string(n);
    fail(key, expected_found("one of " + list, v));
}

Colour OpArgs::colour(std::string_view key,
                      const std::function<std::optional<Colour>(const std::string&)>& parse) const {
    const json& v = required(key);
    const char* what = "[red, green, blue] or [red, green, blue, alpha] of integers 0 to 255, or a colour text";
    if (v.is_string()) {
        if (auto c = parse ? parse(v.get<std::string>()) : std::nullopt) return *c;
        fail(key, expected_found(what, v));
    }
    if (!v.is_array() || v.size() < 3 || v.size() > 4) fail(key, expected_found(what, v));
    double parts[4] = {0, 0, 0, 255};
    for (size_t i = 0; i < v.size(); ++i) {
        const json& e = v[i];
        if (!e.is_number_integer() && !e.is_number_unsigned()) fail(key, expected_found(what, e));
        int64_t n = e.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(e.get<uint64_t>(), 256))
                                           : e.get<int64_t>();
        if (n < 0 || n > 255) fail(key, expected_found(what, e));
        parts[i] = static_cast<double>(n);
    }
    return {parts[0] / 255.0, parts[1] / 255.0, parts[2] / 255.0, parts[3] / 255.0};
}

std::vector<Filter> OpArgs::filters(std::string_view key) const {
    const json* v = optional(key);
    std::vector<Filter> out;
    if (!v) return out;
    const char* what = "an array of {name, extensions}";
    if (!v->is_array()) fail(key, expected_found(what, *v));
    for (const json& f : *v) {
        if (!f.is_object()) fail(key, expected_found(what, f));
        auto name = f.find("name");
        auto ext = f.find("extensions");
        if (name == f.end() || !name->is_string()) fail(key, "a filter's name must be a string");
        if (ext == f.end() || !ext->is_array()) fail(key, "a filter's extensions must be an array of strings");
        Filter one{name->get<std::string>(), {}};
        for (const json& e : *ext) {
            if (!e.is_string()) fail(key, "a filter's extensions must be an array of strings");
            one.extensions.push_back(e.get<std::string>());
        }
        out.push_back(std::move(one));
    }
    return out;
}

void set_failure_log(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    g_log_sink = std::move(sink);
}

void log_failure(std::string_view what, std::string_view message) {
    std::string line = std::string(program_invocation_short_name) + ": " + std::string(what) + ": ";
    for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;  // one line, whatever the text holds
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (g_log_sink)
        g_log_sink(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

void guarded(std::string_view what, Responder& out, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const InvalidArgs& e) {
        out.error(e.what());
    } catch (const std::exception& e) {
        log_failure(what, e.what());
        out.error(std::string(what) + " failed: " + e.what());
    } catch (...) {
        log_failure(what, "an unknown exception");
        out.error(std::string(what) + " failed");
    }
}

}  // namespace shell
