#pragma once
// The FTP connection registry.
#include "core/registry.hpp"

namespace velmor::ftp {

struct Connection;
struct Ftps : Registry<Connection> {};

}  // namespace velmor::ftp
