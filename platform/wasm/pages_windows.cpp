// Windows has no private mapping over part of a reserved range yet; images copy their bytes.
#include "platform/wasm/pages.h"

namespace zarn::platform::wasm {

Result<std::shared_ptr<const PageFile>> PageFile::Open(const std::string& path, uint64_t, uint64_t) {
  return Failf("wasm: mapping {} copy-on-write is not supported on this system", path);
}

PageFile::~PageFile() = default;

const uint8_t* PageFile::View() const { return nullptr; }

bool PageFile::MapOver(uint8_t*) const { return false; }

}  // namespace zarn::platform::wasm
