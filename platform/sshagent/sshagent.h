// Public-key authentication through an SSH agent. The SSH library has an agent client on POSIX
// systems only; elsewhere no agent is offered.
#pragma once

#include <string>

struct ssh_session_struct;

namespace zarn::platform::sshagent {

// Supported reports whether an agent can be used here at all.
bool Supported();

// Authenticate offers the keys of the agent listening at socket on session; the SSH library's
// SSH_AUTH_* code. Where agents are not supported it answers SSH_AUTH_DENIED.
int Authenticate(ssh_session_struct* session, const std::string& socket);

}  // namespace zarn::platform::sshagent
