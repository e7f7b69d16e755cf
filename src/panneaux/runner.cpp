/*
 * Starts one program without a shell and collects what it prints. lancer bounds the delay and
 * learns the login PATH once through path_utilisateur, which probes the user's shell with
 * sonder_path. lancer_avec then finds the program with trouver and builds its environment.
 * demarrer opens the pipes and spawns the child. attendre feeds the input and drains both outputs
 * in a single poll loop until the child is reaped or the deadline passes. texte_sortie turns each
 * capped stream into text. Enfant owns the child, so every exit path kills and reaps it.
 */
#include "panneaux/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/spawn.hpp"
#include "fs/codec.hpp"
#include "panneaux/files.hpp"

extern char** environ;

namespace velmor::panneaux {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Examples: 0 gives 1, 30 stays 30, and 5000 gives 3600.
uint64_t borne_delai(uint64_t delai_s) {
  if (delai_s == 0) return 1;
  return delai_s > 3600 ? 3600 : delai_s;
}

namespace {

// A pipe whose ends are close-on-exec; the parent's end is non-blocking.
void pipe_pour(Fd& parent, Fd& child, bool parent_reads) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw Error(fs::err(errno));
  parent.reset(parent_reads ? p[0] : p[1]);
  child.reset(parent_reads ? p[1] : p[0]);
  ::fcntl(parent.get(), F_SETFL, ::fcntl(parent.get(), F_GETFL) | O_NONBLOCK);
}

// A started child: killed and reaped when dropped before it has been waited for.
struct Enfant {
  pid_t pid = -1;
  bool fini = false;
  int statut = 0;
  bool groupe = false;  // its own process group, killed as a whole
  Fd pidfd;
  Enfant() = default;
  Enfant(const Enfant&) = delete;
  Enfant& operator=(const Enfant&) = delete;
  ~Enfant() { tuer(); }
  void tuer() {
    if (pid <= 0 || fini) return;
    ::kill(groupe ? -pid : pid, SIGKILL);
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
    fini = true;
  }
  // True once the child has ended (reaped).
  bool verifier() {
    if (fini) return true;
    int st = 0;
    // WNOHANG returns 0 while the child runs. Only a return equal to pid stores the status; a
    // failed call leaves fini false.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      statut = st;
      fini = true;
    }
    return fini;
  }
};

struct Lancement {
  std::string programme;
  std::vector<std::string> args;  // without the program's own name
  std::vector<std::string> env;   // NAME=VALUE
  std::string dossier;            // empty: the application's own
  bool avec_stdin = false;        // a pipe, else the null device
  bool erreurs_captees = true;    // a pipe, else the null device
  bool session = false;           // a new session: no terminal, own process group
};

struct Tubes {
  Fd in, out, err;
};

// Starts the child; errors are the system's text.
int demarrer(const Lancement& l, Enfant& e, Tubes& t) {
  Fd in_c, out_c, err_c;
  if (l.avec_stdin) pipe_pour(t.in, in_c, false);
  pipe_pour(t.out, out_c, true);
  if (l.erreurs_captees) pipe_pour(t.err, err_c, true);

  Spawn sp{l.programme, l.args, l.env, l.dossier, in_c.get(), out_c.get(), err_c.get(), l.session};
  pid_t pid = -1;
  int rc = spawn(sp, pid);
  if (rc != 0) return rc;
  e.pid = pid;
  e.groupe = l.session;
  // The process descriptor becomes readable when the child ends, so poll can wake on exit. When it
  // cannot be opened, attendre falls back to checking waitpid every 20 ms.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    e.pidfd.reset(pfd);
  }
  return 0;
}

// data holds at most the cap, while total counts every byte read. That lets texte_sortie tell
// whether anything was dropped.
struct Flux {
  Fd* fd;
  std::string data;
  uint64_t total = 0;
};

// Reads what is there; false at the end of the stream.
bool lire_flux(Flux& f, size_t max) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(f.fd->get(), buf, sizeof buf);
    if (r > 0) {
      f.total += static_cast<uint64_t>(r);
      if (f.data.size() < max) f.data.append(buf, std::min(static_cast<size_t>(r), max - f.data.size()));
      continue;
    }
    if (r == 0) {
      f.fd->reset();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    throw Error(fs::err(errno));
  }
}

