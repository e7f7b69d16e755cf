#include "cles/openssh.hpp"

#include <glib.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ssh/wire.hpp"

namespace velmor::cles::openssh {

#include "cles/blowfish_tables.inc"

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}
Secret& Secret::operator=(Secret&& o) noexcept {
  wipe(bytes);
  bytes = std::move(o.bytes);
  return *this;
}
Secret::~Secret() { wipe(bytes); }

namespace {

constexpr const char* kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr const char* kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr char kMagic[] = "openssh-key-v1";  // followed by a NUL

// --- wire encoding ---

// Key data cut short is a broken file: every read checks.
struct Reader {
  ssh::wire::Reader r;
  explicit Reader(std::string_view d) : r(d) {}
  uint32_t u32() { return checked(r.u32()); }
  std::string_view str() { return checked(r.str()); }
  std::string_view rest() const { return r.rest(); }
  size_t pos() const { return r.pos(); }

 private:
  template <class T>
  T checked(T v) {
    if (!r.ok()) throw Failure("truncated key data");
    return v;
  }
};

using ssh::wire::put_string;
using ssh::wire::put_u32;

void put_mpint(std::string& out, const BIGNUM* bn) {
  int n = BN_num_bytes(bn);
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(buf.data()) + 1);
  // A leading zero only when the high bit would read as a sign.
  size_t start = (n > 0 && (uint8_t(buf[1]) & 0x80)) ? 0 : 1;
  put_string(out, std::string_view(buf).substr(start));
  wipe(buf);
}

// --- Blowfish, as bcrypt_pbkdf needs it (salted key schedule) ---

struct Blowfish {
  uint32_t S[4][256];
  uint32_t P[18];

  Blowfish() {
    memcpy(S, kBlowfishS, sizeof S);
    memcpy(P, kBlowfishP, sizeof P);
  }
  ~Blowfish() { OPENSSL_cleanse(this, sizeof *this); }

  uint32_t F(uint32_t x) const {
    return ((S[0][x >> 24] + S[1][(x >> 16) & 0xff]) ^ S[2][(x >> 8) & 0xff]) + S[3][x & 0xff];
  }
  void encipher(uint32_t& xl, uint32_t& xr) const {
    uint32_t l = xl, r = xr;
    l ^= P[0];
    for (int i = 1; i <= 16; i += 2) {
      r ^= F(l) ^ P[i];
      l ^= F(r) ^ P[i + 1];
    }
    xl = r ^ P[17];
    xr = l;
  }
  static uint32_t stream2word(const uint8_t* data, size_t len, size_t& j) {
    uint32_t t = 0;
    for (int i = 0; i < 4; ++i, ++j) {
      if (j >= len) j = 0;
      t = (t << 8) | data[j];
    }
    return t;
  }
  void expand0(const uint8_t* key, size_t keylen) {
    size_t j = 0;
    for (auto& p : P) p ^= stream2word(key, keylen, j);
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
      encipher(l, r);
      P[i] = l;
      P[i + 1] = r;
    }
    for (auto& s : S)
      for (int k = 0; k < 256; k += 2) {
        encipher(l, r);
        s[k] = l;
        s[k + 1] = r;
      }
  }
  void expand(const uint8_t* data, size_t datalen, const uint8_t* key, size_t keylen) {
    size_t j = 0;
    for (auto& p : P) p ^= stream2word(key, keylen, j);
    j = 0;
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
      l ^= stream2word(data, datalen, j);
      r ^= stream2word(data, datalen, j);
      encipher(l, r);
      P[i] = l;
      P[i + 1] = r;
    }
    for (auto& s : S)
      for (int k = 0; k < 256; k += 2) {
        l ^= stream2word(data, datalen, j);
        r ^= stream2word(data, datalen, j);
        encipher(l, r);
        s[k] = l;
        s[k + 1] = r;
      }
  }
};

void sha512(const uint8_t* data, size_t len, uint8_t out[64]) {
  unsigned int n = 64;
  EVP_Digest(data, len, out, &n, EVP_sha512(), nullptr);
}

void bcrypt_hash(const uint8_t sha2pass[64], const uint8_t sha2salt[64], uint8_t out[32]) {
  auto bf = std::make_unique<Blowfish>();
  bf->expand(sha2salt, 64, sha2pass, 64);
  for (int i = 0; i < 64; ++i) {
    bf->expand0(sha2salt, 64);
    bf->expand0(sha2pass, 64);
  }
  static const char kText[] = "OxychromaticBlowfishSwatDynamite";
  uint32_t cdata[8];
  size_t j = 0;
  for (auto& c : cdata) c = Blowfish::stream2word(reinterpret_cast<const uint8_t*>(kText), 32, j);
  for (int i = 0; i < 64; ++i)
    for (int b = 0; b < 8; b += 2) bf->encipher(cdata[b], cdata[b + 1]);
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 3] = uint8_t(cdata[i] >> 24);
    out[4 * i + 2] = uint8_t(cdata[i] >> 16);
    out[4 * i + 1] = uint8_t(cdata[i] >> 8);
    out[4 * i + 0] = uint8_t(cdata[i]);
  }
  OPENSSL_cleanse(cdata, sizeof cdata);
}

