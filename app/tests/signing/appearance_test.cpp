// Visible signatures: the placing matrix and the aspect fit, the objects an
// appearance adds, and the drawing as pdftoppm and mutool render it.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "pdf_fixture.h"
#include "pdf/pdf_update.h"
#include "signing/appearance.h"
#include "signing/pades.h"
#include "signing/pades_fixture.h"
#include "signing/signer_fixture.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

// Signature drawings are checked at three levels: the placing arithmetic as plain text and
// rectangles, the PDF objects appended to an update, and the pixels of fully signed files. The
// rendering tests sign a small 200 × 200 page, draw it with two independent programs and sample
// points that must be dark or light, so an error in the matrices shows up as a misplaced drawing.
// Rendered turns page points into image offsets. The later helpers build turned pages and convert
// between the page's own space and the page as shown.
TEST(SignatureAppearance, PlacingAndFitting) {
    EXPECT_EQ(placing_text({0, 0, 200, 50}, {100, 100, 300, 150}, {100, 100, 300, 150}),
              "q 1.00000 0 0 1.00000 0.000 0.000 cm /FRM Do Q");
    // The 100 × 50 box shrinks by half, so its corner (10, 20) would land on (5, 10); the offset
    // of -5 and -10 brings it back to the origin.
    EXPECT_EQ(placing_text({10, 20, 110, 70}, {0, 0, 50, 25}, {0, 0, 50, 25}),
              "q 0.50000 0 0 0.50000 -5.000 -10.000 cm /FRM Do Q");
    // A flat bbox divides by the smallest width instead of by zero.
    EXPECT_EQ(placing_text({0, 0, 0, 10}, {0, 0, 0.000001, 10}, {0, 0, 1, 10}),
              "q 1.00000 0 0 1.00000 0.000 0.000 cm /FRM Do Q");
    // The smaller ratio wins: min(100/200, 100/50) = 0.5 gives 100 × 25, and the spare height of
    // 75 is split into 37.5 below and above.
    EXPECT_EQ(fit_box_keeping_aspect({0, 0, 200, 50}, {0, 0, 100, 100}), (Rect{0, 37.5, 100, 62.5}));
    // Here the height limits: 0.5 gives 25 × 50, centred across 100 points starting at 10, hence
    // 10 + 37.5 = 47.5.
    EXPECT_EQ(fit_box_keeping_aspect({0, 0, 50, 100}, {10, 10, 110, 60}), (Rect{47.5, 10, 72.5, 60}));
}

// The update's objects after building one appearance into a plain document.
struct Built {
    // The order of these members matters: they are destroyed in reverse, so the update goes before
    // the document and the bytes it was begun from.
    std::string plain = plain_pdf();
    std::unique_ptr<QPDF> doc;
    std::optional<pdf::IncrementalUpdate> update;
    Built() {
        auto d = pdf::parse_without_repair(plain);
        doc = std::move(*d);
        auto u = pdf::IncrementalUpdate::begin(plain, *doc);
        update.emplace(std::move(*u));
    }
    std::string written() {
        // The tail is the part appended to the original, so the searches below cannot match
        // objects that were already in the plain file.
        auto w = update->write();
        return w ? w->tail : std::string();
    }
};

