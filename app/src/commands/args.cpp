/*
 * Turns a shell request into the typed arguments a command declares. read_args walks the
 * parameters in order and stops at the first that fails. JSON kinds come from the body, which is
 * parsed once when the first of them needs it; the others come from headers, raw body bytes, the
 * window label or the app's state objects. Secret text moves into holders that wipe themselves,
 * while the parsed copy and the request's own text are wiped here, so the body cannot be read
 * again after a command with a secret parameter.
 */
#include "commands/args.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "shell/op_args.h"
#include "zirn/keyring.h"
#include "zirn/profile_json.h"

namespace tomel {

using nlohmann::json;

namespace {

// The request's JSON, parsed once, with the first repeated member of each
// top-level member's object (a record must not name a field twice).
struct ParsedBody {
    // Null when the text is not valid JSON or is too deep. Members then read as missing instead of
    // raising a parse error.
    json value;
    // From the top-level member's name to the first field name repeated in its object.
    std::map<std::string, std::string> repeated;
    bool too_deep = false;
};

// Copying or walking a parsed value recurses, so a body nested far deeper
// than anything the page sends is never parsed. The bound is above the
// profile files' own, so a store refusing a value says so in its words.
constexpr std::size_t kBodyDepth = 256;
constexpr const char* kTooDeep = "the request is nested more deeply than Tomel reads";

ParsedBody parse_body(const std::string& text) {
    ParsedBody out;
    // The depth is measured on the text, before the parser builds any nested value.
    if (!zirn::json_nesting_within(text, kBodyDepth)) {
        out.value = nullptr;
        out.too_deep = true;
        return out;
    }
    // One frame per open object or array, so the stack's size is the current depth. Arrays need a
    // frame too, or an object inside one would seem to sit a level higher.
    struct Frame {
        bool object;
        std::set<std::string> keys;
    };
    std::vector<Frame> stack;
    std::string top_key;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: stack.push_back({true, {}}); break;
            case json::parse_event_t::array_start: stack.push_back({false, {}}); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case json::parse_event_t::key: {
                const std::string& key = parsed.get_ref<const std::string&>();
                if (stack.size() == 1) top_key = key;
                // Only depth 2 directly inside a top-level object counts. In
                // {"identity":{"name":"a","name":"b"}} the second "name" is met with two frames
                // open and top_key "identity", so repeated maps "identity" to "name". Repeats at
                // the top level or deeper down are not recorded, and emplace keeps the first one
                // found.
                if (!stack.empty() && !stack.back().keys.insert(key).second && stack.size() == 2 && stack[0].object)
                    out.repeated.emplace(top_key, key);
                break;
            }
            case json::parse_event_t::value: break;
        }
        // Returning true keeps the value; the callback only watches and filters nothing.
        return true;
    };
    // The last argument turns exceptions off, so bad text gives a discarded value, which becomes
    // null below.
    out.value = json::parse(text, watch, false);
    if (out.value.is_discarded()) out.value = nullptr;
    return out;
}

// The reason texts are the shell's, so commands and shell operations read alike.
std::string expected(std::string_view what, const json& found) { return shell::expected_found(what, found); }

using Reason = std::optional<std::string>;

// Gives the reason for a refusal, or none on success. An absent field that is not required leaves
// out untouched.
Reason field_text(const json& record, const char* field, std::string& out, bool required) {
    auto it = record.find(field);
    if (it == record.end()) return required ? Reason("missing field `" + std::string(field) + "`") : std::nullopt;
    if (!it->is_string()) return "field `" + std::string(field) + "`: " + expected("a string", *it);
    out = it->get<std::string>();
    return std::nullopt;
}

