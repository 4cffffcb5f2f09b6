// The update manifest comes from a server: whatever it holds, an offered update is
// newer than the installed version, its download address stays a single file name
// under the update folder, and versions compare as a total order.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cctype>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "update/update_check.h"
#include "update/update_values.h"
#include "util/text.h"

using namespace kx;

namespace {

const std::string kBase = "https://updates.kestrelynx.test/update/";

bool unreserved_or_escape(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
    if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

std::string dotted(const std::array<long long, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

void check_versions(const std::string& a, const std::string& b) {
  const auto va = update::_version_tuple(a), vb = update::_version_tuple(b);
  for (long long n : va) KX_FUZZ_CHECK(n >= 0, a);
  // Written back out, a version reads as itself; a leading "v" changes nothing.
  KX_FUZZ_CHECK(update::_version_tuple(dotted(va)) == va, a);
  KX_FUZZ_CHECK(update::_version_tuple("v" + a) == va, a);
  KX_FUZZ_CHECK((va < vb) + (vb < va) + (va == vb) == 1, a + "\n" + b);
}

void check_manifest(const std::string& body, const std::string& installed) {
  nlohmann::json manifest;
  try {
    manifest = update::parse_manifest(body);
  } catch (const std::exception&) {
    return;  // shown to the user as a failed check
  }
  KX_FUZZ_CHECK(manifest.is_object(), body);
  update::Endpoint ep{kBase, kBase + "update.json", "Kestrelynx-Pro", "", "Kestrelynx Pro", installed};
  const update::CheckOutcome out = update::offer_from_manifest(manifest, ep);
  KX_FUZZ_CHECK(!out.status.empty(), body);
  KX_FUZZ_CHECK(fuzz::valid_utf8(out.status), out.status);
  if (!out.offer) return;
  const update::Offer& o = *out.offer;
  KX_FUZZ_CHECK(update::_version_tuple(o.version) > update::_version_tuple(installed), o.version);
  KX_FUZZ_CHECK(o.download_url.rfind(kBase, 0) == 0, o.download_url);
  const std::string name = o.download_url.substr(kBase.size());
  KX_FUZZ_CHECK(!name.empty() && name != "." && name != ".." && unreserved_or_escape(name), o.download_url);
  try {
    const std::string digest = update::_normalize_sha256(o.sha256);
    KX_FUZZ_CHECK(digest.empty() || (digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") ==
                                                                 std::string::npos),
                  digest);
  } catch (const std::runtime_error& e) {
    KX_FUZZ_CHECK(std::string(e.what()) == update::kBadDigest, e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(40);
  const std::string b = in.ConsumeRandomLengthString(40);
  check_versions(a, b);
  // The installed version is the program's own, always readable text.
  check_manifest(in.ConsumeRemainingBytesAsString(), text::sanitize_utf8(a));
  return 0;
}
