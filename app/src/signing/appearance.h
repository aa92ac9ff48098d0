// The normal appearance of a visible signature: the page's drawing (its
// content operators, fonts Helv and HeBo, pictures) as an inner form FRM,
// placed by an outer form into the widget's rectangle. Objects are added to
// the signing update in a fixed order: per picture its mask then its image,
// the inner form, the outer form.
#pragma once

#include <qpdf/QPDFObjGen.hh>

#include <string>

#include "lib/result.h"
#include "save/pdf_update.h"
#include "signing/request.h"

namespace tomel {

inline constexpr const char* kImageNotUsable = "the signature's image is not usable";

// The outer form, or kImageNotUsable. Objects added before a failure stay in
// the update, which the caller then drops.
Result<QPDFObjGen> build_signature_appearance(pdf::IncrementalUpdate& update, const Appearance& appearance,
                                              const Rect& widget, const Rect& target);

// The largest rectangle of the bbox's proportions centred in the rectangle.
Rect fit_box_keeping_aspect(const Rect& bbox, const Rect& rect);

// "<</Type /Font /Subtype /Type1 /BaseFont /… /Encoding /WinAnsiEncoding>>".
std::string standard_font_dictionary(const std::string& base_font);

// The outer form's data: "q sx 0 0 sy ex ey cm /FRM Do Q".
std::string placing_text(const Rect& bbox, const Rect& target, const Rect& widget);

}  // namespace tomel
