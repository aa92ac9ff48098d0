// The bounded DER/BER reader: lengths against their parents, the limits,
// NSS's indefinite lengths, and the re-encoding that signed attributes are
// checked under.
#include <gtest/gtest.h>

#include <string>

#include "verify/der.h"

using namespace tomel;

namespace {

// Octets are appended one by one, so zeros are kept and values above 0x7F can be written as plain
// ints.
std::string bytes(std::initializer_list<int> b) {
    std::string out;
    for (int v : b) out += static_cast<char>(v);
    return out;
}

}  // namespace

// Each refused input breaks one rule. 04 03 with two octets left claims one too many, while 04 85
// encodes a length of just 1 and is refused for the number of its length octets. The 81 01 form is
// longer than needed but still reads.
TEST(DerReader, LengthsAreCheckedAgainstTheParent) {
    struct Case {
        const char* what;
        std::string in;
        const char* error;  // null: reads, whole element is `in`
    } cases[] = {
        {"short form", bytes({0x04, 0x02, 'a', 'b'}), nullptr},
        {"long form", bytes({0x04, 0x81, 0x01, 'a'}), nullptr},
        {"length past the end", bytes({0x04, 0x03, 'a', 'b'}), "a length runs past its parent"},
        {"long length past the end", bytes({0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 'a'}), "a length runs past its parent"},
        {"five length octets", bytes({0x04, 0x85, 0, 0, 0, 0, 1, 'a'}), "a length takes more than four octets"},
        {"length cut short", bytes({0x04, 0x82, 0x01}), "a length is cut short"},
        {"one octet", bytes({0x30}), "an element is cut short"},
        {"high tag number", bytes({0x1F, 0x81, 0x01, 0x00}), "it uses a tag number above 30"},
        {"indefinite primitive", bytes({0x04, 0x80, 'a', 0, 0}), "a primitive element has an indefinite length"},
        {"indefinite without end", bytes({0x30, 0x80, 0x04, 0x01, 'a'}), "an indefinite length has no end"},
        {"indefinite whose child overruns", bytes({0x30, 0x80, 0x04, 0x05, 'a', 0, 0}), "a length runs past its parent"},
    };
    // A new budget for each case keeps the elements read in one from counting against the next.
    for (const Case& c : cases) {
        DerBudget budget;
        Result<DerElement> e = der_first(c.in, budget);
        if (c.error) {
            ASSERT_FALSE(e) << c.what;
            EXPECT_EQ(e.error(), c.error) << c.what;
        } else {
            ASSERT_TRUE(e) << c.what << ": " << e.error();
            EXPECT_EQ(e->whole, c.in) << c.what;
        }
    }
}

TEST(DerReader, ReadsNssIndefiniteLengthsAsBer) {
    // SEQUENCE (indefinite) { [0] (indefinite) { OCTET STRING "ab" } , INTEGER 5 } then padding
    const std::string in = bytes({0x30, 0x80, 0xA0, 0x80, 0x04, 0x02, 'a', 'b', 0, 0, 0x02, 0x01, 0x05, 0, 0, 0, 0, 0});
    DerBudget budget;
    Result<DerElement> e = der_first(in, budget);
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(e->indefinite);
    // Header 2, wrapper 8, integer 3 and end marker 2 make 15 of the 18 octets; the three zeros of
    // padding stay outside the element.
    EXPECT_EQ(e->whole.size(), 15u);
    DerReader r = *DerReader(in, budget).enter(*e);
    Result<DerElement> inner = r.expect(0xA0, "the wrapper");
    ASSERT_TRUE(inner);
    EXPECT_EQ(r.expect(0x02, "the number")->content, "\x05");
    // The end marker is not handed out as an element: after the integer the reader is done.
    EXPECT_TRUE(r.done());
    DerReader in_inner = *r.enter(*inner);
    EXPECT_EQ(in_inner.next()->content, "ab");

    // Re-encoding swaps the outer tag for 0x31, keeps the inner ones and turns each indefinite
    // length into a definite one. The wrapper's content is 4 octets, so the whole holds 6 + 3 = 9.
    Result<std::string> der = der_reencode(*e, budget, 0x31);
    ASSERT_TRUE(der) << der.error();
    EXPECT_EQ(*der, bytes({0x31, 0x09, 0xA0, 0x04, 0x04, 0x02, 'a', 'b', 0x02, 0x01, 0x05}));
}

TEST(DerReader, DepthAndElementLimitsStopHostileNesting) {
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += bytes({0x30, 0x80});
    deep += bytes({0x04, 0x00});
    for (int i = 0; i < 100; ++i) deep += bytes({0, 0});
    DerBudget budget;
    // An indefinite length is known only once its end is found, so the nesting is already walked,
    // and refused, while the first element is read.
    Result<DerElement> e = der_first(deep, budget);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "it is nested too deeply");

    std::string many = bytes({0x30, 0x80});
    for (int i = 0; i < 5000; ++i) many += bytes({0x05, 0x00});
    many += bytes({0, 0});
    // All 5000 NULLs are siblings, so it is their number and not the depth that has to stop the
    // reader.
    DerBudget small{1000, 64};
    Result<DerElement> m = der_first(many, small);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "it has too many elements");

    // Definite nesting is refused when entered past the limit.
    std::string nested = bytes({0x04, 0x00});
    // Each turn wraps the result so far in one more SEQUENCE, 70 around an empty octet string.
    // With definite lengths the top element reads without a look inside, so the refusal can come
    // only from enter.
    for (int i = 0; i < 70; ++i) nested = der_tlv(0x30, nested);
    DerBudget b2;
    DerReader r(nested, b2);
    Result<DerElement> top = r.next();
    ASSERT_TRUE(top);
    std::string error;
    // Goes one level down per turn. Were no limit hit, the loop would end at the primitive octet
    // string with error still empty, and the check below would fail.
    for (DerElement cur = *top; cur.constructed();) {
        Result<DerReader> in = r.enter(cur);
        if (!in) {
            error = in.error();
            break;
        }
        // The reader is replaced first, so that next reads the child and not a sibling of the
        // current element.
        r = *in;
        cur = *r.next();
    }
    EXPECT_EQ(error, "it is nested too deeply");
}

// The first octet holds two arcs: 0x2A is 42 = 1 * 40 + 2, giving 1.2, and 0x60 is 96 = 2 * 40 +
// 16, giving 2.16. Later arcs take seven bits per octet, the high bit meaning more follows: 86 48
// is 6 * 128 + 72 = 840.
TEST(DerReader, IdentifiersInDottedDecimal) {
    EXPECT_EQ(der_oid_text("\x2A\x86\x48\x86\xF7\x0D\x02\x05"), "1.2.840.113549.2.5");
    EXPECT_EQ(der_oid_text("\x60\x86\x48\x01\x65\x03\x04\x02\x01"), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(der_oid_text("\x2A\x86"), "");  // cut in the middle of an arc
    EXPECT_EQ(der_oid_text(""), "");
}
