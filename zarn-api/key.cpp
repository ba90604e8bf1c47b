#include "zarn-api/key.h"

namespace zarn::api {

using platform::errors::New;

Result<PrivateKey> ParseKey(std::string_view pem) { return signing::ParsePrivateKey(pem, "zarn"); }

Result<PrivateKey> LoadKeyFile(const std::string& path) { return signing::LoadPrivateKeyFile(path, "zarn"); }

Result<KeyPair> GenerateKeyPair() {
  auto key = PrivateKey::Generate(2048);
  if (!key) return Failf("zarn: generate key: {}", key.error());
  KeyPair out{key->PrivateKeyPEM(), key->PublicKeyPEM()};
  if (out.PublicKeyPEM.empty()) {
    return Failf("zarn: marshal public key: {}", New(signing::OpenSSLError()));
  }
  return out;
}

}  // namespace zarn::api