Reason read_identity(const json& v, const std::map<std::string, std::string>& repeated, NewIdentity& id) {
    if (!v.is_object()) return expected("struct NewIdentity", v);
    // The lookup uses the fixed name "identity", so repeats are caught only when the parameter has
    // that key. A repeated field refuses the record even if its name is not listed below.
    if (auto r = repeated.find("identity"); r != repeated.end()) return "duplicate field `" + r->second + "`";
    // Types of what is there first, then the first required member missing.
    struct F {
        const char* name;
        std::string* out;
        bool required;
    } fields[] = {{"name", &id.name, true},           {"email", &id.email, false},
                  {"organisation", &id.organisation, false}, {"validFrom", &id.valid_from, true},
                  {"validUntil", &id.valid_until, true}, {"keyType", &id.key_type, true}};
    // Two passes, so a wrong type is reported before a missing field. With a number as "email" and
    // no "name", the reason is about "email".
    for (const F& f : fields)
        if (v.contains(f.name))
            if (auto r = field_text(v, f.name, *f.out, false)) return r;
    for (const F& f : fields)
        if (f.required && !v.contains(f.name)) return "missing field `" + std::string(f.name) + "`";
    return std::nullopt;
}

Reason read_prepare(const json& v, Prepare& p) {
    if (!v.is_object()) return expected("struct Prepare", v);
    auto request = v.find("request");
    if (request == v.end()) return std::string("missing field `request`");
    if (!request->is_object()) return "field `request`: " + expected("struct Request", *request);
    // A copy of its own, so the request outlives the parsed body.
    p.request = std::make_shared<const json>(*request);
    if (auto r = field_text(v, "certificate", p.certificate, true)) return r;
    if (auto r = field_text(v, "name", p.name, true)) return r;
    // An absent or null password leaves p.password as it was, while an empty string is kept as a
    // password.
    if (auto it = v.find("password"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return "field `password`: " + expected("a string or null", *it);
        p.password = it->get<std::string>();
    }
    if (auto it = v.find("remember"); it != v.end()) {
        if (!it->is_boolean()) return "field `remember`: " + expected("a boolean", *it);
        p.remember = it->get<bool>();
    }
    return std::nullopt;
}

// True for the kinds read from the JSON body. A new JSON kind needs a case here and in
// read_member; without one here, read_args sends it to its second switch, which throws.
bool json_kind(Kind k) {
    switch (k) {
        case Kind::Text:
        case Kind::OptionalText:
        case Kind::YesNo:
        case Kind::Number:
        case Kind::Unsigned:
        case Kind::Json:
        case Kind::Array:
        case Kind::Identity:
        case Kind::Prepare: return true;
        default: return false;
    }
}

// Hands out a pointer to the app's own object, not a copy. It is stored as void*, so whoever takes
// it out has to cast it back to the same T.
template <class T>
Expected<Args::Value> state_of(App& app, std::string_view key, std::string_view command) {
    if (T* object = app.state.find<T>()) return Args::Value(static_cast<void*>(object));
    return fail("the state object `" + std::string(key) + "` of command `" + std::string(command) +
                "` is not registered");
}

// A secret member: copied once into its holder, then wiped where it was parsed.
Expected<Args::Value> read_secret(const Param& p, ParsedBody& body, std::string_view command) {
    auto held = std::make_shared<SecretArg>();
    json* member = nullptr;
    if (body.value.is_object())
        if (auto it = body.value.find(std::string(p.key)); it != body.value.end()) member = &*it;
    // An absent or null optional secret still gets a holder, one without a value, so the command
    // never receives a null pointer.
    if (!member || (p.kind == Kind::OptionalText && member->is_null())) {
        if (p.kind == Kind::OptionalText) return Args::Value(std::shared_ptr<const SecretArg>(std::move(held)));
        return fail("command " + std::string(command) + " missing required key " + std::string(p.key));
    }
    if (!member->is_string())
        return fail(expected(p.kind == Kind::OptionalText ? "a string or null" : "a string", *member));
    std::string& parsed = member->get_ref<std::string&>();
    held->value.emplace().assign(parsed);
    // Wiping goes through a reference into the parsed body, which is why body is not const here.
    // From now on the holder has the only copy made from it, and passing the argument around
    // shares that holder.
    zirn::wipe_text(parsed);
    return Args::Value(std::shared_ptr<const SecretArg>(std::move(held)));
}

// One JSON member, read by its kind; the reason is unwrapped.
Expected<Args::Value> read_member(const Param& p, const ParsedBody& body, std::string_view command) {
    const json& all = body.value;
    std::string key(p.key);
    const json* member = nullptr;
    if (all.is_object()) {
        auto it = all.find(key);
        if (it != all.end()) member = &*it;
    }
    if (!member) {
        // Only an optional text may be absent; the other kinds, Json included, must be present.
        if (p.kind == Kind::OptionalText) return Args::Value(std::optional<std::string>());
        return fail("command " + std::string(command) + " missing required key " + key);
    }
    const json& v = *member;
    switch (p.kind) {
        case Kind::Text:
            if (!v.is_string()) return fail(expected("a string", v));
            return Args::Value(v.get<std::string>());
        case Kind::OptionalText:
            if (v.is_null()) return Args::Value(std::optional<std::string>());
            if (!v.is_string()) return fail(expected("a string or null", v));
            return Args::Value(std::optional<std::string>(v.get<std::string>()));
        case Kind::YesNo:
            if (!v.is_boolean()) return fail(expected("a boolean", v));
            return Args::Value(v.get<bool>());
        case Kind::Number:
            // Whole numbers pass as well and arrive as double.
            if (!v.is_number()) return fail(expected("a number", v));
            return Args::Value(v.get<double>());
        case Kind::Unsigned:
            // Asks how the number was parsed, so 5 passes while -1 and 5.0 are refused.
            if (!v.is_number_unsigned()) return fail(expected("an unsigned integer", v));
            return Args::Value(v.get<uint64_t>());
        // Takes any value, null included.
        case Kind::Json: return Args::Value(std::make_shared<const json>(v));
        case Kind::Array:
            if (!v.is_array()) return fail(expected("an array", v));
            return Args::Value(std::make_shared<const json>(v));
        case Kind::Identity: {
            NewIdentity id;
            if (auto r = read_identity(v, body.repeated, id)) return fail(*r);
            return Args::Value(std::move(id));
        }
        case Kind::Prepare: {
            Prepare prepare;
            if (auto r = read_prepare(v, prepare)) return fail(*r);
            return Args::Value(std::move(prepare));
        }
        // Reached only if json_kind and this switch disagree, which is a programming error and not
        // a bad request.
        default: throw std::logic_error("not a JSON kind");
    }
}

}  // namespace

