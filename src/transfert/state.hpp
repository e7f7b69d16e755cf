#pragma once
// The running transfers by number.
#include "core/registry.hpp"

namespace velmor::transfert {

struct Running;
struct Transfers : Registry<Running> {};

}  // namespace velmor::transfert
