#include "verify/verify.h"

#include <openssl/evp.h>
#include <qpdf/QPDF.hh>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include "files/io_error.h"
#include "shell/request.h"
#include "verify/der.h"
#include "verify/fields.h"
#include "pdf/file_input.h"
#include "pdf/mod.h"
#include "verify/verify_cms.h"
#include "zirn/text.h"

namespace tomel {

namespace {

constexpr const char* kBadRange = "its byte range does not describe the file";
constexpr const char* kUnreadableValue = "its signature data cannot be read";
constexpr const char* kChangedWhileChecked =
    "The file changed while its signatures were being checked. Check them again.";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool pdf_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\0'; }

// Where the check reads the document: bytes in memory, or an open file read
// in pieces, so a large document is never copied whole to be checked.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    // [at, at + n) within the size; fewer bytes only when the file was cut short meanwhile.
    virtual std::string read(uint64_t at, size_t n) = 0;
    // Feeds [at, at + n) to a digest already begun.
    virtual bool feed(EVP_MD_CTX* ctx, uint64_t at, uint64_t n) = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    std::string read(uint64_t at, size_t n) override { return std::string(bytes_.substr(at, n)); }
    bool feed(EVP_MD_CTX* ctx, uint64_t at, uint64_t n) override {
        const std::string_view part = bytes_.substr(at, n);
        return EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    }

private:
    std::string_view bytes_;
};

// Hashes through one small buffer that stays in the processor's cache: a
// fresh whole-file copy costs more here, in zeroed pages, than hashing.
class FileSource final : public Source {
public:
    explicit FileSource(FileBytes& file) : file_(file) {}
    uint64_t size() const override { return file_.size(); }
    std::string read(uint64_t at, size_t n) override { return file_.read(at, n); }
    bool feed(EVP_MD_CTX* ctx, uint64_t at, uint64_t n) override {
        if (buffer_.empty()) buffer_.resize(size_t{1} << 20);
        while (n > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n, buffer_.size()));
            if (file_.read_into(buffer_.data(), at, want) < want) return false;
            if (EVP_DigestUpdate(ctx, buffer_.data(), want) != 1) return false;
            at += want;
            n -= want;
        }
        return true;
    }

private:
    FileBytes& file_;
    std::string buffer_;
};

// An array's numbers, integers as they are and reals cut toward zero;
// other elements skipped. Reals beyond 64 bits are pinned to the ends.
std::vector<int64_t> numbers_of(QPDFObjectHandle array) {
    std::vector<int64_t> out;
    for (int i = 0, n = array.getArrayNItems(); i < n; ++i) {
        QPDFObjectHandle item = array.getArrayItem(i);
        if (item.isInteger()) {
            out.push_back(item.getIntValue());
        } else if (item.isReal()) {
            const double v = std::trunc(item.getNumericValue());
            if (!(v == v)) continue;
            if (v >= 9.2e18) out.push_back(std::numeric_limits<int64_t>::max());
            else if (v <= -9.2e18) out.push_back(std::numeric_limits<int64_t>::min());
            else out.push_back(static_cast<int64_t>(v));
        }
        if (out.size() > 4) break;  // more than four is wrong however many
    }
    return out;
}

std::string text_entry(QPDFObjectHandle dict, const char* key) {
    QPDFObjectHandle v = dict.getKey(key);
    return v.isString() ? decode_pdf_text(v.getStringValue()) : std::string();
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

void fail_row(SignatureReport& r, const char* status, const char* integrity, std::string problem) {
    r.status = status;
    r.integrity = integrity;
    r.problem = std::move(problem);
}

struct ObjGenHash {
    size_t operator()(const QPDFObjGen& g) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(g.getObj()) << 20 ^ static_cast<uint64_t>(g.getGen()));
    }
};

struct Found {
    SignatureReport report;
    int64_t sort_key = 0;
};

struct Pages {
    std::unordered_map<QPDFObjGen, uint32_t, ObjGenHash> by_annotation;
    std::unordered_map<QPDFObjGen, uint32_t, ObjGenHash> by_page;
};

