// The operating system's trusted root certificates, for OpenSSL. OpenSSL finds a POSIX
// system's roots itself, in its default file and folder; Windows keeps them in the system
// certificate store, from which they are copied into OpenSSL's store.
#pragma once

#include <openssl/x509_vfy.h>

namespace zarn::platform::certstore {

// Available reports whether the system's roots can be found.
bool Available();

// RootsNeedCopy is true where OpenSSL does not see the system's roots by itself, so every
// TLS context that trusts them needs AddSystemRoots.
bool RootsNeedCopy();

// AddSystemRoots adds the system's roots to store where they need copying, and returns how
// many it added (0 where OpenSSL already reads them).
int AddSystemRoots(X509_STORE* store);

}  // namespace zarn::platform::certstore
