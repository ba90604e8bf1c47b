/*
 * Encrypts and decrypts data bag items field by field, leaving "id" readable. Encrypt hashes the
 * secret into an AES-256 key and has sealValue turn each other value into a version 3 wrapper.
 * Decrypt parses each value as a wrapper, and openWrapper picks the scheme by version: 1 is CBC, 2
 * is CBC behind an HMAC check, 3 is GCM. The encrypted text is a JSON object holding the value
 * under "json_wrapper", so bare strings and numbers can be sealed too. Encrypt and Decrypt use the
 * secret exactly as given; checking and trimming happen in ParseDataBagSecret, which
 * LoadDataBagSecret applies to a file.
 */
#include "zarn-api/databag/encrypted.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::api {

using platform::errors::Error;
using platform::errors::Errorf;
using platform::errors::Quote;
using platform::json::Value;

// ErrNotEncrypted is used where a value lacks the shape or encoding of a wrapper,
// ErrAuthenticationFailed where a wrapper of the right shape does not open under the secret.
const Error ErrNotEncrypted = platform::errors::New("zarn: data bag item is not encrypted");
const Error ErrAuthenticationFailed =
    platform::errors::New("zarn: data bag item failed authentication (wrong secret or tampered data)");
const Error ErrAlreadyEncrypted = platform::errors::New("zarn: data bag item is already encrypted");
const Error ErrEmptySecret = platform::errors::New("zarn: data bag secret is empty");

namespace {

// kBlock is the AES block size, which in CBC is also the iv length. kTag is the full GCM tag and
// kNonce the usual GCM nonce length.
constexpr size_t kBlock = 16;
constexpr size_t kTag = 16;
constexpr size_t kNonce = 12;

// ---- Base64 ----

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the character's index in kAlphabet: 'a' is 26, '0' is 52. Anything else is -1, including
// '=', which the decoder has to handle before it asks.
int b64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// ---- secret and key ----

std::string sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  // The length is passed explicitly because a digest may contain zero bytes. The result is 32 raw
  // bytes, not hex, which is the key size AES-256 takes.
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Frees the context on every return path. Creation can yield null, so users test ctx before the
// first EVP call; freeing null is allowed.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// ---- wrappers ----

struct Wrapper {
  // The fields stay as text, still undecoded, which version 2 depends on: its HMAC covers the
  // base64 text. hmac is filled for version 2 only and authTag for version 3 only.
  int version = 0;
  std::string encryptedData, iv, cipher, hmac, authTag;
};

// Checks shape only. The base64 fields are decoded later, so a value with unreadable base64 still
// parses here and fails on opening.
Result<Wrapper> parseWrapper(const Value& v) {
  if (!v.is_object()) return Failf("{}: value is not an encryption wrapper", ErrNotEncrypted);
  auto ver = v.find("version");
  if (ver == v.end() || !ver->is_number()) return Failf("{}: wrapper has no numeric \"version\"", ErrNotEncrypted);
  Wrapper w;
  long long version;
  if (ver->is_number_float()) {
    double d = std::trunc(ver->get<double>());
    // Casting a double that does not fit is undefined, so values beyond 1e18, and NaN, which fails
    // both comparisons, become 0 and are refused below. The fraction is cut first: 3.0 and 3.7
    // both read as 3.
    version = (d >= -1e18 && d <= 1e18) ? static_cast<long long>(d) : 0;
  } else if (ver->is_number_unsigned()) {
    auto uv = ver->get<uint64_t>();
    // Huge values become 0 before the cast, so they cannot wrap round to an accepted version.
    version = uv > 1000000 ? 0 : static_cast<long long>(uv);
  } else {
    version = ver->get<int64_t>();
  }
  if (version < 1 || version > 3) return Failf("{}: unsupported wrapper version {}", ErrNotEncrypted, version);
  w.version = static_cast<int>(version);
  auto str = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("encrypted_data", w.encryptedData))
    return Failf("{}: wrapper missing \"encrypted_data\"", ErrNotEncrypted);
  if (!str("iv", w.iv)) return Failf("{}: wrapper missing \"iv\"", ErrNotEncrypted);
  // A missing "cipher" is no error, since the version alone selects the algorithm.
  str("cipher", w.cipher);
  if (w.version == 2 && !str("hmac", w.hmac)) return Failf("{}: version 2 wrapper missing \"hmac\"", ErrNotEncrypted);
  if (w.version == 3 && !str("auth_tag", w.authTag))
    return Failf("{}: version 3 wrapper missing \"auth_tag\"", ErrNotEncrypted);
  return w;
}

