/*
 * Reads records and envelopes from JSON text and writes them as compact JSON. The text first
 * passes through a SAX handler that builds a trimmed tree, then small getters copy members out by
 * name and type, and one missing or mistyped member fails the whole read. Unknown members are
 * ignored, and members may come in any order, while the writers use a fixed one. Only shape is
 * checked here: versions, algorithm names and encoded bytes are passed on as they were found.
 */
#include "vault_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <vector>

namespace zirn::vault::detail {

namespace {

using json = nlohmann::json;

// nlohmann keeps the last of two equal keys without a word, so the text is
// read through this handler, which refuses a repeated key at any depth. It
// keeps the top object and the objects directly inside it; deeper values
// and every array are checked and then dropped (a placeholder array stands
// in, which no member of the format accepts).
class StrictReader : public nlohmann::json_sax<json> {
public:
    // A bare number or string at the top ends up here too; read_object refuses it afterwards.
    json root;

    bool null() override { return put(nullptr); }
    bool boolean(bool b) override { return put(b); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& s) override { return put(std::move(s)); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (!f.keys.insert(k).second) return false;
        f.pending = std::move(k);
        return true;
    }

    // Returning false makes sax_parse stop and report failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One frame for each open container. Dropped objects have one as well, since their keys are
    // still checked for repeats.
    struct Frame {
        json* target;  // null when the container is dropped
        std::set<std::string> keys;
        std::string pending;
    };
    std::vector<Frame> frames_;

    // Where the next value goes: the root, the pending member of the open object, or nowhere
    // inside a dropped container. The target pointers stay valid because a parent gets no new
    // member while its child is open.
    json* slot() {
        if (frames_.empty()) return &root;
        Frame& f = frames_.back();
        return f.target ? &(*f.target)[f.pending] : nullptr;
    }

    // A value without a slot still counts as success, so that the rest of the text is parsed and
    // checked.
    bool put(json v) {
        if (json* s = slot()) *s = std::move(v);
        return true;
    }

    bool open(bool object) {
        // Checked before the push: 32 containers may be open at once, and the 33rd is refused.
        if (frames_.size() >= kMaxDepth) return false;
        json* s = slot();
        json* target = nullptr;
        if (s) {
            // The top object opens with no frames and its direct members with one, so both are
            // kept. In {"wrap":{"ct":{"a":1}}} the innermost object opens with two, "ct" becomes
            // an empty array, and get_text then refuses it.
            if (object && frames_.size() < 2) {
                *s = json::object();
                target = s;
            } else {
                *s = json::array();
            }
        }
        frames_.push_back({object ? target : nullptr, {}, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }
};

std::optional<json> read_object(std::string_view text) {
    StrictReader reader;
    bool ok = false;
    try {
        // The final true makes text left after the value an error, so "{} x" is refused.
        ok = json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!ok || !reader.root.is_object()) return std::nullopt;
    return std::move(reader.root);
}

bool get_text(const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool get_u32(const json& o, const char* key, uint32_t& out) {
    auto it = o.find(key);
    // nlohmann stores only non-negative integers as unsigned, so -1 and 1.0 fail here, while
    // 4294967296 fails the range check below.
    if (it == o.end() || !it->is_number_unsigned()) return false;
    uint64_t v = it->get<uint64_t>();
    if (v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

std::optional<Envelope> envelope_of(const json& o) {
    // The member handed in may be of any JSON type, since callers check only that it exists or is
    // not null.
    if (!o.is_object()) return std::nullopt;
    Envelope e;
    if (!get_u32(o, "v", e.v) || !get_text(o, "alg", e.alg) || !get_text(o, "nonce", e.nonce) ||
        !get_text(o, "ct", e.ct))
        return std::nullopt;
    return e;
}

// The key is written unescaped, so it must be plain text. In the value, bytes that are not valid
// UTF-8 become U+FFFD; with the default handler dump would throw.
void put_text(std::string& out, const char* key, const std::string& value) {
    out += '"';
    out += key;
    out += "\":";
    out += json(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

void put_u32(std::string& out, const char* key, uint32_t value) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
}

}  // namespace

std::optional<Envelope> read_envelope(std::string_view text) {
    std::optional<json> o = read_object(text);
    if (!o) return std::nullopt;
    return envelope_of(*o);
}

std::optional<VaultRecord> read_record(std::string_view text) {
    std::optional<json> o = read_object(text);
    if (!o) return std::nullopt;
    VaultRecord r;
    if (!get_u32(*o, "v", r.v) || !get_text(*o, "vault_id", r.vault_id)) return std::nullopt;
    auto kdf = o->find("kdf");
    if (kdf == o->end() || !kdf->is_object()) return std::nullopt;
    if (!get_text(*kdf, "alg", r.kdf.alg) || !get_u32(*kdf, "m", r.kdf.m) || !get_u32(*kdf, "t", r.kdf.t) ||
        !get_u32(*kdf, "p", r.kdf.p) || !get_text(*kdf, "salt", r.kdf.salt))
        return std::nullopt;
    auto wrap = o->find("wrap");
    if (wrap == o->end()) return std::nullopt;
    std::optional<Envelope> w = envelope_of(*wrap);
    if (!w) return std::nullopt;
    r.wrap = std::move(*w);
    auto rec = o->find("recovery");
    // Absent and null both mean no recovery envelope. One that is present but malformed fails the
    // whole record, so damage is not mistaken for absence.
    if (rec != o->end() && !rec->is_null()) {
        r.recovery = envelope_of(*rec);
        if (!r.recovery) return std::nullopt;
    }
    return r;
}

std::string envelope_text(const Envelope& e) {
    std::string out = "{";
    put_u32(out, "v", e.v);
    // The comma is appended while the argument is evaluated, so it lands before the key.
    put_text(out += ',', "alg", e.alg);
    put_text(out += ',', "nonce", e.nonce);
    put_text(out += ',', "ct", e.ct);
    return out += '}';
}

// Leaves out "recovery" when there is none, and nests objects just one level below the top, which
// is as deep as StrictReader keeps them.
std::string record_text(const VaultRecord& r) {
    std::string out = "{";
    put_u32(out, "v", r.v);
    put_text(out += ',', "vault_id", r.vault_id);
    out += ",\"kdf\":{";
    put_text(out, "alg", r.kdf.alg);
    put_u32(out += ',', "m", r.kdf.m);
    put_u32(out += ',', "t", r.kdf.t);
    put_u32(out += ',', "p", r.kdf.p);
    put_text(out += ',', "salt", r.kdf.salt);
    out += "},\"wrap\":";
    out += envelope_text(r.wrap);
    if (r.recovery) {
        out += ",\"recovery\":";
        out += envelope_text(*r.recovery);
    }
    return out += '}';
}

}  // namespace zirn::vault::detail
