#pragma once
// The SSH-terminal table.
#include "core/registry.hpp"

namespace velmor::sshterm {

struct SshTerm;
struct SshTerms : Registry<SshTerm> {};

}  // namespace velmor::sshterm
