#pragma once
// Zip files opened for the zip reader through a read-only memory map: the
// reader's many small reads and seeks over a large central directory become
// copies instead of system calls.
#include <unzip.h>

#include <string>

namespace velmor::archive {

// The reader over the mapped file; nullptr when the file cannot be opened,
// mapped or read as a zip archive (errno says which for the first two).
unzFile zip_open(const std::string& path);

}  // namespace velmor::archive
