// The form's field walk: full names, inherited types, widgets and values,
// and hostile trees (cycles, shared kids, exponential fan-out) walked once
// per object.
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include <memory>
#include <string>
#include <vector>

#include "pdf_fixture.h"
#include "verify/fields.h"

using namespace tomel;

namespace {

// The document stays open while the fields' handles are read.
std::vector<FormField> fields_of(const std::string& acroform, std::vector<fixture::Obj> more) {
    // Kept to the end of the program: qpdf reads the bytes in place.
    static auto* open = new std::vector<std::pair<std::unique_ptr<std::string>, std::unique_ptr<QPDF>>>;
    auto& [bytes, pdf] = open->emplace_back(
        std::make_unique<std::string>(fixture::classic_pdf(
            fixture::document("<</Type /Catalog /Pages 2 0 R " + acroform + ">>", std::move(more)), "/Root 1 0 R")),
        std::make_unique<QPDF>());
    pdf->setSuppressWarnings(true);
    pdf->processMemoryFile("form", bytes->data(), bytes->size());
    return collect_signature_fields(*pdf);
}

std::vector<std::string> names(const std::vector<FormField>& f) {
    std::vector<std::string> out;
    for (const FormField& x : f) out.push_back(x.name);
    return out;
}

std::vector<int> widgets(const FormField& f) {
    std::vector<int> out;
    for (const QPDFObjGen& g : f.widgets) out.push_back(g.getObj());
    return out;
}

}  // namespace

TEST(FormFields, NoFormGivesNothing) {
    EXPECT_TRUE(fields_of("", {}).empty());
    EXPECT_TRUE(fields_of("/AcroForm <<>>", {}).empty());
    EXPECT_TRUE(fields_of("/AcroForm <</Fields 5 0 R>>", {{5, "<</Not /AnArray>>"}}).empty());
}

TEST(FormFields, NamesTypesWidgetsAndValues) {
    auto f = fields_of("/AcroForm <</Fields [5 0 R 8 0 R 9 0 R 10 0 R << /T (Direct) >> 11 0 R]>>",
                       {
                           {5, "<</T (Signatures) /FT /Sig /Kids [6 0 R 7 0 R]>>"},
                           {6, "<</T (Alice) /Parent 5 0 R /V 20 0 R /Lock <<>> /SV <</Ff 1>>>>"},
                           {7, "<</T (Bob) /FT /Tx /Parent 5 0 R /V null /SV 21 0 R>>"},
                           {8, "<</T (Two) /FT /Sig /Kids [12 0 R << /Subtype /Widget >> 13 0 R]>>"},
                           {9, "<</T /NotAString /FT /Sig /V 99 0 R>>"},
                           {10, "<</FT /Sig /SV <</Ff 0>>>>"},
                           {11, "<</T (Wrapped) /Kids [<< /T (Direct kid) >>]>>"},
                           {12, "<</Subtype /Widget /Parent 8 0 R>>"},
                           {13, "<</Subtype /Widget /Parent 8 0 R>>"},
                           {20, "<</Type /Sig>>"},
                           {21, "<</Ff 0>>"},
                       });
    EXPECT_EQ(names(f), (std::vector<std::string>{"Signatures.Alice", "Signatures.Bob", "Two", "", "", "Wrapped"}));
    ASSERT_EQ(f.size(), 6u);
    EXPECT_TRUE(f[0].is_signature);  // FT inherited
    EXPECT_TRUE(f[0].value && f[0].value->isIndirect());
    EXPECT_TRUE(f[0].lock);
    EXPECT_TRUE(f[0].seed_required);
    EXPECT_EQ(widgets(f[0]), std::vector<int>{6});
    EXPECT_FALSE(f[1].is_signature);  // its own FT Tx
    EXPECT_FALSE(f[1].value);         // V null is no value
    EXPECT_FALSE(f[1].seed_required);
    EXPECT_EQ(widgets(f[2]), (std::vector<int>{12, 13}));
    EXPECT_TRUE(f[3].value);  // a reference to a missing object still counts
    EXPECT_FALSE(f[4].seed_required);
    EXPECT_TRUE(f[5].widgets.empty());  // Kids of direct dictionaries only: no widgets
    EXPECT_FALSE(f[5].is_signature);
}

TEST(FormFields, DepthLimit) {
    std::vector<fixture::Obj> chain;
    for (int i = 0; i < 40; ++i)
        chain.push_back({10 + i, "<</T (f" + std::to_string(i) + ") /FT /Sig /Kids [" + std::to_string(11 + i) + " 0 R]>>"});
    chain.push_back({50, "<</T (leaf)>>"});
    EXPECT_TRUE(fields_of("/AcroForm <</Fields [10 0 R]>>", chain).empty());  // the leaf is at depth 40
    chain[33].body = "<</T (f33) /FT /Sig>>";  // depth 33 is ignored, so f32 ends the walk
    EXPECT_TRUE(fields_of("/AcroForm <</Fields [10 0 R]>>", chain).empty());
    chain[32].body = "<</T (f32) /FT /Sig>>";  // depth 32 is walked
    auto f = fields_of("/AcroForm <</Fields [10 0 R]>>", chain);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].name.substr(f[0].name.size() - 7), "f31.f32");
}

TEST(FormFields, HostileTreesAreWalkedOncePerObject) {
    // A cycle through Kids, a kid listed under two parents, and a ladder of
    // 30 levels whose every level lists the next twice (2^30 paths).
    std::vector<fixture::Obj> objs = {
        {5, "<</T (loop) /Kids [6 0 R]>>"},
        {6, "<</T (back) /Kids [5 0 R 7 0 R]>>"},
        {7, "<</T (leaf) /FT /Sig>>"},
        {8, "<</T (other) /Kids [7 0 R]>>"},
    };
    for (int i = 0; i < 30; ++i)
        objs.push_back({20 + i, "<</T (l) /Kids [" + std::to_string(21 + i) + " 0 R " + std::to_string(21 + i) + " 0 R]>>"});
    objs.push_back({50, "<</T (end) /FT /Sig>>"});
    auto f = fields_of("/AcroForm <</Fields [5 0 R 8 0 R 20 0 R]>>", objs);
    EXPECT_EQ(names(f), (std::vector<std::string>{"loop.back.leaf", std::string("l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.l.end")}));

    // A huge Kids array is cut off by the budget, not walked whole.
    std::string many;
    for (int i = 0; i < 5000; ++i) many += "7 0 R ";
    auto g = fields_of("/AcroForm <</Fields [5 0 R]>>", {{5, "<</T (p) /Kids [" + many + "]>>"}, {7, "<</T (k)>>"}});
    EXPECT_EQ(names(g), std::vector<std::string>{"p.k"});
    const std::string pdf = fixture::classic_pdf(
        fixture::document("<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [5 0 R 8 0 R]>>>>",
                          {{5, "<</T (p) /Kids [" + many + "]>>"}, {7, "<</T (k)>>"}, {8, "<</T (late)>>"}}),
        "/Root 1 0 R");
    QPDF q;
    q.processMemoryFile("form", pdf.data(), pdf.size());
    EXPECT_EQ(names(collect_signature_fields(q, 100)), std::vector<std::string>{"p.k"});  // spent before "late"
    EXPECT_EQ(names(collect_signature_fields(q)), (std::vector<std::string>{"p.k", "late"}));
}
