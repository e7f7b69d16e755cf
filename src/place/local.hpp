#pragma once
// What the local place does that the file module does not: byte ranges and
// the walk of a copy.
#include <cstdint>
#include <string>
#include <vector>

#include "copie/item.hpp"

namespace velmor::place {

// [offset, offset + length) of a local file, shorter at its end. Throws Error
// ("Pas un fichier" for anything but a plain file).
std::string read_local_range(const std::string& path, uint64_t offset, uint64_t length);

// `path` and everything below it as copy steps into `target`: links followed,
// ".DS_Store" inside folders left out, entries of a folder in byte order.
// Each destination is `target` joined to `rel` and the path below `path`.
// Throws Error: "{path} : {system text}" for a path whose status cannot be
// read, the system's text alone for a folder that cannot be listed.
void expand_local(const std::string& path, const std::string& rel, const std::string& target,
                  std::vector<copie::Item>& out);

}  // namespace velmor::place
