/*
 * Keeps the client profiles in a JSON file in the configuration folder and the clients' passwords
 * in the desktop credential store. Reading goes through parse_list and the strict from_json,
 * writing through dump_list and save. Each load-modify-save here holds list_lock, so concurrent
 * commands cannot lose each other's edits, and client_save and merge re-sort the list before
 * saving. Passwords are read under the current service name first and moved over from the earlier
 * one on first use. Ids with the reserved prefix are never passed to the credential store.
 */
#include "clients/clients.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "clients/keyring.hpp"
#include "clients/store.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "fs/codec.hpp"

namespace velmor::clients {

namespace {

constexpr const char* kFile = "clients.json";

const char* const kFields[] = {"id",   "name", "group",    "protocol",   "host",   "port",
                               "user", "path", "key_file", "local_path", "source", "ftp_tls"};

// Returns an empty string for an absent optional key. A present value of any other type, null
// included, throws with the field name, and parse_list then adds the record number.
std::string text_field(const Json& j, const char* key, bool required) {
  auto it = j.find(key);
  if (it == j.end()) {
    if (required) throw std::runtime_error(std::string("missing field `") + key + "`");
    return {};
  }
  if (!it->is_string())
    throw std::runtime_error("invalid type: " + detail::describe(*it) + ", expected a string for field `" + key + "`");
  return it->get<std::string>();
}

// Only integral JSON numbers from 0 to 65535 pass. For example, -1 and 70000 throw "invalid
// value", while 22.5 or "22" fail the type test and throw "invalid type".
uint16_t port_field(const Json& j) {
  auto it = j.find("port");
  if (it == j.end()) throw std::runtime_error("missing field `port`");
  const Json& v = *it;
  if (v.is_number_unsigned() || v.is_number_integer()) {
    bool neg = v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
    if (neg || v.get<uint64_t>() > 65535)
      throw std::runtime_error("invalid value: " + detail::describe(v) + ", expected u16 for field `port`");
    return static_cast<uint16_t>(v.get<uint64_t>());
  }
  throw std::runtime_error("invalid type: " + detail::describe(v) + ", expected u16 for field `port`");
}

// Lower-cases by Unicode rules through GLib. If GLib returns null, the original text is kept, so
// sorting still has a key.
std::string lower(const std::string& s) {
  gchar* l = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out = l ? l : s;
  g_free(l);
  return out;
}

// A file that cannot be stat'ed reads as an empty list, not an error. UTF-8 is checked before
// parsing so bad bytes get their own message. Callers that go on to save must already hold
// list_lock.
std::vector<Client> load_unlocked() {
  std::string path = config_file(kFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::string text;
  read_whole(path, text);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    throw Error("stream did not contain valid UTF-8");
  return parse_list(text);
}

void refuse_reserved(const std::string& id) {
  if (reserved_id(id)) throw Error("Identifiant de client réservé : " + id);
}

}  // namespace

// --- record ---

void from_json(const Json& j, Client& c) {
  // Builds into a local Client and assigns it only at the end, so `c` is left untouched when any
  // field throws.
  if (!j.is_object()) throw std::runtime_error("invalid type: " + detail::describe(j) + ", expected struct Client");
  Client out;
  out.id = text_field(j, "id", true);
  out.name = text_field(j, "name", true);
  out.group = text_field(j, "group", false);
  out.protocol = text_field(j, "protocol", false);
  out.host = text_field(j, "host", false);
  out.port = port_field(j);
  out.user = text_field(j, "user", false);
  out.path = text_field(j, "path", false);
  // Unlike the other optional text fields, key_file may be null; both null and absent leave the
  // optional empty.
  if (auto it = j.find("key_file"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      throw std::runtime_error("invalid type: " + detail::describe(*it) + ", expected a string for field `key_file`");
    out.key_file = it->get<std::string>();
  }
  out.local_path = text_field(j, "local_path", false);
  out.source = text_field(j, "source", false);
  out.ftp_tls = text_field(j, "ftp_tls", false);
  c = std::move(out);
}

// --- the file ---

std::vector<Client> parse_list(const std::string& text) {
  // Errors are numbered from 1: a bad third element gives "... in record 3".
  Json doc = parse_strict_json(text);
  if (!doc.is_array()) throw Error("invalid type: " + detail::describe(doc) + ", expected a sequence");
  std::vector<Client> out;
  out.reserve(doc.size());
  size_t i = 0;
  for (const auto& rec : doc) {
    try {
      out.push_back(rec.get<Client>());
    } catch (const std::exception& e) {
      throw Error(std::string(e.what()) + " in record " + std::to_string(i + 1));
    }
    ++i;
  }
  return out;
}

// Any exception from dump is rethrown as Error with json_message's text.
std::string dump_list(const std::vector<Client>& list) {
  Json arr = Json::array();
  for (const auto& c : list) arr.push_back(Json(c));
  try {
    return arr.dump(2, ' ', false);
  } catch (const std::exception& e) {
    throw Error(json_message(e));
  }
}

std::mutex& list_lock() { return file_lock(kFile); }

// Takes no lock. According to save's contract the file is replaced by rename, so a lone reader
// sees either the old list or the new one whole.
std::vector<Client> load() { return load_unlocked(); }

void save(const std::vector<Client>& list) {
  std::string text = dump_list(list);
  write_file_safely(config_file(kFile), text);
}

// Sorts small (key, index) pairs and then moves each client once into its new place. stable_sort
// keeps file order among equal keys, and lowering makes group "A" come before "b".
void sort(std::vector<Client>& list) {
  std::vector<std::pair<std::pair<std::string, std::string>, size_t>> keys;
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) keys.push_back({{lower(list[i].group), lower(list[i].name)}, i});
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Client> sorted;
  sorted.reserve(list.size());
  for (auto& k : keys) sorted.push_back(std::move(list[k.second]));
  list = std::move(sorted);
}

// rfind from position 0 only matches at the start, so "x-cle:1" is not reserved.
bool reserved_id(const std::string& client_id) { return client_id.rfind(kKeyAccountPrefix, 0) == 0; }

// --- passwords ---

std::optional<std::string> password_get(const std::string& client_id) {
  // A "cle:" account holds a private key: never hand it out as a password.
  if (reserved_id(client_id)) return std::nullopt;
  if (!keyring::reachable()) return std::nullopt;
  try {
    // An error from the current service is swallowed and the earlier service is tried.
    if (auto p = keyring::read(keyring::kService, client_id)) return p;
  } catch (const Error&) {
  }
  std::optional<std::string> earlier;
  try {
    earlier = keyring::read(keyring::kEarlierService, client_id);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!earlier) return std::nullopt;
  try {
    // The earlier entry is deleted only after the copy succeeds, so a failed write never loses the
    // password. A failed delete leaves a stale copy that later reads skip, since the current
    // service is found first.
    password_set(client_id, *earlier);
    try {
      keyring::remove(keyring::kEarlierService, client_id);
    } catch (const Error&) {
    }
  } catch (const Error&) {
    // Left under the earlier service; the next read tries the move again.
  }
  // The password is returned even when moving it failed.
  return earlier;
}

void password_set(const std::string& client_id, const std::string& password) {
  refuse_reserved(client_id);
  keyring::write(keyring::kService, client_id, password);
}

// Clears both services and ignores every error, so forgetting never fails and also removes a copy
// that was never moved.
void client_forget_password(const std::string& client_id) {
  if (reserved_id(client_id)) return;
  for (const char* service : {keyring::kService, keyring::kEarlierService}) {
    try {
      keyring::remove(service, client_id);
    } catch (const Error&) {
    }
  }
}

// Can move a password between services as a side effect, through password_get.
bool client_has_password(const std::string& client_id) { return password_get(client_id).has_value(); }

// --- changes ---

std::vector<Client> client_save(Client c, const std::optional<std::string>& password) {
  // Trimmed before the checks, so a name of only spaces counts as empty.
  c.name = trim(c.name);
  c.host = trim(c.host);
  c.local_path = trim(c.local_path);
  if (c.name.empty()) throw Error("Le nom est obligatoire.");
  if (c.protocol == "sftp" || c.protocol == "ftp") {
    if (c.host.empty()) throw Error("L'hôte du serveur est obligatoire.");
    // Port 0 means the default: 22 for sftp, 21 for ftp. A purely local profile (empty protocol)
    // loses its host and gets 22.
    if (c.port == 0) c.port = c.protocol == "sftp" ? 22 : 21;
  } else if (c.protocol.empty()) {
    if (c.local_path.empty()) throw Error("Indiquez un dossier local, un serveur, ou les deux.");
    c.host.clear();
    if (c.port == 0) c.port = 22;
  } else {
    throw Error("Protocole inconnu");
  }
  // Checked before the lock, so a refused id never touches the file.
  refuse_reserved(c.id);

  std::vector<Client> list;
  {
    std::lock_guard<std::mutex> l(list_lock());
    list = load_unlocked();
    // A new profile gets an id from the millisecond clock, clamped at 0. Only new profiles get the
    // "manuel" source.
    if (c.id.empty()) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
      c.id = "manuel:" + std::to_string(ms < 0 ? 0 : ms);
      c.source = "manuel";
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const Client& x) { return x.id == c.id; });
    // A known id is replaced whole, with every field from the caller; otherwise the profile is
    // appended.
    if (it != list.end()) *it = c;
    else list.push_back(c);
    sort(list);
    save(list);
  }
  // Runs after the lock is released. No value leaves the password alone, an empty value forgets
  // it, and anything else stores it. If storing throws, the profile has already been saved.
  if (password) {
    if (password->empty()) client_forget_password(c.id);
    else password_set(c.id, *password);
  }
  return list;
}

