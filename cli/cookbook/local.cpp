/*
 * Builds a cookbook record from a directory. Metadata comes first and settles the name and
 * version, then the ignore rules are loaded, and a recursive walk collects the files with their
 * MD5 sums. Missing metadata is tolerated, but a directory or regular file that cannot be read
 * fails the whole load, so the file list has no silent gap. The settled name and version are
 * copied back into the metadata to keep the two in step.
 */
#include "cli/cookbook/local.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "cli/rubylit/rubylit.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::cookbook {

namespace fs = std::filesystem;
using platform::errors::Errorf;
using platform::errors::Is;
using platform::errors::New;
using platform::errors::Quote;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;

namespace {
// Expects a path made relative to the root. `../x` lies outside, and an empty path, meaning no
// relative form exists, counts as outside too.
bool escapes(const fs::path& rel) {
  if (rel.empty()) return true;
  auto first = *rel.begin();
  return first == "..";
}

struct Walker {
  std::string dir;     // as given, for disk paths
  fs::path real;       // symbolic links resolved, for confining link targets
  // Borrowed, so it must outlive the walk; null switches the rules off.
  const Huloignore* ignore = nullptr;
  std::vector<LocalCookbookFile> files;

  Status walk(const std::string& rel) {
    fs::path here = rel.empty() ? PathOf(dir) : PathOf(dir) / PathOf(rel);
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(TextOf(it->path().filename()));
    }
    if (ec) return Fail(platform::fsutil::ErrnoError("open", TextOf(here), ec.value()));
    // Directory iteration has no set order, so sorting makes the walk repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      fs::path diskPath = PathOf(dir) / PathOf(child);
      std::string disk = TextOf(diskPath);
      // The status is that of the link itself, so a link to a directory is never descended into
      // and cannot cause a loop.
      auto st = fs::symlink_status(diskPath, ec);
      if (ec) return Fail(platform::fsutil::ErrnoError("lstat", disk, ec.value()));
      if (fs::is_directory(st)) {
        // Dot directories are dropped at the top level alone: `.git` goes, `sub/.git` stays.
        if (rel.empty() && name[0] == '.') continue;
        if (ignore && ignore->Prunes(child)) continue;
        ZARN_CHECK(walk(child));
        continue;
      }
      if (name == ".uploaded-cookbook-version.json") continue;
      if (ignore && ignore->Ignores(child)) continue;
      if (fs::is_symlink(st)) {
        // only links to regular files inside the cookbook are part of it
        fs::path target = fs::canonical(diskPath, ec);
        if (ec || !fs::is_regular_file(fs::status(target, ec)) || ec) continue;
        // Both paths are fully resolved, so chains of links, or a cookbook directory that is
        // itself a link, compare correctly.
        if (escapes(target.lexically_relative(real))) continue;
      } else if (!fs::is_regular_file(st)) {
        continue;
      }
      ZARN_TRY(sum, FileMD5(disk));
      files.push_back(LocalCookbookFile{child, disk, sum});
    }
    return Ok();
  }
};

}  // namespace

Result<LocalCookbook> LocalCookbookFromDir(const std::string& dir, const std::string& version,
                                           const LocalCookbookOptions& opts) {
  struct {
    std::string Name, Version;
    CookbookMetadata Metadata;
  } cb;
  bool fromDir = false;
  // Receives the readable fields when metadata.rb computes its version, so that a version given by
  // the caller can complete them.
  CookbookMetadata partial;
  auto md = LoadCookbookMetadata(dir, &partial);
  if (md) {
    cb.Metadata = std::move(*md);
  } else if (Is(md.error(), platform::fsutil::ErrNotExist)) {
    // no metadata file: named after the directory, version 0.0.0
  } else if (Is(md.error(), rubylit::errVersionNotLiteral) && !version.empty()) {
    cb.Metadata = std::move(partial);
  } else {
    return Fail(md.error());
  }

  cb.Name = cb.Metadata.Name;
  if (cb.Name.empty()) {
    std::error_code ec;
    // Both `.` and a trailing slash normalise to a path without a file name, whose parent then
    // supplies the directory's real name.
    fs::path abs = fs::absolute(PathOf(dir), ec).lexically_normal();
    if (!abs.has_filename()) abs = abs.parent_path();
    cb.Name = TextOf(abs.filename());
    fromDir = true;
  }
  if (version.empty()) {
    cb.Version = cb.Metadata.Version.empty() ? "0.0.0" : cb.Metadata.Version;
  } else {
    // Metadata without a version accepts the caller's; otherwise the two must be equal as text.
    if (!cb.Metadata.Version.empty() && cb.Metadata.Version != version) {
      return Failf("zarn: version {} does not match metadata version {} in {}", Quote(version),
                   Quote(cb.Metadata.Version), dir);
    }
    cb.Version = version;
  }
  cb.Metadata.Name = cb.Name;
  cb.Metadata.Version = cb.Version;

  Huloignore ignore;
  if (!opts.SkipHuloignore) {
    auto loaded = LoadHuloignore(dir);
    if (!loaded) return Failf("zarn: read huloignore: {}", loaded.error());
    ignore = std::move(*loaded);
  }

  std::error_code ec;
  fs::path real = fs::canonical(PathOf(dir), ec);
  if (ec) return Failf("zarn: read cookbook dir: {}", platform::fsutil::ErrnoError("lstat", dir, ec.value()));

  Walker w;
  w.dir = dir;
  w.real = real;
  w.ignore = opts.SkipHuloignore ? nullptr : &ignore;
  auto st = w.walk("");
  if (!st) return Failf("zarn: read cookbook dir: {}", st.error());
  // A directory whose entries were all skipped ends here too, as a cookbook needs at least one
  // file.
  if (w.files.empty()) return Failf("zarn: no files found in {}", dir);
  LocalCookbook out = MakeLocalCookbook(cb.Name, cb.Version, std::move(w.files), fromDir);
  out.Metadata = std::move(cb.Metadata);
  return out;
}

}  // namespace zarn::cli::cookbook
