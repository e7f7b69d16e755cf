// SSH private key files the user imports, in OpenSSH's own container: the
// reader walks lengths and offsets the file gives. Without a passphrase the
// encrypted ones stop before the key derivation (its cost is the file's to
// choose); the unencrypted ones are decoded whole and written back.
// An input that is not armoured text is the container's binary body, armoured
// here so that mutations reach the fields rather than the base64.
#include <glib.h>

#include "cles/openssh.hpp"
#include "fuzz.hpp"

using namespace velmor::cles;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::text(data, size));
  if (!openssh::is_container(text)) {
    gchar* b64 = g_base64_encode(data, size);
    text = std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n") + b64 + "\n-----END OPENSSH PRIVATE KEY-----\n";
    g_free(b64);
  }
  try {
    auto d = openssh::decode(text, "");
    auto again = openssh::decode(openssh::encode(d.pub_blob, d.fields, d.comment).bytes, "");
    FUZZ_CHECK(again.pub_blob == d.pub_blob && again.fields.bytes == d.fields.bytes && again.comment == d.comment);
  } catch (const openssh::Failure&) {
  }
  return 0;
}
