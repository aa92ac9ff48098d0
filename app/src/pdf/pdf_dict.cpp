/*
 * Reads PDF values as stretches of source text and spells out new values for writing. A Scanner
 * puts qpdf's tokenizer over borrowed bytes; value_span finds where a value begins and ends,
 * value_text copies that stretch, and dict_here gathers names and values into a Dict. These
 * helpers share the scanner's position: each one that succeeds leaves it just behind what it took,
 * and the next goes on from there. RawReader asks qpdf's cross-reference table where an object
 * lies, then runs the same helpers over the file's bytes or over a decoded object stream.
 */
#include "pdf/pdf_dict.h"

#include <cmath>
#include <cstdio>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <cstdio>
#include <memory>
#include <set>

namespace tomel::pdf {
namespace {

using TT = QPDFTokenizer::token_type_e;

// qpdf's tokenizer over borrowed bytes; the tokenizer reports where each
// token began, which is what lets values be copied as written.
class Scanner {
public:
    // The cast only satisfies Buffer's constructor, which neither copies nor owns the bytes, so
    // they must outlive the scanner. With allowEOF the end of input arrives as a tt_eof token,
    // which value_span and at_end test for.
    explicit Scanner(std::string_view text)
        : text_(text),
          buffer_(const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(text.data())), text.size()),
          input_(std::make_shared<BufferInputSource>("pdf", &buffer_)) {
        tokenizer_.allowEOF();
    }
    // A copy would share input_, which points into the first scanner's buffer_.
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The last argument lets a malformed token come back as tt_bad instead of being thrown.
    QPDFTokenizer::Token next() { return tokenizer_.readToken(input_, "pdf", true); }
    // Belongs to the token last read, so value_span takes it before reading on.
    std::size_t start() const { return static_cast<std::size_t>(input_->getLastOffset()); }
    std::size_t pos() const { return static_cast<std::size_t>(input_->tell()); }
    void seek(std::size_t at) { input_->seek(static_cast<qpdf_offset_t>(at), SEEK_SET); }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
    Buffer buffer_;
    std::shared_ptr<BufferInputSource> input_;
    QPDFTokenizer tokenizer_;
};

struct Span {
    std::size_t start, end;
};

Result<Span> value_span(Scanner& s) {
    auto t = s.next();
    const std::size_t start = s.start();
    switch (t.getType()) {
    case TT::tt_dict_open:
    case TT::tt_array_open: {
        // The stack holds the brackets still open, so each close is checked against its own kind:
        // [<</A [1]>>] grows it to three and empties it at the last bracket. Brackets inside
        // strings do not count, as a string is one token.
        std::vector<TT> open{t.getType()};
        while (!open.empty()) {
            auto u = s.next();
            switch (u.getType()) {
            case TT::tt_dict_open:
            case TT::tt_array_open: open.push_back(u.getType()); break;
            case TT::tt_dict_close:
                if (open.back() != TT::tt_dict_open) return Result<Span>::fail("a dictionary closes an array");
                open.pop_back();
                break;
            case TT::tt_array_close:
                if (open.back() != TT::tt_array_open) return Result<Span>::fail("an array closes a dictionary");
                open.pop_back();
                break;
            case TT::tt_eof: return Result<Span>::fail("an object is not closed");
            case TT::tt_bad: return Result<Span>::fail(u.getErrorMessage());
            default: break;
            }
        }
        return Result<Span>::ok({start, s.pos()});
    }
    case TT::tt_integer: {
        // An integer may open a reference, so two more tokens are tried. 12 0 R is taken whole; in
        // 12 0 5 the third token is no R, and the scanner goes back so that the next value starts
        // at 0.
        const std::size_t end = s.pos();
        if (s.next().getType() == TT::tt_integer && s.next().isWord("R")) return Result<Span>::ok({start, s.pos()});
        s.seek(end);
        return Result<Span>::ok({start, end});
    }
    case TT::tt_real:
    case TT::tt_name:
    case TT::tt_string:
    case TT::tt_null:
    case TT::tt_bool: return Result<Span>::ok({start, s.pos()});
    case TT::tt_bad: return Result<Span>::fail(t.getErrorMessage());
    default: return Result<Span>::fail("no object where one was expected");
    }
}

Result<std::string> value_text(Scanner& s) {
    auto span = value_span(s);
    if (!span) return Result<std::string>::fail(span.error());
    return Result<std::string>::ok(std::string(s.text().substr(span->start, span->end - span->start)));
}

Result<Dict> dict_here(Scanner& s) {
    if (s.next().getType() != TT::tt_dict_open) return Result<Dict>::fail("no dictionary where one was expected");
    Dict dict;
    for (;;) {
        auto key = s.next();
        if (key.getType() == TT::tt_dict_close) return Result<Dict>::ok(std::move(dict));
        if (key.getType() != TT::tt_name) return Result<Dict>::fail("a dictionary key is not a name");
        auto value = value_text(s);
        if (!value) return Result<Dict>::fail(value.error());
        // Duplicate keys are all kept in file order; get and set then act on the first.
        dict.append({key.getValue().substr(1), key.getRawValue(), std::move(*value)});
    }
}

// "n g obj" at the scanner's position, for exactly this id when one is given.
bool object_header(Scanner& s, std::optional<QPDFObjGen> id) {
    auto n = s.next();
    auto g = s.next();
    // On success the scanner stands just behind obj, where the object's value begins.
    if (!n.isInteger() || !g.isInteger() || !s.next().isWord("obj")) return false;
    if (!id) return true;
    return n.getValue() == std::to_string(id->getObj()) && g.getValue() == std::to_string(id->getGen());
}

std::string id_text(QPDFObjGen id) { return std::to_string(id.getObj()) + " " + std::to_string(id.getGen()); }

bool at_end(Scanner& s) { return s.next().getType() == TT::tt_eof; }

}  // namespace

