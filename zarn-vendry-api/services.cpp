/*
 * Builds the requests of the cookbook, search, universe and health services and turns the replies
 * into records. Plain reads share one path: names and versions are trimmed and checked, escaped
 * into a path or query, sent by get through the client, and decoded from JSON. Download, Share and
 * Refresh leave that path because they need a stream, a signed multipart POST or conditional
 * headers. The first step that fails ends the call with its error, so an empty name or version
 * costs no request.
 */
#include <algorithm>
#include <utility>

#include "zarn-api/url.h"
#include "zarn-vendry-api/client.h"
#include "zarn-vendry-api/multipart.h"

namespace zarn::vendry_api {

using platform::errors::Errorf;

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// required checks an argument before any request is made.
Result<std::string> required(std::string_view what, std::string_view value) {
  // The trimmed text is what callers get back and must use from here on: " nginx " passes and
  // becomes "nginx", while a value of blanks alone fails like an empty one.
  std::string_view v = trimSpace(value);
  if (v.empty()) return Failf("vendry: {} must not be empty: {}", what, ErrInvalidArgument);
  return std::string(v);
}

// The site writes versions with "_" for "." in its paths.
std::string versionSegment(std::string_view version) {
  std::string v(version);
  std::replace(v.begin(), v.end(), '.', '_');
  return api::PathSegment(v);
}

// Query keys in ascending order.
std::string query(std::vector<std::pair<std::string, std::string>> kv) {
  // Pairs sort by key and then by value, so the order in which callers add them has no effect:
  // start=40 and items=20 give "?items=20&start=40". With no pairs the result is empty, without a
  // lone "?".
  std::sort(kv.begin(), kv.end());
  std::string out;
  for (const auto& [k, v] : kv) {
    out += out.empty() ? "?" : "&";
    out += api::QueryEscape(k) + "=" + api::QueryEscape(v);
  }
  return out;
}

// A start of zero or less and an items count below one are left out of the query altogether, not
// sent as zero.
void paging(std::vector<std::pair<std::string, std::string>>& kv, int64_t start, int64_t items) {
  if (start > 0) kv.emplace_back("start", std::to_string(start));
  if (items >= 1) kv.emplace_back("items", std::to_string(items));
}

template <typename T>
Result<T> decode(const std::string& body) {
  T out{};
  // An empty body counts as success and yields a default-constructed T, so callers cannot tell it
  // from a reply whose fields all hold their defaults.
  if (body.empty()) return out;
  auto v = platform::json::Parse(body);
  if (!v) return Failf("vendry: decode response: {}", v.error());
  if (auto st = platform::json::FromJSON(*v, out); !st) return Failf("vendry: decode response: {}", st.error());
  return out;
}

// T appears only in the return type and cannot be deduced, so each caller names the record it
// expects. The call sets nothing but the path and otherwise keeps the defaults of Client::Call.
template <typename T>
Result<T> get(const Client& c, const Context& ctx, std::string path) {
  Client::Call call;
  call.path = std::move(path);
  auto reply = c.doRaw(ctx, call);
  if (!reply) return Fail(reply.error());
  return decode<T>(reply->body);
}

std::string cookbookPath(const std::string& name) { return "/api/v1/cookbooks/" + api::PathSegment(name); }

}  // namespace

Result<Page> CookbooksService::List(const Context& ctx, const ListOptions& o) const {
  std::vector<std::pair<std::string, std::string>> kv;
  paging(kv, o.start, o.items);
  if (!o.order.empty()) kv.emplace_back("order", o.order);
  if (!o.user.empty()) kv.emplace_back("user", o.user);
  return get<Page>(*c_, ctx, "/api/v1/cookbooks" + query(std::move(kv)));
}

Result<Cookbook> CookbooksService::Get(const Context& ctx, std::string_view name) const {
  ZARN_TRY(n, required("cookbook name", name));
  return get<Cookbook>(*c_, ctx, cookbookPath(n));
}

