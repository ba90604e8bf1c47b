// zarn explore: the full-screen browser for the whole server.
#include "cli/explore/explore.h"

#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
#include "cli/client/client.h"

namespace zarn::cmd {

std::unique_ptr<Command> newExploreCmd() {
  auto c = std::make_unique<Command>("explore", "Browse and edit the Zarn Server in a terminal UI");
  c->args = platform::command::NoArgs();
  c->longText =
      "Launch an interactive full-screen terminal UI for the whole Zarn Server. Pick a profile (when more than one "
      "is configured), choose an object type, and browse, view, edit, create, delete or download objects from a "
      "contextual action bar.\n\n"
      "Keys: the arrow keys move, / filters the loaded list, s runs a server-side search, : opens the object-type "
      "menu, enter opens or drills in, esc goes back, and q quits.";
  c->example = "Launch the interactive terminal UI to browse nodes, roles, and more.\nzarn explore";
  // Credentials are loaded before the UI starts, so a failure there ends as an ordinary command
  // error and never reaches the screen.
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    ZARN_TRY(cfg, loadCredentials(cmd));
    cli::explore::Options opts;
    opts.Profiles = cfg.Profiles;
    // Empty when neither the flag nor the environment names a profile, which leaves the choice to
    // the UI.
    opts.Preselected = explicitProfile(cmd);
    // Passed as a function because the profile may not be chosen until the UI is running. It calls
    // cli::client::New directly, so the key-file advice from clientForProfile is not added here.
    opts.NewClient = [](const cli::config::Profile& p) { return cli::client::New(p); };
    opts.Stdin = &cmd.In();
    opts.Stdout = &cmd.Out();
    opts.Stderr = &cmd.Err();
    return cli::explore::Run(api::Context::Background(), std::move(opts));
  };
  return c;
}

}  // namespace zarn::cmd
