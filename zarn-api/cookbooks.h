// Cookbook versions and cookbook artifacts on the server: listing, fetching and deleting
// them, uploading a cookbook through a sandbox and the file store, and downloading a
// version's files with their checksums verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "zarn-api/context.h"
#include "zarn-api/cookbook_model.h"
#include "zarn-api/cookbook_records.h"
#include "zarn-api/cookbook_transfer.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

// How far a batch of file transfers has come. Files and bytes count the transfers that
// finished (a download already on disk counts as finished).
struct TransferCounts {
  size_t Files = 0;
  size_t FilesTotal = 0;
  uint64_t Bytes = 0;
  uint64_t BytesTotal = 0;
};

// TransferProgress hears about every finished transfer; calls never overlap.
using TransferProgress = std::function<void(const TransferCounts&)>;

using CookbookList = std::map<std::string, CookbookListEntry>;
using CookbookArtifactList = std::map<std::string, CookbookArtifactListEntry>;

struct CookbookService {
  explicit CookbookService(const Client* client) : c(client) {}
  const Client* c;

  // ListVersions lists every cookbook with its newest versions: "" gives one, "all" all.
  Outcome<CookbookList> ListVersions(const Context& ctx, std::string_view numVersions) const;
  Outcome<CookbookList> List(const Context& ctx) const { return ListVersions(ctx, ""); }
  // GetVersions lists one cookbook's versions: "" or "all" gives them all.
  Outcome<CookbookListEntry> GetVersions(const Context& ctx, std::string_view name,
                                         std::string_view numVersions) const;
  // Get fetches one version's manifest; "_latest" asks for the newest.
  Outcome<Cookbook> Get(const Context& ctx, std::string_view name, std::string_view version) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name, std::string_view version) const;

  // Upload stores the cookbook as a version.
  Status Upload(const Context& ctx, const LocalCookbook& cb, const TransferProgress& progress = {}) const;
  // Download fetches a version into dir.
  Status Download(const Context& ctx, std::string_view name, std::string_view version, const std::string& dir,
                  const TransferProgress& progress = {}) const;
  // DownloadFiles writes every file of a manifest into dir.
  Status DownloadFiles(const Context& ctx, const Cookbook* cb, const std::string& dir,
                       const TransferProgress& progress = {}) const;
};

struct CookbookArtifactService {
  explicit CookbookArtifactService(const Client* client) : c(client) {}
  const Client* c;

  Outcome<CookbookArtifactList> List(const Context& ctx) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name, std::string_view identifier) const;
  // Upload stores a copy of the cookbook as the artifact with that identifier.
  Status Upload(const Context& ctx, const LocalCookbook& cb, std::string_view identifier,
                const TransferProgress& progress = {}) const;
};

// uploadCookbook runs the whole upload into a collection ("/cookbooks" or
// "/cookbook_artifacts"): sandbox, file transfers, commit, manifest.
Status uploadCookbook(const Context& ctx, const Client& c, std::string_view collection, const LocalCookbook& cb,
                      const TransferProgress& progress = {});

// uploadFile sends one file to its file-store address.
Status uploadFile(const Context& ctx, const Client& c, const std::string& url, const LocalCookbookFile& file);

}  // namespace zarn::api
