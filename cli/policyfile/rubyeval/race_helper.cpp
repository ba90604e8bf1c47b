// Test helper: obtains the release into a given cache from a given address, or evaluates a
// Policyfile with a given cache (the release from ZARN_RUBY_WASM_DIR), so that a test can run
// two of these at once against the same empty cache.
//   rubyeval_race_helper CACHE_DIR URL
//   rubyeval_race_helper --evaluate CACHE_DIR POLICYFILE
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "cli/policyfile/rubyeval/release.h"

int main(int argc, char** argv) {
  using namespace zarn::cli::policyfile::rubyeval;
  if (argc == 4 && std::string(argv[1]) == "--evaluate") {
    EngineOptions options;
    options.CacheDir = argv[2];
    Engine engine(options);
    EvaluatedPolicy policy;
    std::string raw;
    auto st = engine.EvaluateFileWithRaw(zarn::api::Context::Background(), argv[3], &policy, &raw);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", raw.c_str());
    return 0;
  }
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
