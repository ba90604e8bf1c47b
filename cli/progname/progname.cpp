#include "cli/progname/progname.h"

#include <atomic>
#include <memory>

namespace zarn::cli::progname {

namespace {
// Swapped as a whole so readers on other tasks never see a half-written name.
std::atomic<std::shared_ptr<const std::string>>& slot() {
  static std::atomic<std::shared_ptr<const std::string>> value;
  return value;
}
}  // namespace

void Set(const std::string& name) {
  slot().store(std::make_shared<const std::string>(name.empty() ? "zarn" : name));
}

std::string Get() {
  auto v = slot().load();
  return v ? *v : std::string("zarn");
}

}  // namespace zarn::cli::progname
