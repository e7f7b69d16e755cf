#pragma once
// Turning a selection into a flat plan of copy steps: folders before what
// they hold, sources in the order given.
#include <string>
#include <vector>

#include "transfert/transfert.hpp"

namespace velmor::transfert {

// Local sources expanded into `target` (a remote folder for an upload, a
// local one for local copies). Links are followed; ".DS_Store" inside
// folders is left out; entries of a folder in byte order. Throws Error:
// "{path} : {system text}" for a path whose status cannot be read, the
// system's text alone for a folder that cannot be listed.
std::vector<Item> local_items(const std::vector<Source>& sources, const std::string& target);

// Gives the items of a remote walk of `source` their local destinations under
// `target`: the path below the source's parent folder, joined to target.
// Throws Error for a path holding a ".." component (never from our walks).
void rebase_local(std::vector<Item>& items, const std::string& source, const std::string& target);

// Whether a name from a source's base name may become a destination name
// (not empty, ".", ".."). Throws Error("Nom invalide : « {} »") otherwise.
void check_name(const std::string& source_path);

// total, files_total and "en_cours", under one lock.
void totals(Cell& cell, const std::vector<Item>& items);

}  // namespace velmor::transfert
