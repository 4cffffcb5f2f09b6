// The update manifest comes from a server: bytes the maker did not sign are never taken,
// one changed byte of a signed manifest is refused, and whatever a signed one holds, an
// offered update is newer than the installed version, its download address stays a
// single file name under the update folder, and versions compare as a total order.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cctype>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/release_signer.h"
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

const testkit::ReleaseKey& maker() {
  static const testkit::ReleaseKey key;
  return key;
}

std::string member(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? text::strip(j[key].get<std::string>()) : "";
}

void check_manifest(const std::string& body, const std::string& installed) {
  update::Trust trust;
  trust.keys = {maker().public_key()};
  trust.installed_version = installed;
  trust.now = std::chrono::system_clock::time_point(std::chrono::seconds(update::parse_utc("2027-01-10T00:00:00Z")));
  // The comment the maker's signing would give these bytes, so that acceptance is reachable.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  const std::string comment = "product=" + member(parsed, "product") + "; channel=" + member(parsed, "channel") +
                              "; version=" + member(parsed, "version") + "; expires=" + member(parsed, "expires");
  const std::string signature = maker().sign(body, comment);
  try {
    update::verify_release(body + " ", signature, trust, false);
    KX_FUZZ_CHECK(false, "a changed manifest was accepted: " + body);
  } catch (const std::exception& e) {
    KX_FUZZ_CHECK(fuzz::valid_utf8(e.what()), e.what());
  }
  update::Release release;
  try {
    release = update::verify_release(body, signature, trust, false);
  } catch (const std::exception& e) {
    KX_FUZZ_CHECK(fuzz::valid_utf8(e.what()), e.what());
    return;  // shown to the user as a failed check
  }
  KX_FUZZ_CHECK(release.product == update::kProduct && release.channel == update::kDefaultChannel, body);
  KX_FUZZ_CHECK(release.size > 0 && release.sha256.size() == 64, body);
  update::Endpoint ep{kBase, kBase + "update.json", "Kestrelynx-Pro", "", "Kestrelynx Pro", installed};
  const update::CheckOutcome out = update::offer_from_release(release, ep);
  KX_FUZZ_CHECK(!out.status.empty(), body);
  KX_FUZZ_CHECK(fuzz::valid_utf8(out.status), out.status);
  if (!out.offer) return;
  const update::Offer& o = *out.offer;
  KX_FUZZ_CHECK(update::_version_tuple(o.version) > update::_version_tuple(installed), o.version);
  KX_FUZZ_CHECK(o.download_url.rfind(kBase, 0) == 0, o.download_url);
  const std::string name = o.download_url.substr(kBase.size());
  KX_FUZZ_CHECK(!name.empty() && name != "." && name != ".." && unreserved_or_escape(name), o.download_url);
  KX_FUZZ_CHECK(o.sha256.find_first_not_of("0123456789abcdef") == std::string::npos, o.sha256);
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
