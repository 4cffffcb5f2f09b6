// Windows path forms as text: normalising twice changes nothing, the share a path lies
// on is the share of its normalised and of its canonical form, and the comparison keys
// are fixed points. Off Windows there are no mapped drives, so a drive path stays as
// it is normalised.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "index/paths.h"
#include "net/network_paths.h"
#include "tests/fuzz/fuzz_support.h"
#include "util/text.h"
#include "util/winpath.h"

using namespace kx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A prefix that the mutator would rarely spell by itself: long-path and device forms,
  // UNC, drive letters, relative.
  static const char* const kStarts[] = {"", "\\\\", "//", "\\\\?\\", "\\\\?\\UNC\\", "\\\\.\\", "C:", "C:\\", "\\", "..\\"};
  const std::string path = kStarts[in.ConsumeIntegralInRange<size_t>(0, std::size(kStarts) - 1)] +
                           in.ConsumeRemainingBytesAsString();

  const std::string norm = winpath::windows_normpath(path);
  // "a\..\b:c" normalises to the drive-relative "b:c". A colon is not allowed in a
  // Windows file name, so such text names no file; it is left out of the fixed-point checks.
  if (norm.size() >= 2 && norm[1] == ':' && !(path.size() >= 2 && path[1] == ':')) return 0;
  KX_FUZZ_CHECK(winpath::windows_normpath(norm) == norm, path + "\n" + norm);
  KX_FUZZ_CHECK(norm.find('/') == std::string::npos, norm);
  KX_FUZZ_CHECK(!norm.empty(), path);

  const auto root = winpath::unc_share_root_of(path);
  KX_FUZZ_CHECK(root == winpath::unc_share_root_of(norm), path);
  if (root) {
    // A share root is a normal form of its own and the share root of itself.
    KX_FUZZ_CHECK(winpath::windows_normpath(*root) == *root, *root);
    KX_FUZZ_CHECK(winpath::unc_share_root_of(*root) == root, *root);
  }

  // Windows names are UTF-16, so they always reach us as valid UTF-8; case folding
  // replaces other bytes, which may move a drive letter's colon.
  if (!fuzz::valid_utf8(path)) return 0;
  const std::string canonical = net::canonical_network_path(path);
  KX_FUZZ_CHECK(net::canonical_network_path(canonical) == canonical, path + "\n" + canonical);
  KX_FUZZ_CHECK(canonical.empty() || (canonical.back() != '\\' && canonical.back() != '/'), canonical);
  const auto share = net::network_share_key(path);
  const auto server = net::network_server_key(path);
  // The availability check keys shares by the canonical form it already holds.
  KX_FUZZ_CHECK(share == net::network_share_key(canonical), path);
  KX_FUZZ_CHECK(server == net::network_server_key(canonical), path);
  if (share) {
    KX_FUZZ_CHECK(server && share->compare(0, server->size() + 1, *server + "\\") == 0, *share);
    KX_FUZZ_CHECK(root && *share == text::casefold(*root), path + "\n" + *share);
  }
  if (root) KX_FUZZ_CHECK(share.has_value(), path);

  // The Windows comparison key of a path is its own key.
  const std::string key = index::windows_path_key(path, "C:\\Users\\kx");
  KX_FUZZ_CHECK(index::windows_path_key(key, "C:\\Users\\kx") == key, path + "\n" + key);
  return 0;
}
