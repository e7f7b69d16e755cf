// The output of the search command run on an SSH server (rg or grep): every
// hit it yields names a path under the searched root.
#include "fuzz.hpp"
#include "search/remote.hpp"

using namespace velmor::search;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out = fuzz::text(data, size);
  for (const char* root : {"/srv/site", "/srv/site//", "/", ""}) {
    std::string base = root;
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (const auto& h : parse_hits(root, out)) {
      FUZZ_CHECK(h.path.compare(0, base.size() + 1, base + "/") == 0);
      std::string rel = h.path.substr(base.size() + 1);
      FUZZ_CHECK(!rel.empty() && rel.find('\0') == std::string::npos);
      for (size_t a = 0; a <= rel.size();) {
        size_t b = rel.find('/', a);
        if (b == std::string::npos) b = rel.size();
        FUZZ_CHECK(rel.compare(a, b - a, "..") != 0);
        a = b + 1;
      }
      FUZZ_CHECK(h.text.find('\n') == std::string::npos);
    }
  }
  return 0;
}
