/*
 * Builds the picture of a signature as PDF objects in an incremental update.
 * build_signature_appearance adds the images, then an inner form with the given content, then an
 * outer form the size of the widget, which draws the inner one through the matrix from
 * placing_text. The order matters because later objects name earlier ones by reference. The
 * rotation and fitting helpers supply the turn and target rectangle that it takes.
 */
#include "signing/appearance.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include "pdf/pdf_dict.h"
#include "certs/trusted.h"

namespace tomel {
namespace {

using pdf::Dict;

// isalnum follows the locale, so the test on 0x80 keeps names to ASCII letters and digits. The
// unsigned char matters: a negative value is undefined for isalnum.
bool usable_name(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) && c < 0x80; });
}

std::string rect_text(const Rect& r) {
    return "[" + pdf::real_text(r[0]) + " " + pdf::real_text(r[1]) + " " + pdf::real_text(r[2]) + " " +
           pdf::real_text(r[3]) + "]";
}

// Serves both the colours and the alpha mask. The filter entry does not compress anything: the
// bytes decoded from base64 must already be in that form.
Dict image_dict(const ImageIn& image, const char* color_space) {
    Dict d;
    d.set("Type", "/XObject");
    d.set("Subtype", "/Image");
    d.set("Width", std::to_string(image.width));
    d.set("Height", std::to_string(image.height));
    d.set("ColorSpace", color_space);
    d.set("BitsPerComponent", "8");
    d.set("Filter", "/FlateDecode");
    return d;
}

}  // namespace

std::string standard_font_dictionary(const std::string& base_font) {
    Dict d;
    d.set("Type", "/Font");
    d.set("Subtype", "/Type1");
    d.set("BaseFont", pdf::name_text(base_font));
    d.set("Encoding", "/WinAnsiEncoding");
    return d.text();
}

int page_rotation(QPDFObjectHandle page) {
    // /Rotate is inherited through the page tree; a loop in /Parent ends at the depth bound.
    for (int depth = 0; depth < 64 && page.isDictionary(); ++depth) {
        QPDFObjectHandle r = page.getKey("/Rotate");
        if (r.isInteger()) {
            // Brought into 0 to 359: 450 gives 90, and -90 stays -90 under % and becomes 270. A
            // value such as 45 is no quarter turn and counts as 0.
            long long turn = r.getIntValue() % 360;
            if (turn < 0) turn += 360;
            return turn % 90 == 0 ? static_cast<int>(turn) : 0;
        }
        page = page.getKey("/Parent");
    }
    return 0;
}

int widget_page_rotation(QPDF& doc, QPDFObjGen widget) {
    for (QPDFObjectHandle page : doc.getAllPages()) {
        QPDFObjectHandle annots = page.getKey("/Annots");
        if (!annots.isArray()) continue;
        for (QPDFObjectHandle& a : annots.getArrayAsVector())
            if (a.getObjGen() == widget) return page_rotation(page);
    }
    // No page lists the widget, so its own /P entry is the fallback.
    QPDFObjectHandle w = doc.getObject(widget);
    return w.isDictionary() ? page_rotation(w.getKey("/P")) : 0;
}

namespace {

// A rectangle of page space as the turned page shows it, measured from the
// widget's corner that shows at the lower left.
Rect as_shown_in(const Rect& r, const Rect& widget, int rotation) {
    // At 90 a widget 100 wide and 50 high shows 50 wide and 100 high: its corner (0, 0) goes to
    // (0, 100) and (100, 50) to (50, 0). Corners swap order, hence the min and max at the end.
    const double ww = widget[2] - widget[0], wh = widget[3] - widget[1];
    auto shown = [&](double x, double y) -> std::pair<double, double> {
        x -= widget[0];
        y -= widget[1];
        switch (rotation) {
            case 90: return {y, ww - x};
            case 180: return {ww - x, wh - y};
            case 270: return {wh - y, x};
            default: return {x, y};
        }
    };
    auto [u1, v1] = shown(r[0], r[1]);
    auto [u2, v2] = shown(r[2], r[3]);
    return {std::min(u1, u2), std::min(v1, v2), std::max(u1, u2), std::max(v1, v2)};
}

}  // namespace

