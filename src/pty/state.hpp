#pragma once
// The local-terminal table.
#include "core/registry.hpp"

namespace velmor::pty {

struct Pty;
struct Ptys : Registry<Pty> {};

}  // namespace velmor::pty
