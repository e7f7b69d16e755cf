#include "visionneuse/visionneuse.hpp"

#include <algorithm>

#include "place/place.hpp"

namespace velmor::visionneuse {

void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps) {
  using Str = std::string;
  d.add<Str, std::optional<uint32_t>, Str, uint64_t, uint64_t>(
      "read_range", Runs::Runtime, {"protocol", "conn", "path", "offset", "length"},
      [sftps, ftps](Call& c, Str protocol, std::optional<uint32_t> conn, Str path, uint64_t offset,
                    uint64_t length) -> Bytes {
        length = std::min(length, kRangeLimit);
        return {place::read_range({c.app, *sftps, *ftps}, place::target(protocol, conn), path, offset, length)};
      });
  d.set_restartable("read_range");  // one read: may wait for a re-establishment without a thread
}

}  // namespace velmor::visionneuse
