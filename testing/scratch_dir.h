// A folder of the test's own under the system's temporary folder, made fresh (a random name
// that must not exist yet, owner-only) so concurrent runs never share one, and removed with
// its contents when the object goes.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace zarn::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "zarn-test") {
    namespace fs = std::filesystem;
    std::random_device rd;
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 16 && path_.empty(); attempt++) {
      std::string name = prefix + "-";
      for (int i = 0; i < 10; i++) name += digits[rd() % 36];
      fs::path p = fs::temp_directory_path() / name;
      // create_directory reports false when the name is taken, so no run reuses another's.
      if (fs::create_directory(p)) {
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
        path_ = p;
      }
    }
    if (path_.empty()) throw std::runtime_error("could not make a temporary folder for " + prefix);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // UTF-8 in and out (through char8_t: a plain string converts by code page on Windows).
  std::string str(const std::string& rel = "") const {
    std::u8string u = rel.empty() ? path_.u8string()
                                  : (path_ / std::u8string(reinterpret_cast<const char8_t*>(rel.data()), rel.size())).u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zarn::testing
