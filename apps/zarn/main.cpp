#include <string>
#include <vector>

#include "apps/zarn/cmd/cmd.h"
#include "platform/io/io.h"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Started by double-click: the console is ours alone and closes when we exit.
  DWORD pids[2];
  if (GetConsoleProcessList(pids, 2) == 1) {
    fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n", stderr);
    Sleep(5000);
    return 1;
  }
  SetConsoleOutputCP(CP_UTF8);
#endif
  std::vector<std::string> args = zarn::platform::io::Arguments(argc, argv);
  return zarn::cmd::Execute(args) ? 0 : 1;
}
