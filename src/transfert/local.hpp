#pragma once
// Copies that are not registered transfers: local to local, remote files
// fetched into the cache (dragging out), and the drag image.
#include <cstdint>
#include <string>
#include <vector>

#include "place/place.hpp"
#include "transfert/transfert.hpp"

namespace velmor::transfert {

// Copies local sources into the local folder `target`, replacing files of
// equal names and merging folders. Refuses, before copying anything, a
// source that would go into itself or already lies in `target` (paths
// compared by component). Throws Error.
void copy_local(const std::vector<Source>& sources, const std::string& target);

// Whether `inner` is `outer` or lies below it, component by component
// ("a//b/./" equals "a/b").
bool same_or_below(const std::string& inner, const std::string& outer);
bool same_path(const std::string& a, const std::string& b);

// Downloads remote sources into a new folder cache/glisser/<ms> (<ms>-<n>
// when another call made that one) and returns the local path of each copy,
// in order. Throws Error.
std::vector<std::string> fetch(const place::Places& places, const std::string& protocol, uint32_t conn,
                               const std::vector<Source>& sources, const std::string& label);

// cache/glisser-icone.png, written when missing. Throws Error.
std::string drag_icon();

}  // namespace velmor::transfert
