/*
 * Decides whether to trust a server's host key using the user's known_hosts file. Each line's host
 * field, either a comma list of glob patterns with '!' negation or a hashed "|1|" entry, is
 * matched against the name known_hosts_name builds. Only recorded keys of the same algorithm are
 * compared. A matching @revoked key refuses at once. Otherwise one identical key gives Known, only
 * differing keys give Changed, and no key of this algorithm appends the key and gives Learned. An
 * unreadable file, non-UTF-8 text or a matching line that cannot be parsed gives Failed, while
 * certificates skip the file entirely.
 */
#include "sftp/known_hosts.hpp"

#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "fs/codec.hpp"
#include "sftp/conn.hpp"

namespace velmor::sftp {

namespace {

// Certificate key types, which check_host_key accepts before reading the file.
bool is_cert(ssh_keytypes_e t) {
  switch (t) {
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01: return true;
    default: return false;
  }
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// OpenSSH's pattern syntax: '*' and '?' wildcards, case-insensitive.
bool glob(const char* p, const char* s) {
  // A run of '*' is collapsed, then the rest of the pattern is tried against every suffix of s;
  // e.g. "h*t" against "host" tries "ost", "st", then "t", which matches.
  for (;; ++p, ++s) {
    if (*p == '\0') return *s == '\0';
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return true;
      for (; *s; ++s)
        if (glob(p, s)) return true;
      return false;
    }
    // The name ran out while the pattern still needs a character.
    if (*s == '\0') return false;
    if (*p != '?' && lower(*p) != lower(*s)) return false;
  }
}

std::string b64_decode(const std::string& s) {
  gsize n = 0;
  guchar* d = g_base64_decode(s.c_str(), &n);
  std::string out(reinterpret_cast<char*>(d), n);
  g_free(d);
  return out;
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt.
bool hashed_match(const std::string& field, const std::string& name) {
  // The caller has checked the "|1|" prefix, so the salt runs from offset 3 to the next bar and
  // the hash follows it.
  auto bar = field.find('|', 3);
  if (bar == std::string::npos) return false;
  std::string salt = b64_decode(field.substr(3, bar - 3));
  std::string want = b64_decode(field.substr(bar + 1));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt.data(), int(salt.size()), reinterpret_cast<const unsigned char*>(name.data()), name.size(),
            md, &len))
    return false;
  // The length is checked before the constant-time comparison, since CRYPTO_memcmp compares
  // exactly len bytes.
  return want.size() == len && CRYPTO_memcmp(want.data(), md, len) == 0;
}

bool host_matches(const std::string& patterns, const std::string& name) {
  // A hashed field names one host only and has no pattern list or negation.
  if (patterns.rfind("|1|", 0) == 0) return hashed_match(patterns, name);
  bool hit = false;
  std::stringstream ss(patterns);
  std::string pat;
  while (std::getline(ss, pat, ',')) {
    if (pat.empty()) continue;
    bool neg = pat[0] == '!';
    if (glob(neg ? pat.c_str() + 1 : pat.c_str(), name.c_str())) {
      if (neg) return false;  // a negated match wins over every other
      hit = true;
    }
  }
  return hit;
}

std::string key_type_name(ssh_key key) {
  auto t = ssh_key_type(key);
  // For ECDSA keys the curve-specific name is preferred, falling back to the generic type name.
  if (t == SSH_KEYTYPE_ECDSA_P256 || t == SSH_KEYTYPE_ECDSA_P384 || t == SSH_KEYTYPE_ECDSA_P521) {
    const char* n = ssh_pki_key_ecdsa_name(key);
    if (n) return n;
  }
  const char* n = ssh_key_type_to_char(t);
  return n ? n : "";
}

std::string fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  // An empty fingerprint only shortens the message it appears in.
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != SSH_OK) return "";
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
  ssh_clean_pubkey_hash(&hash);
  std::string out = fp ? fp : "";
  ssh_string_free_char(fp);
  return out;
}

// Reads the whole file. Missing (or its folder missing): true with `missing`.
bool read_all(const std::string& path, std::string& out, bool& missing, int& error) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT covers both a missing file and a missing .ssh folder.
    if (errno == ENOENT) {
      missing = true;
      return true;
    }
    error = errno;
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      ::close(fd);
      return false;
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

