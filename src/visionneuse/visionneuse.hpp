#pragma once
// Byte ranges of a file of any place, for viewers that read a large file
// piece by piece (the PDF viewer fetches only what the pages it draws need).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"

namespace velmor::sftp {
struct Sftps;
}
namespace velmor::ftp {
struct Ftps;
}

namespace velmor::visionneuse {

// One range is at most this long.
inline constexpr uint64_t kRangeLimit = 16u << 20;

void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps);

}  // namespace velmor::visionneuse
