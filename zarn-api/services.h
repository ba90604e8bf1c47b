// The service handles of a Client, one per object family. Each holds the client it belongs
// to; a family's operations are declared in its struct as the family is added.
#pragma once

#include "zarn-api/cookbooks.h"

namespace zarn::api {

class Client;

struct NodeService {
  explicit NodeService(const Client* client) : c(client) {}
  const Client* c;
};

struct RoleService {
  explicit RoleService(const Client* client) : c(client) {}
  const Client* c;
};

struct EnvironmentService {
  explicit EnvironmentService(const Client* client) : c(client) {}
  const Client* c;
};

struct ClientService {
  explicit ClientService(const Client* client) : c(client) {}
  const Client* c;
};

struct DataBagService {
  explicit DataBagService(const Client* client) : c(client) {}
  const Client* c;
};

struct SearchService {
  explicit SearchService(const Client* client) : c(client) {}
  const Client* c;
};

struct KeyService {
  explicit KeyService(const Client* client) : c(client) {}
  const Client* c;
};

struct GroupService {
  explicit GroupService(const Client* client) : c(client) {}
  const Client* c;
};

struct PolicyService {
  explicit PolicyService(const Client* client) : c(client) {}
  const Client* c;
};

struct PolicyGroupService {
  explicit PolicyGroupService(const Client* client) : c(client) {}
  const Client* c;
};

struct OrgService {
  explicit OrgService(const Client* client) : c(client) {}
  const Client* c;
};

struct UserService {
  explicit UserService(const Client* client) : c(client) {}
  const Client* c;
};

struct ACLService {
  explicit ACLService(const Client* client) : c(client) {}
  const Client* c;
};

struct AssociationService {
  explicit AssociationService(const Client* client) : c(client) {}
  const Client* c;
};

}  // namespace zarn::api
