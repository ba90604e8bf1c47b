// The `acl` subgroup, parameterised by the object it manages.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apps/zarn/cmd/cmd.h"
#include "zarn-api/acls.h"

namespace zarn::api {
class Client;
}

namespace zarn::cmd {

struct aclScope {
  std::string noun;        // in help, usage and messages ("node", "user", "org")
  bool needsName = true;   // the commands take the object's name as their last argument
  std::function<api::ACLTarget(const std::string& name)> target;
  std::function<std::string(const api::Client&, const std::string& name)> describe;
};

// objectACLScope: an org object of the collection ("nodes"), described as `node "web01"`.
aclScope objectACLScope(const std::string& noun, const std::string& collection);
aclScope userACLScope();
aclScope orgACLScope();

std::unique_ptr<Command> newACLCmd(const aclScope& scope);

}  // namespace zarn::cmd
