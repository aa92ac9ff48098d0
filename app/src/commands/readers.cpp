#include "commands/readers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "zirn/text.h"

namespace tomel {

using nlohmann::json;

BodyBytes BodyBytes::borrowed(std::string_view raw) {
    BodyBytes b;
    b.borrowed_ = raw;
    return b;
}

BodyBytes BodyBytes::owned(std::string bytes) {
    BodyBytes b;
    b.owned_ = true;
    b.bytes_ = std::move(bytes);
    return b;
}

std::optional<std::string> request_header_value(const shell::Request& request, std::string_view name) {
    std::optional<std::string_view> value = request.header(name);
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return std::string(*value);
}

std::optional<std::string> request_name_header(const shell::Request& request, std::string_view name) {
    std::optional<std::string> value = request_header_value(request, name);
    if (!value) return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < value->size(); ++i) {
        char c = (*value)[i];
        if (c != '%') {
            out += c;
            continue;
        }
        int hi = i + 2 < value->size() ? hex((*value)[i + 1]) : -1;
        int lo = hi >= 0 ? hex((*value)[i + 2]) : -1;
        if (lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!zirn::is_valid_utf8(out)) return std::nullopt;
    for (unsigned char c : out)
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::nullopt;
    return out;
}

Expected<std::string> request_header_text(const shell::Request& request, std::string_view name) {
    if (auto v = request_header_value(request, name)) return *v;
    return fail("the save did not say its " + std::string(name));
}

Expected<std::optional<uint64_t>> request_length_header(const shell::Request& request, std::string_view name) {
    if (!request.header(name)) return std::optional<uint64_t>();
    std::optional<std::string> v = request_header_value(request, name);
    const bool plain = v && !v->empty() && v->size() <= 19 && (v->size() == 1 || (*v)[0] != '0') &&
                       std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!plain) return fail("the save did not say its " + std::string(name));
    return std::optional<uint64_t>(std::stoull(*v));
}

Expected<std::string> request_call_header_text(const shell::Request& request, std::string_view name) {
    if (auto v = request_header_value(request, name)) return *v;
    return fail("the call did not say its " + std::string(name));
}

namespace {

std::optional<unsigned char> byte_value(const json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    auto n = v.get<uint64_t>();
    if (n > 255) return std::nullopt;
    return static_cast<unsigned char>(n);
}

// "0", or digits without a leading zero: one spelling per index, so the
// members name each position exactly once.
std::optional<uint64_t> plain_index(const std::string& key) {
    if (key.empty() || key.size() > 19 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
    uint64_t n = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

std::optional<std::string> bytes_from_json(const json& body) {
    if (body.is_array()) {
        std::string out;
        out.reserve(body.size());
        for (const json& v : body) {
            auto b = byte_value(v);
            if (!b) return std::nullopt;
            out += static_cast<char>(*b);
        }
        return out;
    }
    if (body.is_object()) {
        std::string out(body.size(), '\0');
        for (auto it = body.begin(); it != body.end(); ++it) {
            auto index = plain_index(it.key());
            auto b = byte_value(it.value());
            if (!index || *index >= out.size() || !b) return std::nullopt;
            out[*index] = static_cast<char>(*b);
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<BodyBytes> request_body_bytes(const shell::Request& request) {
    if (request.raw) return BodyBytes::borrowed(request.body);
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return std::nullopt;
    auto bytes = bytes_from_json(body);
    if (!bytes) return std::nullopt;
    return BodyBytes::owned(std::move(*bytes));
}

}  // namespace tomel
