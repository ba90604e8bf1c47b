/*
 * Points the libssh session at the given agent socket, then authenticates through it; the option
 * must be set first.
 */
#include <libssh/libssh.h>

#include "platform/sshagent/sshagent.h"

namespace zarn::platform::sshagent {

bool Supported() { return true; }

int Authenticate(ssh_session_struct* session, const std::string& socket) {
  if (ssh_options_set(session, SSH_OPTIONS_IDENTITY_AGENT, socket.c_str()) != 0) return SSH_AUTH_ERROR;
  return ssh_userauth_agent(session, nullptr);
}

}  // namespace zarn::platform::sshagent
