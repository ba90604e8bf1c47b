// Test helper: edits the JSON file argv[1] full-screen and writes the outcome to argv[2]
// ("OK\n" and the accepted document, or "ERR\n" and the error).
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/jsoneditor/jsoneditor.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: jsoneditor_fixture IN.json OUT.txt\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream doc;
  doc << in.rdbuf();
  auto res = zarn::cli::jsoneditor::Run(doc.str(), [](std::string_view) -> zarn::Status { return {}; });
  std::ofstream out(argv[2], std::ios::binary);
  if (res) {
    out << "OK\n" << *res;
  } else {
    out << "ERR\n" << res.error().message();
  }
  return 0;
}
