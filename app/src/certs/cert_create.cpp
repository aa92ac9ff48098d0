/*
 * Makes a self-signed certificate from a holder's details and hands it, with its new private key,
 * to store_certificate under the user's password. cert_create_body gets the store, create_identity
 * checks the input, makes the key, fills in the X.509 fields and signs, and the result goes back
 * as JSON text. The name, password and dates are checked before the slow key generation; the email
 * is checked only while its extension is built.
 */
#include "certs/cert_create.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <tuple>

#include "certs/cert_import.h"
#include "certs/cert_passwords.h"
#include "certs/key_file.h"

namespace tomel {

namespace {

// All-blank text gives an empty string, which create_identity treats as not given.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n\f\v"), b = s.find_last_not_of(" \t\r\n\f\v");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Takes an optional plus sign and one to nine digits; the limit keeps the value within int, at
// most 999999999. A minus sign, a blank or a lone plus fails.
bool read_int(const std::string& part, int& out) {
    size_t i = part.size() > 0 && part[0] == '+' ? 1 : 0;
    if (i == part.size() || part.size() - i > 9) return false;
    long v = 0;
    for (; i < part.size(); ++i) {
        if (part[i] < '0' || part[i] > '9') return false;
        v = v * 10 + (part[i] - '0');
    }
    out = static_cast<int>(v);
    return true;
}

// Needs m from 1 to 12, since it indexes the table. Leap years follow the Gregorian rule, so 2000
// has a 29 February and 2100 has not.
int days_in(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : d[m - 1];
}

// Reports the oldest queued error and empties the queue, so a later failure does not pick up
// leftovers from this one.
std::string openssl_reason() {
    unsigned long e = ERR_get_error();
    char buf[256] = "unknown error";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Builds the form with a four-digit year, such as 20300105235959Z; OpenSSL itself turns it into
// UTCTime where the year calls for that.
bool set_time(ASN1_TIME* t, const IdentityDate& d, const char* clock) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%sZ", d.year, d.month, d.day, clock);
    return ASN1_TIME_set_string_X509(t, text) == 1;
}

template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;

// Encodes the key as PKCS#8 DER. OpenSSL allocates the buffer, which is copied into the KeySecret
// and then wiped as it is freed, because it holds the private key in clear.
Result<KeySecret> pkcs8_of(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    if (!p8) return Result<KeySecret>::fail(openssl_reason());
    unsigned char* der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (n <= 0) return Result<KeySecret>::fail(openssl_reason());
    KeySecret out(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    return Result<KeySecret>::ok(std::move(out));
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

Result<IdentityDate> parse_identity_date(const std::string& text) {
    auto bad = [&] { return Result<IdentityDate>::fail("\u201c" + text + "\u201d is not a date."); };
    std::string t = trim(text);
    IdentityDate d{};
    // Exactly two hyphens are required. Leading zeros are not, so "2024-2-29" passes.
    size_t a = t.find('-'), b = a == std::string::npos ? a : t.find('-', a + 1);
    if (b == std::string::npos || t.find('-', b + 1) != std::string::npos) return bad();
    if (!read_int(t.substr(0, a), d.year) || !read_int(t.substr(a + 1, b - a - 1), d.month) ||
        !read_int(t.substr(b + 1), d.day))
        return bad();
    // The month is tested before days_in indexes its table with it. 2023-02-29 fails here because
    // that month has 28 days.
    if (d.year < 1950 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in(d.year, d.month))
        return bad();
    return Result<IdentityDate>::ok(d);
}

// The password is used as given, while name, email and organisation are trimmed. Storing is the
// last step, so a failure before it leaves the store without a new certificate.
Result<CertInfo> create_identity(Certs& store, const NewIdentity& id, const std::string& password, bool remember) {
    using R = Result<CertInfo>;
    std::string name = trim(id.name), email = trim(id.email), organisation = trim(id.organisation);
    if (name.empty()) return R::fail("Give the certificate a name.");
    if (scalar_count(password) < 8) return R::fail("The password needs at least 8 characters.");
    Result<IdentityDate> from = parse_identity_date(id.valid_from);
    if (!from) return R::fail(from.error());
    Result<IdentityDate> until = parse_identity_date(id.valid_until);
    if (!until) return R::fail(until.error());
    auto tuple = [](const IdentityDate& d) { return std::tuple(d.year, d.month, d.day); };
    // Tuples compare year first, then month, then day; an end on the starting day is refused.
    if (tuple(*until) <= tuple(*from)) return R::fail("The certificate must be valid until a day after it starts.");

    Pkey key;
    if (id.key_type == "p256") {
        key.reset(EVP_EC_gen("P-256"));
        if (!key) return R::fail("the key could not be made");
    } else if (id.key_type == "rsa3072") {
        key.reset(EVP_RSA_gen(3072));
        if (!key) return R::fail("the key could not be made (" + openssl_reason() + ")");
    } else {
        return R::fail("Tomel does not make " + id.key_type + " keys.");
    }
    Result<KeySecret> pkcs8 = pkcs8_of(key.get());
    if (!pkcs8) return R::fail(pkcs8.error());

    Cert x(X509_new());
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(x.get(), 2);
    X509_NAME* subject = X509_get_subject_name(x.get());
    auto add = [&](int nid, const std::string& v) {
        return X509_NAME_add_entry_by_NID(subject, nid, V_ASN1_UTF8STRING,
                                          reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()),
                                          -1, 0) == 1;
    };
    if (!add(NID_commonName, name) || (!organisation.empty() && !add(NID_organizationName, organisation)))
        return R::fail("the certificate could not be made (" + openssl_reason() + ")");
    // The name is copied, so the subject must be complete by now. Issuer and subject are equal
    // because the certificate is signed with its own key.
    X509_set_issuer_name(x.get(), subject);
    X509_set_pubkey(x.get(), key.get());

    if (!email.empty()) {
        bool at = email.find('@') != std::string::npos, ascii = true, space = false;
        for (unsigned char c : email) {
            if (c >= 0x80) ascii = false;
            if (is_space(c)) space = true;
        }
        if (!at || space) return R::fail("\u201c" + email + "\u201d is not an email address.");
        // The address goes into an IA5String, which holds ASCII only.
        if (!ascii) return R::fail("\u201c" + email + "\u201d is not an email address Tomel can put in a certificate.");
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        GENERAL_NAME* g = GENERAL_NAME_new();
        ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
        ASN1_STRING_set(ia5, email.data(), static_cast<int>(email.size()));
        // From here g owns ia5, and the push below gives g to names, so the one GENERAL_NAMES_free
        // releases all three. The extension holds its own encoded copy.
        GENERAL_NAME_set0_value(g, GEN_EMAIL, ia5);
        sk_GENERAL_NAME_push(names, g);
        int ok = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
        if (ok != 1) return R::fail("the certificate could not be made (" + openssl_reason() + ")");
    }
    // Valid through the whole of its last day, not only its first second.
    if (!set_time(X509_getm_notBefore(x.get()), *from, "000000") ||
        !set_time(X509_getm_notAfter(x.get()), *until, "235959"))
        return R::fail("the certificate could not be made (" + openssl_reason() + ")");

    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return R::fail("no random numbers");
    // Clearing the top bit keeps the encoded serial within 16 bytes: a first byte of 0x9c would
    // need a zero byte before it, while 0x1c does not.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool serial_set = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);

    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING_set_bit(usage, 0, 1);  // digitalSignature
    ASN1_BIT_STRING_set_bit(usage, 1, 1);  // contentCommitment
    int usage_set = X509_add1_ext_i2d(x.get(), NID_key_usage, usage, 1, X509V3_ADD_DEFAULT);
    ASN1_BIT_STRING_free(usage);
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would make it invalid.
    if (!serial_set || usage_set != 1 || X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
        return R::fail("the certificate could not be made (" + openssl_reason() + ")");
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) return R::fail("the certificate could not be made (" + openssl_reason() + ")");
    std::string cert(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return store_certificate(store, pkcs8->view(), {cert}, password, remember, new_certificate_meta());
}

Result<std::string> cert_create_body(Certs& certs, const NewIdentity& identity, const std::string& password,
                                     bool remember) {
    Result<Certs*> store = certs_folder(certs);
    if (!store) return Result<std::string>::fail(store.error());
    Result<CertInfo> info = create_identity(**store, identity, password, remember);
    return info ? Result<std::string>::ok(cert_info_json(*info)) : Result<std::string>::fail(info.error());
}

}  // namespace tomel
