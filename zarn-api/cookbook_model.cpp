/*
 * Computes the values that let a cookbook be named, compared and described: three-part version
 * numbers, MD5 checksums in hex and base64, manifest names derived from relative paths, a content
 * identifier and the metadata.json text. ParseVersion is the single reader of version text, and
 * both normalising and comparing go through it. MakeLocalCookbook sorts the files it is given and
 * stores them, and Identifiers later hashes their paths and checksums. Checksums must be filled in
 * before that, since nothing in the hashing step reads the disk. Failures come back as Result
 * values carrying a message.
 */
#include "zarn-api/cookbook_model.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <tuple>

#include "platform/digest/digest.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::api {

using platform::errors::New;
using platform::errors::Quote;
using platform::json::Value;

namespace {

// Rejects empty text as well, so the empty middle part of "1..2" cannot pass as a number.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void sortFiles(std::vector<LocalCookbookFile>& files) {
  std::sort(files.begin(), files.end(),
            [](const LocalCookbookFile& a, const LocalCookbookFile& b) { return a.Path < b.Path; });
}

// Rebuilds objects at every depth by inserting keys in byte order, while arrays keep their element
// order because it carries meaning. The map holds pointers into v, so values are not copied before
// the recursion.
Value sortedKeys(const Value& v) {
  if (v.is_object()) {
    std::map<std::string, const Value*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    Value out = Value::object();
    for (const auto& [k, e] : keys) out[k] = sortedKeys(*e);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  return v;
}

// metadata.json is consumed by other tools that expect <, > and & as written.
std::string unescapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // Any other escape is copied as a pair, so the second half of an escaped backslash is never
    // taken as the start of a new escape: two backslashes followed by u003c stay as they are.
    if (s[i] == '\\' && i + 1 < s.size()) {
      std::string_view esc = std::string_view(s).substr(i, 6);
      if (esc == "\\u003c") {
        out += '<';
      } else if (esc == "\\u003e") {
        out += '>';
      } else if (esc == "\\u0026") {
        out += '&';
      } else {
        out += s[i];
        out += s[i + 1];
        i++;
        continue;
      }
      // An escape is six characters long; five are skipped here and the loop's own increment takes
      // the sixth.
      i += 5;
      continue;
    }
    out += s[i];
  }
  return out;
}

Value stringLists(const std::vector<std::vector<std::string>>& v) { return platform::json::ToJSON(v); }

}  // namespace

// Walks the field list declared with ZARN_JSON_FIELDS instead of naming members, so a new member
// counts towards emptiness once it is listed there.
bool CookbookMetadata::empty() const {
  using platform::json::detail::isEmpty;
  bool all = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) { all = all && isEmpty(this->*(field.member)); };
        (one(f), ...);
      },
      jsonFields());
  return all;
}

// Name is the one required member. An empty License becomes "All rights reserved" and an empty
// Version "0.0.0"; a version that is present is written as it stands, without being normalised.
Result<std::string> CookbookMetadata::CompiledJSON() const {
  if (Name.empty()) return Fail(New("zarn: cookbook metadata needs a name to compile to metadata.json"));
  using platform::json::ToJSON;
  Value doc = Value::object();
  doc["name"] = Name;
  doc["description"] = Description;
  doc["long_description"] = LongDescription;
  doc["maintainer"] = Maintainer;
  doc["maintainer_email"] = MaintainerEmail;
  doc["license"] = License.empty() ? std::string("All rights reserved") : License;
  doc["platforms"] = ToJSON(Platforms);
  doc["dependencies"] = ToJSON(Dependencies);
  doc["providing"] = ToJSON(Providing);
  doc["recipes"] = ToJSON(Recipes);
  doc["version"] = Version.empty() ? std::string("0.0.0") : Version;
  doc["source_url"] = SourceURL;
  doc["issues_url"] = IssuesURL;
  doc["privacy"] = Privacy;
  doc["hulo_versions"] = stringLists(HuloVersions);
  doc["vuma_versions"] = stringLists(VumaVersions);
  doc["gems"] = stringLists(Gems);
  // Null means the setting was not given and yields true, so an explicit false survives.
  doc["eager_load_libraries"] = EagerLoadLibraries.is_null() ? Value(true) : sortedKeys(EagerLoadLibraries);
  try {
    return unescapeHTML(platform::json::MarshalIndent(doc)) + "\n";
  } catch (const std::exception& e) {
    return Failf("zarn: encode metadata.json: {}", New(e.what()));
  }
}

// Splits on dots and leaves a missing third number at 0: "1.2" gives {1, 2, 0}. One part, four
// parts or an empty part, as in "1.2.", is an error.
Result<std::array<int64_t, 3>> ParseVersion(std::string_view v) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t dot = v.find('.', from);
    parts.push_back(v.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // The digit check must come before the conversion, because from_chars would accept a minus sign
  // for a signed type and would stop quietly at trailing letters.
  if ((parts.size() != 2 && parts.size() != 3) || !std::all_of(parts.begin(), parts.end(), allDigits)) {
    return Failf("version {} does not match 'x.y.z' or 'x.y'", Quote(v));
  }
  std::array<int64_t, 3> out{0, 0, 0};
  for (size_t i = 0; i < parts.size(); i++) {
    auto r = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), out[i]);
    // With digits guaranteed, what can still fail here is a number too large for int64_t.
    if (r.ec != std::errc()) {
      return Failf("version {}: {}", Quote(v),
                   New(fmt::format("parsing {}: value out of range", Quote(parts[i]))));
    }
  }
  return out;
}

