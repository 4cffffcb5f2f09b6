/*
 * Finds the places in a lower-cased term that German spelling can write two ways, and builds every
 * combination of them. sites_of collects the places, spelling_variants counts through a bit mask
 * with one bit per place, and with_variants merges the results for several terms into one list.
 */
#include "index/query.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "util/text.h"

namespace kx::index {

namespace {

constexpr size_t kMaxSites = 4;  // 2^4 spellings at most

// One place in a term that can be written two ways.
struct Site {
  // Counted in code points of the lower-cased term, not in UTF-8 bytes.
  size_t pos, len;
  std::u32string other;
};

char32_t umlaut_of(char32_t vowel) {
  switch (vowel) {
    case U'a': return U'ä';
    case U'o': return U'ö';
    case U'u': return U'ü';
    default: return 0;
  }
}

std::u32string pair_of(char32_t umlaut) {
  switch (umlaut) {
    case U'ä': return U"ae";
    case U'ö': return U"oe";
    case U'ü': return U"ue";
    default: return {};
  }
}

// Sites come out in ascending order and never overlap, since `i` moves past each one;
// spelling_variants subtracts positions and relies on this. Places after the fourth stay as typed.
std::vector<Site> sites_of(const std::u32string& t) {
  std::vector<Site> sites;
  for (size_t i = 0; i < t.size() && sites.size() < kMaxSites;) {
    const char32_t c = t[i];
    const char32_t next = i + 1 < t.size() ? t[i + 1] : 0;
    if (c == U's' && next == U's') {
      sites.push_back({i, 2, U"ß"});
      i += 2;
    } else if (c == U'ß') {
      sites.push_back({i, 1, U"ss"});
      ++i;
    } else if (!pair_of(c).empty()) {
      sites.push_back({i, 1, pair_of(c)});
      ++i;
    } else if (next == U'e' && umlaut_of(c) && i + 2 < t.size() &&
               !(c == U'u' && i > 0 && (t[i - 1] == U'q' || t[i - 1] == U'e' || t[i - 1] == U'a'))) {
      sites.push_back({i, 2, std::u32string(1, umlaut_of(c))});
      i += 2;
    } else {
      ++i;
    }
  }
  return sites;
}

// Maps one code point to one, so the length is kept. It must run before sites_of, which knows only
// lower-case letters.
std::u32string lower(const std::string& s) {
  std::u32string u = text::to_u32(s);
  for (char32_t& c : u) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return u;
}

}  // namespace

std::vector<std::string> spelling_variants(const std::string& term) {
  std::vector<std::string> out{term};
  const std::u32string t = lower(term);
  const std::vector<Site> sites = sites_of(t);
  // For "muessen" the sites are "ue" and "ss": mask 1 gives "müssen", 2 "mueßen" and 3 "müßen".
  // Mask 0 would change nothing and is left out, as the typed term already leads the list.
  for (size_t mask = 1; mask < (size_t{1} << sites.size()); ++mask) {
    std::u32string v;
    size_t at = 0;
    for (size_t s = 0; s < sites.size(); ++s) {
      v.append(t, at, sites[s].pos - at);
      if (mask & (size_t{1} << s)) v += sites[s].other;
      else v.append(t, sites[s].pos, sites[s].len);
      at = sites[s].pos + sites[s].len;
    }
    v.append(t, at, std::u32string::npos);
    std::string spelled = text::to_utf8(v);
    if (std::find(out.begin(), out.end(), spelled) == out.end()) out.push_back(std::move(spelled));
  }
  return out;
}

std::vector<std::string> with_variants(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  // "mueller" and "müller" together give just these two entries, since each is also a spelling of
  // the other.
  for (const auto& t : terms)
    for (auto& v : spelling_variants(t))
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  return out;
}

}  // namespace kx::index
