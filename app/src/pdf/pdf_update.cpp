/*
 * Builds an incremental update: new and changed objects and one cross-reference section, to follow
 * the file's unchanged bytes. begin checks the file, notes where its last section starts and picks
 * the first free number; add and replace collect object bodies; write lays them out in the order
 * collected, recording each offset for the section, which takes the form of the file's last one.
 * parse_without_repair opens plain bytes, or a head and tail read as one file, with qpdf's
 * recovery off so that damage is not silently mended.
 */
#include "pdf/pdf_update.h"

#include <qpdf/InputSource.hh>
#include <qpdf/QPDFExc.hh>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

namespace tomel::pdf {
namespace {

bool is_pdf_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// Gives s.size() when only space is left, a position substr still accepts and which yields an
// empty view there.
std::size_t skip_space(std::string_view s, std::size_t at) {
    while (at < s.size() && is_pdf_space(s[at])) ++at;
    return at;
}

std::string id_text(QPDFObjGen id) { return std::to_string(id.getObj()) + " " + std::to_string(id.getGen()); }

// Runs of consecutive numbers: {first, count}.
std::vector<std::pair<int, int>> runs(const std::vector<int>& sorted) {
    std::vector<std::pair<int, int>> out;
    for (int n : sorted) {
        // 3, 4, 7 gives {3, 2} and {7, 1}. Numbers must ascend without repeats, as the keys of
        // by_number do.
        if (!out.empty() && out.back().first + out.back().second == n) ++out.back().second;
        else out.push_back({n, 1});
    }
    return out;
}

// 0x1234 in width 3 becomes 00 12 34. Bytes above the width are dropped, so the caller picks a
// width that holds the value.
void put_big_endian(std::string& out, unsigned long long value, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

namespace {

// The file as two pieces read as one, so a written update can be parsed
// without first joining it to the (large) bytes before it.
class TwoPieceSource : public InputSource {
public:
    // Both pieces are borrowed and must outlive the QPDF, which may fetch objects from them after
    // parsing.
    TwoPieceSource(std::string_view head, std::string_view tail) : head_(head), tail_(tail) {}

    qpdf_offset_t findAndSkipNextEOL() override {
        const qpdf_offset_t end = size();
        if (cur_ >= end) {
            last_offset = cur_ = end;
            return end;
        }
        while (cur_ < end && !is_eol(at(cur_))) ++cur_;
        if (cur_ >= end) return end;
        // The offset returned is that of the first line-end byte, while the cursor moves past the
        // whole run: with line ends at 2 and 3, the result is 2 and the cursor stands at 4.
        const qpdf_offset_t found = cur_;
        while (cur_ < end && is_eol(at(cur_))) ++cur_;
        return found;
    }
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return cur_; }
    void seek(qpdf_offset_t offset, int whence) override {
        qpdf_offset_t to = whence == SEEK_SET ? offset : whence == SEEK_END ? size() + offset : cur_ + offset;
        if (to < 0) throw std::runtime_error(name_ + ": seek before the start");
        cur_ = to;
    }
    void rewind() override { cur_ = 0; }
    size_t read(char* buffer, size_t length) override {
        // qpdf takes the start of what was read from last_offset, so it is set before cur_ moves.
        last_offset = cur_;
        size_t done = 0;
        while (done < length && cur_ < size()) {
            const auto [piece, from] = locate(cur_);
            const size_t n = std::min(length - done, piece.size() - from);
            std::memcpy(buffer + done, piece.data() + from, n);
            done += n;
            cur_ += static_cast<qpdf_offset_t>(n);
        }
        return done;
    }
    void unreadCh(char) override {
        if (cur_ == 0) throw std::runtime_error(name_ + ": unread before the start");
        --cur_;
    }

private:
    static bool is_eol(char c) { return c == '\r' || c == '\n'; }
    qpdf_offset_t size() const { return static_cast<qpdf_offset_t>(head_.size() + tail_.size()); }
    std::pair<std::string_view, size_t> locate(qpdf_offset_t offset) const {
        const auto o = static_cast<size_t>(offset);
        // Offset head_.size() must go to the tail: sent to the head it would leave zero bytes to
        // copy, and the loop in read would never end.
        return o < head_.size() ? std::pair{head_, o} : std::pair{tail_, o - head_.size()};
    }
    char at(qpdf_offset_t offset) const {
        const auto [piece, from] = locate(offset);
        return piece[from];
    }

    std::string_view head_, tail_;
    qpdf_offset_t cur_ = 0;
    std::string name_ = "the file";
};

Result<std::unique_ptr<QPDF>> parse_source(const std::function<void(QPDF&)>& process) {
    using R = Result<std::unique_ptr<QPDF>>;
    auto doc = std::make_unique<QPDF>();
    try {
        // Set before process runs, since qpdf would otherwise rebuild a damaged cross-reference
        // table by itself while parsing.
        doc->setAttemptRecovery(false);
        doc->setSuppressWarnings(true);
        process(*doc);
        return R::ok(std::move(doc));
    } catch (const QPDFExc& e) {
        // A password failure gets its own fixed text, so callers can tell it from damage.
        if (e.getErrorCode() == qpdf_e_password) return R::fail(std::string(kNeedsPassword));
        return R::fail(e.what());
    } catch (const std::exception& e) {
        return R::fail(e.what());
    }
}

}  // namespace

Result<std::unique_ptr<QPDF>> parse_without_repair(std::string_view bytes) {
    return parse_source([&](QPDF& doc) { doc.processMemoryFile("the file", bytes.data(), bytes.size()); });
}

Result<std::unique_ptr<QPDF>> parse_without_repair(std::string_view head, std::string_view tail) {
    return parse_source(
        [&](QPDF& doc) { doc.processInputSource(std::make_shared<TwoPieceSource>(head, tail)); });
}

std::string WrittenUpdate::joined() const {
    std::string out;
    out.reserve(head.size() + tail.size());
    out.append(head);
    out.append(tail);
    return out;
}

Result<LastRevision> read_last_revision(std::string_view bytes) {
    using R = Result<LastRevision>;
    const auto keyword = bytes.rfind("startxref");
    if (keyword == std::string_view::npos) return R::fail("the file has no startxref");
    std::size_t at = skip_space(bytes, keyword + 9);
    std::size_t digits_end = at;
    while (digits_end < bytes.size() && bytes[digits_end] >= '0' && bytes[digits_end] <= '9') ++digits_end;
    // The limit of 15 digits keeps std::stoull from overflowing and throwing.
    if (digits_end == at || digits_end - at > 15) return R::fail("the file's startxref holds no offset");
    LastRevision last;
    last.startxref = std::stoull(std::string(bytes.substr(at, digits_end - at)));
    if (last.startxref >= bytes.size()) return R::fail("the file's startxref points past its end");

    const std::size_t section = skip_space(bytes, last.startxref);
    if (bytes.substr(section, 4) == "xref") {
        const auto trailer = bytes.find("trailer", section);
        if (trailer == std::string_view::npos) return R::fail("the last cross-reference table has no trailer");
        auto dict = dict_at(bytes, skip_space(bytes, trailer + 7));
        if (!dict) return R::fail("the last trailer cannot be read (" + dict.error() + ")");
        last.form = XrefForm::Table;
        last.trailer = std::move(*dict);
        return R::ok(std::move(last));
    }
    auto dict = dict_at(bytes, section);
    const std::string* type = dict ? dict->get("Type") : nullptr;
    if (!type || *type != "/XRef") return R::fail("the file's startxref does not point at a cross-reference section");
    last.form = XrefForm::Stream;
    last.trailer = std::move(*dict);
    return R::ok(std::move(last));
}

Result<IncrementalUpdate> IncrementalUpdate::begin(std::string_view bytes, QPDF& doc) {
    using R = Result<IncrementalUpdate>;
    try {
        // Bodies are written as given, with no encryption step, so an encrypted file is turned
        // down.
        if (doc.getTrailer().hasKey("/Encrypt")) return R::fail("the file is encrypted");
        auto last = read_last_revision(bytes);
        if (!last) return R::fail(last.error());

        // qpdf reads objects only when asked, so with repair off a wrong offset
        // would otherwise go unnoticed until some later reader trips on it.
        int highest = 0;
        const auto table = doc.getXRefTable();
        for (const auto& [id, entry] : table) {
            highest = std::max(highest, id.getObj());
            if (entry.getType() == 1) {
                if (entry.getOffset() < 0 ||
                    !object_header_at(bytes, static_cast<std::size_t>(entry.getOffset()), id))
                    return R::fail("the cross-reference table is damaged: object " + id_text(id) +
                                   " is not at its offset");
            } else if (entry.getType() == 2) {
                // The container must itself lie at an offset; that offset is checked when the loop
                // reaches the container's own entry.
                auto container = table.find(QPDFObjGen(entry.getObjStreamNumber(), 0));
                if (container == table.end() || container->second.getType() != 1)
                    return R::fail("the cross-reference table is damaged: object " + id_text(id) +
                                   " names a missing object stream");
            }
        }

        IncrementalUpdate u;
        u.bytes_ = bytes;
        u.prev_ = last->startxref;
        u.form_ = last->form;
        QPDFObjectHandle size = doc.getTrailer().getKey("/Size");
        const long long declared = size.isInteger() ? size.getIntValue() : 0;
        // The next number lies above every number in the table and is at least /Size, so a new
        // object takes over no existing one: /Size 12 with a highest object 14 gives 15. 1LL keeps
        // the sum from overflowing int.
        u.next_number_ = static_cast<int>(std::clamp<long long>(std::max<long long>(declared, highest + 1LL), 1, INT_MAX));
        // /Size and /Prev are placeholders that fix the order of the entries; write fills them in.
        u.trailer_.set("Size", "0");
        for (const char* key : {"Root", "Info", "ID"})
            if (const std::string* v = last->trailer.get(key)) u.trailer_.set(key, *v);
        u.trailer_.set("Prev", "0");
        return R::ok(std::move(u));
    } catch (const std::exception& e) {
        return R::fail(e.what());
    }
}

QPDFObjGen IncrementalUpdate::add(std::string body) {
    // The number is taken at once, so other bodies can refer to the object before anything is
    // written.
    QPDFObjGen id(next_number_++, 0);
    objects_.emplace_back(id, std::move(body));
    return id;
}

void IncrementalUpdate::replace(QPDFObjGen id, std::string body) {
    // The last body given for an id wins. The same number under another generation is stored here
    // and turned down in write.
    for (auto& [known, text] : objects_)
        if (known == id) {
            text = std::move(body);
            return;
        }
    objects_.emplace_back(id, std::move(body));
}

Result<WrittenUpdate> IncrementalUpdate::write() const {
    using R = Result<WrittenUpdate>;
    std::map<int, std::size_t> by_number;  // number → index into objects_
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        const QPDFObjGen id = objects_[i].first;
        if (id.getObj() <= 0) return R::fail("object 0 cannot be written");
        if (id.getGen() < 0 || id.getGen() > 65535) return R::fail("object " + id_text(id) + " has no valid generation");
        // One section can hold a number once. The map also sorts the numbers, which runs relies
        // on.
        if (!by_number.emplace(id.getObj(), i).second)
            return R::fail("object " + std::to_string(id.getObj()) + " is written under two generations");
    }

