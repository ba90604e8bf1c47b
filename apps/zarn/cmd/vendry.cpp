// zarn vendry: list, search, show, download, install and share cookbooks on Hulo Vendry.
#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
#include "cli/vendry/explore/explore.h"
#include "cli/vendry/vendry.h"
#include "platform/errors/text.h"

namespace zarn::cmd {

namespace vendry = cli::vendry;
using platform::errors::Quote;

namespace {

// Builds the vendry command group: each factory below fills a Command with help text, argument
// limits, flags and a run lambda, and the last function gathers them under one parent. Most run
// lambdas take the same path: get a client for the chosen site, make one client call, then print
// the result as JSON or as text. ZARN_TRY returns the first failure as the lambda's own result, so
// a failed call prints no success text. Share signs with a profile or, on a dry run, uses no
// client, and explore hands control to a terminal browser. Calls started here share this one
// context, created on first use.
const api::Context& vendryContext() {
  static const api::Context ctx = api::Context::Background();
  return ctx;
}

// The run lambdas read this flag by name, so a new subcommand that calls anonymous needs siteFlag
// too. The empty default means "not given" and leaves the choice of site to the profile.
void siteFlag(Command& c) {
  c.Flags().String("vendry-site", 0, "",
                   "Vendry site URL (default: the vendry_site setting of your profile, else the public Hulo Vendry)");
}

// anonymous is the read-only client for the flag's site, else the profile's, else the public one.
Result<vendry::Client> anonymous(Command& cmd) {
  // explore makes the same resolveVendrySite call itself, because it needs the resolved URL for
  // its options and not just a client.
  return vendry::NewAnonymous(resolveVendrySite(cmd, cmd.GetString("vendry-site")));
}

// A template because the subcommands return different result types; each T needs a ToJSON
// conversion.
template <typename T>
Status printJSON(Command& cmd, const T& v) {
  ZARN_TRY(p, newPrinter(cmd));
  return p.Value(platform::json::ToJSON(v));
}

// Only JSON counts as true, so any other resolved format gets the command's text output. A format
// that fails to resolve comes back as an error, not as false.
Result<bool> jsonFormat(Command& cmd) {
  ZARN_TRY(format, resolveFormat(cmd));
  return format == cli::printer::Format::JSON;
}

// Serves both list and search, which return the same ListResult. Here verbose shapes only the
// text; JSON writes r as the client returned it.
Status printList(Command& cmd, const vendry::ListResult& r, bool verbose) {
  ZARN_TRY(json, jsonFormat(cmd));
  if (json) return printJSON(cmd, r);
  return cmd.Out().Write(vendry::ListText(r, verbose));
}

std::unique_ptr<Command> newVendryListCmd() {
  auto c = std::make_unique<Command>("list", "List cookbooks on Hulo Vendry");
  c->longText =
      "List every cookbook on Hulo Vendry, one name per line, fetching page after page until the site has no more.\n\n"
      "With --verbose each row also shows the maintainer and the latest published version; that costs one more "
      "request, to the site's /universe.";
  // Examples come in pairs, a sentence and then its command on the next line, with a blank line
  // between pairs.
  c->example =
      "List every cookbook.\nzarn vendry list\n\n"
      "The 20 most downloaded, with maintainers and latest versions.\n"
      "zarn vendry list --order most_downloaded --limit 20 --verbose";
  c->args = platform::command::NoArgs();
  siteFlag(*c);
  // The value is not checked here; it goes to client.List as typed, and empty means no order was
  // asked for.
  c->Flags().String("order", 0, "",
                    "sort order: recently_updated, recently_added, most_downloaded or most_followed");
  c->Flags().String("user", 0, "", "only show cookbooks owned by this Vendry username");
  // Zero stands for "no cap", so leaving out --limit and passing --limit 0 mean the same.
  c->Flags().Int("limit", 0, 0, "cap the number of entries returned (default: all)");
  c->Flags().Bool("verbose", 'v', false, "include maintainer and latest version per cookbook");
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    ZARN_TRY(client, anonymous(cmd));
    bool verbose = cmd.GetBool("verbose");
    // The client needs verbose as well as printList, since maintainers and versions cost an extra
    // request that has to happen before printing.
    ZARN_TRY(r, client.List(vendryContext(), cmd.GetString("order"), cmd.GetString("user"), cmd.GetInt("limit"),
                            verbose));
    return printList(cmd, r, verbose);
  };
  return c;
}

std::unique_ptr<Command> newVendrySearchCmd() {
  auto c = std::make_unique<Command>("search <query>", "Search cookbooks on Hulo Vendry");
  c->longText =
      "Fuzzy-search Hulo Vendry: the query is matched against cookbook names, descriptions and maintainers.\n\n"
      "With --verbose each row also shows the maintainer and the latest published version (one more request, "
      "to the site's /universe).";
  c->example = "Find cookbooks about nginx.\nzarn vendry search nginx\n\nThe first five hits, with details.\n"
               "zarn vendry search mysql --limit 5 -v";
  // Exactly one argument gets through, so run can read args[0] unchecked. A query of several words
  // has to be quoted in the shell.
  c->args = platform::command::ExactArgs(1);
  siteFlag(*c);
  c->Flags().Int("limit", 0, 0, "cap the number of entries returned (default: all matches)");
  c->Flags().Bool("verbose", 'v', false, "include maintainer and latest version per cookbook");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, anonymous(cmd));
    bool verbose = cmd.GetBool("verbose");
    ZARN_TRY(r, client.Search(vendryContext(), args[0], cmd.GetInt("limit"), verbose));
    return printList(cmd, r, verbose);
  };
  return c;
}

