// cles.json, the index of the SSH key store, read from the configuration
// folder: what it accepts is saved and read back the same.
#include <fstream>

#include "cles/cles.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "fuzz.hpp"

using namespace velmor;

namespace {

bool same(const std::vector<cles::KeyInfo>& a, const std::vector<cles::KeyInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].algo != b[i].algo || a[i].fingerprint != b[i].fingerprint)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = [] {
    fuzz::private_home();
    std::filesystem::create_directories(config_dir());
    return config_dir() + "/cles.json";
  }();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  std::vector<cles::KeyInfo> keys;
  try {
    keys = cles::list();
  } catch (const Error&) {
    return 0;
  }
  cles::save(keys);
  FUZZ_CHECK(same(cles::list(), keys));
  return 0;
}