TEST(SignatureAppearance, ObjectsInTheirOrder) {
    {
        Built b;
        // Without images two objects are added: the inner form with the drawing takes number 5,
        // and the outer form that places it takes 6. The returned handle is the outer one.
        auto outer = build_signature_appearance(*b.update, {{0, 0, 10, 10}, "", {}}, {0, 0, 10, 10}, {0, 0, 10, 10});
        ASSERT_TRUE(outer) << outer.error();
        const std::string tail = b.written();
        EXPECT_EQ(outer->getObj(), 6);
        EXPECT_NE(tail.find("5 0 obj\n<</Type /XObject/Subtype /Form/FormType 1/BBox [0 0 10 10]/Resources <</Font <</Helv <</Type /Font/Subtype /Type1/BaseFont /Helvetica/Encoding /WinAnsiEncoding>> /HeBo <</Type /Font/Subtype /Type1/BaseFont /Helvetica-Bold/Encoding /WinAnsiEncoding>>>>>>"),
                  std::string::npos)
            << tail;
        EXPECT_EQ(tail.find("7 0 obj"), std::string::npos);
    }
    {
        Built b;
        // The image has an alpha channel, which becomes an object of its own. The numbers then
        // run: mask 5, image 6, inner form 7, outer form 8.
        Appearance a{{0, 0, 10, 10}, "/Pic Do \xE9", {{"Pic", 2, 3, "AAEC", std::string("AwQF")}}};
        auto outer = build_signature_appearance(*b.update, a, {0, 0, 10, 10}, {0, 0, 10, 10});
        ASSERT_TRUE(outer) << outer.error();
        EXPECT_EQ(outer->getObj(), 8);
        const std::string tail = b.written();
        // "AwQF" decodes to the bytes 3, 4, 5, stored as they are under FlateDecode. They are not
        // inflated or measured against the 2 × 3 size, so a caller must supply data that is
        // already compressed.
        EXPECT_NE(tail.find("5 0 obj\n<</Type /XObject/Subtype /Image/Width 2/Height 3/ColorSpace /DeviceGray/BitsPerComponent 8/Filter /FlateDecode/Length 3>>\nstream\n\x03\x04\x05\n"),
                  std::string::npos)
            << tail;
        // The image refers to its mask by number, which is why the mask is added first.
        EXPECT_NE(tail.find("6 0 obj\n<</Type /XObject/Subtype /Image/Width 2/Height 3/ColorSpace /DeviceRGB/BitsPerComponent 8/Filter /FlateDecode/SMask 5 0 R/Length 3>>\nstream\n\x00\x01\x02\n"),
                  std::string::npos)
            << tail;
        EXPECT_NE(tail.find("/XObject <</Pic 6 0 R >>"), std::string::npos) << tail;
        // The content's characters as single WinAnsi bytes.
        EXPECT_NE(tail.find("stream\n/Pic Do \xE9\nendstream"), std::string::npos) << tail;
        // The outer form knows the inner one as FRM, the same name that placing_text draws with
        // "/FRM Do".
        EXPECT_NE(tail.find("/Resources <</XObject <</FRM 7 0 R>>>>"), std::string::npos) << tail;
    }
}

TEST(SignatureAppearance, ImagesThatAreNotUsable) {
    // Each row differs from a usable image in one respect, so its failure can have one cause.
    // "AAAA" is a complete base64 group.
    struct Row {
        const char* name;
        ImageIn image;
    } rows[] = {
        {"a hyphen", {"a-b", 1, 1, "AAAA", {}}},
        {"an underscore", {"a_b", 1, 1, "AAAA", {}}},
        {"no width", {"a", 0, 1, "AAAA", {}}},
        {"no height", {"a", 1, 0, "AAAA", {}}},
        {"a line break", {"a", 1, 1, "AAAA\nAAAA", {}}},
        {"no padding", {"a", 1, 1, "AAA", {}}},
        {"alpha not base64", {"a", 1, 1, "AAAA", std::string("*")}},
    };
    for (const Row& row : rows) {
        // A fresh update for each row keeps anything added by one attempt out of the next.
        Built b;
        auto r = build_signature_appearance(*b.update, {{0, 0, 1, 1}, "", {row.image}}, {0, 0, 1, 1}, {0, 0, 1, 1});
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error(), kImageNotUsable) << row.name;
    }
    Built b;
    // An empty name passes: the rule is about which characters a name has, not whether it has
    // some.
    EXPECT_TRUE(build_signature_appearance(*b.update, {{0, 0, 1, 1}, "", {{"", 1, 1, "AAAA", {}}}}, {0, 0, 1, 1},
                                           {0, 0, 1, 1}));
}