struct CipherSpec {
  const char* name;
  const EVP_CIPHER* (*cipher)();
  size_t key_len, iv_len, block, tag_len;
};
const CipherSpec kCiphers[] = {
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, 0},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, 0},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, 0},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, 0},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, 16},
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string decrypt(const CipherSpec& spec, const uint8_t* key, const uint8_t* iv, std::string_view data,
                    std::string_view tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), spec.cipher(), nullptr, nullptr, nullptr) != 1)
    throw Failure("cipher unavailable");
  if (spec.tag_len && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(spec.iv_len), nullptr) != 1)
    throw Failure("cipher unavailable");
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) throw Failure("cipher unavailable");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + 32, '\0');
  int n = 0, m = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), int(data.size())) != 1) {
    wipe(out);
    throw Failure("incorrect passphrase supplied to decrypt private key");
  }
  if (spec.tag_len &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tag.size()), const_cast<char*>(tag.data())) != 1) {
    wipe(out);
    throw Failure("incorrect passphrase supplied to decrypt private key");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    wipe(out);
    throw Failure("incorrect passphrase supplied to decrypt private key");
  }
  out.resize(size_t(n + m));
  return out;
}

// How many wire fields follow the key type in the private section.
int private_field_count(std::string_view type) {
  if (type == "ssh-ed25519") return 2;
  if (type == "ssh-rsa") return 6;
  if (type == "ssh-dss") return 5;
  if (type.rfind("ecdsa-sha2-", 0) == 0) return 3;
  return -1;
}

}  // namespace

bool is_container(std::string_view text) {
  auto p = text.find_first_not_of(" \t\r\n");
  return p != std::string_view::npos && text.substr(p).rfind(kBegin, 0) == 0;
}

void bcrypt_pbkdf(const std::string& pass, const std::string& salt, uint32_t rounds, uint8_t* key, size_t keylen) {
  if (rounds < 1 || pass.empty() || salt.empty() || keylen == 0 || keylen > 32 * 32 || salt.size() > (1u << 20))
    throw Failure("invalid key derivation parameters");
  const size_t stride = (keylen + 31) / 32;
  size_t amt = (keylen + stride - 1) / stride;
  const size_t origkeylen = keylen;
  uint8_t sha2pass[64], sha2salt[64], out[32], tmpout[32];
  sha512(reinterpret_cast<const uint8_t*>(pass.data()), pass.size(), sha2pass);
  std::string countsalt = salt + std::string(4, '\0');
  for (uint32_t count = 1; keylen > 0; ++count) {
    countsalt[salt.size() + 0] = char(count >> 24);
    countsalt[salt.size() + 1] = char(count >> 16);
    countsalt[salt.size() + 2] = char(count >> 8);
    countsalt[salt.size() + 3] = char(count);
    sha512(reinterpret_cast<const uint8_t*>(countsalt.data()), countsalt.size(), sha2salt);
    bcrypt_hash(sha2pass, sha2salt, tmpout);
    memcpy(out, tmpout, sizeof out);
    for (uint32_t i = 1; i < rounds; ++i) {
      sha512(tmpout, sizeof tmpout, sha2salt);
      bcrypt_hash(sha2pass, sha2salt, tmpout);
      for (size_t j = 0; j < sizeof out; ++j) out[j] ^= tmpout[j];
    }
    amt = std::min(amt, keylen);
    size_t i = 0;
    for (; i < amt; ++i) {
      size_t dest = i * stride + (count - 1);
      if (dest >= origkeylen) break;
      key[dest] = out[i];
    }
    keylen -= i;
  }
  OPENSSL_cleanse(sha2pass, sizeof sha2pass);
  OPENSSL_cleanse(sha2salt, sizeof sha2salt);
  OPENSSL_cleanse(out, sizeof out);
  OPENSSL_cleanse(tmpout, sizeof tmpout);
}

