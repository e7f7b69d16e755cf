#pragma once
// The three implementations of the operations table (place.cpp picks one).
#include "place/place.hpp"

namespace velmor::place {

extern const Ops kLocalOps;
extern const Ops kSftpOps;
extern const Ops kFtpOps;

}  // namespace velmor::place