    WrittenUpdate w;
    w.form = form_;
    w.head = bytes_;
    std::string& tail = w.tail;
    // Offsets count from the start of the file, head included.
    auto at = [&] { return w.head.size() + tail.size(); };
    // Without the line break the first object header could run into the file's last line.
    if (bytes_.empty() || bytes_.back() != '\n') tail += '\n';
    w.update_offset = at();
    for (const auto& [id, body] : objects_) {
        WrittenObject o;
        o.id = id;
        o.offset = at();
        tail += id_text(id) + " obj\n";
        o.body_offset = at();
        tail += body;
        tail += "\nendobj\n";
        o.end = at();
        // Pushed in the order of objects_, so an index from by_number fits both lists.
        w.objects.push_back(o);
    }

    int size = next_number_;
    // replace may bring a number above next_number_, and /Size must exceed every number in use.
    if (!by_number.empty()) size = std::max(size, by_number.rbegin()->first + 1);
    Dict trailer = trailer_;
    trailer.set("Prev", std::to_string(prev_));
    // Taken before the section is appended, since startxref has to point at its first byte.
    w.xref_offset = at();

    if (form_ == XrefForm::Table) {
        trailer.set("Size", std::to_string(size));
        std::vector<int> numbers;
        for (const auto& [n, i] : by_number) numbers.push_back(n);
        tail += "xref\n";
        for (auto [first, count] : runs(numbers)) {
            tail += std::to_string(first) + " " + std::to_string(count) + "\n";
            for (int n = first; n < first + count; ++n) {
                const WrittenObject& o = w.objects[by_number.at(n)];
                char line[24];
                // Each entry must be exactly 20 bytes, as readers find entries by multiplying: 10
                // + 1 + 5 + 1 + 1 and the two line-end bytes.
                std::snprintf(line, sizeof line, "%010zu %05d n\r\n", o.offset, o.id.getGen());
                tail += line;
            }
        }
        tail += "trailer\n" + trailer.text() + "\nstartxref\n" + std::to_string(w.xref_offset) + "\n%%EOF\n";
        return R::ok(std::move(w));
    }

