/*
 * Checks a JSON request member by member and copies it into a SignRequest, stopping at the first
 * thing that does not fit. The small readers each take one kind of value and return a reason,
 * where an empty one means success. Outer readers put their own field's name in front, so the
 * final text shows the path to the fault. Whether the values make sense for a document is left to
 * the signing code.
 */
#include "signing/request.h"

#include <nlohmann/json.hpp>

#include "op_args.h"

#include "zirn/text.h"

namespace tomel {
namespace {

using json = nlohmann::json;
using Reason = std::optional<std::string>;

// Nested calls build a path, such as "field `appearance`: field `images`: missing field `rgb`".
std::string in_field(const char* field, const std::string& why) { return "field `" + std::string(field) + "`: " + why; }

std::string expected(std::string_view what, const json& found) { return shell::expected_found(what, found); }

// On failure out may be partly filled, so callers give up the record they were building. The
// corners may come in either order; pades_sign sorts those of rect.
Reason read_rect(const json& v, const char* field, Rect& out) {
    if (!v.is_array() || v.size() != 4) return in_field(field, expected("an array of 4 numbers", v));
    for (size_t i = 0; i < 4; ++i) {
        if (!v[i].is_number()) return in_field(field, expected("a number", v[i]));
        out[i] = v[i].get<double>();
    }
    return std::nullopt;
}

Reason read_u32(const json& v, const char* field, uint32_t& out) {
    // -1, 4294967296 and 3.0 are all refused, the last because it is a floating-point number. The
    // sign is tested before the value is read as unsigned, as a negative one would turn into a
    // huge number.
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) ||
        (v.is_number_unsigned() && v.get<uint64_t>() > 0xFFFFFFFFull))
        return in_field(field, expected("an integer from 0 to 4294967295", v));
    out = static_cast<uint32_t>(v.get<uint64_t>());
    return std::nullopt;
}

Reason read_text(const json& v, const char* field, std::string& out) {
    if (!v.is_string()) return in_field(field, expected("a string", v));
    out = v.get<std::string>();
    return std::nullopt;
}

// Required members: missing is refused, null too.
const json* member(const json& record, const char* key) {
    // A null member is found and returned like another value. Required ones then fail their type
    // check, while optional ones need a test for null by the caller.
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

Reason read_image(const json& v, ImageIn& out) {
    if (!v.is_object()) return expected("struct ImageIn", v);
    // All required names are checked first, because operator[] on a const object must not be used
    // with a missing key.
    for (const char* key : {"name", "width", "height", "rgb"})
        if (!member(v, key)) return "missing field `" + std::string(key) + "`";
    if (auto r = read_text(v["name"], "name", out.name)) return r;
    if (auto r = read_u32(v["width"], "width", out.width)) return r;
    if (auto r = read_u32(v["height"], "height", out.height)) return r;
    if (auto r = read_text(v["rgb"], "rgb", out.rgb)) return r;
    if (const json* a = member(v, "alpha"); a && !a->is_null()) {
        std::string alpha;
        if (auto r = read_text(*a, "alpha", alpha)) return r;
        out.alpha = std::move(alpha);
    }
    return std::nullopt;
}

Reason read_appearance(const json& v, Appearance& out) {
    if (!v.is_object()) return expected("struct Appearance", v);
    for (const char* key : {"bbox", "content"})
        if (!member(v, key)) return "missing field `" + std::string(key) + "`";
    if (auto r = read_rect(v["bbox"], "bbox", out.bbox)) return r;
    // The JSON text is UTF-8, where "é" takes the two bytes C3 A9; the content stream gets the
    // single byte E9.
    std::string utf8;
    if (auto r = read_text(v["content"], "content", utf8)) return r;
    // One byte per character: the page sends WinAnsi codes as characters.
    // A character above 255 cannot come from it and is written as "?".
    for (char32_t c : zirn::utf8_decode_lossy(utf8)) out.content += c <= 0xFF ? static_cast<char>(c) : '?';
    // Images may be left out, but null is refused here, unlike a null alpha in read_image.
    if (const json* images = member(v, "images")) {
        if (!images->is_array()) return in_field("images", expected("a sequence", *images));
        for (const json& image : *images) {
            ImageIn in;
            if (auto r = read_image(image, in)) return in_field("images", *r);
            out.images.push_back(std::move(in));
        }
    }
    return std::nullopt;
}

}  // namespace

Result<SignRequest> read_sign_request(const json& v) {
    using R = Result<SignRequest>;
    if (!v.is_object()) return R::fail(expected("struct Request", v));
    SignRequest out;
    // For the request's own members null counts as absent, so a form can send empty fields as
    // null. Keys not asked for below are ignored.
    auto given = [&](const char* key) -> const json* {
        const json* m = member(v, key);
        return m && !m->is_null() ? m : nullptr;
    };
    // The buffer is shared by the four texts; each slot gets its copy only after a successful
    // read.
    std::string text;
    for (auto [key, slot] : {std::pair{"field", &out.field}, std::pair{"reason", &out.reason},
                             std::pair{"location", &out.location}, std::pair{"contact", &out.contact}})
        if (const json* m = given(key)) {
            if (auto r = read_text(*m, key, text)) return R::fail(*r);
            *slot = text;
        }
    // Page 0 passes here. pades_sign counts pages from 1 and refuses it when placing a visible
    // signature.
    if (const json* m = given("page")) {
        uint32_t page = 0;
        if (auto r = read_u32(*m, "page", page)) return R::fail(*r);
        out.page = page;
    }
    for (auto [key, slot] : {std::pair{"rect", &out.rect}, std::pair{"at", &out.at}})
        if (const json* m = given(key)) {
            Rect r{};
            if (auto why = read_rect(*m, key, r)) return R::fail(*why);
            *slot = r;
        }
    if (const json* m = given("appearance")) {
        Appearance a;
        if (auto r = read_appearance(*m, a)) return R::fail(in_field("appearance", *r));
        out.appearance = std::move(a);
    }
    return R::ok(std::move(out));
}

}  // namespace tomel