std::unique_ptr<Command> newVendryShowCmd() {
  auto c = std::make_unique<Command>("show <cookbook> [version]", "Show a cookbook (or one of its versions) on Hulo Vendry");
  c->longText =
      "Without a version, show the cookbook's record: maintainer, description, category, latest version, when it "
      "was last updated, total downloads and its versions, newest first.\n\n"
      "With a version, show that version: its license, tarball size, dependencies and supported platforms.";
  c->example = "Show the nginx cookbook.\nzarn vendry show nginx\n\nShow one version of it.\nzarn vendry show nginx 12.0.0";
  // One or two arguments: args[0] is there whenever run is called, while args[1] must be guarded
  // by a size test.
  c->args = platform::command::RangeArgs(1, 2);
  siteFlag(*c);
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, anonymous(cmd));
    // "show nginx" has one argument and passes an empty version, which asks for the cookbook's
    // record; "show nginx 12.0.0" has two and passes "12.0.0", which asks for that version. Both
    // come back in the same result type, so one ShowText call covers them.
    ZARN_TRY(r, client.Show(vendryContext(), args[0], args.size() > 1 ? args[1] : ""));
    ZARN_TRY(json, jsonFormat(cmd));
    if (json) return printJSON(cmd, r);
    return cmd.Out().Write(vendry::ShowText(r));
  };
  return c;
}

std::unique_ptr<Command> newVendryDownloadCmd() {
  auto c = std::make_unique<Command>("download <cookbook> [version]", "Download a cookbook tarball from Hulo Vendry");
  c->longText =
      "Download a cookbook version from Hulo Vendry as a gzipped tarball. Without a version the latest one is "
      "fetched; without --file it is written to ./<cookbook>-<version>.tar.gz. An existing file is kept unless "
      "--force is given.";
  c->example = "Download the latest nginx.\nzarn vendry download nginx\n\n"
               "Download a version into a folder.\nzarn vendry download nginx 12.0.0 --file ./tarballs";
  c->args = platform::command::RangeArgs(1, 2);
  siteFlag(*c);
  c->Flags().String("file", 0, "", "output file or directory (default: ./<cookbook>-<version>.tar.gz)");
  c->Flags().Bool("force", 0, false, "overwrite the output file if it already exists");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, anonymous(cmd));
    // The --file value is passed on as typed, empty when not given, so naming the output and
    // honouring --force are left to the client.
    ZARN_TRY(r, client.Download(vendryContext(), args[0], args.size() > 1 ? args[1] : "", cmd.GetString("file"),
                                cmd.GetBool("force")));
    ZARN_TRY(json, jsonFormat(cmd));
    if (json) return printJSON(cmd, r);
    // Printed from the result and not from args, because the version and the output path may both
    // have been left out on the command line.
    return cmd.Out().Write(fmt::format("Downloaded {} {} to {}\n", r.Cookbook, vendry::OneLine(r.Version), r.File));
  };
  return c;
}

