/*
 * Starts the full-screen cookbook browser and connects it to the outside. Run checks the terminal,
 * creates the site client, wraps it in a realClient for the model and hands the model to the event
 * loop. The model gets openInBrowser as a callback, which passes an address to the system only
 * after validateLink accepts it.
 */
#include "cli/vendry/explore/explore.h"

#include "cli/progname/progname.h"
#include "cli/vendry/vendry.h"
#include "platform/browser/browser.h"
#include "platform/errors/text.h"
#include "platform/term/term.h"
#include "zarn-api/url.h"

namespace zarn::cli::vendry::explore {

using platform::errors::Quote;

const Error ErrCookbookNotFound = platform::errors::New("explore: cookbook not found");

Result<Page> realClient::List(const Context& ctx, int64_t start, int64_t items, const std::string& order,
                              const std::string& user) const {
  return c_->Cookbooks.List(ctx, {start, items, order, user});
}

Result<Page> realClient::Search(const Context& ctx, const std::string& query, int64_t start, int64_t items) const {
  return c_->Search.Cookbooks(ctx, query, start, items);
}

Result<Cookbook> realClient::Get(const Context& ctx, const std::string& name) const {
  auto cb = c_->Cookbooks.Get(ctx, name);
  // Only not-found is translated, so callers can test for it without knowing the site library's
  // errors; other failures pass through unchanged.
  if (!cb && platform::errors::Is(cb.error(), vendry_api::ErrNotFound)) return Fail(ErrCookbookNotFound);
  return cb;
}

// The empty test has to come before url[0] is read. A leading dash is refused before parsing,
// because a command given the address could take it for an option. A `file:` link fails at the
// scheme.
Status validateLink(const std::string& url) {
  if (url.empty()) return Failf("we can't open that link — it's empty");
  if (url[0] == '-') {
    return Failf("we won't open {} — it looks like a command-line flag, not a web address", Quote(url));
  }
  auto u = api::ParseURL(url);
  if (!u) return Failf("we can't open {} — it isn't a valid URL", Quote(url));
  if (u->scheme != "http" && u->scheme != "https") return Failf("we'll only open http or https links, not {}", Quote(url));
  if (u->host.empty()) return Failf("we can't open {} — it has no host", Quote(url));
  return {};
}

Status openInBrowser(const std::string& url) {
  ZARN_CHECK(validateLink(url));
  // Nothing to open it with is no reason to hide where the page is: the address comes
  // first, so that a narrow footer still shows it.
  if (auto st = platform::browser::Open(url); !st) {
    return Failf("we couldn't open a browser — visit {} yourself (open browser: {})", url, st.error());
  }
  return {};
}

Status Run(const Context& ctx, BrowseOptions opts) {
  // Without a writer, descriptor 1, standard output, is tested. A negative descriptor is refused
  // like a non-terminal.
  int out = opts.Stdout ? opts.Stdout->Fd() : 1;
  if (out < 0 || !platform::term::IsTerminal(out)) {
    return Failf("{} vendry explore needs an interactive terminal — run it from a normal shell session", progname::Get());
  }
  std::string site = opts.Site.empty() ? vendry_api::DefaultBaseURL : opts.Site;
  auto c = vendry_api::NewClient(site, "", {}, {vendry_api::WithUserAgent(kUserAgent)});
  if (!c) return Failf("vendry explore: {}", c.error());

  model m(ctx, std::make_shared<realClient>(std::move(*c)), site, !platform::term::NoColor());
  // The callbacks are set before the program runs, since the model may need them from the first
  // key press.
  m.install = std::move(opts.Install);
  m.openInBrowser = openInBrowser;
  platform::tui::Program p(m);
  if (auto st = p.Run(); !st) return Failf("vendry explore: {}", st.error());
  return {};
}

}  // namespace zarn::cli::vendry::explore
