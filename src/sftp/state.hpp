#pragma once
// The SSH/SFTP connection registry.
#include "core/registry.hpp"

namespace velmor::sftp {

struct Slot;
struct Sftps : Registry<Slot> {};

}  // namespace velmor::sftp