// The last byte gives the padding length n, from 1 to 16, and the last n bytes must all equal n. A
// 16-byte block ending in eleven 0x0B bytes yields 5 bytes of text; a lone block of sixteen 0x10
// bytes yields an empty string.
Result<std::string> unpad(const std::string& data) {
  if (data.empty() || data.size() % kBlock != 0) return Failf("invalid padded length");
  auto n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > kBlock) return Failf("invalid PKCS#7 padding");
  // data has at least 16 bytes by now and n is at most 16, so the subtraction cannot wrap.
  for (size_t i = data.size() - n; i < data.size(); i++)
    if (static_cast<unsigned char>(data[i]) != n) return Failf("invalid PKCS#7 padding");
  return data.substr(0, data.size() - n);
}

Result<std::string> decode(const std::string& text, const char* what) {
  auto r = Base64Decode(text);
  if (!r) return Failf("{}: bad {} base64: {}", ErrNotEncrypted, what, r.error().message());
  return r;
}

Result<std::string> decryptCBC(const Wrapper& w, const std::string& key) {
  ZARN_TRY(ct, decode(w.encryptedData, "encrypted_data"));
  ZARN_TRY(iv, decode(w.iv, "iv"));
  // OpenSSL gets a bare pointer and reads 16 bytes from it, so a shorter iv would be read past its
  // end.
  if (iv.size() != kBlock) return Failf("{}: iv length {}, want {}", ErrNotEncrypted, iv.size(), kBlock);
  if (ct.empty() || ct.size() % kBlock != 0)
    return Failf("{}: ciphertext length {} not a block multiple", ErrAuthenticationFailed, ct.size());
  CipherCtx c;
  std::string out(ct.size(), '\0');
  int n1 = 0, n2 = 0;
  // With OpenSSL's padding off the output is as long as the ciphertext, which is why out has that
  // size. unpad then checks and removes the padding itself.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, u(key), u(iv)) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n1, u(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    return Failf("{}: cipher failure", ErrAuthenticationFailed);
  }
  out.resize(static_cast<size_t>(n1 + n2));
  auto plain = unpad(out);
  if (!plain) return Failf("{}: {}", ErrAuthenticationFailed, plain.error().message());
  return plain;
}

