#pragma once
// The eight tools an assistant sees: their catalogue, and their execution on
// the session's target with every path kept inside the client's folder.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/app.hpp"
#include "mcp/state.hpp"

namespace velmor::mcp {

// Plain JSON: objects come out with their keys in byte order.
using SortedJson = nlohmann::json;

// The catalogue announced by "tools/list".
SortedJson tools();

// The absolute, normalised path a requested path names below `root`, or
// velmor::Error "Refusé : … est hors du dossier du client (…)." when it leaves
// it or holds a NUL, CR or LF.
std::string resolve(const std::string& root, const std::string& requested);
// The path as the tools word it: relative to the root, "." for the root.
std::string relative(const std::string& root, const std::string& path);

// The text with each "{}" filled by the next value, in order.
std::string fill(std::string pattern, const std::vector<std::string>& values);

struct Outcome {
  bool ok = false;
  std::string text;
};

// Runs one tool call; failures are outcomes, never exceptions.
Outcome call(App& app, Mcp& mcp, const Session& session, const std::string& name, const SortedJson& arguments);

}  // namespace velmor::mcp
