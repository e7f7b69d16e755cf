// Folder listings as a server sends them: every line through each layout the
// reader knows (MLSD, Unix LIST, DOS LIST and the LIST fallback).
#include "ftp/listing.hpp"
#include "fuzz.hpp"

using namespace velmor::ftp;

namespace {

void check(const std::optional<Row>& row, std::string_view line) {
  if (!row) return;
  FUZZ_CHECK((row->mode & ~0777u) == 0);
  FUZZ_CHECK(row->mode_known || row->mode == 0777);
  // The name comes from the line, never from thin air.
  FUZZ_CHECK(row->name.empty() || line.find(row->name) != std::string_view::npos);
  if (safe_name(row->name)) {
    FUZZ_CHECK(!row->name.empty() && row->name != "." && row->name != "..");
    FUZZ_CHECK(row->name.find('/') == std::string::npos && row->name.find('\0') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all = fuzz::text(data, size);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    check(parse_mlsd(line), line);
    check(parse_unix(line, 2026), line);
    check(parse_unix(line, 0), line);
    check(parse_dos(line), line);
    auto any = parse_list_line(line, 2026);
    check(any, line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return 0;
}
