/*
 * Opens an authenticated SFTP session for a stored client profile. It first settles the host,
 * port, user and key from the profile, a matching SSH host entry and the environment. A resolver
 * thread and a non-blocking connect open the TCP socket within the connect deadline, and the
 * socket is handed to Conn. The libssh handshake and host key check run under that same deadline.
 * Authentication then goes through a fixed chain: the configured key, the agent, the default
 * identities when no agent answers, and finally a password. Each attempt runs under its own Conn
 * deadline, and expired() is read after each call so that a cut-short call is reported as a
 * timeout.
 */
#include "sftp/open.hpp"

#include <fcntl.h>
#include <linux/tcp.h>  // as conn.cpp: the two headers cannot meet in one unit
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "cles/cles.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "fs/codec.hpp"
#include "import/ssh_hosts.hpp"
#include "sftp/agent.hpp"
#include "sftp/engine.hpp"
#include "sftp/known_hosts.hpp"

namespace velmor::sftp {

namespace {

constexpr const char* kStepKey = "l'authentification par clé";
constexpr const char* kStepAgent = "l'authentification par l'agent SSH";
constexpr const char* kStepPassword = "la vérification du mot de passe";
constexpr const char* kStepSftp = "l'ouverture de la session SFTP (le SFTP est peut-être désactivé sur ce serveur)";
constexpr const char* kTrousseau = "trousseau:";

// Each "{}" is replaced in turn by the next value, and the search resumes after the inserted text,
// so a value holding "{}" is never expanded again; values beyond the placeholders are dropped.
// Example: fill("{}:{}", {"h", "22"}) gives "h:22".
std::string fill(std::string tpl, std::initializer_list<std::string> values) {
  size_t at = 0;
  for (const auto& v : values) {
    at = tpl.find("{}", at);
    if (at == std::string::npos) break;
    tpl.replace(at, 2, v);
    at += v.size();
  }
  return tpl;
}

Error no_answer(const Params& p) {
  return Error(
      fill("{}:{} ne répond pas (15 s). Vérifie l'adresse et le port. Un pare-feu, ou une adresse IP "
           "bannie après des échecs de connexion (fail2ban), produit aussi ce silence.",
           {p.host, std::to_string(p.port)}));
}
Error cannot_connect(const Params& p, const std::string& why) {
  return Error(fill("Connexion à {}:{} impossible : {}", {p.host, std::to_string(p.port), why}));
}
Error step_timeout(const Params& p, const char* step) {
  return Error(fill("{} ne répond plus pendant {} (délai dépassé).", {p.host, step}));
}

// Clamped at 0 so that a passed deadline makes poll return at once; a negative timeout would make
// poll wait forever.
int remaining_ms(Clock::time_point until) {
  auto ms = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return ms < 0 ? 0 : int(ms);
}

// Name resolution has no time limit of its own: it runs aside and is
// abandoned at the deadline.
struct Resolution {
  // Shared between the caller and the resolver thread through a shared_ptr, so a thread that
  // finishes after the caller has given up still writes into live state, and the address list is
  // freed by whichever side lets go last.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  ~Resolution() {
    if (res) freeaddrinfo(res);
  }
};

// A connected, blocking TCP socket with TCP_NODELAY, or -1 with `why` (empty
// when the time ran out).
int tcp_connect(const std::string& host, uint16_t port, Clock::time_point until, std::string& why) {
  auto r = std::make_shared<Resolution>();
  std::thread([r, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::lock_guard<std::mutex> l(r->m);
    r->rc = rc;
    // The list is kept only on success, so the destructor never frees a pointer getaddrinfo left
    // unset.
    r->res = rc == 0 ? res : nullptr;
    r->done = true;
    r->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(r->m);
  // On timeout `why` stays empty, which open_session reports as no answer; the detached thread
  // finishes alone later.
  if (!r->cv.wait_until(l, until, [&] { return r->done; })) return -1;
  if (r->rc != 0) {
    why = r->rc == EAI_SYSTEM ? fs::err(errno) : gai_strerror(r->rc);
    return -1;
  }
  // Only addresses whose socket() or connect() failed update this, so it holds the errno of the
  // last failure.
  int last = ECONNREFUSED;
  for (addrinfo* a = r->res; a; a = a->ai_next) {
    // Non-blocking, so that poll can bound the connect by the deadline.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd pf{fd, POLLOUT, 0};
      int n;
      do n = ::poll(&pf, 1, remaining_ms(until));
      while (n < 0 && errno == EINTR);
      // Out of time: -1 with `why` still empty.
      if (n == 0) {
        ::close(fd);
        return -1;
      }
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // SO_ERROR holds the outcome of the pending connect; it is copied into errno so the failure
      // path below records it like a direct connect failure.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      rc = soerr ? -1 : 0;
      errno = soerr;
    }
    if (rc == 0) {
      // The socket goes back to blocking mode, as the contract above states, before libssh
      // receives it.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last = errno;
    ::close(fd);
  }
  why = fs::err(last);
  return -1;
}

// Refuses any passphrase prompt: an encrypted key is skipped, never asked for.
int no_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

Params settle(const clients::Client& profile, const std::vector<clients::Client>& ssh_entries) {
  const clients::Client* entry = nullptr;
  for (const auto& e : ssh_entries)
    if (e.name == profile.host || e.host == profile.host) {
      entry = &e;
      break;
    }
  Params p;
  p.host = entry ? entry->host : profile.host;
  p.port = profile.port;
  if (!profile.user.empty()) p.user = profile.user;
  else if (entry && !entry->user.empty()) p.user = entry->user;
  else if (const char* u = std::getenv("USER")) p.user = u;
  else if (const char* u = std::getenv("USERNAME")) p.user = u;
  if (profile.key_file) p.keys.push_back(*profile.key_file);
  else if (entry && entry->key_file) p.keys.push_back(*entry->key_file);
  return p;
}

std::vector<std::string> default_identities() {
  std::string base = home_folder() + "/.ssh/";
  return {base + "id_ed25519", base + "id_ecdsa", base + "id_rsa"};
}

bool try_key_files(Conn& c, const std::string& user, const std::vector<std::string>& refs) {
  // libssh picks the RSA signature hash from the server's announced
  // algorithms (server-sig-algs) by itself, once per session.
  for (const auto& ref : refs) {
    // A NUL byte would cut the path short at c_str(), so such a reference is skipped.
    if (ref.find('\0') != std::string::npos) continue;
    cles::Key held;
    KeyPtr owned;
    ssh_key key = nullptr;
    // A reference with the keyring prefix is loaded by name from cles; `held` or `owned` keeps the
    // key alive until the attempt ends.
    if (ref.rfind(kTrousseau, 0) == 0) {
      held = cles::load(ref.substr(std::char_traits<char>::length(kTrousseau)));
      key = held.get();
    } else {
      ssh_key k = nullptr;
      // An encrypted key fails here through no_passphrase and is skipped like an unreadable file.
      if (ssh_pki_import_privkey_file(ref.c_str(), nullptr, no_passphrase, nullptr, &k) == SSH_OK) owned.reset(k);
      key = owned.get();
    }
    if (!key) continue;
    if (ssh_userauth_publickey(c.ssh(), user.c_str(), key) == SSH_AUTH_SUCCESS) return true;
  }
  return false;
}

AgentOutcome try_agent(Conn& c, const std::string& user) {
  // nullopt, meaning the agent could not be listed within the step time, counts as no agent.
  auto ids = agent::list(timing().step);
  if (!ids) return AgentOutcome::NoAgent;
  bool plain = std::any_of(ids->begin(), ids->end(), [](const agent::Identity& i) { return !i.certificate(); });
  // An empty agent also counts as NoAgent, so that the default identity files still get tried; an
  // agent holding only certificates yields Refused without asking the server.
  if (ids->empty()) return AgentOutcome::NoAgent;
  if (!plain) return AgentOutcome::Refused;
  // The agent signs through libssh's own client of the same socket.
  return ssh_userauth_agent(c.ssh(), user.c_str()) == SSH_AUTH_SUCCESS ? AgentOutcome::Accepted : AgentOutcome::Refused;
}

bool try_password(Conn& c, const std::string& user, const std::string& password) {
  ssh_session s = c.ssh();
  // A plain password is tried first, then keyboard-interactive, where every prompt of a round
  // receives the same password.
  if (ssh_userauth_password(s, user.c_str(), password.c_str()) == SSH_AUTH_SUCCESS) return true;
  int rc = ssh_userauth_kbdint(s, user.c_str(), nullptr);
  int answers = 0;
  for (;;) {
    if (rc == SSH_AUTH_SUCCESS) return true;
    // Up to three rounds are answered. Example: if the server still sends a fourth round of
    // prompts, the result is false.
    if (rc != SSH_AUTH_INFO || answers >= 3) return false;
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i)
      if (ssh_userauth_kbdint_setanswer(s, unsigned(i), password.c_str()) < 0) return false;
    ++answers;
    rc = ssh_userauth_kbdint(s, user.c_str(), nullptr);
  }
}

Opened open_session(App& app, const std::string& client_id, std::optional<std::string> password) {
  (void)app;
  // Only the matching profile is copied out, and the loaded list is dropped.
  std::vector<clients::Client> profiles = clients::load();
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const auto& c) { return c.id == client_id; });
  if (it == profiles.end()) throw Error("Client introuvable");
  clients::Client profile = *it;
  profiles.clear();
  if (profile.protocol != "sftp") throw Error("Ce client n'est pas en SFTP.");