std::unique_ptr<Command> newVendryInstallCmd() {
  auto c = std::make_unique<Command>("install <cookbook> [version]", "Install a Vendry cookbook onto the Zarn Server");
  c->longText =
      "Download a cookbook version from Hulo Vendry (the latest when no version is given) and upload it to the "
      "Zarn Server of your profile, in one step. Its dependencies are not resolved or installed: install them "
      "the same way.";
  c->example = "Put the latest nginx on your Zarn Server.\nzarn vendry install nginx";
  c->args = platform::command::RangeArgs(1, 2);
  siteFlag(*c);
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    // Resolved before the Vendry client, so a profile that cannot reach a server ends the command
    // before any download starts.
    ZARN_TRY(server, resolveClient(cmd));
    ZARN_TRY(client, anonymous(cmd));
    // The server client is only lent to this call; the pointer from resolveClient keeps it alive
    // until the lambda returns.
    ZARN_TRY(r, client.Install(vendryContext(), *server, args[0], args.size() > 1 ? args[1] : ""));
    ZARN_TRY(json, jsonFormat(cmd));
    if (json) return printJSON(cmd, r);
    return cmd.Out().Write(fmt::format("Installed cookbook {} version {} into the server\n", Quote(r.Cookbook),
                                         vendry::OneLine(r.Version)));
  };
  return c;
}

std::unique_ptr<Command> newVendryShareCmd() {
  auto c = std::make_unique<Command>("share <cookbook> [category]", "Share a cookbook on Hulo Vendry");
  c->longText =
      "Package a cookbook from your cookbook path and publish it on Hulo Vendry. Without a category the "
      "cookbook keeps the one it has on the site (Other for a cookbook new to the site).\n\n"
      "Uploads are signed with the identity of your profile: by default client_name and client_key, the same "
      "identity you use against the Zarn Server. To publish to the public site under another identity, set "
      "vendry_client_name and/or vendry_key in the profile; each falls back on its own to client_name or "
      "client_key when unset.\n\n"
      "With --dry-run the tarball is built and its contents listed, without a profile and without any network use.";
  c->example = "See what would be uploaded.\nzarn vendry share mycb --dry-run\n\n"
               "Publish it in a category.\nzarn vendry share mycb Utilities";
  c->args = platform::command::RangeArgs(1, 2);
  siteFlag(*c);
  c->Flags().String("cookbook-path", 0, "", "directory or path list containing cookbooks (default current directory)");
  c->Flags().Bool("dry-run", 0, false, "build the cookbook tarball without uploading it");
  c->Flags().Bool("no-huloignore", 0, false, "do not exclude files matched by the cookbook's huloignore file");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    // Empty means no category was typed; it is passed on as such so that the site's present
    // category can be kept.
    std::string category = args.size() > 1 ? args[1] : "";
    bool dryRun = cmd.GetBool("dry-run");
    bool skipIgnore = cmd.GetBool("no-huloignore");
    std::string path = cmd.GetString("cookbook-path");
    // Settled before packaging or uploading, so a bad output format stops the command while
    // nothing has been published.
    ZARN_TRY(json, jsonFormat(cmd));
    // Declared outside the branches because the names bound by ZARN_TRY end with their block; both
    // branches move their result into it for the shared printing below.
    vendry::ShareResult r;
    if (dryRun) {
      // No profile or client is touched on this path, which lets a dry run work without either.
      // Mind the bool order: skipIgnore comes before the literal here but after it in Share below,
      // and the compiler would accept a swap.
      ZARN_TRY(packaged, vendry::Package(args[0], category, path, skipIgnore, true));
      r = std::move(packaged.Result);
    } else {
      // Uploads are signed, so this path needs the profile's identity where the reading commands
      // use an anonymous client.
      ZARN_TRY(profile, resolveVendryProfile(cmd));
      ZARN_TRY(client, vendry::New(cmd.GetString("vendry-site"), profile));
      ZARN_TRY(shared, client.Share(vendryContext(), args[0], category, path, false, skipIgnore));
      r = std::move(shared);
    }
    // Both the dry run and the real upload leave here for JSON, so none of the decorated text
    // below mixes into it.
    if (json) return printJSON(cmd, r);

    // The escape codes turn the check mark bold green and then reset the terminal; without colour
    // the bare mark is used.
    std::string check = useColor(cmd.Out()) ? "\33[1;32m\u2713\33[0m" : "\u2713";
    // With an empty version the label is just "mycb", not "mycb" and a trailing space; with one it
    // reads like "mycb 1.0.0".
    std::string label = r.Version.empty() ? r.Cookbook : r.Cookbook + " " + r.Version;
    std::string size = vendry::FormatSize(r.TarballSize);
    std::string out;
    if (dryRun) {
      out = fmt::format("Packaging cookbook {} (dry run \u2014 not uploading)\n\n", label);
      out += fmt::format("  {} Built {} ({})\n\n", check, r.Tarball, size);
      out += "Contents:\n";
      for (const auto& f : r.Files) out += "  " + f + "\n";
    } else {
      out = fmt::format("Releasing cookbook {}\n\n", label);
      out += fmt::format("  {} Built {} ({})\n", check, r.Tarball, size);
      out += fmt::format("  {} Uploaded to {}\n\n", check, r.Site);
      out += fmt::format("{} is now live: {}\n", label, vendry::OneLine(r.URL));
    }
    return cmd.Out().Write(out);
  };
  return c;
}

