// Bytes of a file opened in the editor (local disk, SFTP, FTP, MCP reads):
// decoded to text, saved back to the same bytes, and written as JSON the way
// the interface receives it.
#include "core/error.hpp"
#include "fs/codec.hpp"
#include "fuzz.hpp"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(fuzz::text(data, size));
  bool valid = true;
  try {
    (void)Json(bytes).dump();
  } catch (const Json::type_error&) {
    valid = false;
  }
  FUZZ_CHECK(fs::is_utf8(bytes) == valid);

  fs::FileContent c;
  try {
    c = fs::decode_text(bytes, 7);
  } catch (const Error&) {
    return 0;
  }
  FUZZ_CHECK(c.encoding == (valid ? "utf-8" : "latin-1"));
  FUZZ_CHECK(fs::is_utf8(c.content));
  FUZZ_CHECK(fs::encode_text(c.content, c.encoding) == bytes);
  FUZZ_CHECK(fs::json_text(c) == Json(c).dump());

  std::string window = bytes;
  fs::cut_to_lines(window, size % 2 == 0);
  FUZZ_CHECK(bytes.find(window) != std::string::npos);
  return 0;
}