// An unknown id still rewrites the file and clears any passwords under that id.
std::vector<Client> client_delete(const std::string& client_id) {
  std::vector<Client> list;
  {
    std::lock_guard<std::mutex> l(list_lock());
    list = load_unlocked();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Client& x) { return x.id == client_id; }),
               list.end());
    save(list);
  }
  client_forget_password(client_id);
  return list;
}

// Saves even when the id is unknown. No sort is needed because the order cannot change.
void set_ftp_tls(const std::string& client_id, const std::string& mode) {
  std::lock_guard<std::mutex> l(list_lock());
  auto list = load_unlocked();
  auto it = std::find_if(list.begin(), list.end(), [&](const Client& x) { return x.id == client_id; });
  if (it != list.end()) it->ftp_tls = mode;
  save(list);
}

void client_set_ftp_tls(const std::string& client_id, const std::string& mode) {
  // The empty string is accepted as a mode alongside the three named ones.
  if (mode != "" && mode != "aucun" && mode != "verifie" && mode != "sans-verif")
    throw Error("Mode de chiffrement inconnu");
  set_ftp_tls(client_id, mode);
}

std::pair<size_t, std::vector<Client>> merge(const std::vector<Client>& imported) {
  // Every imported id is checked before locking, so one reserved id rejects the whole import with
  // nothing written.
  for (const auto& c : imported) refuse_reserved(c.id);
  std::lock_guard<std::mutex> l(list_lock());
  auto list = load_unlocked();
  for (const auto& c : imported) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Client& x) { return x.id == c.id; });
    if (it == list.end()) {
      list.push_back(c);
      continue;
    }
    // The imported record wins, except that an empty ftp_tls or local_path keeps the stored value.
    Client merged = c;
    if (merged.ftp_tls.empty()) merged.ftp_tls = it->ftp_tls;
    if (merged.local_path.empty()) merged.local_path = it->local_path;
    *it = std::move(merged);
  }
  sort(list);
  save(list);
  // The count is of all imported records, both new ones and those that replaced existing entries.
  return {imported.size(), std::move(list)};
}