// A 200 × 200 page rendered at 72 dpi: whether the pixel at page point (x, y) is dark.
class Rendered {
public:
    // A binary PPM ("P6 200 200 255"): the samples are its last bytes.
    explicit Rendered(const std::string& ppm) : ppm_(ppm) {
        EXPECT_EQ(ppm_.substr(0, 2), "P6");
        EXPECT_GE(ppm_.size(), 200u * 200u * 3u);
        // Counting back from the end skips the header without parsing it, whatever its length or
        // comments.
        pixels_ = ppm_.size() - 200 * 200 * 3;
    }
    bool dark(int x, int y) const {
        // Image rows run from the top and page y from the bottom, hence 199 - y. Point (35, 105)
        // lies in row 94, so its sample starts (94 × 200 + 35) × 3 = 56505 bytes in.
        const size_t i = pixels_ + (static_cast<size_t>(199 - y) * 200 + static_cast<size_t>(x)) * 3;
        // The casts matter where char is signed: a white sample of 255 would read as -1 and count
        // as dark.
        return static_cast<unsigned char>(ppm_[i]) < 100 && static_cast<unsigned char>(ppm_[i + 1]) < 100;
    }

private:
    std::string ppm_;
    size_t pixels_ = 0;
};

TEST(SignatureAppearance, DrawnInTheFieldsRectangleByPdftoppmAndMutool) {
    const Appearance black_box{{0, 0, 100, 50}, "0 0 0 rg 0 0 100 50 re f", {}};
    SignRequest new_field;
    new_field.page = 1;
    // The rectangle is 100 × 40 while the drawing is 100 × 50, and a new field is filled edge to
    // edge. Keeping the aspect would leave it 80 wide, from 40 to 120, and the sample points at x
    // = 35 and x = 125 would be light.
    new_field.rect = Rect{130, 140, 30, 100};  // normalised to [30 100 130 140]
    new_field.appearance = black_box;
    SignRequest into_field;
    // The field is 160 × 50, so the scale stays 1 and 30 points are left free on each side. Points
    // at x = 45 and x = 155 are inside the field yet must be light.
    into_field.field = "Approval";  // [20 20 180 70]: the drawing fitted to [50 20 150 70]
    into_field.appearance = black_box;
    struct Row {
        const char* name;
        std::string pdf;
        SignRequest request;
        std::vector<std::pair<int, int>> inside, outside;
    } rows[] = {
        {"a new field", plain_pdf(), new_field, {{35, 105}, {125, 135}, {80, 120}}, {{25, 120}, {135, 120}, {80, 145}, {80, 95}}},
        {"an existing field", empty_field_pdf(), into_field, {{55, 25}, {145, 65}, {100, 45}}, {{45, 30}, {155, 45}, {100, 75}}},
    };
    Judges judges;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto w = pades_sign(row.pdf, row.request, make_signer(SigningKey::Kind::EcdsaP256), 0, "Tomel");
        ASSERT_TRUE(w) << w.error();
        judges.write("v.pdf", w->joined());
        // pdftoppm adds ".ppm" to the name it is given, while mutool writes to the exact name;
        // both results are read back below.
        fixture::Ran a = fixture::run("pdftoppm -r 72 -singlefile " + fixture::quoted(judges.path("v.pdf")) + " " +
                                      fixture::quoted(judges.path("poppler")));
        ASSERT_EQ(a.status, 0) << a.output;
        fixture::Ran b = fixture::run("mutool draw -q -r 72 -o " + fixture::quoted(judges.path("mupdf.ppm")) + " " +
                                      fixture::quoted(judges.path("v.pdf")) + " 1");
        ASSERT_EQ(b.status, 0) << b.output;
        for (const char* leaf : {"poppler.ppm", "mupdf.ppm"}) {
            SCOPED_TRACE(leaf);
            Rendered page(read_file(judges.path(leaf)));
            for (auto [x, y] : row.inside) EXPECT_TRUE(page.dark(x, y)) << x << "," << y;
            for (auto [x, y] : row.outside) EXPECT_FALSE(page.dark(x, y)) << x << "," << y;
        }
        auto check = verify_all_signatures(w->joined(), {});
        ASSERT_TRUE(check);
        // Drawing the signature must not disturb it: the finished file still holds one signature,
        // reported as visible and intact.
        ASSERT_EQ(check->signatures.size(), 1u);
        EXPECT_TRUE(check->signatures[0].visible);
        EXPECT_EQ(check->signatures[0].integrity, "intact");
    }
}

}  // namespace

