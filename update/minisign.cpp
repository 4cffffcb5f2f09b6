/*
 * Parses minisign key and signature texts and checks them with OpenSSL's Ed25519 over a
 * BLAKE2b-512 digest computed here. parse_public_keys supplies the keys; verify_signature splits
 * the signature text, decodes its two base64 lines, picks the key by id, checks the data and then
 * the trusted comment. Malformed text, an unknown key or a failed check ends in SignatureError, so
 * a returned VerifiedSignature means that both signatures held. No state is kept between calls.
 */
#include "update/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace kx::update {

namespace {

constexpr const char* kDamaged = "Die Signatur der Update-Information ist beschädigt. Es wird nichts installiert.";

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // An all-blank text has to leave here, since the substr below counts from b.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A final newline yields one more, empty line: "a\n" gives "a" and "". One '\r' before each
// newline is dropped, so files with Windows line ends give the same lines, which matters for the
// signed comment.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `sig` must point to 64 readable bytes; callers check the decoded sizes first. An OpenSSL failure
// counts as a signature that does not hold.
bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char* sig, const unsigned char* msg,
                    size_t len) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // named here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means valid; 0 and negative results are both refusals.
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

// ---- BLAKE2b (RFC 7693) ----

constexpr uint64_t kIv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// One row of message word order per round. Rows 10 and 11 repeat rows 0 and 1, so compress can
// walk the table for all 12 rounds without a modulo.
constexpr unsigned char kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Mixes one 128-byte block into h. t1:t0 is the count of message bytes up to and including this
// block, without padding; `last` must be set for the final block alone.
void compress(uint64_t h[8], const unsigned char block[128], uint64_t t0, uint64_t t1, bool last) {
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = 0;
    // Builds each word little-endian whatever the machine's byte order: bytes 01 02 00 … become
    // 0x0201.
    for (int b = 7; b >= 0; --b) m[i] = (m[i] << 8) | block[i * 8 + b];
  }
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= t0;
  v[13] ^= t1;
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };
  for (const auto& s : kSigma) {
    // Four columns of the 4x4 state first, then its four diagonals; each call works on the results
    // of the ones before it.
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::vector<unsigned char> blake2b(std::string_view data, size_t out_len) {
  if (out_len == 0 || out_len > 64) throw std::invalid_argument("BLAKE2b: Länge 1 bis 64");
  uint64_t h[8];
  std::copy(std::begin(kIv), std::end(kIv), h);
  // Digest length in the low byte, no key, fanout and depth 1: for 64 bytes the value is
  // 0x01010040. The length is thus part of the hash, and a shorter digest is not a prefix of a
  // longer one.
  h[0] ^= 0x01010000ULL ^ out_len;
  uint64_t t0 = 0, t1 = 0;
  unsigned char block[128];
  size_t pos = 0;
  // Every block but the last is compressed as it fills; the last, full or not, carries the flag.
  while (data.size() - pos > 128) {
    std::memcpy(block, data.data() + pos, 128);
    t0 += 128;
    // Carries into the high half when the low counter has wrapped.
    if (t0 < 128) ++t1;
    compress(h, block, t0, t1, false);
    pos += 128;
  }
  // Between 1 and 128, or 0 for empty data only: 256 bytes leave one block to the loop and 128
  // here, and empty data still hashes one zero block.
  const size_t rest = data.size() - pos;
  std::memset(block, 0, sizeof block);
  if (rest) std::memcpy(block, data.data() + pos, rest);
  t0 += rest;
  if (t0 < rest) ++t1;
  compress(h, block, t0, t1, true);
  std::vector<unsigned char> out(out_len);
  // Little-endian again: byte 9 of the digest is bits 8 to 15 of h[1].
  for (size_t i = 0; i < out_len; ++i) out[i] = static_cast<unsigned char>(h[i / 8] >> (8 * (i % 8)));
  return out;
}

// Takes three bytes as one 24-bit number and writes four characters; '=' stands for a missing
// byte. The single byte 0x4D gives indices 19 and 16, so "TQ==".
std::string base64_encode(const unsigned char* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t n = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < size) n |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Empty text decodes to no bytes; callers have to check the length they need. Whitespace is
// refused, hence the trimming before each call.
std::vector<unsigned char> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw SignatureError(kDamaged);
  std::vector<unsigned char> out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v;
      // Padding is accepted only as the third or fourth character of the last group.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v = 0;
        ++pad;
      } else {
        // strchr would also find the terminator of kAlphabet, so a zero byte in the text is ruled
        // out first.
        const char* at = c ? std::strchr(kAlphabet, c) : nullptr;
        // A set `pad` here means a character after '=', as in "AB=C".
        if (!at || pad) throw SignatureError(kDamaged);
        v = static_cast<int>(at - kAlphabet);
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<unsigned char>(n >> 16));
    // "TQ==" has pad 2 and gives one byte, one '=' gives two.
    if (pad < 2) out.push_back(static_cast<unsigned char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(n));
  }
  return out;
}