std::unique_ptr<Command> newVendryExploreCmd() {
  auto c = std::make_unique<Command>("explore", "Browse Hulo Vendry cookbooks in a terminal UI");
  c->longText =
      "Launch a full-screen terminal browser of Hulo Vendry: a list of cookbooks with a preview of the one under "
      "the cursor, more rows fetched as you scroll.\n\n"
      "Keys: the arrow keys move, / searches the site as you type, d, u and a sort by downloads, recently updated "
      "or alphabetically, enter opens a cookbook's details, o opens its page in your web browser, i installs it "
      "onto the Zarn Server of your profile, esc goes back and q quits.";
  c->example = "Browse the public site.\nzarn vendry explore";
  c->args = platform::command::NoArgs();
  siteFlag(*c);
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    cli::vendry::explore::BrowseOptions opts;
    // Resolved once and reused by the install callback, so a cookbook is installed from the same
    // site that is being browsed.
    opts.Site = resolveVendrySite(cmd, cmd.GetString("vendry-site"));
    // These are borrowed pointers: the command's streams must outlive the browser, which holds
    // because Run is called inside this lambda.
    opts.Stdin = &cmd.In();
    opts.Stdout = &cmd.Out();
    opts.Stderr = &cmd.Err();
    // Without a credentials file, reaching the server would start first-run setup's
    // prompts under the full-screen browser: installing is left out instead.
    std::string credentials = resolveConfigPath(cmd);
    if (!credentials.empty() && platform::fsutil::Stat(credentials)) {
      // The site is copied into the closure because opts is moved into Run below. The command is
      // captured by reference, which is valid only while this run lambda is active. The server
      // client is resolved at each install, so a failure there is returned to the browser instead
      // of preventing it from opening.
      opts.Install = [&cmd, site = opts.Site](const api::Context& ctx, const std::string& name,
                                              const std::string& version) -> Result<std::string> {
        ZARN_TRY(server, resolveClient(cmd));
        ZARN_TRY(client, vendry::NewAnonymous(site));
        ZARN_TRY(r, client.Install(ctx, *server, name, version));
        return r.Version;
      };
    }
    return cli::vendry::explore::Run(vendryContext(), std::move(opts));
  };
  return c;
}

}  // namespace

// The one function here visible to other source files. A new subcommand becomes reachable only
// when it is added to this group, which takes ownership of it.
std::unique_ptr<Command> newVendryCmd() {
  auto g = std::make_unique<Command>("vendry", "Manage cookbooks on Hulo Vendry");
  g->AddCommand(newVendryListCmd());
  g->AddCommand(newVendrySearchCmd());
  g->AddCommand(newVendryShowCmd());
  g->AddCommand(newVendryDownloadCmd());
  g->AddCommand(newVendryInstallCmd());
  g->AddCommand(newVendryShareCmd());
  g->AddCommand(newVendryExploreCmd());
  return g;
}

}  // namespace zarn::cmd
