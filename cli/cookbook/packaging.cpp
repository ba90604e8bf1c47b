/*
 * Takes a cookbook from a name to an archive and back. Locate turns a name and a search path into
 * a directory, Load reads that directory into a LocalCookbook, and BuildArchive packs its files
 * under a folder named after the cookbook. ExtractArchive reverses the packing and insists on that
 * single top folder. Failures come back as Result errors meant for the user to read.
 */
#include "cli/cookbook/packaging.h"

#include <algorithm>
#include <filesystem>

#include "cli/progname/progname.h"
#include "cli/rubylit/rubylit.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::cookbook {

namespace fs = std::filesystem;
using platform::errors::Is;
using platform::errors::Quote;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;

namespace {

// The error_code overloads keep an inaccessible directory from throwing; it simply counts as
// having no metadata.
bool hasMetadata(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  return fs::exists(dir / "metadata.json", ec) || fs::exists(dir / "metadata.rb", ec);
}

// Gives the real folder name even for "." or a trailing slash. In /a/b, "." becomes /a/b/ after
// normalizing, which has no filename, so the parent step yields /a/b and then "b".
std::string baseName(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec).lexically_normal();
  if (!abs.has_filename()) abs = abs.parent_path();
  return TextOf(abs.filename());
}

}  // namespace

Result<std::string> Locate(const std::string& name, const std::string& cookbookPath) {
  std::vector<std::string> bases;
  // Empty parts are skipped: with ':' as separator, "a::b:" gives a and b. After a trailing
  // separator from equals the size, where substr still returns an empty string.
  for (size_t from = 0; from <= cookbookPath.size();) {
    size_t sep = cookbookPath.find(platform::fsutil::kListSeparator, from);
    std::string part = cookbookPath.substr(from, sep == std::string::npos ? std::string::npos : sep - from);
    if (!part.empty()) bases.push_back(part);
    if (sep == std::string::npos) break;
    from = sep + 1;
  }
  if (cookbookPath.empty()) {
    bases = {"."};
  } else if (bases.empty()) {
    // Reached when the path holds nothing but separators; the whole text is then tried as one
    // directory.
    bases = {cookbookPath};
  }
  for (const auto& base : bases) {
    if (hasMetadata(PathOf(base))) {
      // The folder name is compared first, so metadata is parsed only on a mismatch. Metadata that
      // can't be read is no error here, and the search goes on.
      if (baseName(PathOf(base)) == name) return base;
      auto md = LoadCookbookMetadata(base);
      if (md && md->Name == name) return base;
    }
    // A subfolder is matched by its folder name alone; the name in its metadata is not consulted.
    fs::path candidate = PathOf(base) / PathOf(name);
    if (hasMetadata(candidate)) return TextOf(candidate);
  }
  if (!cookbookPath.empty()) return Failf("cookbook {} not found in cookbook path {}", Quote(name), Quote(cookbookPath));
  return Failf("cookbook {} not found in current directory or ./{}", Quote(name), name);
}

Result<LocalCookbook> Load(const std::string& dir, bool skipIgnore) {
  auto cb = LocalCookbookFromDir(dir, "", LocalCookbookOptions{.SkipHuloignore = skipIgnore});
  if (!cb && Is(cb.error(), rubylit::errVersionNotLiteral)) {
    return Failf(
        "we can't tell which version the cookbook in {} is: its metadata.rb works the version out in Ruby, which {} "
        "doesn't run. Write the version as a plain string (version '1.2.3'), or add a metadata.json next to it, and "
        "try again ({})",
        dir, progname::Get(), cb.error());
  }
  return cb;
}

Result<Archive> BuildArchive(const LocalCookbook& cb, const std::map<std::string, std::string>& overrides) {
  std::vector<tarball::WriteEntry> entries;
  for (const auto& f : cb.Files()) {
    // The overridden file is left out here because the loop below adds its replacement; otherwise
    // the path would be in the archive twice.
    if (overrides.count(f.Path)) continue;
    entries.push_back(tarball::WriteEntry{f.Path, f.DiskPath, "", false});
  }
  for (const auto& [path, bytes] : overrides) entries.push_back(tarball::WriteEntry{path, "", bytes, true});
  // Overrides were appended after the disk files, so sorting puts them in their place and makes
  // the order independent of where the bytes came from.
  std::sort(entries.begin(), entries.end(),
            [](const tarball::WriteEntry& a, const tarball::WriteEntry& b) { return a.Path < b.Path; });

  Archive out;
  out.FileName = cb.Name + ".tgz";
  ZARN_TRY(bytes, tarball::WriteTarGz(entries, cb.Name + "/", out.FileName));
  out.Bytes = std::move(bytes);
  for (const auto& e : entries) out.Entries.push_back(cb.Name + "/" + e.Path);
  return out;
}

Result<std::string> ExtractArchive(platform::io::Reader& r, const std::string& dest) {
  // Unpacking comes before the shape check, so a refused archive leaves its files in dest. The
  // check counts everything in dest, which must therefore start out empty.
  ZARN_CHECK(tarball::Extract(r, dest, false));
  std::vector<fs::directory_entry> top;
  std::error_code ec;
  for (fs::directory_iterator it(PathOf(dest), ec), end; !ec && it != end; it.increment(ec)) top.push_back(*it);
  if (ec) return Fail(platform::fsutil::ErrnoError("open", dest, ec.value()));
  // The size test comes first so that top[0] is read only when it exists. Since is_directory
  // follows links, a link to a directory has to be ruled out separately.
  if (top.size() != 1 || !top[0].is_directory(ec) || top[0].is_symlink(ec)) {
    return Failf("the cookbook archive has {} top-level entries, but a cookbook archive holds exactly one directory",
                 top.size());
  }
  return TextOf(PathOf(dest) / top[0].path().filename());
}

}  // namespace zarn::cli::cookbook