// --- start-up ---

void migrate_config() {
  // The earlier folder is a sibling of config_dir with a fixed name. An empty path, or one with no
  // slash or only a leading slash, skips the migration.
  std::string dir = config_dir();
  auto slash = dir.find_last_of('/');
  if (dir.empty() || slash == std::string::npos || slash == 0) return;
  std::string earlier = dir.substr(0, slash) + "/ch.kelvaran.app";
  for (const char* name : {"clients.json", "agents.json", "cles.json"}) {
    struct stat st {};
    std::string target = dir + "/" + name;
    // An existing target is never overwritten and a missing source is skipped. After the second
    // stat, `st` holds the source's mode, which the copy reuses.
    if (::stat(target.c_str(), &st) == 0) continue;
    std::string source = earlier + "/" + name;
    if (::stat(source.c_str(), &st) != 0) continue;
    try {
      config_file(name);  // creates the folder, 0700
    } catch (const Error&) {
    }
    try {
      std::string text;
      read_whole(source, text);
      // Never over a file that appeared meanwhile.
      std::lock_guard<std::mutex> l(file_lock(name));
      write_file_safely(target, text, st.st_mode & 0777, true);
      ::chmod(target.c_str(), st.st_mode & 0777);
    } catch (const Error& e) {
      // A failure is reported on stderr for that file only; the remaining files are still tried.
      std::cerr << "Reprise de " << name << " impossible : " << e.text() << std::endl;
    }
  }
}

// --- commands ---

void register_commands(Dispatcher& d) {
  // Passwords live in the credential store (D-Bus, possibly slow): the list's
  // commands run off the main thread, in the order asked.
  d.add("clients_list", Lane{"clients"}, {}, [](Call&) { return load(); });
  // The password argument is optional: leaving it out keeps the stored password unchanged.
  d.add<Client, std::optional<std::string>>(
      "client_save", Lane{"clients"}, {"client", "password"},
      [](Call&, Client c, std::optional<std::string> pw) { return client_save(std::move(c), pw); });
  d.add<std::string>("client_delete", Lane{"clients"}, {"clientId"},
                     [](Call&, std::string id) { return client_delete(id); });
  d.add<std::string, std::string>("client_set_ftp_tls", Lane{"clients"}, {"clientId", "mode"},
                                  [](Call&, std::string id, std::string mode) { client_set_ftp_tls(id, mode); });
  d.add<std::string>("client_has_password", Lane{"clients"}, {"clientId"},
                     [](Call&, std::string id) { return client_has_password(id); });
  d.add<std::string>("client_forget_password", Lane{"clients"}, {"clientId"},
                     [](Call&, std::string id) { client_forget_password(id); });
}

}  // namespace velmor::clients
