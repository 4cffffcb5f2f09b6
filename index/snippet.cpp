#include "index/snippet.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "util/page_text.h"
#include "util/text.h"

namespace kx::index {

namespace {

// Position of `needle` in `hay` comparing simple case folds, from `from`; npos when absent.
size_t find_caseless(const std::u32string& hay, const std::u32string& needle, size_t from) {
  if (needle.empty() || needle.size() > hay.size()) return std::u32string::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() &&
           u_foldCase(static_cast<UChar32>(hay[i + k]), U_FOLD_CASE_DEFAULT) ==
               u_foldCase(static_cast<UChar32>(needle[k]), U_FOLD_CASE_DEFAULT))
      ++k;
    if (k == needle.size()) return i;
  }
  return std::u32string::npos;
}

}  // namespace

std::string snippet(const std::string& text_in, const std::vector<std::string>& terms, int width) {
  const std::u32string clean = text::to_u32(text::collapse_ws(text::visible_page_text(text_in)));
  const std::u32string folded = text::to_u32(text::casefold(text::to_utf8(clean)));
  size_t pos = std::u32string::npos;
  for (const auto& t : terms) {
    std::u32string ft = text::to_u32(text::casefold(t));
    if (ft.empty()) continue;
    size_t p = folded.find(ft);
    if (p != std::u32string::npos) pos = std::min(pos, p);
  }
  if (pos == std::u32string::npos) pos = 0;
  const size_t w = static_cast<size_t>(std::max(0, width));
  const size_t start = pos > 60 ? pos - 60 : 0;
  std::u32string cut = start < clean.size() ? clean.substr(start, w) : std::u32string();

  std::vector<std::u32string> order;
  for (const auto& t : terms) order.push_back(text::to_u32(t));
  std::stable_sort(order.begin(), order.end(),
                   [](const std::u32string& a, const std::u32string& b) { return a.size() > b.size(); });
  for (const auto& term : order) {
    if (term.empty()) continue;
    std::u32string marked;
    size_t i = 0;
    for (;;) {
      size_t p = find_caseless(cut, term, i);
      if (p == std::u32string::npos) break;
      marked.append(cut, i, p - i);
      marked.push_back(U'[');
      marked.append(cut, p, term.size());
      marked.push_back(U']');
      i = p + term.size();
    }
    marked.append(cut, i, std::u32string::npos);
    cut = std::move(marked);
  }
  std::string out = text::to_utf8(cut);
  if (start > 0) out = "… " + out;
  if (start + w < clean.size()) out += " …";
  if (out.empty()) return "Treffer im Dateinamen/Pfad";
  return out;
}

SearchHit make_hit(std::string path, std::string filename, int64_t modified_ns, std::string availability,
                   int page_number, const std::string& content, const std::vector<std::string>& marked) {
  SearchHit h;
  h.path = std::move(path);
  h.filename = std::move(filename);
  h.modified_ns = modified_ns;
  h.availability = std::move(availability);
  h.page_number = page_number;
  h.hit = snippet(content.empty() ? h.filename + " " + h.path : content, marked);
  return h;
}

}  // namespace kx::index
