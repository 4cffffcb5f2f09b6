/*
 * Extracts a page's structured text under a glyph bound and translates the PDF library's error
 * messages for the user. bounded_stext runs the page through a counting device that sits in front
 * of MuPDF's text device; each text callback adds its glyphs before deciding whether to hand the
 * call on. The shared state is the cookie's abort flag: once the count passes the limit, the
 * callbacks stop forwarding and the interpreter stops too. The resulting error reaches
 * german_pdf_reason through the error handling in pdf.cpp, which lets the bound's own message
 * through unchanged.
 */
#include "pdf/bounded_text.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "pdf/pdf.h"

namespace kx::pdf {

namespace {

// Hands the page's text on to the text device and counts its glyphs on the way: a page
// with more than any page holds (a small form of text drawn thousands of times) is given
// up before its text is built, which would take gigabytes.
struct CountingDevice {
  // Must stay the first member: the callbacks get an fz_device* and cast it to CountingDevice*.
  fz_device super;
  fz_device* inner;
  size_t glyphs;
  size_t limit;
  fz_cookie* cookie;  // the interpreter stops at its abort flag (it carries on past errors)
  // Which clips were handed on, so that the text device sees only its own pops.
  int depth;
  // One flag per open clip, indexed by depth. Clips nested deeper than 1024 are still counted in
  // depth but have no flag, so neither they nor their pops are handed on.
  unsigned char forwarded[1024];
};

// Called once for every clip, handed on or not, because MuPDF sends the same pop for all kinds.
// With a path clip holding a text clip the flags are 0, 1: the first pop is forwarded, the second
// is not.
void push_clip(fz_device* dev, bool handed_on) {
  auto* d = reinterpret_cast<CountingDevice*>(dev);
  if (d->depth < static_cast<int>(sizeof d->forwarded)) d->forwarded[d->depth] = handed_on;
  ++d->depth;
}

void count(fz_context*, fz_device* dev, const fz_text* text) {
  auto* d = reinterpret_cast<CountingDevice*>(dev);
  for (const fz_text_span* span = text ? text->head : nullptr; span; span = span->next)
    d->glyphs += static_cast<size_t>(std::max(0, span->len));
  // Exactly limit glyphs still pass; one more sets the flag, which is not cleared again for this
  // page.
  if (d->glyphs > d->limit) d->cookie->abort = 1;
}

bool over(fz_device* dev) { return reinterpret_cast<CountingDevice*>(dev)->cookie->abort != 0; }

void count_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  // Counting comes first, so the text that crosses the bound is itself not handed on.
  count(ctx, dev, text);
  if (!over(dev)) fz_fill_text(ctx, reinterpret_cast<CountingDevice*>(dev)->inner, text, ctm, cs, color, alpha, params);
}
void count_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                       fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  count(ctx, dev, text);
  if (!over(dev)) fz_stroke_text(ctx, reinterpret_cast<CountingDevice*>(dev)->inner, text, stroke, ctm, cs, color, alpha, params);
}
void count_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
  count(ctx, dev, text);
  auto* d = reinterpret_cast<CountingDevice*>(dev);
  // A clip is handed on only if its flag can be stored, as its pop would otherwise never reach the
  // text device.
  const bool hand_on = !over(dev) && d->depth < static_cast<int>(sizeof d->forwarded);
  if (hand_on) fz_clip_text(ctx, d->inner, text, ctm, scissor);
  push_clip(dev, hand_on);
}
void count_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                            fz_matrix ctm, fz_rect scissor) {
  count(ctx, dev, text);
  auto* d = reinterpret_cast<CountingDevice*>(dev);
  const bool hand_on = !over(dev) && d->depth < static_cast<int>(sizeof d->forwarded);
  if (hand_on) fz_clip_stroke_text(ctx, d->inner, text, stroke, ctm, scissor);
  push_clip(dev, hand_on);
}
// Clips of paths and masks matter to the text device no more than the paths themselves.
void other_clip_path(fz_context*, fz_device* dev, const fz_path*, int, fz_matrix, fz_rect) { push_clip(dev, false); }
void other_clip_stroke_path(fz_context*, fz_device* dev, const fz_path*, const fz_stroke_state*, fz_matrix, fz_rect) {
  push_clip(dev, false);
}
void other_clip_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix, fz_rect) { push_clip(dev, false); }
void count_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  count(ctx, dev, text);
  if (!over(dev)) fz_ignore_text(ctx, reinterpret_cast<CountingDevice*>(dev)->inner, text, ctm);
}
void count_pop_clip(fz_context* ctx, fz_device* dev) {
  auto* d = reinterpret_cast<CountingDevice*>(dev);
  if (d->depth <= 0) return;
  // Depth points one past the innermost clip, so it is lowered before the flag is read.
  --d->depth;
  if (d->depth < static_cast<int>(sizeof d->forwarded) && d->forwarded[d->depth]) fz_pop_clip(ctx, d->inner);
}

// The page's structured text, built through the counting device.
}  // namespace

