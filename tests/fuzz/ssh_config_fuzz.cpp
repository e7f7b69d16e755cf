// The user's OpenSSH client configuration (~/.ssh/config) as host profiles:
// every profile it yields is storable and reads back the same. Its readers
// hand it valid UTF-8 (an import replaces bad bytes, the connection code
// refuses the file), so that is what it gets here.
#include "clients/clients.hpp"
#include "core/error.hpp"
#include "fs/path.hpp"
#include "fuzz.hpp"
#include "import/ssh_hosts.hpp"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto hosts = import::ssh_config(fs::valid_utf8(std::string(fuzz::text(data, size))), "/home/u");
  std::string once = clients::dump_list(hosts);
  FUZZ_CHECK(clients::dump_list(clients::parse_list(once)) == once);
  return 0;
}
