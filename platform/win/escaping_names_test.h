// Names an archive or a guest may hand us that must never reach anything but a file beneath
// the folder they are confined to. Shared by every confined form, so none of them is tested
// against fewer names than another. They are given relative to a folder that holds sub/file
// and has a sibling outside/secret, so that a name which gets through reaches something real.
#pragma once

#include <string>
#include <vector>

namespace zarn::platform::win {

inline const std::vector<std::string>& EscapingNames() {
  static const std::vector<std::string> names = {
      // up and out
      "..", "../outside/secret", "sub/../../outside/secret",
      // rooted, drive-letter, device-path and UNC names
      "/x", "\\x", "C:\\x", "C:x", "c:/x", "\\\\?\\C:\\x", "\\\\.\\C:\\x", "\\\\server\\share\\x",
      // a backslash from a guest is not a separator beneath us
      "sub\\file",
      // alternate data streams
      "sub/file:stream", "sub/file::$DATA",
      // device names, with and without an extension, anywhere in the path
      "CON", "nul", "COM1", "aux.txt", "sub/LPT1.log",
      // names Windows trims to another: trailing dot or space
      "sub/file.", "sub/file ",
  };
  return names;
}

}  // namespace zarn::platform::win
