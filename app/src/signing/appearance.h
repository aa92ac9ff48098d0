// The normal appearance of a visible signature: the page's drawing (its
// content operators, fonts Helv and HeBo, pictures) as an inner form FRM,
// placed by an outer form into the widget's rectangle. Objects are added to
// the signing update in a fixed order: per picture its mask then its image,
// the inner form, the outer form.
//
// A page turned by /Rotate turns its annotations with it, so on such a page
// the drawing is turned back inside the widget: it stands upright on the page
// as shown, filling the target as the person sees it there. Rectangles stay
// in the page's own (unturned) space.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <string>

#include "base/result.h"
#include "pdf/pdf_update.h"
#include "signing/request.h"

namespace tomel {

inline constexpr const char* kImageNotUsable = "the signature's image is not usable";

// A page's turn as shown: its own or inherited /Rotate, clockwise, as 0, 90,
// 180 or 270 (anything but a multiple of 90 counts as 0, as viewers take it).
int page_rotation(QPDFObjectHandle page);
// The turn of the page that lists the widget among its /Annots, else of its /P.
int widget_page_rotation(QPDF& doc, QPDFObjGen widget);

// The outer form, or kImageNotUsable. Objects added before a failure stay in
// the update, which the caller then drops.
Result<QPDFObjGen> build_signature_appearance(pdf::IncrementalUpdate& update, const Appearance& appearance,
                                              const Rect& widget, const Rect& target, int rotation = 0);

// The largest rectangle of the bbox's proportions, as the page turned by
// `rotation` shows it, centred in the rectangle.
Rect fit_box_keeping_aspect(const Rect& bbox, const Rect& rect, int rotation = 0);

// "<</Type /Font /Subtype /Type1 /BaseFont /… /Encoding /WinAnsiEncoding>>".
std::string standard_font_dictionary(const std::string& base_font);

// The outer form's data: "q sx 0 0 sy ex ey cm /FRM Do Q", on a turned page
// with the turn back first ("q a b c d e f cm sx 0 0 sy ex ey cm /FRM Do Q").
std::string placing_text(const Rect& bbox, const Rect& target, const Rect& widget, int rotation = 0);

}  // namespace tomel