void append_key(const std::string& home, const std::string& name, ssh_key key, bool need_newline) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return;
  // When the existing file does not end in a newline, one is added first so the new entry starts
  // its own line.
  std::string line = (need_newline ? "\n" : "") + name + " " + key_type_name(key) + " " + b64 + "\n";
  ssh_string_free_char(b64);
  std::string dir = home + "/.ssh";
  ::mkdir(dir.c_str(), 0700);
  // A link is followed (the user's file may live elsewhere), but only a
  // regular file is written: a pipe or a device target is left alone.
  int fd = ::open((dir + "/known_hosts").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;  // not learned: offered again next time
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  // Loops over short writes and retries on EINTR.
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
  ::close(fd);
}

}  // namespace

std::string known_hosts_name(const std::string& host, uint16_t port) {
  // e.g. host "h" on port 2222 gives "[h]:2222".
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

HostCheck check_host_key(const std::string& home, const std::string& host, uint16_t port, ssh_key key) {
  auto type = ssh_key_type(key);
  if (is_cert(type)) return {HostVerdict::Known, ""};
  if (home.empty()) return {HostVerdict::Failed, "no home folder to find known_hosts in"};
  std::string path = home + "/.ssh/known_hosts";
  std::string text;
  bool missing = false;
  int error = 0;
  // Only a file that does not exist is a first use: one that cannot be read
  // must not let any key through.
  if (!read_all(path, text, missing, error))
    return {HostVerdict::Failed, "cannot read " + path + ": " + fs::err(error)};
  // The file must be valid UTF-8 or the check fails.
  if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr))
    return {HostVerdict::Failed, path + " is not valid text"};

  const std::string name = known_hosts_name(host, port);
  bool known = false, changed = false;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Strips the CR so files with CRLF line endings parse the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::stringstream fields(line);
    std::string first;
    // Blank lines and comment lines are skipped; first[0] exists because the extraction succeeded.
    if (!(fields >> first) || first[0] == '#') continue;
    bool revoked = false;
    std::string patterns = first;
    if (first[0] == '@') {
      if (first != "@revoked") continue;  // CA lines certify certificates, not plain keys
      revoked = true;
      if (!(fields >> patterns)) continue;
    }
    if (!host_matches(patterns, name)) continue;
    std::string tname, b64;
    fields >> tname >> b64;
    auto ltype = ssh_key_type_from_name(tname.c_str());
    ssh_key raw = nullptr;
    // A matching line whose key cannot be parsed fails the whole check instead of being skipped.
    if (tname.empty() || b64.empty() || ltype == SSH_KEYTYPE_UNKNOWN ||
        ssh_pki_import_pubkey_base64(b64.c_str(), ltype, &raw) != SSH_OK)
      return {HostVerdict::Failed, "unreadable key for " + name + " in " + path};
    KeyPtr lkey(raw);
    bool same = ssh_key_type(lkey.get()) == type && ssh_key_cmp(lkey.get(), key, SSH_KEY_CMP_PUBLIC) == 0;
    // A revoked entry only matters for the identical key; any other key is neither confirmed nor
    // contradicted by it.
    if (revoked) {
      if (same) return {HostVerdict::Revoked, "the host key of " + name + " is revoked (" + fingerprint(key) + ")"};
      continue;
    }
    // A key of another algorithm says nothing about this one.
    if (ssh_key_type(lkey.get()) != type) continue;
    if (same) known = true;
    else changed = true;
  }
  // One identical key accepts the host even when other lines for the same host hold different
  // keys.
  if (known) return {HostVerdict::Known, ""};
  if (changed)
    return {HostVerdict::Changed, "the host key of " + name + " has changed (now " + fingerprint(key) +
                                      "); remove the old key from " + path + " if the change is expected"};
  // Only reached when no line held a key of this algorithm for the host.
  append_key(home, name, key, !text.empty() && text.back() != '\n');
  return {HostVerdict::Learned, ""};
}

}  // namespace velmor::sftp
