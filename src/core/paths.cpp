#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velmor {

namespace {
// Read the environment each time (GLib caches it), so tests can point it elsewhere.
std::string xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return v;
  return home_folder() + fallback;
}
}  // namespace

std::string config_dir() { return xdg("XDG_CONFIG_HOME", "/.config") + "/" + kAppId; }
std::string cache_dir() { return xdg("XDG_CACHE_HOME", "/.cache") + "/" + kAppId; }

std::string home_folder() {
  if (const char* h = std::getenv("HOME")) return h;  // set but empty: no home
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace velmor