  Params p = settle(profile, import::ssh_hosts());
  check_arg(p.host);
  check_arg(p.user);
  check_arg(profile.path);

  // 1. TCP connection and SSH handshake, 15 s in all.
  auto until = Clock::now() + timing().connect;
  std::string why;
  int fd = tcp_connect(p.host, p.port, until, why);
  if (fd < 0) {
    if (why.empty()) throw no_answer(p);
    throw cannot_connect(p, why);
  }
  // From here on, Conn owns the socket.
  auto conn = std::make_shared<Conn>(fd);
  {
    // The handshake gets only what remains of the connect budget after TCP.
    auto d = conn->deadline(milliseconds(remaining_ms(until)));
    ssh_session s = conn->ssh();
    int off = 0;
    long libssh_timeout = 3600;  // the watchdog keeps the real limits
    // Config processing is off because settle has already applied the matching host entry.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &libssh_timeout);
    if (p.host.find('@') == std::string::npos) ssh_options_set(s, SSH_OPTIONS_HOST, p.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &p.port);
    if (!p.user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, p.user.c_str());
    std::string home = home_folder();
    // libssh reads this only to prefer the host key algorithms already known.
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, (home + "/.ssh/known_hosts").c_str());
    // Only the user's known_hosts feeds libssh's algorithm preference; check_host_key does the
    // actual check.
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // libssh's own set, AES-GCM first: with AES-NI it costs both sides far
    // less per packet than ChaCha20-Poly1305, which libssh sets up anew for
    // every packet. A server without it still gets the others.
    const char* ciphers =
        "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    int rc = ssh_connect(s);
    // Checked before rc, so a handshake cut off by the watchdog reads as silence rather than as
    // libssh's error.
    if (d.expired()) throw no_answer(p);
    if (rc != SSH_OK) throw cannot_connect(p, err(s));
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK) throw cannot_connect(p, err(s));
    KeyPtr key(raw);
    HostCheck hc = check_host_key(home, p.host, p.port, key.get());
    if (!hc.accepted()) throw cannot_connect(p, "Server host key refused: " + hc.text);
    if (d.expired()) throw no_answer(p);
  }

  // 2. Authentication, 20 s a step.
  auto step = [&](const char* what, auto fn) {
    auto d = conn->deadline(timing().step);
    auto r = fn();
    if (d.expired()) throw step_timeout(p, what);
    return r;
  };
  std::optional<std::string> kept;
  bool authed = step(kStepKey, [&] { return try_key_files(*conn, p.user, p.keys); });
  if (!authed) {
    AgentOutcome a = step(kStepAgent, [&] { return try_agent(*conn, p.user); });
    authed = a == AgentOutcome::Accepted;
    // Default identities are tried only when there is no agent, and those already tried as the
    // configured key are left out; an agent that refused skips them.
    if (a == AgentOutcome::NoAgent) {
      std::vector<std::string> defaults;
      for (auto& f : default_identities())
        if (std::find(p.keys.begin(), p.keys.end(), f) == p.keys.end()) defaults.push_back(f);
      authed = step(kStepKey, [&] { return try_key_files(*conn, p.user, defaults); });
    }
  }
  if (!authed) {
    bool given = password.has_value();
    // A given password takes precedence over the stored one. With neither, the error text asks for
    // one. A refused stored password gives the same text, while a refused given one gives the
    // refused text.
    std::optional<std::string> pw = given ? std::move(password) : clients::password_get(profile.id);
    if (!pw) throw Error("MOT_DE_PASSE");
    if (!step(kStepPassword, [&] { return try_password(*conn, p.user, *pw); }))
      throw Error(given ? "MOT_DE_PASSE_REFUSE" : "MOT_DE_PASSE");
    // The password is stored only once the server has accepted it; a failure to store it does not
    // fail the connection.
    if (given) {
      try {
        clients::password_set(profile.id, *pw);
      } catch (const std::exception&) {
        // kept in memory all the same
      }
    }
    kept = std::move(pw);
  }

  // 3. The SFTP session and the start folder, 20 s.
  std::string root;
  {
    auto d = conn->deadline(timing().step);
    try {
      {
        ssh_session s = conn->ssh();
        // On failure the channel is freed before the throw, since no one else holds it yet.
        ssh_channel ch = ssh_channel_new(s);
        if (!ch) throw Error(err(s));
        if (ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
          std::string e = err(s);
          ssh_channel_free(ch);
          throw Error(e);
        }
        // From here on the connection's thread alone drives the session.
        conn->start(ch);
        conn->sftp().init();
      }
      // With no start folder set, the server's "." is resolved.
      if (profile.path.empty()) {
        root = conn->realpath(".");
      } else {
        try {
          root = conn->realpath(profile.path);
        } catch (const Error&) {
          // A configured path that cannot be resolved is used as written, unless the deadline has
          // passed.
          if (d.expired()) throw;
          root = profile.path;
        }
      }
    } catch (const Error&) {
      // Any error after the deadline has passed is reported as the SFTP step timing out.
      if (d.expired()) throw step_timeout(p, kStepSftp);
      throw;
    }
    if (d.expired()) throw step_timeout(p, kStepSftp);
  }
  return Opened{std::move(conn), std::move(root), std::move(kept)};
}

}  // namespace velmor::sftp
