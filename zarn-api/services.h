// The service handles of a Client, one per object family. Each holds the client it belongs
// to. A family declares its records and its service in its own header, included here.
#pragma once

#include "zarn-api/databags.h"

#include "zarn-api/acls.h"
#include "zarn-api/clients.h"
#include "zarn-api/cookbooks.h"
#include "zarn-api/environments.h"
#include "zarn-api/groups.h"
#include "zarn-api/keys.h"
#include "zarn-api/nodes.h"
#include "zarn-api/orgs.h"
#include "zarn-api/policies.h"
#include "zarn-api/roles.h"
#include "zarn-api/search.h"
#include "zarn-api/users.h"

namespace zarn::api {

class Client;

using DataBagService = DataBagsService;

}  // namespace zarn::api