std::string PublicKey::id_hex() const {
  std::uint64_t n = 0;
  // Starts at the last byte, the most significant one: id 01 02 followed by zeros reads "201".
  for (int i = 7; i >= 0; --i) n = (n << 8) | id[static_cast<size_t>(i)];
  return fmt::format("{:X}", n);  // as minisign prints it: no leading zeros
}

std::vector<PublicKey> parse_public_keys(const std::string& text) {
  std::vector<PublicKey> keys;
  bool test = false;
  for (const std::string& raw : lines_of(text)) {
    const std::string line = trimmed(raw);
    if (line.empty() || line[0] == '#') continue;
    if (starts_with(line, "untrusted comment:")) {
      // Holds for the next key line only, even across blank lines; the reset below keeps a bare
      // key after it from being marked as well.
      test = lower(line).find("test key") != std::string::npos;
      continue;
    }
    std::vector<unsigned char> bytes;
    try {
      bytes = base64_decode(line);
    } catch (const SignatureError&) {
      throw SignatureError("Ungültiger öffentlicher Update-Schlüssel: " + line);
    }
    // 42 bytes: two for the algorithm, eight of key id, 32 of key.
    if (bytes.size() != 42 || bytes[0] != 'E' || bytes[1] != 'd')
      throw SignatureError("Ungültiger öffentlicher Update-Schlüssel: " + line);
    PublicKey k;
    std::copy(bytes.begin() + 2, bytes.begin() + 10, k.id.begin());
    std::copy(bytes.begin() + 10, bytes.end(), k.key.begin());
    k.test = test;
    test = false;
    keys.push_back(k);
  }
  return keys;
}

VerifiedSignature verify_signature(std::string_view data, const std::string& signature_text,
                                   const std::vector<PublicKey>& keys) {
  // untrusted comment, signature, trusted comment, global signature; nothing but blank
  // lines after them.
  std::vector<std::string> lines = lines_of(signature_text);
  while (!lines.empty() && trimmed(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: "))
    throw SignatureError(kDamaged);
  const std::vector<unsigned char> sig = base64_decode(trimmed(lines[1]));
  const std::vector<unsigned char> global = base64_decode(trimmed(lines[3]));
  // 74 bytes: two for the algorithm, eight of key id, 64 of signature. The fixed offsets below
  // rely on this check.
  if (sig.size() != 74 || global.size() != 64) throw SignatureError(kDamaged);
  // Upper-case 'D' marks the hashed form; key files carry a lower-case 'd'.
  if (sig[0] != 'E' || sig[1] != 'D')
    throw SignatureError("Die Update-Information ist in einer nicht unterstützten Form signiert (erwartet: "
                         "Ed25519 über BLAKE2b-512). Es wird nichts installiert.");
  // The id merely selects the key and proves nothing by itself. Should two keys share an id, the
  // later one in the list is tried.
  const PublicKey* key = nullptr;
  for (const PublicKey& k : keys)
    if (std::equal(k.id.begin(), k.id.end(), sig.begin() + 2)) key = &k;
  if (!key) {
    PublicKey unknown;
    std::copy(sig.begin() + 2, sig.begin() + 10, unknown.id.begin());
    throw SignatureError(fmt::format("Die Update-Information ist mit einem unbekannten Schlüssel ({}) signiert. Es "
                                     "wird nichts installiert.",
                                     unknown.id_hex()));
  }
  const std::vector<unsigned char> digest = blake2b(data, 64);
  if (!ed25519_verify(key->key, sig.data() + 10, digest.data(), digest.size()))
    throw SignatureError("Die Signatur passt nicht zur Update-Information (verändert oder nicht vom Hersteller). Es "
                         "wird nichts installiert.");
  // Taken as it stands, not trimmed: the global signature covers these exact bytes, trailing
  // spaces included.
  const std::string comment = lines[2].substr(std::strlen("trusted comment: "));
  // The global signature covers the 64 raw signature bytes without algorithm and id, followed by
  // the comment, so a comment cannot be moved to another signature.
  std::string signed_part(reinterpret_cast<const char*>(sig.data() + 10), 64);
  signed_part += comment;
  if (!ed25519_verify(key->key, global.data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                      signed_part.size()))
    throw SignatureError("Der signierte Kommentar der Update-Information wurde verändert. Es wird nichts installiert.");
  return {*key, comment};
}

}  // namespace kx::update
