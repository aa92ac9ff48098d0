// Self-signed certificates through cert_create, judged by openssl x509: the
// serial, the key usage, the names, and validity through the last day.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "certs/cert_create.h"
#include "certs/cert_store_fixture.h"

using namespace tomel;
using namespace tomel::testing;
using nlohmann::json;

namespace {

// Each test gets a fresh identity and changes only the fields it is about. The spaces around the
// name are deliberate, as the stored certificate must carry it trimmed.
struct Create : CertStore {
    json identity = {{"name", "  Ann Example "}, {"validFrom", "2025-01-01"}, {"validUntil", "2026-03-31"}, {"keyType", "p256"}};
    shell::Answer create(const json& id, const std::string& password = "right horse 1") {
        return h->call("cert_create", json{{"identity", id}, {"password", password}, {"remember", false}}.dump());
    }
    // openssl x509 -text of the stored certificate.
    std::string text_of(const std::string& id) {
        // The certificate is copied to made.cer, which the openssl command then reads. The file
        // keeps the last certificate asked for, so a later command in the same test may read it
        // directly, but only after this call or asn1_of.
        ossl.write("made.cer", read_file(path(id, "cer")));
        return openssl_says("x509 -inform DER -in made.cer -noout -text -nameopt utf8 -dates");
    }
    std::string asn1_of(const std::string& id) {
        ossl.write("made.cer", read_file(path(id, "cer")));
        return openssl_says("asn1parse -inform DER -in made.cer");
    }
};

}  // namespace