namespace {

// Renders page 1 with pdftoppm and with mutool at 72 dpi.
std::vector<std::pair<std::string, std::string>> rendered_by_both(Judges& judges, const std::string& pdf) {
    // Each call overwrites the same files, so the images are returned as strings and not as paths.
    judges.write("v.pdf", pdf);
    fixture::Ran a = fixture::run("pdftoppm -r 72 -singlefile " + fixture::quoted(judges.path("v.pdf")) + " " +
                                  fixture::quoted(judges.path("poppler")));
    // EXPECT is used because the function returns a value, which ASSERT does not allow.
    EXPECT_EQ(a.status, 0) << a.output;
    fixture::Ran b = fixture::run("mutool draw -q -r 72 -o " + fixture::quoted(judges.path("mupdf.ppm")) + " " +
                                  fixture::quoted(judges.path("v.pdf")) + " 1");
    EXPECT_EQ(b.status, 0) << b.output;
    return {{"pdftoppm", read_file(judges.path("poppler.ppm"))}, {"mutool", read_file(judges.path("mupdf.ppm"))}};
}

// A 200 × 200 page turned by /Rotate, its own or its page tree's.
std::string turned_pdf(int rotate, bool inherited, bool with_field) {
    // The entry goes either on the page or on its parent node, never both, so the inherited case
    // works only if the signing code looks up the tree.
    const std::string turn = " /Rotate " + std::to_string(rotate);
    std::vector<fixture::Obj> objs{
        {1, with_field ? "<</Type /Catalog /Pages 2 0 R /AcroForm 6 0 R>>" : "<</Type /Catalog /Pages 2 0 R>>"},
        {2, "<</Type /Pages /Kids [3 0 R] /Count 1" + (inherited ? turn : "") + ">>"},
        {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R" + (inherited ? "" : turn) +
                (with_field ? " /Annots 7 0 R" : "") + ">>"},
        {4, "<</Length 0>>\nstream\n\nendstream"},
    };
    if (with_field) {
        // The field and its widget are one object, listed both in the page's annotations and in
        // the form's fields. Both lists are separate objects, reached through references.
        objs.push_back({5, "<</Type /Annot /Subtype /Widget /FT /Sig /T (Approval) /Rect [20 20 180 70] /F 4 /P 3 0 R>>"});
        objs.push_back({6, "<</Fields 8 0 R>>"});
        objs.push_back({7, "[5 0 R]"});
        objs.push_back({8, "[5 0 R]"});
    }
    return fixture::classic_pdf(objs, "/Root 1 0 R");
}

// A rectangle of the page's own space as the page turned by `rotate` shows it.
Rect as_shown_on_page(int rotate, const Rect& r) {
    // On a quarter turn, (20, 20) shows at (20, 180) and (180, 70) at (70, 20).
    auto shown = [&](double x, double y) -> std::pair<double, double> {
        switch (rotate) {
            case 90: return {y, 200 - x};
            case 180: return {200 - x, 200 - y};
            case 270: return {200 - y, x};
            default: return {x, y};
        }
    };
    auto [u1, v1] = shown(r[0], r[1]);
    auto [u2, v2] = shown(r[2], r[3]);
    // Turning can swap which corner is lower or further left, so the edges are sorted again: the
    // field [20 20 180 70] becomes [20 20 70 180].
    return {std::min(u1, u2), std::min(v1, v2), std::max(u1, u2), std::max(v1, v2)};
}

// A point of the page as shown, turned by `rotate`, in the page's own space.
std::pair<double, double> unturned(int rotate, double u, double v) {
    // The inverse of the mapping in as_shown_on_page. For 90, (40, 100) becomes (100, 40), which
    // shows at (40, 200 - 100) = (40, 100) again.
    switch (rotate) {
        case 90: return {200 - v, u};
        case 180: return {200 - u, 200 - v};
        case 270: return {v, 200 - u};
        default: return {u, v};
    }
}

}  // namespace

