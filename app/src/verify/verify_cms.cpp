/*
 * Judges one signature in a fixed order: the structure is read, the signer's certificate found,
 * the content digest compared, and the public-key operation checked last, so each step can rely on
 * what the earlier ones established. What is read stays as views into the caller's bytes, which
 * must outlive the check; the certificate handed out is a copy. Reader failures travel as a
 * private exception and are turned into outcomes, or into "not this certificate", before they
 * leave. Content that cannot be judged ends as Cannot, while a wrong digest or a failed key check
 * ends as False.
 */
#include "verify/verify_cms.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "verify/der.h"

namespace tomel {

namespace {

using namespace std::string_view_literals;

// Identifiers as their content octets.
constexpr auto kSignedData = "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02"sv;
constexpr auto kSha1 = "\x2B\x0E\x03\x02\x1A"sv;
constexpr auto kSha256 = "\x60\x86\x48\x01\x65\x03\x04\x02\x01"sv;
constexpr auto kSha384 = "\x60\x86\x48\x01\x65\x03\x04\x02\x02"sv;
constexpr auto kSha512 = "\x60\x86\x48\x01\x65\x03\x04\x02\x03"sv;
constexpr auto kMessageDigest = "\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04"sv;
constexpr auto kSubjectKeyId = "\x55\x1D\x0E"sv;
// Compared in two places: as the algorithm of the public key, and as a signature algorithm that
// names no digest of its own.
constexpr auto kRsaEncryption = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01"sv;
constexpr auto kSha1WithRsa = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x05"sv;
constexpr auto kRsaPss = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0A"sv;
constexpr auto kSha256WithRsa = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B"sv;
constexpr auto kSha384WithRsa = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0C"sv;
constexpr auto kSha512WithRsa = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0D"sv;
constexpr auto kEcPublicKey = "\x2A\x86\x48\xCE\x3D\x02\x01"sv;
constexpr auto kP256 = "\x2A\x86\x48\xCE\x3D\x03\x01\x07"sv;
// This one holds a zero byte, so the sv suffix matters: it keeps all five octets, where a plain C
// string would end after three.
constexpr auto kP384 = "\x2B\x81\x04\x00\x22"sv;
constexpr auto kEcdsaSha256 = "\x2A\x86\x48\xCE\x3D\x04\x03\x02"sv;
constexpr auto kEcdsaSha384 = "\x2A\x86\x48\xCE\x3D\x04\x03\x03"sv;

// Of these texts only kChanged and kMismatch go out with Kind::False; the others explain a Cannot.
constexpr const char* kNotCms = "its signature data is not a CMS signature";
constexpr const char* kNoSigner = "it names no signer";
constexpr const char* kNoCertificate = "the signer's certificate is not in the signature";
constexpr const char* kSha1Text = "it uses SHA-1, which is no longer safe to rely on";
constexpr const char* kNoDigest = "its signature names no message digest";
constexpr const char* kChanged = "the document was changed after it was signed";
constexpr const char* kUnknownKey = "it uses a kind of key or signature Tomel does not check yet";
constexpr const char* kMismatch = "the signature does not match the signer's certificate";

// Not derived from std::exception, so the last catch in verify_cms_signature does not stop it. Any
// new call of take must therefore sit under a catch of Unreadable.
struct Unreadable {
    std::string reason;
};

// Unwraps a reader's result or leaves with its reason.
template <class T>
T take(Result<T> r) {
    // The reason is copied out before leaving; a success is moved, so the result must not be used
    // again.
    if (!r) throw Unreadable{r.error()};
    return std::move(*r);
}

struct AlgorithmId {
    std::string_view oid;
    std::string_view parameters;  // the whole element, empty when absent
};

// Moves the caller's reader past the whole SEQUENCE. The parameters are kept with their header
// because the curve is later read from them as an element of its own.
AlgorithmId read_algorithm(DerReader& in, const char* what) {
    DerElement seq = take(in.expect(0x30, what));
    DerReader r = take(in.enter(seq));
    AlgorithmId a;
    a.oid = take(r.expect(0x06, "an algorithm identifier"))
                .content;
    if (!r.done()) a.parameters = take(r.next()).whole;
    return a;
}

// Either key_id or the pair issuer and serial is filled, as by_key_id tells. The issuer keeps its
// header because name_parts opens it from there.
struct SignerInfo {
    bool by_key_id = false;
    std::string_view key_id;       // [0] SubjectKeyIdentifier
    std::string_view issuer;       // Name, whole element
    std::string_view serial;       // INTEGER content
    AlgorithmId digest, signature_algorithm;
    std::optional<DerElement> signed_attributes;
    std::string_view signature;
};

// Certificates stay in the order they were found, which decides between two that match. Only the
// first signer is read.
struct SignedData {
    std::vector<DerElement> certificates;
    std::optional<SignerInfo> first_signer;
};

// The fields have a fixed order, so each read must happen in this sequence; peek decides about the
// optional ones without consuming them. What follows the signature value, such as unsigned
// attributes, is not read.
SignerInfo read_signer_info(DerReader& infos) {
    DerElement seq = take(infos.expect(0x30, "a signer"));
    DerReader r = take(infos.enter(seq));
    SignerInfo s;
    take(r.expect(0x02, "the signer's version"));
    if (r.peek() == 0x80) {
        s.by_key_id = true;
        s.key_id = take(r.next()).content;
    } else {
        DerElement sid = take(r.expect(0x30, "the signer's identifier"));
        DerReader id = take(r.enter(sid));
        s.issuer = take(id.expect(0x30, "the signer's issuer")).whole;
        s.serial = take(id.expect(0x02, "the signer's serial number")).content;
    }
    s.digest = read_algorithm(r, "the signer's digest algorithm");
    // Kept as an element, not as content: it is read once for its message digest and once more to
    // be re-encoded under another tag.
    if (r.peek() == 0xA0) s.signed_attributes = take(r.next());
    s.signature_algorithm = read_algorithm(r, "the signer's signature algorithm");
    s.signature = take(r.expect(0x04, "the signature value")).content;
    return s;
}

SignedData read_signed_data(std::string_view content, DerBudget& budget) {
    DerReader outer(content, budget, 1);
    DerElement seq = take(outer.expect(0x30, "the signed data"));
    DerReader r = take(outer.enter(seq));
    SignedData sd;
    // These three are only stepped over, but each must be present with its tag. The digest used
    // later is the one the signer itself names.
    take(r.expect(0x02, "the version"));
    take(r.expect(0x31, "the digest algorithms"));
    take(r.expect(0x30, "the content information"));
    if (r.peek() == 0xA0) {
        DerElement certs = take(r.next());
        DerReader c = take(r.enter(certs));
        while (!c.done()) {
            DerElement cert = take(c.next());
            if (cert.tag == 0x30) sd.certificates.push_back(cert);  // other choices are not certificates
        }
    }
    // Optional revocation lists, skipped so that the signers come next.
    if (r.peek() == 0xA1) take(r.next());
    DerElement infos = take(r.expect(0x31, "the signers"));
    DerReader i = take(r.enter(infos));
    // An empty set is not a reading error: first_signer stays empty and check answers with
    // kNoSigner.
    if (!i.done()) sd.first_signer = read_signer_info(i);
    return sd;
}

struct CertificateParts {
    std::string_view serial, issuer, spki;
    std::optional<std::string_view> key_id;  // the subject key identifier's extension value
};

// An unreadable certificate gives nullopt instead of a failure, so one damaged extra certificate
// does not spoil a signature whose signer has a readable one.
std::optional<CertificateParts> read_certificate(const DerElement& cert, DerBudget& budget) {
    try {
        DerReader top(cert.whole, budget, 1);
        DerReader c = take(top.enter(take(top.next())));
        DerElement tbs_el = take(c.expect(0x30, "the certificate body"));
        DerReader tbs = take(c.enter(tbs_el));
        CertificateParts p;
        // The version is left out of the oldest kind of certificate, so the serial number may come
        // first.
        if (tbs.peek() == 0xA0) take(tbs.next());
        p.serial = take(tbs.expect(0x02, "the serial number")).content;
        take(tbs.expect(0x30, "the signature algorithm"));
        p.issuer = take(tbs.expect(0x30, "the issuer")).whole;
        take(tbs.expect(0x30, "the validity"));
        take(tbs.expect(0x30, "the subject"));
        p.spki = take(tbs.expect(0x30, "the public key")).whole;
        while (!tbs.done()) {
            DerElement e = take(tbs.next());
            // Only the element tagged [3] holds extensions; the optional unique identifiers before
            // it are passed over.
            if (e.tag != 0xA3) continue;
            DerReader wrap = take(tbs.enter(e));
            DerElement list = take(wrap.expect(0x30, "the extensions"));
            DerReader exts = take(wrap.enter(list));
            while (!exts.done()) {
                DerElement ext_el = take(exts.expect(0x30, "an extension"));
                DerReader ext = take(exts.enter(ext_el));
                std::string_view id = take(ext.expect(0x06, "an extension's identifier")).content;
                // The critical flag is absent when false, so the value may follow the identifier
                // directly.
                if (ext.peek() == 0x01) take(ext.next());
                std::string_view value = take(ext.expect(0x04, "an extension's value")).content;
                if (id == kSubjectKeyId && !p.key_id) p.key_id = value;
            }
        }
        return p;
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

// The relative distinguished names of a Name, each as its whole DER.
std::optional<std::vector<std::string_view>> name_parts(std::string_view name, DerBudget& budget) {
    try {
        DerReader top(name, budget, 1);
        DerReader r = take(top.enter(take(top.next())));
        std::vector<std::string_view> out;
        while (!r.done()) out.push_back(take(r.next()).whole);
        return out;
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

// Compares part by part instead of the whole names, so two names that differ only in how their
// outer length is written still match. The parts themselves must agree byte for byte and in order;
// a name that cannot be read matches nothing.
bool same_name(std::string_view a, std::string_view b, DerBudget& budget) {
    auto x = name_parts(a, budget), y = name_parts(b, budget);
    return x && y && *x == *y;
}

// The extension's value wraps the key identifier in an OCTET STRING of its own, while the signer
// gives the bare bytes. A 20-byte identifier is stored as 04 14 and the 20 bytes, 22 in all, so
// the last 20 are compared.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Null means unknown. SHA-1 is missing here because check refuses it earlier with its own text.
const EVP_MD* digest_of(std::string_view oid) {
    if (oid == kSha256) return EVP_sha256();
    if (oid == kSha384) return EVP_sha384();
    if (oid == kSha512) return EVP_sha512();
    return nullptr;
}

// Returns the raw digest, or an empty string on failure, which no real digest can be. The memo is
// keyed by digest name alone, so one memo must serve one signed data only.
std::string hash(const EVP_MD* md, const SignedContent& content, DigestMemo* memo = nullptr) {
    std::string* kept = nullptr;
    if (memo) {
        kept = &(*memo)[EVP_MD_get0_name(md)];
        // An empty entry means not computed yet. A failed attempt leaves it empty, so the next
        // signature tries again instead of inheriting the failure.
        if (!kept->empty()) return *kept;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return {};
    if (!content(ctx.get())) return {};
    if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) return {};
    std::string d(reinterpret_cast<char*>(out), n);
    if (kept) *kept = d;
    return d;
}

// The returned function holds a reference to parts, not a copy, so the vector must live until the
// hashing is done.
SignedContent slices(const std::vector<std::string_view>& parts) {
    return [&parts](EVP_MD_CTX* ctx) {
        for (std::string_view p : parts)
            if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) return false;
        return true;
    };
}

enum class Padding { Pkcs1, Pss, Ecdsa };

struct Method {
    Padding padding;
    const EVP_MD* md;
};

// Takes a finished digest, not the message, so the digest must have been made with m.md.
bool verify_once(EVP_PKEY* key, const Method& m, std::string_view digest, std::string_view signature) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                     EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    if (m.padding == Padding::Pkcs1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
    // PSS is tried with one setting: the mask uses the same digest, and the salt is as long as
    // that digest, 32 bytes for SHA-256.
    if (m.padding == Padding::Pss &&
        (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), m.md) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1))
        return false;
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), m.md) != 1) return false;
    // Only 1 is a match; 0 and negative error values both count as no match.
    return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                           reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

// Leave the certificate out only while the signer's is not found yet; later failures pass it on,
// so the caller can still tell who signed.
CmsOutcome cannot(std::string problem, std::string certificate = {}) {
    return {CmsOutcome::Kind::Cannot, std::move(certificate), std::move(problem)};
}

CmsOutcome check(std::string_view der, const SignedContent& signed_data, DigestMemo* memo) {
    DerBudget budget;
    SignedData sd;
    try {
        DerReader top(der, budget);
        DerElement info_el = take(top.expect(0x30, "the content information"));
        DerReader info = take(top.enter(info_el));
        std::string_view type = take(info.expect(0x06, "the content type")).content;
        // Other CMS types, such as enveloped data, stop here before anything inside them is read.
        if (type != kSignedData) return cannot(kNotCms);
        DerElement wrapped = take(info.expect(0xA0, "the content"));
        sd = read_signed_data(wrapped.content, budget);
    } catch (const Unreadable& u) {
        return cannot("its signature data cannot be read (" + u.reason + ")");
    }
    if (!sd.first_signer) return cannot(kNoSigner);
    const SignerInfo& si = *sd.first_signer;

    std::optional<CertificateParts> parts;
    std::string certificate;
    for (const DerElement& c : sd.certificates) {
        std::optional<CertificateParts> p = read_certificate(c, budget);
        if (!p) continue;
        // The empty check is needed because an empty tail would fit every certificate. Without a
        // key identifier both serial and issuer must agree, since a serial number is unique only
        // within its issuer.
        const bool match = si.by_key_id ? (p->key_id && !si.key_id.empty() && ends_with(*p->key_id, si.key_id))
                                        : (p->serial == si.serial && same_name(p->issuer, si.issuer, budget));
        if (!match) continue;
        // The outcome promises DER, which has no indefinite lengths, so such a certificate is
        // rewritten. If that fails the search goes on with the next one.
        if (c.indefinite) {
            Result<std::string> again = der_reencode(c, budget);
            if (!again) continue;
            certificate = *again;
        } else {
            certificate = std::string(c.whole);
        }
        // These views still point into the signature's bytes, not into the copy in certificate.
        parts = p;
        break;
    }
    if (!parts) return cannot(kNoCertificate);

    if (si.digest.oid == kSha1) return cannot(kSha1Text, certificate);
    const EVP_MD* md = digest_of(si.digest.oid);
    if (!md)
        return cannot("it uses a digest Tomel does not know (" + der_oid_text(si.digest.oid) + ")", certificate);
    const std::string content_digest = hash(md, signed_data, memo);
    if (content_digest.empty()) return cannot("the digest could not be computed", certificate);

    std::string attributes;  // the message when there are signed attributes
    if (si.signed_attributes) {
        std::optional<std::string_view> claimed;
        try {
            DerReader top(si.signed_attributes->whole, budget, 1);
            DerReader attrs = take(top.enter(take(top.next())));
            // Stops at the first message digest; of the attributes before it only the type is
            // read.
            while (!attrs.done() && !claimed) {
                DerElement a_el = take(attrs.expect(0x30, "an attribute"));
                DerReader a = take(attrs.enter(a_el));
                if (take(a.expect(0x06, "an attribute's type")).content != kMessageDigest) continue;
                DerElement values_el = take(a.expect(0x31, "an attribute's values"));
                DerReader values = take(a.enter(values_el));
                if (values.peek() != 0x04) return cannot(kNoDigest, certificate);
                claimed = take(values.next()).content;
            }
        } catch (const Unreadable& u) {
            return cannot("its signed attributes cannot be read (" + u.reason + ")", certificate);
        }
        if (!claimed) return cannot(kNoDigest, certificate);
        // With signed attributes the key signs the attributes, not the document. This comparison
        // is what ties the document to the signature, so it must come before the key check.
        if (*claimed != content_digest) return {CmsOutcome::Kind::False, certificate, kChanged};
        // The attributes are stored under the tag A0, but the signature is made over them as a
        // SET, so the first byte has to be 31 before they are hashed.
        Result<std::string> set_of = der_reencode(*si.signed_attributes, budget, 0x31);
        if (!set_of) return cannot("its signed attributes cannot be read (" + set_of.error() + ")", certificate);
        attributes = std::move(*set_of);
    }

    // The public key's algorithm and, for EC, its named curve.
    AlgorithmId key_alg;
    try {
        DerReader top(parts->spki, budget, 1);
        DerReader spki = take(top.enter(take(top.next())));
        key_alg = read_algorithm(spki, "the public key's algorithm");
    } catch (const Unreadable&) {
        return cannot(kUnknownKey, certificate);
    }
    const std::string_view sig = si.signature_algorithm.oid;
    std::vector<Method> methods;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(parts->spki.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(parts->spki.size())),
                                                            EVP_PKEY_free);
    // A key OpenSSL cannot read counts as 0 bits, which is below each RSA limit that follows.
    const int bits = key ? EVP_PKEY_get_bits(key.get()) : 0;
    if (key_alg.oid == kRsaEncryption) {
        if (sig == kRsaEncryption || sig == kSha256WithRsa || sig == kSha384WithRsa || sig == kSha512WithRsa) {
            // A 1024-bit key is tried with SHA-256 or SHA-512, but with SHA-384 the key needs at
            // least 2048 bits. Comparing pointers works because digest_of returns these same
            // objects.
            const bool short_ok = md == EVP_sha256() || md == EVP_sha512();
            if ((bits >= 2048 || (short_ok && bits >= 1024)) && bits <= 8192) methods.push_back({Padding::Pkcs1, md});
        } else if (sig == kRsaPss) {
            if (bits >= 2048 && bits <= 8192) methods.push_back({Padding::Pss, md});
        } else if (sig == kSha1WithRsa) {
            return cannot(kSha1Text, certificate);
        } else {
            return cannot(kUnknownKey, certificate);
        }
    } else if (key_alg.oid == kEcPublicKey) {
        DerBudget small;
        Result<DerElement> curve = der_first(key_alg.parameters, small);
        // Only a curve given by name passes; one spelled out as parameters is a SEQUENCE and fails
        // the tag test.
        const bool named = curve && curve->tag == 0x06 && (curve->content == kP256 || curve->content == kP384);
        if (!named || (sig != kEcdsaSha256 && sig != kEcdsaSha384)) return cannot(kUnknownKey, certificate);
        // For ECDSA the digest comes from the signature algorithm and may differ from md, which
        // the signer used for the content.
        methods.push_back({Padding::Ecdsa, sig == kEcdsaSha256 ? EVP_sha256() : EVP_sha384()});
    } else {
        return cannot(kUnknownKey, certificate);
    }

