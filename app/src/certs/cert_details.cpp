/*
 * Turns one DER certificate into the plain fields of SignerCertificate, using OpenSSL to parse it
 * once. read_certificate_details owns the parsed X509 and lends it to the helpers; the names,
 * strings and times they look at are borrowed from it, so every result is copied out before it is
 * freed on return. Names are read in two ways: attribute picks a single value for display, while
 * name_text writes the entire name through write_attribute and escape_value. OpenSSL's error queue
 * is shared per thread, so it is cleared before the parse, and again once the reason for a failure
 * or the last field has been taken.
 */
#include "certs/cert_details.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "zirn/text.h"

namespace tomel {

namespace {

// The free function is part of the type, so the smart pointer has no function pointer to store or
// to be given.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;

// The view borrows the ASN1_STRING's own buffer and is valid only while the certificate lives. The
// length comes from OpenSSL, so bytes after an embedded NUL are kept.
std::string_view bytes_of(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}


// An attribute value as UTF-8 text, by its string type.
std::string decode_value(const ASN1_STRING* s) {
    std::string_view b = bytes_of(s);
    switch (ASN1_STRING_type(s)) {
        case V_ASN1_UTF8STRING: return zirn::utf8_lossy(b);
        case V_ASN1_BMPSTRING: return zirn::utf16be_lossy(b);
        // Every other type is read one byte to one code point, as Latin-1 is: byte 0xE9 becomes
        // U+00E9, which is the two bytes C3 A9 in UTF-8.
        default: {
            std::string out;
            for (unsigned char c : b) zirn::append_utf8(out, c);
            return out;
        }
    }
}

std::string attribute(const X509_NAME* name, int nid) {
    // Starting at -1 searches from the first entry, so a name with several values of one kind
    // yields the first. A negative index means there is none.
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return "";
    return decode_value(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
}

// A null answer makes write_attribute fall back to the dotted OID. emailAddress is not listed, so
// it is written as 1.2.840.113549.1.9.1 and not under a short name.
const char* short_name(int nid) {
    switch (nid) {
        case NID_commonName: return "CN";
        case NID_localityName: return "L";
        case NID_stateOrProvinceName: return "ST";
        case NID_organizationName: return "O";
        case NID_organizationalUnitName: return "OU";
        case NID_countryName: return "C";
        case NID_streetAddress: return "STREET";
        case NID_domainComponent: return "DC";
        case NID_userId: return "UID";
        default: return nullptr;
    }
}

void escape_value(const std::string& v, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < v.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c < 32 || c == 127) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 15];
            continue;
        }
        bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\' ||
                       (i == 0 && (c == '#' || c == ' ')) || (i + 1 == v.size() && c == ' ');
        if (special) out += '\\';
        out += static_cast<char>(c);
    }
}

std::string oid_text(const ASN1_OBJECT* o) {
    char buf[256];
    int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
    // OBJ_obj2txt returns the full length the text needs even when the buffer cut it short. A
    // length of 256 or more therefore means truncation, and "" is returned instead of a partial
    // OID.
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void write_attribute(const X509_NAME_ENTRY* e, std::string& out) {
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
    int t = ASN1_STRING_type(value);
    const char* sn = short_name(OBJ_obj2nid(type));
    // The readable form needs both a known short name and one of these string types. A CN held as
    // a BMPString is written in hex here, although attribute decodes it for display.
    bool plain = t == V_ASN1_UTF8STRING || t == V_ASN1_PRINTABLESTRING || t == V_ASN1_T61STRING || t == V_ASN1_IA5STRING;
    if (sn && plain) {
        out += sn;
        out += '=';
        escape_value(decode_value(value), out);
        return;
    }
    out += oid_text(type);
    out += "=#";
    // The hex form is the value's whole DER, tag and length included: an IA5String "a@b" gives
    // "#1603614062". ASN1_TYPE_set1 copies the value, so freeing the wrapper leaves the
    // certificate untouched. With a null output pointer i2d_ASN1_TYPE allocates the buffer, which
    // has to be released here.
    ASN1_TYPE* any = ASN1_TYPE_new();
    unsigned char* der = nullptr;
    int len = -1;
    if (any && ASN1_TYPE_set1(any, t, value)) len = i2d_ASN1_TYPE(any, &der);
    if (len > 0) zirn::hex_lower({reinterpret_cast<char*>(der), static_cast<size_t>(len)}, out);
    OPENSSL_free(der);
    ASN1_TYPE_free(any);
}

// RDNs last to first joined by ",", attributes of one RDN by "+".
std::string name_text(const X509_NAME* name) {
    std::vector<std::vector<const X509_NAME_ENTRY*>> rdns;
    int last_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        int set = X509_NAME_ENTRY_set(e);
        // Entries of one RDN sit next to each other and share a set number, so a change of number
        // opens a new group. O=a followed by the pair OU=b and CN=c ends as "OU=b+CN=c,O=a":
        // groups are reversed, the order inside a group is not.
        if (rdns.empty() || set != last_set) rdns.emplace_back();
        rdns.back().push_back(e);
        last_set = set;
    }
    std::string out;
    for (auto r = rdns.rbegin(); r != rdns.rend(); ++r) {
        if (!out.empty()) out += ',';
        for (size_t j = 0; j < r->size(); ++j) {
            if (j) out += '+';
            write_attribute((*r)[j], out);
        }
    }
    return out;
}

// The self-signed test compares these bytes and not the text, so the same organisation held once
// as PrintableString and once as UTF8String makes two different names.
std::string encoded(const X509_NAME* name) {
    unsigned char* der = nullptr;
    int len = i2d_X509_NAME(name, &der);
    std::string out = len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : std::string();
    OPENSSL_free(der);
    return out;
}

