// A directory handle that confines file operations beneath it: no path, `..` component or
// symbolic link (including one already on disk) can make it create or open anything
// outside. The POSIX form walks each component with openat and O_NOFOLLOW; the Windows form
// opens each component relative to the handle before it and refuses reparse points.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace zarn::platform::confined {

class RootFile {
 public:
  virtual ~RootFile() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Status Close() = 0;
};

class Root {
 public:
  virtual ~Root() = default;

  // Paths are relative, with `/` separators; `.` components are fine, `..`, absolute paths
  // and symbolic links on the way are refused.
  virtual Status MkdirAll(std::string_view rel, unsigned perm) = 0;
  // Create opens a regular file for writing, creating it with perm or truncating it.
  virtual Result<std::unique_ptr<RootFile>> Create(std::string_view rel, unsigned perm) = 0;

  const std::string& Name() const { return name_; }

 protected:
  explicit Root(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// OpenRoot opens an existing directory as a confined root.
Result<std::unique_ptr<Root>> OpenRoot(const std::string& dir);

// ErrEscapes marks a path that would leave the root.
extern const Error ErrEscapes;

}  // namespace zarn::platform::confined
