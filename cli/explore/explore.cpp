#include "cli/explore/explore.h"

#include "cli/client/client.h"
#include "cli/progname/progname.h"
#include "platform/errors/text.h"
#include "platform/term/term.h"

namespace zarn::cli::explore {

Status Run(const Context& ctx, Options opts) {
  int out = opts.Stdout ? opts.Stdout->Fd() : 1;
  if (out < 0 || !platform::term::IsTerminal(out)) {
    return Failf("{} explore needs an interactive terminal — run it from a normal shell session", progname::Get());
  }
  if (opts.Profiles.empty()) {
    return Failf("we couldn't find any profiles to explore. Run `{} config create` to set one up", progname::Get());
  }
  if (!opts.NewClient) opts.NewClient = [](const config::Profile& p) { return client::New(p); };

  std::string start;
  if (!opts.Preselected.empty()) {
    if (!opts.Profiles.count(opts.Preselected)) {
      return Failf("profile {} is not in the credentials file", platform::errors::Quote(opts.Preselected));
    }
    start = opts.Preselected;
  } else if (opts.Profiles.size() == 1) {
    start = opts.Profiles.begin()->first;
  }
  ClientPtr c;
  if (!start.empty()) {
    auto made = opts.NewClient(opts.Profiles.at(start));
    if (!made) return Fail(made.error());
    c = std::move(*made);
  }

  model m(ctx, std::move(opts), Registry(), c, c ? start : "", !platform::term::NoColor());
  platform::tui::Program p(m);
  if (auto st = p.Run(); !st) return Failf("explore: {}", st.error());
  return {};
}

}  // namespace zarn::cli::explore