    if (key) {
        std::map<const EVP_MD*, std::string> digests;
        // With signed attributes the entry starts empty, so the loop hashes the attributes.
        // Without them the content digest is reused if the method wants the same md; SHA-384
        // content under ecdsa-with-SHA256 finds no entry and is hashed again with SHA-256.
        digests[md] = si.signed_attributes ? std::string() : content_digest;
        for (const Method& m : methods) {
            std::string& d = digests[m.md];
            if (d.empty()) {
                if (si.signed_attributes) {
                    const std::vector<std::string_view> one{attributes};
                    // No memo here: it holds digests of the document, and an attribute digest
                    // stored there would be taken for the document's by the next signature.
                    d = hash(m.md, slices(one));
                } else {
                    d = hash(m.md, signed_data, memo);
                }
            }
            if (!d.empty() && verify_once(key.get(), m, d, si.signature))
                return {CmsOutcome::Kind::Verified, certificate, {}};
        }
    }
    return {CmsOutcome::Kind::False, certificate, kMismatch};
}

}  // namespace

// The reference inside slices is good here because the caller's vector outlives the call.
CmsOutcome verify_cms_signature(std::string_view der, const std::vector<std::string_view>& signed_data,
                                DigestMemo* memo) {
    return verify_cms_signature(der, slices(signed_data), memo);
}

CmsOutcome verify_cms_signature(std::string_view der, const SignedContent& signed_data, DigestMemo* memo) {
    // OpenSSL queues its errors per thread. The destructor empties the queue on each way out, so a
    // failed check leaves nothing for later OpenSSL calls to find.
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clear;
    // Catches what the standard library or the caller's content function may throw, such as
    // running out of memory, to keep the promise that nothing is thrown.
    try {
        return check(der, signed_data, memo);
    } catch (const std::exception& e) {
        return cannot(std::string("its signature data cannot be read (") + e.what() + ")");
    }
}

}  // namespace tomel