std::string first_email_alt_name(X509* x) {
    // The decoded list is a new object owned here. It is null when the extension is absent or
    // cannot be decoded; the loop checks for that, and GENERAL_NAMES_free accepts null.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    std::string out;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_EMAIL && g->d.rfc822Name) {
            out = decode_value(g->d.rfc822Name);
            break;
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Encodes the serial and drops the header, which keeps the sign byte: 255 is encoded as 02 02 00
// ff and reads "00ff", and zero reads "00".
std::string serial_hex(X509* x) {
    unsigned char* der = nullptr;
    int len = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &der);
    std::string out;
    if (len > 2) {
        // Skip the tag and the length octets.
        const unsigned char* p = der;
        long content = 0;
        int tag = 0, cls = 0;
        // ASN1_get_object moves p to the content, so der must keep the start of the buffer for the
        // free below. Bit 0x80 in its result reports a malformed header, and the serial then stays
        // "".
        if (!(ASN1_get_object(&p, &content, &tag, &cls, len) & 0x80))
            zirn::hex_lower({reinterpret_cast<const char*>(p), static_cast<size_t>(content)}, out);
    }
    OPENSSL_free(der);
    return out;
}

// Days from 1 January 1970 in the Gregorian calendar. Years are counted from March so that a leap
// day comes last and shifts no later month. For 1 January 1970 the year becomes 1969: era 4, year
// 369 of the era, day 306, so 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down and keep
    // yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t unix_time(const ASN1_TIME* t) {
    struct tm tm {};
    // The null check matters because ASN1_TIME_to_tm would fill in the current time for a null
    // pointer. An unreadable time becomes 0.
    if (!t || !ASN1_TIME_to_tm(t, &tm)) return 0;
    return days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
               86400 +
           tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::string key_type(X509* x) {
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT* alg_oid = nullptr;
    X509_ALGOR* alg = nullptr;
    // This reads the algorithm without decoding the key itself, so a key that cannot be decoded
    // still gets a type name. The pointers belong to the certificate.
    if (!pub || !X509_PUBKEY_get0_param(&alg_oid, nullptr, nullptr, &alg, pub)) return "";
    int nid = OBJ_obj2nid(alg_oid);
    if (nid == NID_rsaEncryption) {
        EVP_PKEY* key = X509_PUBKEY_get0(pub);
        ERR_clear_error();
        int bits = key ? EVP_PKEY_get_bits(key) : 0;
        if (bits <= 0) return "RSA";
        // Sizes are rounded up to whole bytes, so a 2047-bit modulus is shown as "RSA 2048-bit".
        return "RSA " + std::to_string((bits + 7) / 8 * 8) + "-bit";
    }
    if (nid == NID_X9_62_id_ecPublicKey) {
        int ptype = 0;
        const void* pval = nullptr;
        X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
        // A named curve arrives as an OBJECT. Explicit curve parameters have another type, and
        // they end as plain "ECDSA", like any curve not listed.
        if (ptype == V_ASN1_OBJECT && pval) {
            int curve = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval));
            if (curve == NID_secp384r1) return "ECDSA P-384";
            if (curve == NID_X9_62_prime256v1) return "ECDSA P-256";
        }
        return "ECDSA";
    }
    return oid_text(alg_oid);
}

std::string parse_reason() {
    // The reason has to be taken before the queue is cleared. The text is a static string of
    // OpenSSL's, so it outlives the clearing.
    unsigned long e = ERR_peek_last_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return r ? r : "not a DER certificate";
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    std::string out;
    zirn::hex_lower({reinterpret_cast<char*>(d), sizeof d}, out);
    return out;
}

Result<SignerCertificate> read_certificate_details(std::string_view der) {
    auto fail = [](const std::string& why) {
        return Result<SignerCertificate>::fail("the certificate cannot be read (" + why + ")");
    };
    if (der.empty()) return fail("no bytes");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ERR_clear_error();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return fail(parse_reason());
    // d2i_X509 advances p past what it consumed, so p equals the end only when the certificate
    // fills the whole input.
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return fail("bytes after the certificate");

    const X509_NAME* subject = X509_get_subject_name(x.get());
    const X509_NAME* issuer = X509_get_issuer_name(x.get());
    SignerCertificate c;
    c.organisation = attribute(subject, NID_organizationName);
    c.name = attribute(subject, NID_commonName);
    if (c.name.empty()) c.name = c.organisation;
    c.email = attribute(subject, NID_pkcs9_emailAddress);
    if (c.email.empty()) c.email = first_email_alt_name(x.get());
    c.issuer_organisation = attribute(issuer, NID_organizationName);
    c.issuer = attribute(issuer, NID_commonName);
    if (c.issuer.empty()) c.issuer = c.issuer_organisation;
    c.subject = name_text(subject);
    c.issuer_dn = name_text(issuer);
    c.serial = serial_hex(x.get());
    c.self_signed = encoded(subject) == encoded(issuer);
    c.not_before = unix_time(X509_get0_notBefore(x.get()));
    c.not_after = unix_time(X509_get0_notAfter(x.get()));
    c.key_type = key_type(x.get());
    c.fingerprint = sha256_hex(der);
    // Optional lookups above may have queued errors although the read succeeded; left there, a
    // later OpenSSL call on this thread could report them as its own.
    ERR_clear_error();
    return Result<SignerCertificate>::ok(std::move(c));
}

}  // namespace tomel
