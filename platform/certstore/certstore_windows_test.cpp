#include <gtest/gtest.h>

#include "platform/certstore/certstore.h"

namespace zarn::platform::certstore {
namespace {

// Every root of the system store reaches OpenSSL's store.
TEST(CertStore, CopiesTheSystemRootsIntoOpenSSL) {
  ASSERT_TRUE(RootsNeedCopy());
  ASSERT_TRUE(Available()) << "the ROOT system store is empty";
  X509_STORE* store = X509_STORE_new();
  int added = AddSystemRoots(store);
  EXPECT_GT(added, 0);
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  EXPECT_EQ(sk_X509_OBJECT_num(objs), added);
  X509_STORE_free(store);
}

}  // namespace
}  // namespace zarn::platform::certstore