Result<std::string> decryptGCM(const Wrapper& w, const std::string& key) {
  ZARN_TRY(ct, decode(w.encryptedData, "encrypted_data"));
  ZARN_TRY(iv, decode(w.iv, "iv"));
  ZARN_TRY(tag, decode(w.authTag, "auth_tag"));
  CipherCtx c;
  if (iv.empty()) return Failf("{}: bad nonce length 0: nonce must not be empty", ErrNotEncrypted);
  // Setup takes two steps because the nonce length must be set after the cipher is chosen and
  // before the nonce is handed over; GCM otherwise assumes 12 bytes.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, u(key), u(iv)) != 1) {
    return Failf("{}: bad nonce length {}: unusable nonce", ErrNotEncrypted, iv.size());
  }
  // GCM allows shorter tags, which authenticate less strongly, so only the full 16 bytes pass.
  if (tag.size() != kTag) return Failf("{}: message authentication failed", ErrAuthenticationFailed);
  std::string out(ct.size(), '\0');
  int n1 = 0, n2 = 0;
  // Update already writes plaintext, but nothing vouches for it until Final has compared the tag,
  // which must be set before that. out is returned only after all three succeed.
  bool ok = EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n1, u(ct),
                              static_cast<int>(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  if (!ok) return Failf("{}: message authentication failed", ErrAuthenticationFailed);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

Result<Value> openWrapper(const Wrapper& w, const std::string& secret) {
  std::string key = sha256(secret);
  std::string plain;
  if (w.version == 3) {
    ZARN_TRY(p, decryptGCM(w, key));
    plain = std::move(p);
  } else {
    // For version 2 the HMAC is checked before any decryption, so altered ciphertext is refused
    // before its padding is looked at.
    if (w.version == 2) {
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int macLen = 0;
      // The HMAC is keyed with the secret itself, not with its hash, and covers the base64 text of
      // encrypted_data. Using key or the decoded bytes here would reject valid items.
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), u(w.encryptedData), w.encryptedData.size(),
           mac, &macLen);
      ZARN_TRY(given, decode(w.hmac, "hmac"));
      // The length test comes first because CRYPTO_memcmp reads macLen bytes from both sides. Its
      // running time does not reveal how many bytes agree.
      if (given.size() != macLen || CRYPTO_memcmp(given.data(), mac, macLen) != 0) {
        return Failf("{}: version 2 HMAC mismatch", ErrAuthenticationFailed);
      }
    }
    ZARN_TRY(p, decryptCBC(w, key));
    plain = std::move(p);
  }
  auto doc = platform::json::Parse(plain);
  // A wrong secret on a version 1 wrapper can leave valid padding by chance; the garbage is then
  // caught here, hence an authentication error and not a parse error.
  if (!doc || !doc->is_object()) {
    return Failf("{}: plaintext is not a json_wrapper object: {}", ErrAuthenticationFailed,
                 doc ? std::string("not an object") : doc.error().message());
  }
  auto it = doc->find("json_wrapper");
  if (it == doc->end()) return Failf("{}: plaintext missing {}", ErrAuthenticationFailed, Quote("json_wrapper"));
  return *it;
}

