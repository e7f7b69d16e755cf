#pragma once
// The OpenSSH private-key container ("openssh-key-v1"): reading (with the
// bcrypt KDF and AES ciphers ssh-keygen uses) and writing it unencrypted.
// libssh 0.10 can decode these but re-exports RSA and ECDSA keys only as
// PEM, fails for RSA keys read from this container, and gives no comment.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmor::cles::openssh {

// Bytes that hold key material; zeroed when released.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes(std::move(o.bytes)) {}
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();
};
void wipe(std::string& s);

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Decoded {
  std::string pub_blob;  // the public key blob
  Secret fields;         // key type and private fields, wire-encoded, no comment
  std::string comment;
};

bool is_container(std::string_view text);

// Decodes the container; `passphrase` is used when it is encrypted.
// Throws Failure.
Decoded decode(std::string_view text, const std::string& passphrase);

// The unencrypted container text (LF line ends, final LF).
Secret encode(const std::string& pub_blob, const Secret& fields, const std::string& comment);

// Private fields of an RSA or ECDSA key given as unencrypted PEM (what libssh
// exports), in the container's encoding. `pub_blob` gives the ECDSA curve
// and point. Throws Failure.
Secret fields_from_pem(const std::string& pem, const std::string& pub_blob);

// OpenBSD's bcrypt_pbkdf, as ssh-keygen uses it for key files.
void bcrypt_pbkdf(const std::string& pass, const std::string& salt, uint32_t rounds, uint8_t* key, size_t keylen);

}  // namespace velmor::cles::openssh
