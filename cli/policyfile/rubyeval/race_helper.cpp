// Test helper: obtains the release into a given cache from a given address, so that a test can
// run two of these at once against the same empty cache.
//   rubyeval_race_helper CACHE_DIR URL
#include <stdlib.h>

#include <cstdio>

#include "cli/policyfile/rubyeval/release.h"

int main(int argc, char** argv) {
  using namespace zarn::cli::policyfile::rubyeval;
  if (argc != 3) {
    std::fprintf(stderr, "usage: rubyeval_race_helper CACHE_DIR URL\n");
    return 2;
  }
  ::unsetenv("ZARN_RUBY_WASM_DIR");
  ::unsetenv("ZARN_RUBY_WASM_URL");
  EngineOptions options;
  options.CacheDir = argv[1];
  options.DefaultURL = argv[2];
  auto release = ObtainRelease(zarn::api::Context::Background(), options);
  if (!release) {
    std::fprintf(stderr, "%s\n", release.error().message().c_str());
    return 1;
  }
  std::printf("ok %s\n", release->Dir.c_str());
  return 0;
}