Pages page_maps(QPDF& pdf) {
    Pages out;
    try {
        const std::vector<QPDFObjectHandle>& pages = pdf.getAllPages();
        for (size_t i = 0; i < pages.size() && i < std::numeric_limits<uint32_t>::max(); ++i) {
            const uint32_t number = static_cast<uint32_t>(i + 1);
            QPDFObjectHandle page = pages[i];
            out.by_page[page.getObjGen()] = number;
            QPDFObjectHandle annots = page.getKey("/Annots");
            if (!annots.isArray()) continue;
            for (int k = 0, n = annots.getArrayNItems(); k < n; ++k) {
                QPDFObjectHandle a = annots.getArrayItem(k);
                if (a.isIndirect()) out.by_annotation[a.getObjGen()] = number;
            }
        }
    } catch (const std::exception&) {
        // A page tree that cannot be walked: pages stay unknown.
    }
    return out;
}

// Where the field's first widget is, and whether it has a real size.
void place_of(QPDF& pdf, const FormField& field, const Pages& pages, SignatureReport& r) {
    r.field = field.name;
    if (field.widgets.empty()) return;
    const QPDFObjGen w = field.widgets.front();
    QPDFObjectHandle widget = pdf.getObjectByObjGen(w);
    if (auto it = pages.by_annotation.find(w); it != pages.by_annotation.end()) {
        r.page = it->second;
    } else if (widget.isDictionary()) {
        QPDFObjectHandle p = widget.getKey("/P");
        if (p.isIndirect())
            if (auto at = pages.by_page.find(p.getObjGen()); at != pages.by_page.end()) r.page = at->second;
    }
    if (!widget.isDictionary()) return;
    QPDFObjectHandle rect = widget.getKey("/Rect");
    if (rect.isIndirect() || !rect.isArray()) return;
    std::vector<int64_t> n = numbers_of(rect);
    if (n.size() != 4) return;
    const double w_ = std::fabs(static_cast<double>(n[2]) - static_cast<double>(n[0]));
    const double h_ = std::fabs(static_cast<double>(n[3]) - static_cast<double>(n[1]));
    r.visible = w_ > 0.5 && h_ > 0.5;
}

void attach_certificate(SignatureReport& r, const std::string& der, const std::set<std::string>& trusted) {
    if (der.empty()) return;
    r.certificate_der = der;
    Result<SignerCertificate> details = read_certificate_details(der);
    if (!details) return;
    r.trusted = trusted.count(details->fingerprint) > 0;
    if (!details->name.empty()) r.signer = details->name;
    r.certificate = std::move(*details);
}

// One signature dictionary, its byte range and value checked against the file.
Found check_one(Source& file, QPDFObjectHandle sig, const std::set<std::string>& trusted,
                std::map<std::array<int64_t, 4>, DigestMemo>& memos) {
    const bool has_contents = sig.hasKey("/Contents");
    Found f;
    SignatureReport& r = f.report;
    QPDFObjectHandle sub = sig.getKey("/SubFilter");
    if (!sub.isIndirect() && sub.isName()) r.kind = zirn::utf8_lossy(sub.getName().substr(1));
    QPDFObjectHandle m = sig.getKey("/M");
    if (!m.isIndirect() && m.isString())
        if (std::optional<int64_t> t = parse_pdf_date(decode_pdf_text(m.getStringValue())))
            r.signed_at = format_unix_time(*t);
    r.signer = text_entry(sig, "/Name");
    r.reason = text_entry(sig, "/Reason");
    r.location = text_entry(sig, "/Location");

    QPDFObjectHandle range = sig.getKey("/ByteRange");
    std::vector<int64_t> n;
    if (!range.isIndirect() && range.isArray()) n = numbers_of(range);
    const int64_t length = static_cast<int64_t>(file.size());
    const bool good = n.size() == 4 && n[0] == 0 && n[1] >= 0 && n[2] >= 0 && n[3] >= 0 && n[1] < n[2] &&
                      n[2] <= length && n[3] <= length - n[2] && n[1] < length &&
                      file.read(static_cast<uint64_t>(n[1]), 1) == "<" &&
                      file.read(static_cast<uint64_t>(n[2] - 1), 1) == ">";
    if (!good) {
        fail_row(r, "invalid", "altered", kBadRange);
        int64_t end = 0;
        if (n.size() >= 4 && __builtin_add_overflow(n[2], n[3], &end))
            end = n[2] > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        f.sort_key = n.size() >= 4 ? end : n.size() == 3 ? n[2] : 0;
        return f;
    }
    const size_t b = static_cast<size_t>(n[1]), c = static_cast<size_t>(n[2]), d = static_cast<size_t>(n[3]);
    r.covers_whole = c + d == file.size();
    f.sort_key = n[2] + n[3];

    if (r.kind == "ETSI.RFC3161") {
        fail_row(r, "cannot", "cannot", "it is a document timestamp, which Tomel does not check yet");
        return f;
    }
    if (r.kind == "adbe.pkcs7.sha1") {
        fail_row(r, "cannot", "cannot", "it uses SHA-1, which is no longer safe to rely on");
        return f;
    }
    if (r.kind == "adbe.x509.rsa_sha1") {
        fail_row(r, "cannot", "cannot",
                 "it is an old kind of signature (adbe.x509.rsa_sha1) that Tomel does not check");
        return f;
    }
    if (r.kind != "adbe.pkcs7.detached" && r.kind != "ETSI.CAdES.detached") {
        fail_row(r, "cannot", "cannot", "it is a kind of signature Tomel does not know (" + r.kind + ")");
        return f;
    }
    const std::string value =
        has_contents ? signature_value_from_gap(file.read(b, c - b), 0, c - b) : std::string();
    std::optional<std::string_view> cms = leading_cms_object(value);
    if (!cms) {
        fail_row(r, "cannot", "cannot", kUnreadableValue);
        return f;
    }
    const SignedContent parts = [&](EVP_MD_CTX* ctx) { return file.feed(ctx, 0, b) && file.feed(ctx, c, d); };
    CmsOutcome out = verify_cms_signature(*cms, parts, &memos[{n[0], n[1], n[2], n[3]}]);
    attach_certificate(r, out.certificate, trusted);
    switch (out.kind) {
        case CmsOutcome::Kind::Cannot: fail_row(r, "cannot", "cannot", out.problem); break;
        case CmsOutcome::Kind::False: fail_row(r, "invalid", "altered", out.problem); break;
        case CmsOutcome::Kind::Verified:
            if (r.covers_whole) fail_row(r, r.trusted ? "valid" : "unknown", "intact", "");
            else fail_row(r, "changed", "changed", "");
            break;
    }
    return f;
}