// A drawing dark in its upper half only, placed on a turned page where the
// person placed it as the page shows: both renderers show its upper half on
// top, in that place; fitted into a field of a turned page, the same.
TEST(SignatureAppearance, UprightWherePlacedOnATurnedPage) {
    const Appearance top_half{{0, 0, 100, 50}, "0 0 0 rg 0 25 100 25 re f", {}};
    Judges judges;
    for (int rotate : {0, 90, 180, 270}) {
        for (bool inherited : {false, true}) {
            SCOPED_TRACE("/Rotate " + std::to_string(rotate) + (inherited ? " from the page tree" : ""));
            // Placed at [40 100 160 160] as shown.
            auto [x1, y1] = unturned(rotate, 40, 100);
            auto [x2, y2] = unturned(rotate, 160, 160);
            SignRequest placed;
            placed.page = 1;
            // The corners may arrive in the wrong order: at 90 they are (100, 40) and (40, 160),
            // so the signing code has to sort them.
            placed.rect = Rect{x1, y1, x2, y2};
            placed.at = placed.rect;
            placed.appearance = top_half;
            const std::string plain = turned_pdf(rotate, inherited, false), with_field = turned_pdf(rotate, inherited, true);
            auto w = pades_sign(plain, placed, make_signer(SigningKey::Kind::EcdsaP256), 0, "Tomel");
            ASSERT_TRUE(w) << w.error();
            for (auto& [judge, ppm] : rendered_by_both(judges, w->joined())) {
                SCOPED_TRACE(judge);
                Rendered page(ppm);
                // The 120 × 60 box is dark from 130 to 160 as shown, so these points lie in its
                // upper half.
                for (auto [u, v] : {std::pair{50, 150}, {150, 150}, {100, 140}}) EXPECT_TRUE(page.dark(u, v)) << u << "," << v;
                // The first three points are in the light lower half, which would be dark if the
                // drawing were upside down. The others lie just left, right and above the box.
                for (auto [u, v] : {std::pair{50, 110}, {150, 110}, {100, 120}, {30, 150}, {170, 150}, {100, 170}})
                    EXPECT_FALSE(page.dark(u, v)) << u << "," << v;
            }

            // The field [20 20 180 70] shows as a tall box on a quarter turn:
            // the drawing fits its width there, centred.
            SignRequest into_field;
            into_field.field = "Approval";
            into_field.appearance = top_half;
            auto f = pades_sign(with_field, into_field, make_signer(SigningKey::Kind::EcdsaP256), 0, "Tomel");
            ASSERT_TRUE(f) << f.error();
            Rect shown = as_shown_on_page(rotate, {20, 20, 180, 70});
            // On a quarter turn the shown field is 50 × 160, so the scale is 0.5 and the drawing
            // is 50 × 25, standing from 87.5 to 112.5.
            Rect drawn = fit_box_keeping_aspect({0, 0, 100, 50}, shown);
            // A quarter of the height in from the top or bottom edge is the middle of the dark or
            // light half. For that quarter turn the sampled heights are 106 and 93, either side of
            // the border at 100, so cutting off the fraction does no harm.
            const double mid_u = (drawn[0] + drawn[2]) / 2, quarter_v = (drawn[3] - drawn[1]) / 4;
            for (auto& [judge, ppm] : rendered_by_both(judges, f->joined())) {
                SCOPED_TRACE(judge);
                Rendered page(ppm);
                EXPECT_TRUE(page.dark(static_cast<int>(mid_u), static_cast<int>(drawn[3] - quarter_v)));
                EXPECT_FALSE(page.dark(static_cast<int>(mid_u), static_cast<int>(drawn[1] + quarter_v)));
            }
        }
    }
}
