// zarn cookbook: list, show, delete, upload and download cookbook versions.
#include "apps/zarn/cmd/acl.h"
#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
#include "apps/zarn/cmd/progress.h"
#include "cli/cookbook/packaging.h"
#include "platform/errors/text.h"
#include "platform/term/term.h"
#include "zarn-api/client.h"

namespace zarn::cmd {

using platform::errors::Quote;

namespace {

// The context is built on the first call and then shared by the server calls of all the
// subcommands below. It is a function-local static, so initialisation happens once even with
// concurrent callers, and the returned reference stays valid until the program exits.
const api::Context& cookbookContext() {
  static const api::Context ctx = api::Context::Background();
  return ctx;
}

// A version the server reports becomes a folder name; it must stay one name.
Status checkVersionName(const std::string& version) {
  // "1.2.0" passes; an empty string, ".", "..", "a/b" and "a\b" are refused. Both separators are
  // rejected on every platform, so the result can't add a level to the path that download builds
  // from it.
  if (version.empty() || version == "." || version == ".." || version.find_first_of("/\\") != std::string::npos) {
    return Failf("the server reported the version {}, which we can't use as a folder name", Quote(version));
  }
  return Ok();
}

// One row of the JSON that upload prints. Rows are appended only after an upload has succeeded, so
// a printed row has Uploaded set to true; a failure leaves the command before any row is printed.
struct uploadResult {
  std::string Cookbook;
  std::string Version;
  bool Uploaded = false;
  ZARN_JSON_FIELDS(platform::json::F("cookbook", &uploadResult::Cookbook),
                   platform::json::F("version", &uploadResult::Version),
                   platform::json::F("uploaded", &uploadResult::Uploaded))
};

std::unique_ptr<Command> newCookbookListCmd() {
  auto c = std::make_unique<Command>("list", "List cookbooks on the server");
  c->example = "List every cookbook on the server.\nzarn cookbook list";
  c->args = platform::command::NoArgs();
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    // The lambda holds client by reference, so it may only be called while this handler is still
    // running.
    ZARN_TRY(names, listNames(cookbookContext(), [&](const api::Context& ctx) { return client->Cookbooks.List(ctx); }));
    ZARN_TRY(p, newPrinter(cmd));
    return p.List(names);
  };
  return c;
}

std::unique_ptr<Command> newCookbookShowCmd() {
  auto c = std::make_unique<Command>("show <name> [version]", "Show a cookbook version manifest");
  c->example =
      "Show the latest version's file manifest.\nzarn cookbook show nginx\n\n"
      "Show a specific version.\nzarn cookbook show nginx 1.2.0";
  c->args = platform::command::RangeArgs(1, 2);
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    // Without a version argument the request asks for "_latest" and the server picks the version.
    // The manifest that comes back carries the real one, such as 1.2.0.
    std::string version = args.size() > 1 ? args[1] : "_latest";
    ZARN_TRY(cb, client->Cookbooks.Get(cookbookContext(), args[0], version).result());
    ZARN_TRY(p, newPrinter(cmd));
    return p.Value(platform::json::ToJSON(cb));
  };
  return c;
}

std::unique_ptr<Command> newCookbookDeleteCmd() {
  auto c = std::make_unique<Command>("delete <name> <version>", "Delete a cookbook version from the server");
  c->example = "Delete version 1.2.0 of nginx.\nzarn cookbook delete nginx 1.2.0";
  // Both arguments are required, so the handler can index args[0] and args[1] unchecked. Unlike
  // show and download, there is no fallback to the latest version.
  c->args = platform::command::ExactArgs(2);
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    auto gone = client->Cookbooks.Delete(cookbookContext(), args[0], args[1]);
    if (gone.err) return Fail(gone.err);
    return cmd.Out().Write(fmt::format("Deleted cookbook {} version {}\n", Quote(args[0]), args[1]));
  };
  return c;
}

