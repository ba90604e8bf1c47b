// Test support: assembles WebAssembly text with wat2wasm (wabt) into a module binary.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scratch_dir.h"

namespace zarn::platform::wasm::testing {

// With check false the text may describe an invalid module (for testing refusals).
inline std::vector<uint8_t> Wat(std::string_view text, bool check = true) {
  namespace fs = std::filesystem;
  zarn::testing::ScratchDir dir("zarn-wat");
  std::string base = dir.str("module");
  {
    std::ofstream out(base + ".wat");
    out << text;
  }
  std::string cmd = std::string("wat2wasm ") + (check ? "" : "--no-check --enable-multi-memory ") + base + ".wat -o " + base + ".wasm 2>" + base + ".err";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream err(base + ".err");
    throw std::runtime_error("wat2wasm failed: " + std::string((std::istreambuf_iterator<char>(err)), {}));
  }
  std::ifstream in(base + ".wasm", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zarn::platform::wasm::testing
