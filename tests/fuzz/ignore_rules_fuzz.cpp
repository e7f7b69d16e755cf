// Ignore files (.gitignore, .ignore, exclude files) from a folder being
// searched: the rules they hold, matched against paths; and single patterns.
// The first line is the pattern and the path of the direct glob test, the rest
// the file; every path tried is also matched as a file and as a folder.
#include "fuzz.hpp"
#include "search/ignore_rules.hpp"

using namespace velmor::search;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all = fuzz::text(data, size);
  size_t nl = all.find('\n');
  std::string_view head = all.substr(0, nl);
  std::string_view file = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  size_t tab = head.find('\t');
  std::string_view glob = head.substr(0, tab);
  std::string_view path = tab == std::string_view::npos ? std::string_view("a/b/c.txt") : head.substr(tab + 1);
  (void)glob_match(glob, path);
  // A pattern without wildcards or escapes matches exactly itself.
  if (!glob.empty() && glob.find_first_of("*?[\\") == std::string_view::npos) FUZZ_CHECK(glob_match(glob, glob));

  IgnoreRules rules(file);
  for (std::string_view p : {path, std::string_view("src/main.cpp"), std::string_view("build"),
                             std::string_view("a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z.txt")}) {
    (void)rules.match(p, false);
    (void)rules.match(p, true);
  }
  return 0;
}