// One loop for everything: the input is written while both outputs are read,
// so a child that answers before it has read all its input never stalls us.
// Returns false when the limit came first.
bool attendre(Enfant& e, Tubes& t, const std::string* entree, Flux& out, Flux& err, Clock::time_point fin, size_t max) {
  size_t ecrit = 0;
  // An empty input closes stdin before the loop, so the child sees end of input at once. When
  // entree is null there is no stdin pipe to poll.
  if (entree && entree->empty()) t.in.reset();
  for (;;) {
    if (e.pidfd.get() < 0) e.verifier();
    // Done only when the child is reaped and both outputs have reached end of stream. A stderr
    // that was never captured counts as ended from the start.
    if (e.fini && t.out.get() < 0 && t.err.get() < 0) return true;
    auto now = Clock::now();
    // The deadline is checked before each poll, so a limit reached inside poll is noticed on the
    // next turn.
    if (now >= fin) return false;
    pollfd p[4];
    int n = 0, i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
    if (t.in.get() >= 0) p[i_in = n++] = {t.in.get(), POLLOUT, 0};
    if (t.out.get() >= 0) p[i_out = n++] = {t.out.get(), POLLIN, 0};
    if (t.err.get() >= 0) p[i_err = n++] = {t.err.get(), POLLIN, 0};
    if (!e.fini && e.pidfd.get() >= 0) p[i_pid = n++] = {e.pidfd.get(), POLLIN, 0};
    // ceil keeps 0.3 ms left as 1 ms rather than 0, which would spin. Example: 5000 ms left gives
    // 5000 with a process descriptor and 20 without one.
    auto reste = std::chrono::ceil<milliseconds>(fin - now).count();
    // Without a process descriptor the child's end is checked every 20 ms.
    int attente = static_cast<int>(std::min<long long>(reste, e.fini || e.pidfd.get() >= 0 ? INT_MAX : 20));
    int r = ::poll(p, static_cast<nfds_t>(n), attente);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error(fs::err(errno));
    }
    if (i_in >= 0 && p[i_in].revents) {
      // Writes can be partial; ecrit advances by what was taken. The pipe is closed once
      // everything is written, so the child gets end of input.
      ssize_t w = ::write(t.in.get(), entree->data() + ecrit, entree->size() - ecrit);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw Error(fs::err(errno));
      if (w > 0) ecrit += static_cast<size_t>(w);
      if (ecrit == entree->size()) t.in.reset();
    }
    if (i_out >= 0 && p[i_out].revents) lire_flux(out, max);
    if (i_err >= 0 && p[i_err].revents) lire_flux(err, max);
    // A readable process descriptor means the child ended; verifier reaps it and stores the
    // status.
    if (i_pid >= 0 && p[i_pid].revents) e.verifier();
  }
}

// The marker is added only when bytes were dropped. Example: data ends E2 82, two bytes of a
// three-byte sequence. back is 1 and cut stops at E2. The lead E2 needs 3 bytes and back+1 is 2,
// so both bytes go. A complete final sequence is kept.
std::string texte_sortie(Flux& f, size_t max) {
  if (f.total <= max) return lossy(f.data);
  // Cut before a sequence the cap split in two.
  size_t cut = f.data.size(), back = 0;
  while (cut > 0 && back < 3 && (static_cast<unsigned char>(f.data[cut - 1]) & 0xC0) == 0x80) --cut, ++back;
  if (cut > 0 && static_cast<unsigned char>(f.data[cut - 1]) >= 0xC0) {
    unsigned char lead = static_cast<unsigned char>(f.data[cut - 1]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (back + 1 < need) f.data.resize(cut - 1);
  }
  return lossy(f.data) + kTronque;
}

// Arguments reach the system as C strings, which end at the first NUL.
bool nul_dans(const std::string& s) { return s.find('\0') != std::string::npos; }

// Resolves a relative program against the application's working folder. If getcwd fails, the path
// stays relative.
std::string absolu(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return p;
  return joindre(buf, p);
}

}  // namespace

// Example: "ls" with path "/usr/local/bin:/usr/bin" gives "/usr/local/bin/ls" when that is a
// regular file, else "/usr/bin/ls". An empty segment joins to the bare name. Only regular-file
// status is checked. An empty name never matches, so it throws.
std::string trouver(const std::string& nom, const std::string& dossier, const std::string& path) {
  if (!nom.empty() && (nom[0] == '~' || nom[0] == '/')) return etendre(nom);
  if (nom.find('/') != std::string::npos || nom.find('\\') != std::string::npos) return joindre(dossier, nom);
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string cand = joindre(dir, nom);
    struct stat st;
    if (!nom.empty() && ::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cand;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  throw Error("Commande introuvable : " + nom);
}

// The shell runs as a login, interactive shell and prints PATH between markers, so any text its
// start-up files print around it is ignored. Failures inside attendre count as running out of
// time. When the time runs out, Enfant's destructor kills the whole group. With only the first
// marker found, the rest of the output is taken.
std::string sonder_path(const std::string& shell, const std::string& repli, milliseconds limite) {
  static const std::string kMarque = "__VELMOR__";
  Lancement l;
  l.programme = shell;
  l.args = {"-lic", "printf '__VELMOR__%s__VELMOR__' \"$PATH\""};
  for (char** e = environ; e && *e; ++e) l.env.emplace_back(*e);
  l.erreurs_captees = false;
  // Its own session: an interactive start-up file cannot take the terminal,
  // and whatever it starts is killed with it when it takes too long.
  l.session = true;
  Enfant e;
  Tubes t;
  if (nul_dans(shell) || demarrer(l, e, t) != 0) return repli;
  Flux out{&t.out, {}, 0}, err{&t.err, {}, 0};
  bool a_temps = false;
  try {
    a_temps = attendre(e, t, nullptr, out, err, Clock::now() + limite, 1u << 20);
  } catch (const Error&) {
  }
  if (!a_temps) return repli;
  std::string texte = lossy(out.data);
  size_t a = texte.find(kMarque);
  if (a == std::string::npos) return repli;
  a += kMarque.size();
  size_t b = texte.find(kMarque, a);
  std::string path = texte.substr(a, b == std::string::npos ? std::string::npos : b - a);
  return path.empty() ? repli : path;
}

// call_once runs the probe once per process; concurrent first callers wait for it, for up to 8
// seconds. The fallback is the application's PATH when it is UTF-8, else "". The shell comes from
// SHELL, then the account entry, then /bin/sh.
std::string path_utilisateur() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    const char* p = std::getenv("PATH");
    std::string repli = p && fs::is_utf8(p) ? p : "";
    const char* s = std::getenv("SHELL");
    std::string shell = s && *s && fs::is_utf8(s) ? s : "";
    if (shell.empty()) {
      // The account's shell when the environment does not say.
      if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) shell = pw->pw_shell;
      else shell = "/bin/sh";
    }
    path = sonder_path(shell, repli, std::chrono::seconds(8));
  });
  return path;
}

