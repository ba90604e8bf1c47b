/*
 * Offers no agent: authentication is denied without touching the session or the socket.
 */
#include <libssh/libssh.h>

#include "platform/sshagent/sshagent.h"

namespace zarn::platform::sshagent {

bool Supported() { return false; }

int Authenticate(ssh_session_struct*, const std::string&) { return SSH_AUTH_DENIED; }

}  // namespace zarn::platform::sshagent