// The pointer leads into entries_, so a later set or append may leave it dangling.
const std::string* Dict::get(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.key == key) return &e.value;
    return nullptr;
}

void Dict::set(std::string_view key, std::string value_text) {
    for (auto& e : entries_)
        if (e.key == key) {
            e.value = std::move(value_text);
            return;
        }
    entries_.push_back({std::string(key), name_text(key), std::move(value_text)});
}

std::string Dict::text() const {
    std::string out = "<<";
    // The space keeps a key and a value such as 5 apart; the next key needs none before it, as its
    // slash ends the value.
    for (const auto& e : entries_) out += e.written_key + " " + e.value;
    return out + ">>";
}

std::string name_text(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "/";
    for (unsigned char c : name) {
        // A # must be escaped as well, since it starts an escape; A B becomes /A#20B. Being
        // unsigned, bytes from 0x80 up fail the c < 0x7F test and are escaped too.
        const bool plain = c > 0x20 && c < 0x7F && std::string_view("()<>[]{}/%#").find(c) == std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '#';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string reference_text(QPDFObjGen id) { return id_text(id) + " R"; }

std::string literal_string_text(std::string_view bytes) {
    std::string out = "(";
    for (char c : bytes) {
        if (c == '\\' || c == '(' || c == ')') out += '\\';
        if (c == '\r') out += "\\r";  // a bare CR would be read back as LF
        else out += c;
    }
    return out + ")";
}

std::string hex_string_text(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "<";
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out + ">";
}

std::string real_text(double value) {
    const float f = static_cast<float>(value);
    if (!std::isfinite(f)) return "0";
    char buffer[64];
    // Fixed notation because PDF numbers have no exponent. 100 prints as 100.000000; trimming
    // zeros stops at the point, which keeps those of 100, then the point goes. -0.0000001 ends as
    // -0 and is turned into 0.
    std::snprintf(buffer, sizeof buffer, "%.6f", static_cast<double>(f));
    std::string out = buffer;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    if (out == "-0") out = "0";
    return out;
}

std::string stream_text(Dict dict, std::string_view data) {
    // /Length counts the data alone, without the line break before endstream. The dictionary came
    // by value, so the caller's is unchanged.
    dict.set("Length", std::to_string(data.size()));
    std::string out = dict.text() + "\nstream\n";
    out.append(data);
    out += "\nendstream";
    return out;
}

std::optional<QPDFObjGen> parse_reference(std::string_view value_text) {
    Scanner s(value_text);
    auto n = s.next();
    auto g = s.next();
    if (!n.isInteger() || !g.isInteger() || !s.next().isWord("R") || !at_end(s)) return std::nullopt;
    try {
        // std::stoi throws on a number too large for int, which gives no reference.
        return QPDFObjGen(std::stoi(n.getValue()), std::stoi(g.getValue()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> parse_string(std::string_view value_text) {
    Scanner s(value_text);
    auto t = s.next();
    if (t.getType() != TT::tt_string || !at_end(s)) return std::nullopt;
    return t.getValue();
}

Result<Dict> parse_dict(std::string_view text) {
    Scanner s(text);
    return dict_here(s);
}

Result<std::string> RawReader::object_text(QPDFObjGen id) {
    using R = Result<std::string>;
    try {
        // Fetched at the first call and kept, so objects looked up later go by the table as it was
        // then.
        if (!xref_) xref_ = doc_.getXRefTable();
        auto entry = xref_->find(id);
        if (entry == xref_->end()) return R::fail("object " + id_text(id) + " is not in the file");
        if (entry->second.getType() == 1) {
            const auto offset = static_cast<std::size_t>(entry->second.getOffset());
            Scanner s(bytes_);
            if (offset >= bytes_.size()) return R::fail("object " + id_text(id) + " lies past the end of the file");
            s.seek(offset);
            // The header is checked so that a wrong offset gives an error and not another object's
            // text.
            if (!object_header(s, id)) return R::fail("object " + id_text(id) + " is not where the file says");
            return value_text(s);
        }
        if (entry->second.getType() != 2) return R::fail("object " + id_text(id) + " is free");

        QPDFObjectHandle container = doc_.getObject(entry->second.getObjStreamNumber(), 0);
        if (!container.isStream()) return R::fail("the object stream of " + id_text(id) + " is not a stream");
        QPDFObjectHandle first = container.getDict().getKey("/First");
        QPDFObjectHandle count = container.getDict().getKey("/N");
        if (!first.isInteger() || !count.isInteger()) return R::fail("an object stream has no /First or /N");
        std::shared_ptr<Buffer> data = container.getStreamData(qpdf_dl_generalized);
        std::string_view decoded(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        Scanner s(decoded);
        // The stream opens with /N pairs of object number and offset, offsets counting from
        // /First. With /First 20 and pairs 7 0 9 15, object 9 begins at 20 + 15 = 35.
        for (long long i = 0; i < count.getIntValue(); ++i) {
            auto number = s.next();
            auto offset = s.next();
            if (!number.isInteger() || !offset.isInteger()) break;
            if (number.getValue() != std::to_string(id.getObj())) continue;
            const long long at = first.getIntValue() + std::stoll(offset.getValue());
            if (at < 0 || static_cast<std::size_t>(at) >= decoded.size()) break;
            s.seek(static_cast<std::size_t>(at));
            return value_text(s);
        }
        return R::fail("object " + id_text(id) + " is not in its object stream");
    } catch (const std::exception& e) {
        return R::fail(e.what());
    }
}

Result<RawReader::Found> RawReader::dict_object(QPDFObjGen id) {
    std::set<QPDFObjGen> seen{id};
    for (;;) {
        auto text = object_text(id);
        if (!text) return Result<Found>::fail(text.error());
        if (auto next = parse_reference(*text)) {
            // Each object may be entered once, the starting one included: 5 to 6 to 5 fails at the
            // second 5.
            if (!seen.insert(*next).second) return Result<Found>::fail("object " + id_text(id) + " refers in a circle");
            id = *next;
            continue;
        }
        // A stream object yields its dictionary, since its value text ends at >> before the stream
        // keyword.
        auto dict = parse_dict(*text);
        if (!dict) return Result<Found>::fail("object " + id_text(id) + " is not a dictionary");
        return Result<Found>::ok({id, std::move(*dict)});
    }
}

Result<Dict> dict_at(std::string_view bytes, std::size_t offset) {
    if (offset >= bytes.size()) return Result<Dict>::fail("an offset lies past the end of the file");
    Scanner s(bytes);
    s.seek(offset);
    if (s.next().getType() != TT::tt_dict_open) {
        s.seek(offset);
        if (!object_header(s, std::nullopt)) return Result<Dict>::fail("no dictionary at offset " + std::to_string(offset));
    } else {
        // dict_here reads the opening << itself, so the scanner goes back to it; in the other
        // branch object_header has left it behind obj.
        s.seek(offset);
    }
    return dict_here(s);
}

bool object_header_at(std::string_view bytes, std::size_t offset, QPDFObjGen id) {
    if (offset >= bytes.size()) return false;
    Scanner s(bytes);
    s.seek(offset);
    return object_header(s, id);
}

}  // namespace tomel::pdf