// ordre keeps each variable at the place it first appeared, and later poser calls change only its
// value. Example: environ holds HOME and PATH, and env is {"FOO": "~/a", "PATH": "/x"}. PATH
// becomes path_login, then "/x", and FOO is appended with its home folder expanded. The caller's
// variables therefore win over the probed PATH.
Resultat lancer_avec(const std::string& dossier, const std::vector<std::string>& commande,
                     const std::map<std::string, std::string>& env, const std::optional<std::string>& stdin_text,
                     milliseconds limite, const std::string& path_login, size_t max_sortie) {
  if (commande.empty()) throw Error("Commande vide");
  std::string dir = etendre(dossier);
  struct stat st;
  if (nul_dans(dir) || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Error("Dossier introuvable : " + dossier);
  std::string programme = trouver(commande[0], dir, path_login);

  Lancement l;
  l.programme = absolu(programme);
  l.args.assign(commande.begin() + 1, commande.end());
  l.dossier = dir;
  l.avec_stdin = stdin_text.has_value();
  std::map<std::string, std::string> vars;
  std::vector<std::string> ordre;
  auto poser = [&](const std::string& k, const std::string& v) {
    if (!vars.count(k)) ordre.push_back(k);
    vars[k] = v;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    // The search starts at 1, so a leading "=" belongs to the name. Entries without "=" are
    // skipped.
    size_t eq = kv.find('=', 1);
    if (eq == std::string::npos) continue;
    poser(kv.substr(0, eq), kv.substr(eq + 1));
  }
  poser("PATH", path_login);
  for (const auto& [k, v] : env) poser(k, v == "~" || v.rfind("~/", 0) == 0 ? etendre(v) : v);
  for (const auto& k : ordre) l.env.push_back(k + "=" + vars[k]);

  bool nul = nul_dans(l.programme);
  for (const auto& a : l.args) nul |= nul_dans(a);
  for (const auto& v : l.env) nul |= nul_dans(v);
  if (nul) throw Error(programme + " : " + "nul byte found in provided data");

  Enfant e;
  Tubes t;
  // debut is taken before the spawn, so both the deadline and duree_ms include start-up.
  auto debut = Clock::now();
  if (int rc = demarrer(l, e, t); rc != 0) throw Error(programme + " : " + fs::err(rc));
  Flux out{&t.out, {}, 0}, err{&t.err, {}, 0};
  bool a_temps = attendre(e, t, stdin_text ? &*stdin_text : nullptr, out, err, debut + limite, max_sortie);
  Resultat r;
  // On timeout code stays empty and both outputs stay empty.
  if (!a_temps) {
    // Only the child is killed; what it started is left alone.
    e.tuer();
    r.delai_depasse = true;
  } else {
    // A child ended by a signal leaves code empty.
    if (WIFEXITED(e.statut)) r.code = WEXITSTATUS(e.statut);
    r.sortie = texte_sortie(out, max_sortie);
    r.erreurs = texte_sortie(err, max_sortie);
  }
  r.duree_ms = static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - debut).count());
  return r;
}

// The folder is checked before path_utilisateur, so a missing folder fails without waiting on the
// first probe. The original dossier is passed on, and lancer_avec expands it again. Example:
// delai_s 0 gives a limit of 1000 ms.
Resultat lancer(const std::string& dossier, const std::vector<std::string>& commande,
                const std::map<std::string, std::string>& env, const std::optional<std::string>& stdin_text,
                uint64_t delai_s, size_t max_sortie) {
  if (commande.empty()) throw Error("Commande vide");
  std::string dir = etendre(dossier);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error("Dossier introuvable : " + dossier);
  milliseconds limite(borne_delai(delai_s) * 1000);
  return lancer_avec(dossier, commande, env, stdin_text, limite, path_utilisateur(), max_sortie);
}

}  // namespace velmor::panneaux