    // The stream lists itself, as its own /Size counts it.
    const int self = size;
    trailer.set("Size", std::to_string(self + 1));
    std::vector<int> numbers;
    for (const auto& [n, i] : by_number) numbers.push_back(n);
    // self is above every number written, so the list stays in order.
    numbers.push_back(self);
    // The section comes after the objects, so its own offset is the largest one to store. 70000
    // needs 3 bytes, as 70000 >> 16 is 1 and 70000 >> 24 is 0; the limit of 8 keeps the shift
    // below 64.
    int offset_width = 1;
    while (offset_width < 8 && (static_cast<unsigned long long>(w.xref_offset) >> (8 * offset_width)) != 0) ++offset_width;
    std::string entries;
    std::string index;
    for (auto [first, count] : runs(numbers)) {
        index += (index.empty() ? "" : " ") + std::to_string(first) + " " + std::to_string(count);
        for (int n = first; n < first + count; ++n) {
            const bool is_self = n == self;
            const std::size_t at = is_self ? w.xref_offset : w.objects[by_number.at(n)].offset;
            const int gen = is_self ? 0 : w.objects[by_number.at(n)].id.getGen();
            // Each row is type 1, the offset and a two-byte generation, matching /W below.
            entries += '\1';
            put_big_endian(entries, at, offset_width);
            put_big_endian(entries, static_cast<unsigned long long>(gen), 2);
        }
    }
    Dict dict;
    dict.set("Type", "/XRef");
    // Keys the stream sets itself are left out so that none appears twice.
    for (const DictEntry& e : trailer.entries())
        if (e.key != "Type" && e.key != "W" && e.key != "Index" && e.key != "Length") dict.append(e);
    dict.set("W", "[1 " + std::to_string(offset_width) + " 2]");
    dict.set("Index", "[" + index + "]");
    tail += std::to_string(self) + " 0 obj\n" + stream_text(dict, entries) + "\nendobj\n";
    tail += "startxref\n" + std::to_string(w.xref_offset) + "\n%%EOF\n";
    return R::ok(std::move(w));
}

}  // namespace tomel::pdf