std::unique_ptr<Command> newCookbookUploadCmd() {
  auto c = std::make_unique<Command>("upload <name>...", "Upload cookbook versions to the Zarn Server");
  c->example = "Upload a cookbook from your cookbook path.\nzarn cookbook upload nginx";
  c->args = platform::command::MinimumNArgs(1);
  c->Flags().String("cookbook-path", 0, "", "directory or path list containing cookbooks (default current directory)");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    std::string path = cmd.GetString("cookbook-path");
    std::vector<uploadResult> results;
    // Each name is located, loaded and uploaded before the next is looked at. With "web nope db",
    // web is already on the server when nope fails, and db is never tried.
    for (const auto& name : args) {
      ZARN_TRY(dir, cli::cookbook::Locate(name, path));
      ZARN_TRY(cb, cli::cookbook::Load(dir, false));
      progressLine progress(cmd, "Uploading", cb.Name);
      auto st = client->Cookbooks.Upload(cookbookContext(), cb, progress.listener());
      // Finish the progress line before looking at the status, so that on a terminal an error
      // message starts on its own line.
      progress.finish();
      if (!st) return st;
      results.push_back(uploadResult{cb.Name, cb.Version, true});
    }
    ZARN_TRY(p, newPrinter(cmd));
    // JSON output is one array for the whole command, even for a single name, so it can only be
    // written once the loop has collected every row.
    if (p.format() == cli::printer::Format::JSON) return p.Value(platform::json::ToJSON(results));
    for (const auto& r : results) {
      ZARN_CHECK(cmd.Out().Write(fmt::format("Uploaded cookbook {} version {}\n", Quote(r.Cookbook),
                                                     platform::errors::EscapeControls(r.Version))));
    }
    return Ok();
  };
  return c;
}

std::unique_ptr<Command> newCookbookDownloadCmd() {
  auto c = std::make_unique<Command>("download <name> [version]", "Download a cookbook version from the server");
  c->example = "Download the latest nginx into the current directory.\nzarn cookbook download nginx";
  c->args = platform::command::RangeArgs(1, 2);
  c->Flags().String("dir", 'd', ".", "parent directory to download the cookbook into");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    std::string version = args.size() > 1 ? args[1] : "_latest";
    ZARN_TRY(cb, client->Cookbooks.Get(cookbookContext(), args[0], version).result());
    // This has to come before dest is built and DownloadFiles runs, so a refused version leaves
    // nothing fetched or written.
    ZARN_CHECK(checkVersionName(cb.Version));
    // Uses cb.Version rather than the requested version, which may be "_latest". With --dir out,
    // name web and version 1.2.0 the folder is out/web-1.2.0.
    std::string dest = cmd.GetString("dir") + "/" + args[0] + "-" + cb.Version;
    progressLine progress(cmd, "Downloading", args[0]);
    auto st = client->Cookbooks.DownloadFiles(cookbookContext(), &cb, dest, progress.listener());
    progress.finish();
    if (!st) return st;
    return cmd.Out().Write(
        fmt::format("Downloaded cookbook {} version {} to {}\n", Quote(args[0]),
                    platform::errors::EscapeControls(cb.Version), dest));
  };
  return c;
}

}  // namespace

// Builds the command group and hands it ownership of each subcommand. The access control commands
// come from the shared ACL builder, given the singular and plural object names.
std::unique_ptr<Command> newCookbookCmd() {
  auto g = std::make_unique<Command>("cookbook", "Manage cookbooks on the Zarn Server");
  g->AddCommand(newCookbookListCmd());
  g->AddCommand(newCookbookShowCmd());
  g->AddCommand(newCookbookDeleteCmd());
  g->AddCommand(newCookbookUploadCmd());
  g->AddCommand(newCookbookDownloadCmd());
  g->AddCommand(newACLCmd(objectACLScope("cookbook", "cookbooks")));
  return g;
}

}  // namespace zarn::cmd
