#pragma once
// The streams WebKit reads one-shot answers from. WebKit asks for 8 KiB at a
// time and waits for each piece; a stream that answered every piece through
// the main loop (as GIO's memory and file streams do) cost a loop turn per
// piece, twelve thousand for 100 MiB. These answer at once, several pieces
// per turn, from memory or straight from an open file, in pieces small enough
// to travel inside WebKit's messages rather than beside them.
#include <gio/gio.h>

#include <cstdint>
#include <memory>

namespace velmor::bridge {

// Takes a reference to `bytes`.
GInputStream* stream_from_bytes(GBytes* bytes);
// Reads the first `size` bytes of the open file, by offset.
GInputStream* stream_from_file(std::shared_ptr<const int> fd, uint64_t size);

}  // namespace velmor::bridge