TEST_F(Create, AP256CertificateIsSelfSignedForSigningThroughItsLastDay) {
    identity["email"] = " ann@example.org ";
    // The angle brackets must reach the subject as plain text, neither escaped nor stripped.
    identity["organisation"] = "Example <b>Ltd</b>";
    shell::Answer a = create(identity);
    ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
    json info = json::parse(a.body);
    EXPECT_EQ(info["name"], "Ann Example");
    EXPECT_EQ(info["issuer"], "Self-signed");
    EXPECT_TRUE(info["unlocked"]);
    EXPECT_EQ(info["validFrom"], "2025-01-01T00:00:00Z");
    // The last day counts in full: the end date given as 2026-03-31 becomes its final second in
    // UTC, both in the answer and in the certificate.
    EXPECT_EQ(info["validUntil"], "2026-03-31T23:59:59Z");
    std::string id = info["id"];
    std::string text = text_of(id);
    // openssl pads a one-digit day to two places, hence the two spaces before the 1.
    EXPECT_NE(text.find("notBefore=Jan  1 00:00:00 2025 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("notAfter=Mar 31 23:59:59 2026 GMT"), std::string::npos) << text;
    // The line break after the second usage is part of the match, so a further key usage would
    // fail the test.
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("email:ann@example.org"), std::string::npos) << text;
    EXPECT_EQ(text.find("Basic Constraints"), std::string::npos) << text;
    EXPECT_EQ(text.find("Key Identifier"), std::string::npos) << text;
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
    // Subject and issuer must read the same, as they do in a self-signed certificate.
    EXPECT_NE(text.find("Subject: CN=Ann Example, O=Example <b>Ltd</b>"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN=Ann Example, O=Example <b>Ltd</b>"), std::string::npos) << text;
    std::string asn1 = asn1_of(id);
    EXPECT_NE(asn1.find("UTF8STRING        :Ann Example"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find("UTCTIME           :250101000000Z"), std::string::npos) << asn1;
    // The serial: 16 bytes with the top bit clear, so a positive integer.
    std::string serial = openssl_says("x509 -inform DER -in made.cer -noout -serial");
    ASSERT_EQ(serial.rfind("serial=", 0), 0u);
    // "serial=" takes seven characters, so the digits start at index 7. With the last digit at
    // index n their count is n - 6, which leaves out the line break.
    std::string digits = serial.substr(7, serial.find_last_not_of("\n") - 6);
    EXPECT_LE(digits.size(), 32u);
    // 16 bytes print as 32 hex digits, and a first digit below 8 means the top bit is clear. A
    // shorter serial has leading zero bytes dropped and needs no such check.
    if (digits.size() == 32) EXPECT_LT(std::stoi(digits.substr(0, 1), nullptr, 16), 8) << digits;
    // Opens the stored key file with the password given at creation. The password holds spaces, so
    // it is quoted for the shell.
    EXPECT_TRUE(ossl.run("pkcs12 -info -noout -in '" + path(id, "p12") + "' -passin pass:'right horse 1'")) << ossl.log();
}

// X.509 writes dates through 2049 as UTCTime with a two-digit year and later ones as
// GeneralizedTime with four. The form is chosen for each bound separately, so one certificate can
// hold both.
TEST_F(Create, ABoundFrom2050IsAGeneralizedTimeAndTheOtherStaysUTCTime) {
    identity["validUntil"] = "2050-01-01";
    identity.erase("email");
    shell::Answer a = create(identity);
    ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
    std::string id = json::parse(a.body)["id"];
    std::string asn1 = asn1_of(id);
    EXPECT_NE(asn1.find("UTCTIME           :250101000000Z"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find("GENERALIZEDTIME   :20500101235959Z"), std::string::npos) << asn1;
    // Without an email address the extension is left out altogether, not written empty.
    EXPECT_EQ(text_of(id).find("Subject Alternative Name"), std::string::npos);
}

TEST_F(Create, AnRsaKeyIs3072BitsSignedWithSha256) {
    identity["keyType"] = "rsa3072";
    shell::Answer a = create(identity);
    ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
    std::string text = text_of(json::parse(a.body)["id"]);
    EXPECT_NE(text.find("Public-Key: (3072 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos) << text;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
}

TEST_F(Create, RefusalsComeInTheirOrderBeforeAnythingIsStored) {
    // Works on a copy, so each row differs from the valid identity in one field and no change
    // carries over to the next row.
    auto with = [&](const char* key, const char* value) {
        json j = identity;
        j[key] = value;
        return j;
    };
    // The second row has two faults, a seven-character password and an impossible date, and shows
    // that the password is judged first. An end date equal to the start is refused, although it
    // would still cover most of a day. The last address has its own message: the form is fine, but
    // an email name in a certificate holds ASCII only.
    struct Row {
        json identity;
        std::string password, message;
    } rows[] = {
        {with("name", "   "), "right horse 1", "Give the certificate a name."},
        {with("validFrom", "2025-02-29"), "seven77", "The password needs at least 8 characters."},
        {with("validFrom", "2025-02-29"), "right horse 1", "\u201c2025-02-29\u201d is not a date."},
        {with("validFrom", "2025-04-31"), "right horse 1", "\u201c2025-04-31\u201d is not a date."},
        {with("validFrom", "2025-13-01"), "right horse 1", "\u201c2025-13-01\u201d is not a date."},
        {with("validFrom", "1949-12-31"), "right horse 1", "\u201c1949-12-31\u201d is not a date."},
        {with("validFrom", "12025-01-01"), "right horse 1", "\u201c12025-01-01\u201d is not a date."},
        {with("validFrom", "2025/01/01"), "right horse 1", "\u201c2025/01/01\u201d is not a date."},
        {with("validUntil", "2025-01-01"), "right horse 1", "The certificate must be valid until a day after it starts."},
        {with("keyType", "P256"), "right horse 1", "Tomel does not make P256 keys."},
        {with("email", "ann example.org"), "right horse 1", "\u201cann example.org\u201d is not an email address."},
        {with("email", "an n@example.org"), "right horse 1", "\u201can n@example.org\u201d is not an email address."},
        {with("email", "j\u00fcrgen@example.org"), "right horse 1",
         "\u201cj\u00fcrgen@example.org\u201d is not an email address Tomel can put in a certificate."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(error_of(create(r.identity, r.password)), err(r.message));
    }
    // Asked once after all rows, so a single refusal that had already stored something would show
    // up here.
    EXPECT_EQ(call_json("cert_list", json::object()).size(), 0u);
}

TEST(IdentityDates, LooseFormsOfOneDayAndTheLeapDay) {
    // Missing leading zeros, surrounding white space and a plus sign before a number are all
    // accepted and mean 5 January 2025.
    for (const char* t : {"2025-1-5", " 2025-01-05\t", "+2025-+01-05"}) {
        Result<IdentityDate> d = parse_identity_date(t);
        ASSERT_TRUE(d) << t;
        EXPECT_EQ(std::tuple(d->year, d->month, d->day), std::tuple(2025, 1, 5));
    }
    // 2024 divides by 4 and 2000 by 400, so both have a 29 February; 1900 divides by 100 but not
    // by 400.
    EXPECT_TRUE(parse_identity_date("2024-02-29"));
    EXPECT_TRUE(parse_identity_date("2000-02-29"));
    EXPECT_FALSE(parse_identity_date("1900-02-29"));
    // A trailing hyphen opens a fourth, empty part, and a doubled one leaves the month empty.
    // Neither is forgiven.
    EXPECT_FALSE(parse_identity_date("2025-01-05-"));
    EXPECT_FALSE(parse_identity_date("2025--05"));
}
