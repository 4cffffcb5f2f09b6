#pragma once
// A page's structured text, built with a bound on its glyphs (pdf::kMaxPageGlyphs): the
// text device gets what the page holds until then, and the page is given up past it.
#include <mupdf/fitz.h>

namespace kx::pdf {

// Throws (a MuPDF error carrying kTooMuchPageText) past the bound.
fz_stext_page* bounded_stext(fz_context* ctx, fz_page* page, const fz_stext_options& opts);

}  // namespace kx::pdf
