#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "apps/zarn/cmd/cmd.h"
#include "platform/io/io.h"
#include "platform/term/term.h"

int main(int argc, char** argv) {
  // Opened from the desktop: the console is ours alone and closes when we exit.
  if (zarn::platform::term::ConsoleOfOurOwn()) {
    std::fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n", stderr);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 1;
  }
  std::vector<std::string> args = zarn::platform::io::Arguments(argc, argv);
  return zarn::cmd::Execute(args) ? 0 : 1;
}
