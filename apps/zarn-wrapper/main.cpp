/*
 * Loads the installation's state and then hands the arguments to the command runner. The start-up
 * steps depend on each other: the manifests are read from the root Locate found, and the Ruby
 * cache is checked against the build they name. A step that ends start-up leaves its exit code in
 * status.
 */
#include <string>
#include <vector>

#include "apps/zarn-wrapper/cmd/cmd.h"
#include "platform/fsutil/fsutil.h"
#include "platform/io/io.h"

using zarn::wrapper::platformlib::Installation;

int main(int argc, char** argv) {
  // UTF-8 arguments whatever the code page, and standard streams that pass bytes unchanged.
  std::vector<std::string> args = zarn::platform::io::Arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  if (!args.empty() && (args[0] == "-v" || args[0] == "--version")) args[0] = "version";

  auto& out = zarn::platform::io::Stdout();
  auto& err = zarn::platform::io::Stderr();
  if (auto home = zarn::platform::fsutil::HomeDir()) (void)zarn::platform::fsutil::MkdirAll(*home + "/.zarn", 0700);
  int status = 0;
  auto install = Installation::Locate(err, status);
  if (!install) return status;
  if (!install->ReadManifests(err, status)) return status;
  if (!install->RefreshRubyEnv(out, err, status) && status) return status;

  int code = zarn::wrapper::cmd::Run(args, &*install);
  // These forms exit 0 whatever Run returned.
  if (args.empty() || args[0] == "version" || args[0] == "help" || args[0] == "-h" || args[0] == "--help") return 0;
  return code;
}