void append_text(std::string& out, const char* key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    out += shell::json_string(value);
    out += ',';
}

void append_bool(std::string& out, const char* key, bool value) {
    out += '"';
    out += key;
    out += "\":";
    out += value ? "true," : "false,";
}

void append_int(std::string& out, const char* key, int64_t value) {
    out += '"';
    out += key;
    out += "\":" + std::to_string(value) + ",";
}

void close_object(std::string& out) {
    if (out.back() == ',') out.back() = '}';
    else out += '}';
}

void certificate_json(std::string& out, const SignerCertificate& c) {
    out += '{';
    append_text(out, "name", c.name);
    append_text(out, "organisation", c.organisation);
    append_text(out, "email", c.email);
    append_text(out, "issuer", c.issuer);
    append_text(out, "issuerOrganisation", c.issuer_organisation);
    append_text(out, "subject", c.subject);
    append_text(out, "issuerDn", c.issuer_dn);
    append_text(out, "serial", c.serial);
    append_bool(out, "selfSigned", c.self_signed);
    append_int(out, "notBefore", c.not_before);
    append_int(out, "notAfter", c.not_after);
    append_text(out, "keyType", c.key_type);
    append_text(out, "fingerprint", c.fingerprint);
    close_object(out);
}

}  // namespace

std::string signature_value_from_gap(std::string_view file, size_t b, size_t c) {
    std::string out;
    if (c < b + 2 || c > file.size()) return out;
    out.reserve((c - b) / 2);
    int high = -1;
    for (size_t i = b + 1; i + 1 < c; ++i) {
        const char ch = file[i];
        if (pdf_blank(ch)) continue;
        const int v = hex_digit(ch);
        if (v < 0) return {};
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    if (high >= 0) out += static_cast<char>(high << 4);
    return out;
}

std::optional<std::string_view> leading_cms_object(std::string_view value) {
    if (value.empty() || static_cast<unsigned char>(value[0]) != 0x30) return std::nullopt;
    DerBudget budget;
    Result<DerElement> e = der_first(value, budget);
    if (!e) return std::nullopt;
    return e->whole;
}

namespace {


// Every signature of a document qpdf has read, checked against its bytes.
SignatureCheck check_document(QPDF& pdf, std::vector<QPDFObjectHandle>& objects, Source& bytes,
                              const std::set<std::string>& trusted) {
    SignatureCheck check;
    std::vector<FormField> fields = collect_signature_fields(pdf);
    std::unordered_map<QPDFObjGen, const FormField*, ObjGenHash> field_of_value;
    for (const FormField& f : fields) {
        if (!f.is_signature || !f.value || !f.value->isIndirect()) continue;
        field_of_value.emplace(f.value->getObjGen(), &f);
    }
    const Pages pages = page_maps(pdf);

    std::sort(objects.begin(), objects.end(),
              [](const QPDFObjectHandle& a, const QPDFObjectHandle& b) { return a.getObjGen() < b.getObjGen(); });
    std::vector<Found> found;
    std::map<std::array<int64_t, 4>, DigestMemo> memos;
    for (QPDFObjectHandle& o : objects) {
        try {
            if (!o.isDictionary()) continue;
            auto field = field_of_value.find(o.getObjGen());
            // A signature field's value that lost its ByteRange or Contents is
            // reported as broken, not left out as if the field were unsigned.
            const bool both = o.hasKey("/ByteRange") && o.hasKey("/Contents");
            if (!both && field == field_of_value.end()) continue;
            Found f = check_one(bytes, o, trusted, memos);
            if (field != field_of_value.end()) place_of(pdf, *field->second, pages, f.report);
            found.push_back(std::move(f));
        } catch (const std::exception&) {
            // An object that breaks while being read is not a signature we can place.
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.sort_key < b.sort_key; });
    uint64_t order = 0;
    for (Found& f : found) {
        f.report.order = ++order;
        check.signatures.push_back(std::move(f.report));
    }
    check.locked = docmdp_permission(pdf);
    return check;
}

Result<SignatureCheck> unreadable_structure(const std::exception& e) {
    return Result<SignatureCheck>::fail(
        std::string("Tomel cannot read this file's structure to check its signatures (") + e.what() + ").");
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Result<SignatureCheck> verify_all_signatures(std::string_view bytes, const std::set<std::string>& trusted) {
    QPDF pdf;
    std::vector<QPDFObjectHandle> objects;
    try {
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("document", bytes.data(), bytes.size());
        objects = pdf.getAllObjects();
    } catch (const std::exception& e) {
        return unreadable_structure(e);
    }
    MemorySource source(bytes);
    return Result<SignatureCheck>::ok(check_document(pdf, objects, source, trusted));
}

Result<SignatureCheck> verify_signatures_of_file(int fd, const std::set<std::string>& trusted,
                                                 const std::function<void()>& meanwhile) {
    using R = Result<SignatureCheck>;
    struct stat before {};
    if (::fstat(fd, &before) != 0) return R::fail("The file cannot be read (" + io_reason(errno) + ").");
    FileBytes file(fd, static_cast<uint64_t>(before.st_size));
    QPDF pdf;
    std::vector<QPDFObjectHandle> objects;
    try {
        pdf.setSuppressWarnings(true);
        pdf.processInputSource(qpdf_input(file));
        objects = pdf.getAllObjects();
    } catch (const std::exception& e) {
        if (file.cut_short()) return R::fail(kChangedWhileChecked);
        return unreadable_structure(e);
    }
    if (meanwhile) meanwhile();
    FileSource source(file);
    SignatureCheck check = check_document(pdf, objects, source, trusted);
    struct stat after {};
    if (file.cut_short() || ::fstat(fd, &after) != 0 || !same_file_state(before, after))
        return R::fail(kChangedWhileChecked);
    return R::ok(std::move(check));
}

std::string signature_check_json(const SignatureCheck& check) {
    std::string out = "{\"signatures\":[";
    bool first = true;
    for (const SignatureReport& r : check.signatures) {
        if (!first) out += ',';
        first = false;
        out += '{';
        append_text(out, "field", r.field);
        out += "\"page\":" + (r.page ? std::to_string(*r.page) : std::string("null")) + ",";
        append_bool(out, "visible", r.visible);
        append_text(out, "signer", r.signer);
        out += "\"signedAt\":" + (r.signed_at ? shell::json_string(*r.signed_at) : std::string("null")) + ",";
        append_text(out, "reason", r.reason);
        append_text(out, "location", r.location);
        append_text(out, "kind", r.kind);
        append_text(out, "status", r.status);
        append_text(out, "integrity", r.integrity);
        append_bool(out, "trusted", r.trusted);
        append_text(out, "problem", r.problem);
        append_bool(out, "coversWhole", r.covers_whole);
        append_int(out, "order", static_cast<int64_t>(r.order));
        out += "\"certificate\":";
        if (r.certificate) certificate_json(out, *r.certificate);
        else out += "null";
        out += ",\"certificateDer\":" + (r.certificate_der ? shell::json_string(base64(*r.certificate_der))
                                                            : std::string("null"));
        out += '}';
    }
    out += "],\"locked\":";
    out += check.locked ? "true}" : "false}";
    return out;
}

}  // namespace tomel
