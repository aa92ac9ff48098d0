#include "verify/der.h"

namespace tomel {

namespace {

using R = Result<DerElement>;

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// One element at the start of `in` (its parent's remaining bytes).
R parse(std::string_view in, DerBudget& budget, int depth) {
    if (budget.elements == 0) return R::fail("it has too many elements");
    --budget.elements;
    if (in.size() < 2) return R::fail("an element is cut short");
    DerElement e;
    e.tag = byte_at(in, 0);
    if ((e.tag & 0x1F) == 0x1F) return R::fail("it uses a tag number above 30");
    if (e.tag == 0) return R::fail("an end-of-contents mark is out of place");
    const uint8_t first = byte_at(in, 1);
    size_t header = 2;
    if (first == 0x80) {
        if (!e.constructed()) return R::fail("a primitive element has an indefinite length");
        if (depth + 1 > budget.depth) return R::fail("it is nested too deeply");
        std::string_view rest = in.substr(header);
        size_t used = 0;
        for (;;) {
            if (rest.size() - used < 2) return R::fail("an indefinite length has no end");
            if (byte_at(rest, used) == 0 && byte_at(rest, used + 1) == 0) break;
            R child = parse(rest.substr(used), budget, depth + 1);
            if (!child) return child;
            used += child->whole.size();
        }
        e.indefinite = true;
        e.content = rest.substr(0, used);
        e.whole = in.substr(0, header + used + 2);
        return R::ok(e);
    }
    size_t length = first;
    if (first > 0x80) {
        const size_t n = first & 0x7F;
        if (n > 4) return R::fail("a length takes more than four octets");
        if (in.size() < 2 + n) return R::fail("a length is cut short");
        length = 0;
        for (size_t i = 0; i < n; ++i) length = length << 8 | byte_at(in, 2 + i);
        header += n;
    }
    if (length > in.size() - header) return R::fail("a length runs past its parent");
    e.content = in.substr(header, length);
    e.whole = in.substr(0, header + length);
    return R::ok(e);
}

}  // namespace

Result<DerElement> DerReader::next() {
    R e = parse(rest_, *budget_, depth_);
    if (e) rest_.remove_prefix(e->whole.size());
    return e;
}

Result<DerElement> DerReader::expect(uint8_t tag, const char* what) {
    if (peek() != tag) return R::fail(std::string(what) + " is missing");
    return next();
}

Result<DerReader> DerReader::enter(const DerElement& e) const {
    using RR = Result<DerReader>;
    if (!e.constructed()) return RR::fail("a primitive element was read as constructed");
    if (depth_ + 1 > budget_->depth) return RR::fail("it is nested too deeply");
    return RR::ok(DerReader(e.content, *budget_, depth_ + 1));
}

Result<DerElement> der_first(std::string_view bytes, DerBudget& budget) { return parse(bytes, budget, 0); }

void der_append_length(std::string& out, size_t length) {
    if (length < 0x80) {
        out += static_cast<char>(length);
        return;
    }
    char digits[sizeof(size_t)];
    int n = 0;
    for (size_t v = length; v; v >>= 8) digits[n++] = static_cast<char>(v & 0xFF);
    out += static_cast<char>(0x80 | n);
    while (n) out += digits[--n];
}

std::string der_tlv(uint8_t tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    der_append_length(out, content.size());
    out += content;
    return out;
}

namespace {

Result<std::string> reencode(const DerElement& e, DerBudget& budget, int depth, int tag) {
    using RS = Result<std::string>;
    std::string content;
    if (!e.constructed()) {
        content = e.content;
    } else {
        if (depth + 1 > budget.depth) return RS::fail("it is nested too deeply");
        DerReader kids(e.content, budget, depth + 1);
        while (!kids.done()) {
            R kid = kids.next();
            if (!kid) return RS::fail(kid.error());
            RS part = reencode(*kid, budget, depth + 1, -1);
            if (!part) return part;
            content += *part;
        }
    }
    std::string out(1, static_cast<char>(tag >= 0 ? tag : e.tag));
    der_append_length(out, content.size());
    out += content;
    return RS::ok(std::move(out));
}

}  // namespace

Result<std::string> der_reencode(const DerElement& e, DerBudget& budget, int tag) { return reencode(e, budget, 0, tag); }

std::string der_oid_text(std::string_view c) {
    if (c.empty() || byte_at(c, c.size() - 1) & 0x80) return {};
    std::string out;
    bool first = true;
    uint64_t v = 0;
    size_t digits = 0;
    for (size_t i = 0; i < c.size(); ++i) {
        const uint8_t b = byte_at(c, i);
        if (digits == 0 && b == 0x80) return {};  // a padded arc is not DER
        if (++digits > 9) return {};              // beyond 63 bits
        v = v << 7 | (b & 0x7F);
        if (b & 0x80) continue;
        if (first) {
            const uint64_t top = v < 40 ? 0 : v < 80 ? 1 : 2;
            out = std::to_string(top) + "." + std::to_string(v - 40 * top);
            first = false;
        } else {
            out += "." + std::to_string(v);
        }
        v = 0;
        digits = 0;
    }
    return out;
}

}  // namespace tomel
