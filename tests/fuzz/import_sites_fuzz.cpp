// Site import files as other programs write them (FileZilla's site manager,
// Nova's binary and XML property lists with their bookmarks, our own exported
// list, an OpenSSH client configuration): told apart by content and read.
// Whatever a file yields must be storable as it is and read back the same.
#include "clients/clients.hpp"
#include "core/error.hpp"
#include "fuzz.hpp"
#include "import/bookmark.hpp"
#include "import/sites.hpp"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& home = fuzz::private_home();
  (void)home;
  std::string_view bytes = fuzz::text(data, size);
  try {
    import::Found found = import::read_bytes(bytes);
    std::string once = clients::dump_list(found.clients);
    FUZZ_CHECK(clients::dump_list(clients::parse_list(once)) == once);
    for (const auto& [id, password] : found.passwords) {
      bool known = false;
      for (const auto& c : found.clients) known = known || c.id == id;
      FUZZ_CHECK(known);
    }
  } catch (const Error&) {
  }
  std::string dir = import::filezilla_dir(bytes);
  (void)dir;
  if (auto path = import::bookmark_path(bytes)) FUZZ_CHECK(!path->empty() && (*path)[0] == '/');
  return 0;
}
