#pragma once
// The user's list of assistant programs (agents.json) and which of their
// commands the login shell knows.
#include <chrono>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace velmor::agents {

struct Agent {
  std::string id;
  std::string name;
  std::string command;
  std::string branchement;  // "claude", "opencode" or "" (local folders only)
  bool operator==(const Agent&) const = default;
};
VELMOR_JSON_RECORD_OUT(Agent, id, name, command, branchement)
void from_json(const Json& j, Agent& a);

// One default assistant: its command and branchement are its id.
Agent defaults(const std::string& id, const std::string& name, const std::string& command);

// The list of agents.json, or the two defaults when the file does not exist.
std::vector<Agent> list();

// Trims, checks and numbers the list, then replaces agents.json with it
// (owner only, never half-written). Returns the list as saved.
std::vector<Agent> save(std::vector<Agent> agents);

// Parses agents.json's text strictly (every member required, none twice).
std::vector<Agent> parse(const std::string& text);

// One answer per command line, each tested whole as one name by the user's
// interactive login shell. When the shell cannot start, takes longer than
// `limit` or says too little, every command counts as installed.
std::vector<bool> installed(const std::vector<std::string>& commands,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

// The probe with a given shell (tests).
std::vector<bool> installed_with(const std::string& shell, const std::vector<std::string>& commands,
                                 std::chrono::milliseconds limit);

void register_commands(Dispatcher& d);

}  // namespace velmor::agents