// The caller owns the returned page and frees it with fz_drop_stext_page.
fz_stext_page* bounded_stext(fz_context* ctx, fz_page* page, const fz_stext_options& opts) {
  fz_stext_page* stext = fz_new_stext_page(ctx, fz_bound_page(ctx, page));
  fz_device* inner = nullptr;
  CountingDevice* dev = nullptr;
  fz_cookie cookie{};
  // fz_try is built on setjmp: without fz_var, pointers assigned inside the block could have stale
  // values in fz_always after an error.
  fz_var(inner);
  fz_var(dev);
  fz_try(ctx) {
    inner = fz_new_stext_device(ctx, stext, &opts);
    // The new device starts zeroed. Operations given no callback below, such as path fills, end
    // here and never reach the text device.
    dev = fz_new_derived_device(ctx, CountingDevice);
    dev->inner = inner;
    dev->glyphs = 0;
    dev->limit = kMaxPageGlyphs;
    dev->cookie = &cookie;
    dev->super.fill_text = count_fill_text;
    dev->super.stroke_text = count_stroke_text;
    dev->super.clip_text = count_clip_text;
    dev->super.clip_stroke_text = count_clip_stroke_text;
    dev->super.ignore_text = count_ignore_text;
    dev->super.pop_clip = count_pop_clip;
    dev->super.clip_path = other_clip_path;
    dev->super.clip_stroke_path = other_clip_stroke_path;
    dev->super.clip_image_mask = other_clip_image_mask;
    dev->depth = 0;
    fz_run_page(ctx, page, &dev->super, fz_identity, &cookie);
    // An abort only makes fz_run_page return early, without an error. Without this throw, the text
    // cut off at the bound would pass for the whole page.
    if (cookie.abort) fz_throw(ctx, FZ_ERROR_GENERIC, "%s", kTooMuchPageText);
    // The outer device is closed before the one it forwards to.
    fz_close_device(ctx, &dev->super);
    fz_close_device(ctx, inner);
  }
  fz_always(ctx) {
    // Either pointer may still be null if creating a device failed; dropping null does nothing.
    fz_drop_device(ctx, reinterpret_cast<fz_device*>(dev));
    fz_drop_device(ctx, inner);
  }
  fz_catch(ctx) {
    fz_drop_stext_page(ctx, stext);
    fz_rethrow(ctx);
  }
  return stext;
}


// Finds the first table entry contained in the message, ignoring ASCII case. Order matters:
// "startxref" stands before "xref", which it contains, and broad words such as "object" come late.
// "cannot find startxref" thus gives the text for the missing directory, followed by the original
// message in brackets.
std::string german_pdf_reason(const std::string& message) {
  if (message == kTooMuchPageText) return message;
  // The library's reasons are English and technical; a user reads ours, with the
  // library's own words after it for whoever looks further.
  static const std::pair<const char*, const char*> known[] = {
      {"no objects found", "Keine PDF-Objekte gefunden (Datei beschädigt oder keine PDF)"},
      {"startxref", "Das Verzeichnis der PDF-Objekte fehlt (Datei beschädigt oder abgeschnitten)"},
      {"xref", "Das Verzeichnis der PDF-Objekte ist beschädigt"},
      {"trailer", "Das Ende der PDF-Struktur fehlt (Datei beschädigt oder abgeschnitten)"},
      {"password", "Die Datei ist mit einem Kennwort geschützt"},
      {"encrypt", "Die Datei ist verschlüsselt"},
      {"cannot open", "Die Datei kann nicht geöffnet werden"},
      {"no such file", "Die Datei ist nicht vorhanden"},
      {"permission denied", "Keine Leseberechtigung für die Datei"},
      {"out of memory", "Nicht genug Arbeitsspeicher"},
      {"malloc", "Nicht genug Arbeitsspeicher"},
      {"truncated", "Die Datei ist unvollständig (abgeschnitten)"},
      {"premature end", "Die Datei ist unvollständig (abgeschnitten)"},
      {"unexpected eof", "Die Datei ist unvollständig (abgeschnitten)"},
      {"page", "Die Seite ist nicht lesbar"},
      {"zlib", "Ein komprimierter Teil der Datei ist beschädigt"},
      {"font", "Eine Schrift der Datei ist beschädigt"},
      {"image", "Ein Bild der Datei ist beschädigt"},
      {"invalid", "Die PDF-Struktur ist beschädigt"},
      {"syntax", "Die PDF-Struktur ist beschädigt"},
      {"dict", "Die PDF-Struktur ist beschädigt"},
      {"object", "Ein Objekt der PDF-Struktur ist beschädigt"},
  };
  std::string lower;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 become where char is signed.
  for (char c : message) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [needle, german] : known)
    if (lower.find(needle) != std::string::npos) return std::string(german) + " (" + message + ")";
  // An empty message matches no entry and would otherwise leave empty brackets.
  if (message.empty()) return "PDF-Fehler";
  return "PDF-Fehler (" + message + ")";
}

}  // namespace kx::pdf
