// The local halves of cookbook transfers: which files a sandbox answer asks for, where each
// downloaded file goes (never outside the target directory), and writing a downloaded body
// so that no half-written or corrupt file ever sits under its final name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zarn-api/cookbook_records.h"
#include "platform/io/io.h"

namespace zarn::api {

struct SandboxChecksum {
  bool NeedsUpload = false;
  std::string URL;
  ZARN_JSON_FIELDS(platform::json::F("needs_upload", &SandboxChecksum::NeedsUpload), platform::json::F("url", &SandboxChecksum::URL))
};

struct SandboxAnswer {
  std::string SandboxID;
  std::map<std::string, SandboxChecksum> Checksums;
  ZARN_JSON_FIELDS(platform::json::F("sandbox_id", &SandboxAnswer::SandboxID), platform::json::F("checksums", &SandboxAnswer::Checksums))
};

struct UploadJob {
  std::string URL;
  LocalCookbookFile File;
};

// SandboxRequest is the body that opens a sandbox: every checksum once, each mapped to null.
Value SandboxRequest(const LocalCookbook& cb);

// PlanUploads picks, in file order, the first file of each checksum the server still needs.
std::vector<UploadJob> PlanUploads(const LocalCookbook& cb, const SandboxAnswer& answer);

struct DownloadJob {
  std::string URL;
  std::string Dest;          // path on disk
  std::string ManifestPath;  // as the server listed it, for messages
  std::string Checksum;      // expected MD5 hex, may be empty
};

// PlanDownloads maps every file of a version into dir; one path leading outside fails the
// whole plan before anything is fetched.
Result<std::vector<DownloadJob>> PlanDownloads(const Cookbook& cb, const std::string& dir);

// UpToDate reports whether the destination already holds the expected bytes.
bool UpToDate(const DownloadJob& job);

// WriteVerified copies body into a temporary file beside dest, checks its MD5 against
// checksum (when one is given) and only then renames it onto dest.
Status WriteVerified(platform::io::Reader& body, const std::string& dest, const std::string& checksum);

}  // namespace zarn::api