// Takes the hashed secret, not the secret, so Encrypt derives the key once for all fields.
Result<Value> sealValue(const Value& v, const std::string& key) {
  Value wrapped = Value::object();
  wrapped["json_wrapper"] = v;
  std::string plain = platform::json::Marshal(wrapped);
  // A GCM nonce must not repeat under one key, and the same secret gives the same key each time.
  // So every value draws fresh random bytes and carries them in "iv".
  std::string nonce(kNonce, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonce)) != 1) {
    return Failf("random source failed");
  }
  CipherCtx c;
  // GCM adds no padding: the ciphertext is as long as the plaintext, and the tag is kept apart.
  std::string ct(plain.size(), '\0');
  std::string tag(kTag, '\0');
  int n1 = 0, n2 = 0;
  // The calls depend on their order, and the chain stops at the first failure. The tag exists only
  // after Final, so it is read last.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, u(key), u(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(ct.data()), &n1, u(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(ct.data()) + n1, &n2) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), tag.data()) != 1) {
    return Failf("cipher failure");
  }
  ct.resize(static_cast<size_t>(n1 + n2));
  Value w = Value::object();
  w["auth_tag"] = Base64Encode(tag);
  w["cipher"] = "aes-256-gcm";
  w["encrypted_data"] = Base64Encode(ct);
  w["iv"] = Base64Encode(nonce);
  w["version"] = 3;
  return w;
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without unsigned char, a byte of 0x80 or more could be sign-extended and spoil its neighbours
  // when the three are combined.
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left fills two characters: "M" (0x4D) gives indexes 19 and 16, hence "TQ==". Two
  // bytes left fill three: "Ma" gives "TWE=".
  if (bytes.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Whitespace is dropped first so that wrapped text decodes; the positions in error messages
// therefore count characters of the stripped text.
Result<std::string> Base64Decode(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') s += c;
  // Reports the start of the incomplete group: 10 characters name position 8.
  if (s.size() % 4 != 0) return Failf("illegal base64 data at input byte {}", s.size() - s.size() % 4);
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + static_cast<size_t>(k)];
      // '=' is padding only in the last two places of the final group. Anywhere else it falls
      // through and is refused as an illegal character.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      // Nothing but '=' may follow padding: "TQ=A" fails at position 3.
      if (pad) return Failf("illegal base64 data at input byte {}", i + static_cast<size_t>(k));
      v[k] = b64value(c);
      if (v[k] < 0) return Failf("illegal base64 data at input byte {}", i + static_cast<size_t>(k));
    }
    if (pad == 1 && s[i + 2] == '=') return Failf("illegal base64 data at input byte {}", i + 2);
    unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                 (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // Each group holds 24 bits, and every '=' takes one byte off the end: "TQ==" yields just "M".
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

bool IsWrapper(const Value& v) { return static_cast<bool>(parseWrapper(v)); }

Result<std::string> ParseDataBagSecret(const std::string& bytes) {
  // The whole input is checked before trimming, moving on by the width of each decoded character.
  for (size_t i = 0; i < bytes.size();) {
    auto d = platform::errors::DecodeRune(std::string_view(bytes).substr(i));
    if (!d.ok) return Failf("zarn: data bag secret is not valid UTF-8, which Hulo cannot read");
    i += d.width;
  }
  auto trim = [](char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
  };
  // Closes in from both ends only, so inner whitespace belongs to the secret: "\tmy key\n" becomes
  // "my key". Zero bytes at the ends go too.
  size_t a = 0, b = bytes.size();
  while (a < b && trim(bytes[a])) a++;
  while (b > a && trim(bytes[b - 1])) b--;
  // Reached by empty input as well as by input made up of trimmed characters alone.
  if (a == b) return Fail(ErrEmptySecret);
  return bytes.substr(a, b - a);
}

Result<std::string> LoadDataBagSecret(const std::string& path) {
  auto text = platform::fsutil::ReadFile(path);
  if (!text) return Failf("zarn: reading data bag secret: {}", text.error());
  auto s = ParseDataBagSecret(*text);
  if (!s) return Failf("{} (in {})", s.error(), path);
  return s;
}

Result<DataBagItem> Encrypt(const DataBagItem& item, const std::string& secret) {
  // The iterator can be used only if item is an object; the next condition tests that first, so it
  // is never dereferenced otherwise.
  auto id = item.is_object() ? item.find("id") : item.end();
  if (!item.is_object() || id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return Failf("zarn: data bag item requires a non-empty string \"id\"");
  }
  // All fields are checked before the first is sealed, so an item that already holds a wrapper is
  // refused whole.
  for (auto it = item.begin(); it != item.end(); ++it) {
    if (it.key() != "id" && IsWrapper(it.value())) {
      return Failf("{}: value {} is an encryption wrapper", ErrAlreadyEncrypted, Quote(it.key()));
    }
  }
  std::string key = sha256(secret);
  DataBagItem out = DataBagItem::object();
  for (auto it = item.begin(); it != item.end(); ++it) {
    if (it.key() == "id") {
      out["id"] = it.value();
      continue;
    }
    auto w = sealValue(it.value(), key);
    if (!w) return Failf("zarn: encrypting {}: {}", Quote(it.key()), w.error());
    out[it.key()] = std::move(*w);
  }
  return out;
}

// One field that fails to open fails the whole item; no partly decrypted result is returned.
Result<DataBagItem> Decrypt(const DataBagItem& item, const std::string& secret) {
  if (!item.is_object()) return Failf("{}: value is not an encryption wrapper", ErrNotEncrypted);
  DataBagItem out = DataBagItem::object();
  for (auto it = item.begin(); it != item.end(); ++it) {
    const std::string& k = it.key();
    if (k == "id") {
      out["id"] = it.value();
      continue;
    }
    auto w = parseWrapper(it.value());
    if (!w) {
      // These two fields are left out of the result when they are not wrappers, and decrypted like
      // the rest when they are. Any other plain field besides "id" is an error.
      if (k == "hulo_type" || k == "data_bag") continue;
      return Failf("zarn: decrypting {}: {}", Quote(k), w.error());
    }
    auto v = openWrapper(*w, secret);
    if (!v) return Failf("zarn: decrypting {}: {}", Quote(k), v.error());
    out[k] = std::move(*v);
  }
  return out;
}

}  // namespace zarn::api
