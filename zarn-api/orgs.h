// Organisations (server-wide), their members and their invitations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "zarn-api/context.h"
#include "zarn-api/response.h"

namespace zarn::api {

// A forward declaration is enough here, because the services hold only a pointer to the client.
class Client;

// Used both as a request body and as a reply. Empty fields are left out when encoding, so an
// Update with an empty FullName sends no "full_name" key rather than a blank one.
struct Org {
  std::string Name;
  std::string FullName;
  std::string GUID;

  ZARN_JSON_FIELDS(platform::json::F("name", &Org::Name, platform::json::kOmitEmpty),
                   platform::json::F("full_name", &Org::FullName, platform::json::kOmitEmpty),
                   platform::json::F("guid", &Org::GUID, platform::json::kOmitEmpty))
};

// What Create returns instead of an Org; the private key is part of this reply, so a caller that
// needs it must keep it from here.
struct OrgCreateResult {
  std::string URI;
  std::string ClientName;
  std::string PrivateKey;  // the new organisation's validator key

  ZARN_JSON_FIELDS(platform::json::F("uri", &OrgCreateResult::URI, platform::json::kOmitEmpty),
                   platform::json::F("clientname", &OrgCreateResult::ClientName, platform::json::kOmitEmpty),
                   platform::json::F("private_key", &OrgCreateResult::PrivateKey, platform::json::kOmitEmpty))
};

// ListMembers reads this type from the rows but passes on just Username; RemoveMember returns it
// whole.
struct OrgUser {
  std::string Username;
  std::string Email;
  std::string DisplayName;
  std::string FirstName;
  std::string LastName;
  std::string PublicKey;

  ZARN_JSON_FIELDS(platform::json::F("username", &OrgUser::Username, platform::json::kOmitEmpty),
                   platform::json::F("email", &OrgUser::Email, platform::json::kOmitEmpty),
                   platform::json::F("display_name", &OrgUser::DisplayName, platform::json::kOmitEmpty),
                   platform::json::F("first_name", &OrgUser::FirstName, platform::json::kOmitEmpty),
                   platform::json::F("last_name", &OrgUser::LastName, platform::json::kOmitEmpty),
                   platform::json::F("public_key", &OrgUser::PublicKey, platform::json::kOmitEmpty))
};

// ID is the value RescindInvite needs; the user name will not do in its place.
struct Invitation {
  std::string ID;
  std::string Username;
  std::string OrgName;

  ZARN_JSON_FIELDS(platform::json::F("id", &Invitation::ID), platform::json::F("username", &Invitation::Username),
                   platform::json::F("orgname", &Invitation::OrgName))
};

struct InviteResult {
  std::string URI;
  ZARN_JSON_FIELDS(platform::json::F("uri", &InviteResult::URI))
};

struct OrgsService {
  // The client is kept as a plain pointer and is not owned, so it must outlive the service.
  explicit OrgsService(const Client* client) : c(client) {}
  const Client* c;

  Outcome<NameURLs> List(const Context& ctx) const;
  Outcome<Org> Get(const Context& ctx, std::string_view name) const;
  Outcome<OrgCreateResult> Create(const Context& ctx, const Org& org) const;
  // The organisation to change is found by org.Name, so that field must be filled in even when
  // only the full name changes.
  Outcome<Org> Update(const Context& ctx, const Org& org) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name) const;
};

// AssociationsService: the users of the client's organisation and the invitations to it.
struct AssociationsService {
  // The same borrowing rule applies as for OrgsService. This client also supplies the
  // organisation, since most paths here come from its orgPath.
  explicit AssociationsService(const Client* client) : c(client) {}
  const Client* c;

  // ListMembers gives the member names in the server's order.
  Outcome<std::vector<std::string>> ListMembers(const Context& ctx) const;
  // Posts to the organisation's user list directly, without going through an invitation; Invite
  // posts to the invitation list instead.
  Outcome<Nothing> AddMember(const Context& ctx, std::string_view user) const;
  Outcome<OrgUser> RemoveMember(const Context& ctx, std::string_view user) const;
  Outcome<std::vector<Invitation>> ListInvites(const Context& ctx) const;
  Outcome<InviteResult> Invite(const Context& ctx, std::string_view user) const;
  // Takes the ID of an entry from ListInvites.
  Outcome<Nothing> RescindInvite(const Context& ctx, std::string_view id) const;
  // ListUserOrgs gives the organisations a user belongs to.
  Outcome<std::vector<Org>> ListUserOrgs(const Context& ctx, std::string_view user) const;
};

}  // namespace zarn::api
