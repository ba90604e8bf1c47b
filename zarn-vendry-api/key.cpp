/*
 * Passes key parsing and key file loading to the shared signing code, labelling both calls
 * "vendry".
 */
#include "zarn-vendry-api/key.h"

namespace zarn::vendry_api {

Result<PrivateKey> ParseKey(std::string_view pem) { return api::signing::ParsePrivateKey(pem, "vendry"); }

Result<PrivateKey> LoadKeyFile(const std::string& path) {
  return api::signing::LoadPrivateKeyFile(path, "vendry");
}

}  // namespace zarn::vendry_api
