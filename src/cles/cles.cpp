#include "cles/cles.hpp"

#include <glib.h>
#include <libssh/callbacks.h>
#include <sys/stat.h>

#include <string.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cles/openssh.hpp"
#include "clients/keyring.hpp"
#include "clients/store.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "fs/codec.hpp"

namespace velmor::cles {

namespace {

constexpr const char* kFile = "cles.json";
constexpr const char* kAccountPrefix = "cle:";

using openssh::Secret;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// libssh asks through this callback when a key is encrypted and no passphrase
// was given; answering -1 keeps OpenSSL from prompting on a terminal.
int refuse_prompt(const char*, char*, size_t, int, int, void* userdata) {
  if (userdata) *static_cast<bool*>(userdata) = true;
  return -1;
}

// libssh reports why a key does not decode only through its log, which is
// per thread: capture the last message while decoding.
struct LogCapture {
  std::string last;
  int old_level;
  ssh_logging_callback old_cb;
  void* old_data;
  static void on_log(int, const char* function, const char* buffer, void* userdata) {
    auto* self = static_cast<LogCapture*>(userdata);
    std::string text = buffer ? buffer : "";
    std::string prefix = std::string(function ? function : "") + ": ";
    if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
    self->last = text;
  }
  LogCapture() {
    old_level = ssh_get_log_level();
    old_cb = ssh_get_log_callback();
    old_data = ssh_get_log_userdata();
    ssh_set_log_level(SSH_LOG_WARN);
    ssh_set_log_callback(on_log);
    ssh_set_log_userdata(this);
  }
  ~LogCapture() {
    ssh_set_log_callback(old_cb);
    ssh_set_log_userdata(old_data);
    ssh_set_log_level(old_level);
  }
};

std::string fingerprint(ssh_key key) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK) throw Error("clé publique illisible");
  KeyPtr pub_guard(pub);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0) throw Error("empreinte impossible");
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
  ssh_clean_pubkey_hash(&hash);
  if (!fp) throw Error("empreinte impossible");
  std::string out = fp;
  ssh_string_free_char(fp);
  return out;
}

std::string public_blob(ssh_key key) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK) throw Error("clé publique illisible");
  KeyPtr pub_guard(pub);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub, &b64) != SSH_OK || !b64) throw Error("clé publique illisible");
  gsize len = 0;
  guchar* raw = g_base64_decode(b64, &len);
  ssh_string_free_char(b64);
  std::string blob(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  return blob;
}

std::string algo_name(ssh_key key) {
  const char* t = ssh_key_type_to_char(ssh_key_type(key));
  return t ? t : "";
}

// The key as an unencrypted OpenSSH container, the form `load` decodes for
// every key type.
Secret to_container(ssh_key key, const std::string& text, const std::string& passphrase, std::string* comment) {
  std::string pub = public_blob(key);
  if (openssh::is_container(text)) {
    try {
      auto d = openssh::decode(text, passphrase);
      if (d.pub_blob == pub) {
        *comment = d.comment;
        return openssh::encode(pub, d.fields, "");
      }
    } catch (const openssh::Failure&) {
      // Fall back to what libssh can export.
    }
  }
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64)
    throw Error("Impossible d'exporter la clé privée");
  Secret exported{std::string(b64)};
  explicit_bzero(b64, strlen(b64));
  ssh_string_free_char(b64);
  if (openssh::is_container(exported.bytes)) return exported;
  try {
    Secret fields = openssh::fields_from_pem(exported.bytes, pub);
    return openssh::encode(pub, fields, "");
  } catch (const openssh::Failure& e) {
    throw Error(e.what());
  }
}