Decoded decode(std::string_view text, const std::string& passphrase) {
  auto b = text.find(kBegin);
  auto e = text.find(kEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) throw Failure("not an OpenSSH private key");
  std::string b64;
  for (char c : text.substr(b + strlen(kBegin), e - b - strlen(kBegin)))
    if (!g_ascii_isspace(c)) b64.push_back(c);
  gsize len = 0;
  guchar* raw = g_base64_decode(b64.c_str(), &len);
  std::string blob(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  Secret blob_guard(std::move(blob));
  std::string_view d = blob_guard.bytes;
  if (d.size() < sizeof kMagic || memcmp(d.data(), kMagic, sizeof kMagic) != 0)
    throw Failure("not an OpenSSH private key");
  Reader r{d.substr(sizeof kMagic)};
  std::string cipher(r.str());
  std::string kdf(r.str());
  std::string_view kdfopts = r.str();
  if (r.u32() != 1) throw Failure("only one key per file is supported");
  Decoded out;
  out.pub_blob = std::string(r.str());
  std::string_view priv = r.str();

  Secret plain;
  if (cipher == "none") {
    plain.bytes = std::string(priv);
  } else {
    const CipherSpec* spec = nullptr;
    for (const auto& c : kCiphers)
      if (cipher == c.name) spec = &c;
    if (!spec) throw Failure("unsupported cipher " + cipher);
    if (kdf != "bcrypt") throw Failure("unsupported key derivation " + kdf);
    if (passphrase.empty()) throw Failure("passphrase required");
    Reader o{kdfopts};
    std::string salt(o.str());
    uint32_t rounds = o.u32();
    std::string_view tag = r.rest().substr(0, spec->tag_len);
    if (tag.size() != spec->tag_len || priv.size() % spec->block != 0) throw Failure("truncated key data");
    std::vector<uint8_t> keyiv(spec->key_len + spec->iv_len);
    bcrypt_pbkdf(passphrase, salt, rounds, keyiv.data(), keyiv.size());
    try {
      plain.bytes = decrypt(*spec, keyiv.data(), keyiv.data() + spec->key_len, priv, tag);
    } catch (...) {
      OPENSSL_cleanse(keyiv.data(), keyiv.size());
      throw;
    }
    OPENSSL_cleanse(keyiv.data(), keyiv.size());
  }

  Reader p{plain.bytes};
  if (p.u32() != p.u32()) throw Failure("incorrect passphrase supplied to decrypt private key");
  size_t start = p.pos();
  std::string_view type = p.str();
  int n = private_field_count(type);
  if (n < 0) throw Failure("unsupported key type " + std::string(type));
  for (int i = 0; i < n; ++i) p.str();
  out.fields.bytes = std::string(plain.bytes.substr(start, p.pos() - start));
  out.comment = std::string(p.str());
  return out;
}

Secret encode(const std::string& pub_blob, const Secret& fields, const std::string& comment) {
  Secret priv;
  uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  put_u32(priv.bytes, check);
  put_u32(priv.bytes, check);
  priv.bytes.append(fields.bytes);
  put_string(priv.bytes, comment);
  for (char pad = 1; priv.bytes.size() % 8 != 0; ++pad) priv.bytes.push_back(pad);

  Secret blob;
  blob.bytes.append(kMagic, sizeof kMagic);
  put_string(blob.bytes, "none");
  put_string(blob.bytes, "none");
  put_string(blob.bytes, "");
  put_u32(blob.bytes, 1);
  put_string(blob.bytes, pub_blob);
  put_string(blob.bytes, priv.bytes);

  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(blob.bytes.data()), blob.bytes.size());
  Secret b64s{std::string(b64)};
  OPENSSL_cleanse(b64, strlen(b64));
  g_free(b64);
  Secret text;
  text.bytes = std::string(kBegin) + "\n";
  for (size_t i = 0; i < b64s.bytes.size(); i += 70) {
    text.bytes.append(b64s.bytes, i, 70);
    text.bytes.push_back('\n');
  }
  text.bytes += std::string(kEnd) + "\n";
  return text;
}

Secret fields_from_pem(const std::string& pem, const std::string& pub_blob) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  auto no_prompt = [](char*, int, int, void*) -> int { return -1; };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, no_prompt, nullptr), EVP_PKEY_free);
  if (!pk) throw Failure("cannot read the exported key");
  auto bn = [&](const char* name) {
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(pk.get(), name, &v) != 1 || !v) throw Failure(std::string("key lacks ") + name);
    return std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>(v, BN_clear_free);
  };
  Reader pub{pub_blob};
  std::string type(pub.str());
  Secret f;
  if (type == "ssh-rsa") {
    auto n = bn(OSSL_PKEY_PARAM_RSA_N), e = bn(OSSL_PKEY_PARAM_RSA_E), d = bn(OSSL_PKEY_PARAM_RSA_D);
    auto p = bn(OSSL_PKEY_PARAM_RSA_FACTOR1), q = bn(OSSL_PKEY_PARAM_RSA_FACTOR2);
    auto iqmp = bn(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    put_string(f.bytes, type);
    put_mpint(f.bytes, n.get());
    put_mpint(f.bytes, e.get());
    put_mpint(f.bytes, d.get());
    put_mpint(f.bytes, iqmp.get());
    put_mpint(f.bytes, p.get());
    put_mpint(f.bytes, q.get());
  } else if (type.rfind("ecdsa-sha2-", 0) == 0) {
    std::string curve(pub.str());
    std::string point(pub.str());
    auto d = bn(OSSL_PKEY_PARAM_PRIV_KEY);
    put_string(f.bytes, type);
    put_string(f.bytes, curve);
    put_string(f.bytes, point);
    put_mpint(f.bytes, d.get());
  } else {
    throw Failure("unsupported key type " + type);
  }
  return f;
}

}  // namespace velmor::cles::openssh
