#pragma once
// Host entries of the user's OpenSSH client configuration (~/.ssh/config).
#include <string>
#include <vector>

#include "clients/clients.hpp"

namespace velmor::import {

// White space as the C locale counts it, whatever the process locale.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The hosts of "{home}/.ssh/config" as client profiles, in file order; an
// empty list when the file cannot be read (never fails).
std::vector<clients::Client> ssh_hosts();

// The same from a configuration's text, with `home` for "~/" in IdentityFile.
std::vector<clients::Client> ssh_config(const std::string& text, const std::string& home);

}  // namespace velmor::import