Rect fit_box_keeping_aspect(const Rect& box, const Rect& r, int rotation) {
    const bool quarter = rotation == 90 || rotation == 270;
    // r is in unturned page space, where a box shown after a quarter turn lies on its side, so its
    // axes are swapped.
    const Rect b = quarter ? Rect{box[1], box[0], box[3], box[2]} : box;
    const double bw = b[2] - b[0], bh = b[3] - b[1];
    const double rx = (r[2] - r[0]) / bw, ry = (r[3] - r[1]) / bh;
    // The smaller ratio makes the whole box fit: 100 by 50 in 200 by 200 gives 2 and 4, so k is 2
    // and the result, 200 by 100, is centred with 50 free below and above. A ratio of 0 / 0 is
    // NaN, and the other one is then taken.
    const double k = (rx < ry || std::isnan(ry)) ? rx : ry;
    const double x = r[0] + ((r[2] - r[0]) - k * bw) / 2, y = r[1] + ((r[3] - r[1]) - k * bh) / 2;
    return {x, y, x + k * bw, y + k * bh};
}

std::string placing_text(const Rect& b, const Rect& target, const Rect& w, int rotation) {
    const Rect t = as_shown_in(target, w, rotation);
    const double sx = (t[2] - t[0]) / std::max(b[2] - b[0], 0.000001);
    const double sy = (t[3] - t[1]) / std::max(b[3] - b[1], 0.000001);
    // Moves the scaled corner of b onto the corner of t: with b[0] 10, t[0] 5 and sx 2, ex is -15,
    // and 2 * 10 - 15 is 5.
    const double ex = t[0] - sx * b[0], ey = t[1] - sy * b[1];
    // From the page as shown back to the widget's own space.
    const double ww = w[2] - w[0], wh = w[3] - w[1];
    // Undoes as_shown_in: at 90 with ww 100, the matrix sends shown (0, 100) back to (0, 0). It is
    // written before the scaling because a later cm acts on the points first.
    char turn[96] = "";
    if (rotation == 90) std::snprintf(turn, sizeof turn, "0 1 -1 0 %.3f 0 cm ", ww);
    if (rotation == 180) std::snprintf(turn, sizeof turn, "-1 0 0 -1 %.3f %.3f cm ", ww, wh);
    if (rotation == 270) std::snprintf(turn, sizeof turn, "0 -1 1 0 0 %.3f cm ", wh);
    char out[256];
    std::snprintf(out, sizeof out, "q %s%.5f 0 0 %.5f %.3f %.3f cm /FRM Do Q", turn, sx, sy, ex, ey);
    return out;
}

Result<QPDFObjGen> build_signature_appearance(pdf::IncrementalUpdate& update, const Appearance& a, const Rect& widget,
                                              const Rect& target, int rotation) {
    using R = Result<QPDFObjGen>;
    std::map<std::string, QPDFObjGen> images;  // by name: a later image of one name replaces the earlier
    for (const ImageIn& image : a.images) {
        if (!usable_name(image.name) || image.width == 0 || image.height == 0) return R::fail(kImageNotUsable);
        std::optional<std::string> rgb = decode_base64_strict(image.rgb);
        if (!rgb) return R::fail(kImageNotUsable);
        Dict dict = image_dict(image, "/DeviceRGB");
        if (image.alpha) {
            std::optional<std::string> alpha = decode_base64_strict(*image.alpha);
            if (!alpha) return R::fail(kImageNotUsable);
            const QPDFObjGen mask = update.add(pdf::stream_text(image_dict(image, "/DeviceGray"), *alpha));
            dict.set("SMask", pdf::reference_text(mask));
        }
        images[image.name] = update.add(pdf::stream_text(dict, *rgb));
    }

    std::string resources = "<</Font <</Helv " + standard_font_dictionary("Helvetica") + " /HeBo " +
                            standard_font_dictionary("Helvetica-Bold") + ">>";
    if (!images.empty()) {
        resources += " /XObject <<";
        for (const auto& [name, id] : images) resources += pdf::name_text(name) + " " + pdf::reference_text(id) + " ";
        resources += ">>";
    }
    resources += ">>";

    Dict inner;
    inner.set("Type", "/XObject");
    inner.set("Subtype", "/Form");
    inner.set("FormType", "1");
    inner.set("BBox", rect_text(a.bbox));
    inner.set("Resources", resources);
    const QPDFObjGen frm = update.add(pdf::stream_text(inner, a.content));

    Dict outer;
    outer.set("Type", "/XObject");
    outer.set("Subtype", "/Form");
    outer.set("FormType", "1");
    // The matrix ends in the widget's unturned space measured from its corner, so the box starts
    // at 0 and keeps the widget's own width and height.
    outer.set("BBox", rect_text({0, 0, widget[2] - widget[0], widget[3] - widget[1]}));
    outer.set("Resources", "<</XObject <</FRM " + pdf::reference_text(frm) + ">>>>");
    return R::ok(update.add(pdf::stream_text(outer, placing_text(a.bbox, target, widget, rotation))));
}

}  // namespace tomel