// Also covers a record refused halfway: when "remember" has the wrong type, the password already
// copied is wiped as the record goes out of scope.
Prepare::~Prepare() {
    if (password) zirn::wipe_text(*password);
}

SecretArg::~SecretArg() {
    if (value) zirn::wipe_text(*value);
}

// Key `identity`, command `x` and reason "missing field `name`" give: invalid args `identity` for
// command `x`: missing field `name`.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

const Args::Value& Args::find(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v;
    // Asking for a key the command did not declare is a programming error, so it throws instead of
    // returning a reason.
    throw std::logic_error("argument not read: " + std::string(key));
}

std::vector<std::string_view> Args::keys() const {
    std::vector<std::string_view> out;
    for (const auto& kv : values_) out.push_back(kv.first);
    return out;
}

Expected<Args> read_args(App& app, shell::Request& request, std::string_view command,
                         std::span<const Param> params) {
    // The JSON text holds the passwords as the page sent them: wiped at every way out.
    struct WipeBody {
        // Stays null when no parameter is secret, and the body is then left alone.
        std::string* body = nullptr;
        ~WipeBody() {
            if (body) zirn::wipe_text(*body);
        }
    } wipe_body;
    // Set before anything is read, so the early returns below wipe the body too.
    for (const Param& p : params)
        if (p.secret) wipe_body.body = &request.body;
    Args args;
    std::optional<ParsedBody> body;
    for (const Param& p : params) {
        if (json_kind(p.kind)) {
            // A bytes payload has no JSON members, so a JSON parameter cannot be read from it.
            if (request.raw)
                return fail(invalid_args(p.key, command,
                                         "command " + std::string(command) + " expected a value for key " +
                                             std::string(p.key) + " but the IPC call used a bytes payload"));
            if (!body) body = parse_body(request.body);
            if (body->too_deep) return fail(invalid_args(p.key, command, kTooDeep));
            // Secret text goes to read_secret. A secret of another kind takes the ordinary path,
            // and a Prepare record has its password wiped just below.
            Expected<Args::Value> v = p.secret && (p.kind == Kind::Text || p.kind == Kind::OptionalText)
                                          ? read_secret(p, *body, command)
                                          : read_member(p, *body, command);
            // A password inside a record: the parsed copy is wiped once read.
            if (p.secret && p.kind == Kind::Prepare && body->value.is_object())
                if (auto it = body->value.find(std::string(p.key)); it != body->value.end() && it->is_object())
                    if (auto pw = it->find("password"); pw != it->end() && pw->is_string())
                        zirn::wipe_text(pw->get_ref<std::string&>());
            // Checked after the wipe, so the password of a refused record does not stay in the
            // parsed body.
            if (!v) return fail(invalid_args(p.key, command, v.error()));
            args.add(p.key, std::move(*v));
            continue;
        }
        Expected<Args::Value> v = Args::Value();
        switch (p.kind) {
            // Carries no value, but the key is still added so that find knows it.
            case Kind::App: v = Args::Value(); break;
            case Kind::Window: v = Args::Value(request.window_label); break;
            case Kind::Files: v = state_of<Files>(app, p.key, command); break;
            case Kind::Bases: v = state_of<Bases>(app, p.key, command); break;
            case Kind::Watch: v = state_of<Watcher>(app, p.key, command); break;
            case Kind::Sidecars: v = state_of<Sidecars>(app, p.key, command); break;
            case Kind::Certs: v = state_of<Certs>(app, p.key, command); break;
            case Kind::Pending: v = state_of<Pending>(app, p.key, command); break;
            case Kind::State: v = state_of<PendingSignInState>(app, p.key, command); break;
            case Kind::SaveHeader: {
                auto h = request_header_text(request, p.key);
                v = h ? Expected<Args::Value>(Args::Value(*h)) : Expected<Args::Value>(fail(h.error()));
                break;
            }
            case Kind::LengthHeader: {
                auto h = request_length_header(request, p.key);
                v = h ? Expected<Args::Value>(Args::Value(*h)) : Expected<Args::Value>(fail(h.error()));
                break;
            }
            case Kind::NameHeader:
                // A missing name header is no error; the copy gets a default name.
                v = Args::Value(request_name_header(request, p.key).value_or("Copy.pdf"));
                break;
            case Kind::CallHeader: {
                auto h = request_call_header_text(request, p.key);
                v = h ? Expected<Args::Value>(Args::Value(*h)) : Expected<Args::Value>(fail(h.error()));
                break;
            }
            case Kind::SaveBody: {
                auto b = request_body_bytes(request);
                // A save without bytes is refused, while the signing body below falls back to
                // empty bytes.
                if (!b) return fail("the save did not include the document");
                v = Args::Value(std::move(*b));
                break;
            }
            case Kind::SignBody:
                v = Args::Value(request_body_bytes(request).value_or(BodyBytes::owned({})));
                break;
            default: throw std::logic_error("unhandled argument kind");
        }
        // Reasons from headers and state objects are passed on as they are; only those about JSON
        // members are wrapped by invalid_args.
        if (!v) return fail(v.error());
        args.add(p.key, std::move(*v));
    }
    return args;
}

}  // namespace tomel
