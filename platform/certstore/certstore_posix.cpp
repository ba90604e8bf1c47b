/*
 * Looks for the roots where OpenSSL would, and copies nothing because OpenSSL reads them itself.
 */
#include <cstdlib>
#include <filesystem>

#include "platform/certstore/certstore.h"

namespace zarn::platform::certstore {

// Environment settings replace the built-in paths. Either the file or the folder is enough.
bool Available() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (!file) file = X509_get_default_cert_file();
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (!dir) dir = X509_get_default_cert_dir();
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) || std::filesystem::is_directory(dir, ec);
}

bool RootsNeedCopy() { return false; }

int AddSystemRoots(X509_STORE*) { return 0; }

}  // namespace zarn::platform::certstore