std::string basename_of(const std::string& path) {
  // The last normal component, as a path library gives it ("a/b/" -> "b").
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return "";
  gchar* valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

std::string trim_ws(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<KeyInfo> list_unlocked() {
  std::string path = clients::config_file(kFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::string text;
  clients::read_whole(path, text);
  Json doc = clients::parse_strict_json(text);
  if (!doc.is_array()) throw Error("invalid type: " + detail::describe(doc) + ", expected a sequence");
  std::vector<KeyInfo> out;
  for (const auto& e : doc) {
    try {
      out.push_back(e.get<KeyInfo>());
    } catch (const std::exception& ex) {
      throw Error(clients::json_message(ex));
    }
  }
  return out;
}

std::mutex& index_lock() { return clients::file_lock(kFile); }

}  // namespace

void from_json(const Json& j, KeyInfo& k) {
  if (!j.is_object()) throw std::runtime_error("invalid type: " + detail::describe(j) + ", expected struct KeyInfo");
  auto field = [&](const char* key) {
    auto it = j.find(key);
    if (it == j.end()) throw std::runtime_error(std::string("missing field `") + key + "`");
    if (!it->is_string())
      throw std::runtime_error("invalid type: " + detail::describe(*it) + ", expected a string for field `" + key +
                               "`");
    return it->get<std::string>();
  };
  KeyInfo out;
  out.id = field("id");
  out.name = field("name");
  out.algo = field("algo");
  out.fingerprint = field("fingerprint");
  k = std::move(out);
}

std::vector<KeyInfo> list() { return list_unlocked(); }

void save(const std::vector<KeyInfo>& keys) {
  Json arr = Json::array();
  for (const auto& k : keys) arr.push_back(Json(k));
  std::string text;
  try {
    text = arr.dump(2, ' ', false);
  } catch (const std::exception& e) {
    throw Error(clients::json_message(e));
  }
  clients::write_file_safely(clients::config_file(kFile), text);
}

Key load(const std::string& id) {
  std::optional<std::string> secret;
  try {
    secret = clients::keyring::read(clients::keyring::kService, kAccountPrefix + id);
  } catch (const Error&) {
    return nullptr;
  }
  if (!secret) return nullptr;
  Secret guard{std::move(*secret)};
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(guard.bytes.c_str(), nullptr, refuse_prompt, nullptr, &key);
  if (rc != SSH_OK || !key) return nullptr;
  return Key(key, ssh_key_free);
}

std::string default_name(const std::string& comment, const std::string& path) {
  std::string c = trim_ws(comment);
  if (!c.empty()) return c;
  std::string base = basename_of(path);
  if (!base.empty()) return base;
  return "clé";
}

KeyInfo ssh_key_import(const std::string& path, const std::optional<std::string>& passphrase) {
  Secret text;
  try {
    clients::read_whole(path, text.bytes);
  } catch (const Error& e) {
    throw Error("Lecture de " + path + " impossible : " + e.text());
  }
  if (!g_utf8_validate(text.bytes.data(), static_cast<gssize>(text.bytes.size()), nullptr))
    throw Error("Lecture de " + path + " impossible : stream did not contain valid UTF-8");

  const bool with_pass = passphrase && !passphrase->empty();
  ssh_key raw = nullptr;
  bool asked = false;
  std::string why;
  int rc;
  {
    LogCapture log;
    rc = ssh_pki_import_privkey_base64(text.bytes.c_str(), with_pass ? passphrase->c_str() : nullptr, refuse_prompt,
                                       &asked, &raw);
    why = log.last;
  }
  if (rc != SSH_OK || !raw) {
    if (raw) ssh_key_free(raw);
    if (asked) throw Error("PHRASE_SECRETE");
    if (with_pass) throw Error("PHRASE_SECRETE_REFUSEE");
    throw Error("Ce fichier n'est pas une clé privée SSH lisible : " + (why.empty() ? "format non reconnu" : why));
  }
  KeyPtr key(raw);
  if (!ssh_key_is_private(key.get()))
    throw Error("Ce fichier n'est pas une clé privée SSH lisible : aucune clé privée");
  std::string fp = fingerprint(key.get());

  std::lock_guard<std::mutex> l(index_lock());
  auto keys = list_unlocked();
  for (const auto& k : keys)
    if (k.fingerprint == fp) return k;

  std::string comment;
  Secret stored = to_container(key.get(), text.bytes, with_pass ? *passphrase : std::string(), &comment);
  {
    // What goes into the store must decode back to the same key.
    ssh_key check = nullptr;
    int crc = ssh_pki_import_privkey_base64(stored.bytes.c_str(), nullptr, refuse_prompt, nullptr, &check);
    KeyPtr check_guard(check);
    if (crc != SSH_OK || !check || fingerprint(check) != fp) throw Error("Impossible d'exporter la clé privée");
  }

  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  if (ms < 0) throw Error("second time provided was later than self");
  char idbuf[32];
  snprintf(idbuf, sizeof idbuf, "%llx", ms);
  KeyInfo info{idbuf, default_name(comment, path), algo_name(key.get()), fp};

  clients::keyring::write(clients::keyring::kService, kAccountPrefix + info.id, stored.bytes);
  keys.push_back(info);
  save(keys);
  return info;
}

std::string ssh_key_public(const std::string& id) {
  std::string name;
  for (const auto& k : list())
    if (k.id == id) {
      name = k.name;
      break;
    }
  Key key = load(id);
  if (!key) throw Error("Clé introuvable dans le trousseau");
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key.get(), &pub) != SSH_OK) throw Error("clé publique illisible");
  KeyPtr pub_guard(pub);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub, &b64) != SSH_OK || !b64) throw Error("clé publique illisible");
  std::string line = algo_name(pub) + " " + b64;
  ssh_string_free_char(b64);
  if (!name.empty()) line += " " + name;
  return line;
}

std::vector<KeyInfo> ssh_key_delete(const std::string& id) {
  try {
    clients::keyring::remove(clients::keyring::kService, kAccountPrefix + id);
  } catch (const Error&) {
  }
  std::lock_guard<std::mutex> l(index_lock());
  auto keys = list_unlocked();
  std::vector<KeyInfo> kept;
  for (auto& k : keys)
    if (k.id != id) kept.push_back(std::move(k));
  save(kept);
  return kept;
}

void register_commands(Dispatcher& d) {
  // The credential store (D-Bus) and key derivation can take seconds: off the
  // main thread, in the order asked.
  d.add("ssh_keys_list", Lane{"cles"}, {}, [](Call&) { return list(); });
  d.add<std::string, std::optional<std::string>>("ssh_key_import", Lane{"cles"}, {"path", "passphrase"},
                                                 [](Call&, std::string path, std::optional<std::string> pp) {
                                                   auto info = ssh_key_import(path, pp);
                                                   if (pp) openssh::wipe(*pp);
                                                   return info;
                                                 });
  d.add<std::string>("ssh_key_public", Lane{"cles"}, {"id"}, [](Call&, std::string id) { return ssh_key_public(id); });
  d.add<std::string>("ssh_key_delete", Lane{"cles"}, {"id"}, [](Call&, std::string id) { return ssh_key_delete(id); });
}

}  // namespace velmor::cles
