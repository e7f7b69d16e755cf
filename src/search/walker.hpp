#pragma once
// The parallel walk of a local folder: folders are jobs on one shared stack
// that every thread takes from; the files of a large folder are split into
// jobs too, so one big folder does not leave the other threads idle.
// Entries named ".git" or "node_modules" are left out, links are not
// followed, folders on another file system than the root's are not entered,
// and the ignore files decide the rest (ignore_stack.hpp). Unreadable or
// vanished entries are skipped.
#include <cstddef>
#include <functional>
#include <string>

namespace velmor::search {

struct WalkFile {
  const std::string& path;  // the root without trailing "/", "/", the path below it
  size_t thread;            // which walker thread, from 0
};

// Calls on_file for each regular file (by the folder's listing; the caller
// opens it with O_NOFOLLOW). on_file answering false ends the walk: no new
// entry is handed out. Returns when every thread has finished.
void walk(const std::string& root, size_t threads, const std::function<bool(const WalkFile&)>& on_file);

// As many as the processors, at most 12; 1 when unknown.
size_t walker_threads();

}  // namespace velmor::search