Result<CookbookVersion> CookbooksService::GetVersion(const Context& ctx, std::string_view name,
                                                     std::string_view version) const {
  ZARN_TRY(n, required("cookbook name", name));
  ZARN_TRY(v, required("version", version));
  return get<CookbookVersion>(*c_, ctx, cookbookPath(n) + "/versions/" + versionSegment(v));
}

Result<std::unique_ptr<api::ReplyStream>> CookbooksService::Download(const Context& ctx, std::string_view name,
                                                                     std::string_view version) const {
  ZARN_TRY(n, required("cookbook name", name));
  ZARN_TRY(v, required("version", version));
  return c_->stream(ctx, cookbookPath(n) + "/versions/" + versionSegment(v) + "/download");
}

Result<Shared> CookbooksService::Share(const Context& ctx, std::string_view name, std::string_view category,
                                       platform::io::Reader& tarball) const {
  ZARN_TRY(n, required("cookbook name", name));
  // Signing is checked before the reader is touched, so a client that cannot sign leaves the
  // tarball unread.
  if (!c_->CanSign()) return Fail(ErrWriteNeedsAuth);
  std::string bytes;
  // An empty chunk marks the end of the input. The whole tarball is held in memory, because the
  // same bytes go into both the form and the signature.
  for (;;) {
    auto chunk = tarball.Read(64 * 1024);
    if (!chunk) return Failf("vendry: read tarball: {}", chunk.error());
    if (chunk->empty()) break;
    bytes += *chunk;
  }
  auto mp = MultipartWriter::New();
  if (!mp) return Failf("vendry: write share metadata: {}", mp.error());
  mp->WriteField("cookbook", platform::json::Marshal(platform::json::Value{{"category", std::string(category)}}));
  mp->WriteFile("tarball", n + ".tgz", bytes);
  // Close has to come before Body is copied below, since it writes the end of the form.
  // ContentType must come from this same writer so that its boundary matches the body.
  mp->Close();

  Client::Call call;
  call.method = "POST";
  call.path = "/api/v1/cookbooks";
  call.body = mp->Body();
  call.contentType = mp->ContentType();
  call.sign = true;
  // The bytes can be moved out here because WriteFile has already put them into the form.
  call.signingBody = std::move(bytes);  // the site hashes the tarball, not the form around it
  auto reply = c_->doRaw(ctx, call);
  if (!reply) return Fail(reply.error());
  ZARN_TRY(cb, decode<Cookbook>(reply->body));
  return Shared{std::move(cb), reply->statusCode};
}

Result<Page> SearchService::Cookbooks(const Context& ctx, std::string_view q, int64_t start, int64_t items) const {
  std::vector<std::pair<std::string, std::string>> kv;
  // The search text is sent as given, even when empty; it is neither trimmed nor refused.
  kv.emplace_back("q", std::string(q));
  paging(kv, start, items);
  return get<Page>(*c_, ctx, "/api/v1/search" + query(std::move(kv)));
}

Result<Universe> UniverseService::Get(const Context& ctx) const { return get<Universe>(*c_, ctx, "/universe"); }

Result<Universe> UniverseService::Decode(const std::string& body) { return decode<Universe>(body); }

Result<UniverseDocument> UniverseService::Refresh(const Context& ctx, const UniverseDocument& held) const {
  Client::Call call;
  call.path = "/universe";
  // Validators are sent only when there is a held body to fall back on; otherwise a 304 would
  // leave nothing to return.
  if (!held.body.empty()) {
    if (!held.etag.empty()) call.header.emplace_back("If-None-Match", held.etag);
    if (!held.lastModified.empty()) call.header.emplace_back("If-Modified-Since", held.lastModified);
    call.notModifiedOK = !call.header.empty();
  }
  ZARN_TRY(reply, c_->doRaw(ctx, call));
  // The held document is returned whole, with its old etag and lastModified, so it can be passed
  // to the next Refresh unchanged.
  if (reply.statusCode == 304) return held;
  return UniverseDocument{std::move(reply.body), std::move(reply.etag), std::move(reply.lastModified)};
}

Result<Health> HealthService::Status(const Context& ctx) const {
  return get<Health>(*c_, ctx, "/api/v1/health");
}

}  // namespace zarn::vendry_api
