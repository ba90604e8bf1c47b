// Client failures as a user meets them: the real program against a closed port and with
// broken key files.
#include <unistd.h>

#include "testing/closed_port.h"
#include "testing/e2e.h"

namespace zarn::testing::e2e {
namespace {

TEST(ClientE2E, RefusedConnectionIsOneLine) {
  ServerHome h;
  ClosedPort closed;
  const std::string addr = "127.0.0.1:" + std::to_string(closed.port());
  h.addProfile("down", "alice", "~/.zarn/alice.pem", "", "http://" + addr + "/organizations/acme");
  auto r = h.run({"node", "list", "--profile", "down"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: we couldn't connect to " + addr +
                       " (connect: connection refused). Check that the server is running and that the server URL in "
                       "your profile is right\n");
}

TEST(ClientE2E, KeyFileProblems) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  h.addProfile("nokey", "alice", "~/.zarn/missing.pem");
  auto missing = h.run({"node", "list", "--profile", "nokey"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "Error: can't find your client key at " + (h.dir / ".zarn/missing.pem").string() +
                             " \u2014 it's set as client_key in " + h.credentials() +
                             ". Create the key file, or update client_key to point at the right path.\n");

  // Root reads any file; the program runs as an unprivileged user for this case, so the home
  // and the credentials must be readable by it and only the key is not.
  const std::string key = (h.dir / ".zarn/alice.pem").string();
  fs::permissions(h.dir, fs::perms(0755));
  fs::permissions(h.dir / ".zarn", fs::perms(0755));
  fs::permissions(h.credentials(), fs::perms(0644));
  fs::permissions(key, fs::perms::none);
  std::vector<std::string> asNobody;
  if (geteuid() == 0) asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  auto unreadable = h.run({"node", "list"}, RunOptions{.prefix = asNobody});
  EXPECT_EQ(unreadable.exitCode, 1);
  EXPECT_EQ(unreadable.err, "Error: can't read your client key at " + key + " \u2014 it's set as client_key in " +
                                h.credentials() +
                                ". Check the file's permissions; zarn needs to read it to sign requests.\n");
  EXPECT_TRUE(h.server->Requests().empty());
}

}  // namespace
}  // namespace zarn::testing::e2e
