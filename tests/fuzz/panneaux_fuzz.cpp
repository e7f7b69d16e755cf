// Panel files and what a panel names: the bytes of a file turned into text,
// the last lines kept of a command's output or a file, the file name built
// from a panel's name, and the path of a file a panel names.
#include <fuzzer/FuzzedDataProvider.h>

#include "fs/codec.hpp"
#include "fuzz.hpp"
#include "panneaux/files.hpp"

using namespace velmor::panneaux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  uint64_t n = in.ConsumeIntegralInRange<uint64_t>(0, 64);
  std::string dossier = in.ConsumeRandomLengthString(256);
  std::string bytes = in.ConsumeRemainingBytesAsString();

  std::string text = lossy(bytes);
  FUZZ_CHECK(velmor::fs::is_utf8(text));  // NUL kept
  FUZZ_CHECK(lossy(text) == text);
  FUZZ_CHECK(text.size() <= bytes.size() * 3);

  std::string last = dernieres_lignes(text, n);
  size_t lines = last.empty() ? 0 : 1;
  for (char c : last) lines += c == '\n';
  FUZZ_CHECK(lines <= std::max<uint64_t>(n, 1));
  FUZZ_CHECK(text.find(last.substr(0, last.find('\n'))) != std::string::npos);

  std::string name = slug(bytes);
  FUZZ_CHECK(!name.empty() && name.front() != '-' && name.back() != '-');
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
  FUZZ_CHECK(name != "." && name != "..");

  std::string path = chemin_fichier(dossier, bytes.substr(0, 256));
  (void)path;
  return 0;
}
