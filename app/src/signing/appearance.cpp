#include "signing/appearance.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include "save/pdf_dict.h"
#include "signing/trusted.h"

namespace tomel {
namespace {

using pdf::Dict;

bool usable_name(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) && c < 0x80; });
}

std::string rect_text(const Rect& r) {
    return "[" + pdf::real_text(r[0]) + " " + pdf::real_text(r[1]) + " " + pdf::real_text(r[2]) + " " +
           pdf::real_text(r[3]) + "]";
}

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

Rect fit_box_keeping_aspect(const Rect& b, const Rect& r) {
    const double bw = b[2] - b[0], bh = b[3] - b[1];
    const double rx = (r[2] - r[0]) / bw, ry = (r[3] - r[1]) / bh;
    const double k = (rx < ry || std::isnan(ry)) ? rx : ry;
    const double x = r[0] + ((r[2] - r[0]) - k * bw) / 2, y = r[1] + ((r[3] - r[1]) - k * bh) / 2;
    return {x, y, x + k * bw, y + k * bh};
}

std::string placing_text(const Rect& b, const Rect& t, const Rect& w) {
    const double sx = (t[2] - t[0]) / std::max(b[2] - b[0], 0.000001);
    const double sy = (t[3] - t[1]) / std::max(b[3] - b[1], 0.000001);
    const double ex = t[0] - w[0] - sx * b[0], ey = t[1] - w[1] - sy * b[1];
    char out[160];
    std::snprintf(out, sizeof out, "q %.5f 0 0 %.5f %.3f %.3f cm /FRM Do Q", sx, sy, ex, ey);
    return out;
}

Result<QPDFObjGen> build_signature_appearance(pdf::IncrementalUpdate& update, const Appearance& a, const Rect& widget,
                                              const Rect& target) {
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
    outer.set("BBox", rect_text({0, 0, widget[2] - widget[0], widget[3] - widget[1]}));
    outer.set("Resources", "<</XObject <</FRM " + pdf::reference_text(frm) + ">>>>");
    return R::ok(update.add(pdf::stream_text(outer, placing_text(a.bbox, target, widget))));
}

}  // namespace tomel
