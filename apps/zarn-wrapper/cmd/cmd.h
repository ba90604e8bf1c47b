// The wrapper's command tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/zarn-wrapper/platform-lib/install.h"
#include "platform/command/command.h"

namespace zarn::wrapper::cmd {

// Run is the whole program after start-up: argv without the program name; the exit status.
int Run(const std::vector<std::string>& args, const platformlib::Installation* install);

// ExitWith makes the current command end the program with this status when it fails.
void ExitWith(int status);

// The community-site group.
std::unique_ptr<platform::command::Command> newVendryCmd();

}  // namespace zarn::wrapper::cmd