// Leading zeros disappear on the way through integers: "01.2" becomes "1.2.0".
Result<std::string> NormalizeVersion(std::string_view v) {
  ZARN_TRY(p, ParseVersion(v));
  return fmt::format("{}.{}.{}", p[0], p[1], p[2]);
}

// Numbers decide, not text, so 1.10.0 ranks above 1.9.0, and "1.2" equals "1.2.0". Two unparsable
// versions fall back to text order, which keeps the ordering consistent enough to sort with.
int CompareCookbookVersions(std::string_view a, std::string_view b) {
  auto pa = ParseVersion(a);
  auto pb = ParseVersion(b);
  if (!pa && !pb) return a < b ? -1 : (a == b ? 0 : 1);
  if (!pa) return -1;
  if (!pb) return 1;
  for (int i = 0; i < 3; i++) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  }
  return 0;
}

// Reads in 64 KiB blocks, so memory use does not grow with the file; a read of 0 bytes marks the
// end.
Result<std::string> FileMD5(const std::string& path) {
  ZARN_TRY(file, platform::fsutil::File::Open(path));
  auto md = platform::digest::Digest::MD5();
  char buf[65536];
  for (;;) {
    ZARN_TRY(n, file.Read(buf, sizeof buf));
    if (n == 0) break;
    md.Add(buf, n);
  }
  return md.HexSum();
}

// Decodes the hex to raw bytes first, because the base64 form covers the 16 digest bytes and not
// their hex text. Both letter cases are accepted. Empty input passes the parity check but fails
// the length check below.
Result<std::string> ChecksumBase64(std::string_view hex) {
  if (hex.size() % 2) return Failf("checksum {}: {}", Quote(hex), New("encoding/hex: odd length hex string"));
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto val = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the first bad character of the pair, so the high digit takes precedence.
      char bad = hi < 0 ? hex[i] : hex[i + 1];
      return Failf("checksum {}: {}", Quote(hex),
                   New(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                                   platform::errors::QuoteRune(static_cast<unsigned char>(bad)))));
    }
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (bytes.size() != 16) return Failf("checksum {} is not an MD5 digest", Quote(hex));
  // 16 bytes encode to 24 characters, and EVP_EncodeBlock adds a terminating NUL that its return
  // value leaves out; 32 bytes hold all 25.
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(bytes.data()), 16);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Keeps the first and last path parts as the name and drops those between. "README.md" gives
// "root_files/README.md" with "default"; "files/a.txt" gives "files/a.txt" with "root_default";
// "templates/ubuntu/a.erb" gives "templates/a.erb" with "ubuntu". Different paths can therefore
// share a name.
std::pair<std::string, std::string> ManifestFileName(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t slash = path.find('/', from);
    parts.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (parts.size() == 1) return {"root_files/" + std::string(path), "default"};
  std::string name = std::string(parts.front()) + "/" + std::string(parts.back());
  std::string specificity = "default";
  if (parts.front() == "templates" || parts.front() == "files") {
    specificity = parts.size() == 2 ? "root_default" : std::string(parts[1]);
  }
  return {name, specificity};
}

// Hashes one "path:checksum" line per file in path order, so the result depends on neither the
// name, the version nor the place on disk. Changing the line format or the order changes every
// identifier.
std::pair<std::string, std::string> LocalCookbook::Identifiers() const {
  std::vector<const LocalCookbookFile*> sorted;
  for (const auto& f : files_) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LocalCookbookFile* a, const LocalCookbookFile* b) { return a->Path < b->Path; });
  auto sha = platform::digest::Digest::SHA1();
  for (const auto* f : sorted) {
    std::string line = f->Path + ":" + f->Checksum + "\n";
    sha.Add(line);
  }
  std::string id = sha.HexSum();
  auto part = [&](size_t from, size_t n) { return std::stoull(id.substr(from, n), nullptr, 16); };
  // The 40 hex digits split into 14, 14 and 12, that is 56, 56 and 48 bits. Each part fits in 64
  // bits, and also in the int64_t that ParseVersion reads.
  return {id, fmt::format("{}.{}.{}", part(0, 14), part(14, 14), part(28, 12))};
}

// Identifier stays empty, so UploadManifest treats the result as a plain version until a caller
// sets it. Metadata receives just the name and version, copied from cb because the parameters have
// already been moved from.
LocalCookbook MakeLocalCookbook(std::string name, std::string version, std::vector<LocalCookbookFile> files,
                                bool nameFromDirectory) {
  LocalCookbook cb;
  cb.Name = std::move(name);
  cb.Version = std::move(version);
  cb.Metadata.Name = cb.Name;
  cb.Metadata.Version = cb.Version;
  sortFiles(files);
  cb.files_ = std::move(files);
  cb.nameFromDir_ = nameFromDirectory;
  return cb;
}

}  // namespace zarn::api
