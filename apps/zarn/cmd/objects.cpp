#include "apps/zarn/cmd/objects.h"

#include "platform/errors/text.h"

namespace zarn::cmd {

using platform::errors::Quote;

std::unique_ptr<Command> newListCmd(std::string use, std::string shortText, std::string example, ListFunc list) {
  auto c = std::make_unique<Command>(std::move(use), std::move(shortText));
  c->example = std::move(example);
  c->args = platform::command::NoArgs();
  c->run = [list = std::move(list)](Command& cmd, const std::vector<std::string>&) -> Status {
    ZARN_TRY(printer, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(names, list(*client));
    return printer.List(names);
  };
  return c;
}

std::unique_ptr<Command> newShowCmd(std::string use, std::string shortText, std::string example, ShowFunc show) {
  auto c = std::make_unique<Command>(std::move(use), std::move(shortText));
  c->example = std::move(example);
  c->args = platform::command::ExactArgs(1);
  c->run = [show = std::move(show)](Command& cmd, const std::vector<std::string>& args) -> Status {
    // The record is JSON in both formats, but a bad --format still stops here.
    ZARN_TRY(printer, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(v, show(*client, args[0]));
    return printer.Value(v);
  };
  return c;
}

std::unique_ptr<Command> newDeleteCmd(std::string use, std::string shortText, std::string example, std::string noun,
                                      DeleteFunc del) {
  auto c = std::make_unique<Command>(std::move(use), std::move(shortText));
  c->example = std::move(example);
  c->args = platform::command::ExactArgs(1);
  c->run = [noun = std::move(noun), del = std::move(del)](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_CHECK(del(*client, args[0]));
    return cmd.Out().Write(fmt::format("Deleted {} {}\n", noun, Quote(args[0])));
  };
  return c;
}

// The key goes in under a temporary name (the owner's alone from creation) and is renamed
// over path: a failed write leaves whatever was there, and a link at path is replaced, never
// followed.
Status writeKeyFile(const std::string& path, std::string_view key) {
  auto st = platform::fsutil::WriteFileAtomic(path, key, 0600);
  if (st) return {};
  Error err = st.error();
  // name the user's path, not the temporary one beside it
  if (const auto* pe = platform::errors::As<platform::fsutil::PathError>(err)) {
    err = platform::fsutil::ErrnoError(pe->Op == "rename" ? "write" : pe->Op, path, pe->Errno);
  }
  return Fail(platform::errors::Errorf("zarn: write key file: {}", err));
}

Status emitPrivateKey(Command& cmd, const std::string& headline, const std::string& noun,
                      const std::string& privateKey, const std::string& keyFile) {
  if (privateKey.empty()) return cmd.Out().Write(headline + "\n");
  if (!keyFile.empty()) {
    // The user asked to keep the key off the screen: a failed write is the command's error,
    // and the key is not shown instead.
    ZARN_CHECK(writeKeyFile(keyFile, privateKey));
    return cmd.Out().Write(fmt::format("{} ({} written to {})\n", headline, noun, keyFile));
  }
  ZARN_CHECK(cmd.Err().Write(
      fmt::format("{}. Save this {} now. The server won't show it to you again:\n", headline, noun)));
  std::string text = privateKey;
  if (text.back() != '\n') text += '\n';
  return cmd.Out().Write(text);
}

Result<std::string> readPublicKey(const std::string& path) {
  auto text = platform::fsutil::ReadFile(path);
  if (!text) return Failf("zarn: read public key: {}", text.error());
  return std::move(*text);
}

}  // namespace zarn::cmd
