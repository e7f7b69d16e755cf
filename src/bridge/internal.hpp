#pragma once
// What the bridge's own files share; callers use bridge.hpp.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>

namespace velmor::bridge {

// Names of tickets and the per-run token: from the system's random source.
std::string random_hex(size_t bytes);
// Secrets are compared in time independent of where they differ.
bool same_secret(const std::string& a, const std::string& b);
// The URI is one of the app's own pages or files.
bool is_app_uri(const char* uri);
// Bytes that own the text.
GBytes* bytes_of(std::string text);
// A script the shell injects into its views (ui/js/injected/NAME), from the
// resources.
std::string injected_script(const char* name);
// An empty answer with this status.
void finish_status(WebKitURISchemeRequest* req, guint status);

}  // namespace velmor::bridge
