#include "agents/agents.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "clients/store.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/spawn.hpp"

namespace velmor::agents {

namespace {

constexpr const char* kFile = "agents.json";

// The probe script: each argument tested whole as one command name.
constexpr const char* kScript =
    "for p; do if [ -n \"$p\" ] && command -v -- \"$p\" >/dev/null 2>&1; then echo 1; else echo 0; fi; done";

std::string text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw std::runtime_error(std::string("missing field `") + key + "`");
  if (!it->is_string())
    throw std::runtime_error("invalid type: " + detail::describe(*it) + ", expected a string for field `" + key + "`");
  return it->get<std::string>();
}

std::string trim_ascii(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Runs the shell in a session of its own (an interactive shell must not take
// over the application's terminal), stdin and stderr on the null device.
// Returns false when it could not start or outran the limit.
bool run_probe(const std::string& shell, const std::vector<std::string>& args, std::chrono::milliseconds limit,
               std::string& out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  Fd from(p[0]), to(p[1]);
  Spawn sp;
  sp.program = shell;
  sp.args = args;
  sp.out = to.get();
  sp.session = true;
  pid_t pid = -1;
  int rc = spawn(sp, pid);
  to.reset();
  if (rc != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
  };
  bool in_time = true;
  char buf[4096];
  for (;;) {
    pollfd pf{from.get(), POLLIN, 0};
    int n = ::poll(&pf, 1, left());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      in_time = false;
      break;
    }
    ssize_t r = ::read(from.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (out.size() < (1u << 20)) out.append(buf, size_t(r));
  }
  from.reset();
  int status = 0;
  while (in_time) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) return true;
    if (left() == 0) {
      in_time = false;
      break;
    }
    ::usleep(10000);
  }
  // Too slow: the whole session goes (the shell and what its start-up files ran).
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace

void from_json(const Json& j, Agent& a) {
  if (!j.is_object()) throw std::runtime_error("invalid type: " + detail::describe(j) + ", expected struct Agent");
  Agent out;
  out.id = text_member(j, "id");
  out.name = text_member(j, "name");
  out.command = text_member(j, "command");
  out.branchement = text_member(j, "branchement");
  a = std::move(out);
}

Agent defaults(const std::string& id, const std::string& name, const std::string& command) {
  return {id, name, command, id};
}

std::vector<Agent> parse(const std::string& text) {
  Json doc = clients::parse_strict_json(text);
  if (!doc.is_array()) throw Error("invalid type: " + detail::describe(doc) + ", expected a sequence");
  std::vector<Agent> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    try {
      out.push_back(doc[i].get<Agent>());
    } catch (const std::exception& e) {
      throw Error(std::string(e.what()) + " in record " + std::to_string(i + 1));
    }
  }
  return out;
}

std::vector<Agent> list() {
  std::string path = clients::config_file(kFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {defaults("claude", "Claude Code", "claude"), defaults("opencode", "OpenCode", "opencode")};
  std::string text;
  clients::read_whole(path, text);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    throw Error("stream did not contain valid UTF-8");
  return parse(text);
}

std::vector<Agent> save(std::vector<Agent> agents) {
  uint64_t ms = now_ms();
  for (size_t i = 0; i < agents.size(); ++i) {
    Agent& a = agents[i];
    a.name = clients::trim(a.name);
    a.command = clients::trim(a.command);
    if (a.name.empty() || a.command.empty()) throw Error("Chaque assistant a besoin d'un nom et d'une commande.");
    if (!a.branchement.empty() && a.branchement != "claude" && a.branchement != "opencode")
      throw Error("Branchement inconnu : " + a.branchement);
    if (a.id.empty()) a.id = "agent:" + std::to_string(ms) + ":" + std::to_string(i);
  }
  Json arr = Json::array();
  for (const auto& a : agents) arr.push_back(Json(a));
  std::string text;
  try {
    text = arr.dump(2, ' ', false);
  } catch (const std::exception& e) {
    throw Error(clients::json_message(e));
  }
  std::lock_guard<std::mutex> lock(clients::file_lock(kFile));
  // Owner only: the list holds command lines the user types nowhere else.
  std::string path = clients::config_file(kFile);
  // The rename keeps the former file's mode: make that owner only first.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) ::chmod(path.c_str(), 0600);
  clients::write_file_safely(path, text, 0600);
  return agents;
}

std::vector<bool> installed_with(const std::string& shell, const std::vector<std::string>& commands,
                                 std::chrono::milliseconds limit) {
  std::vector<std::string> args = {"-i", "-l", "-c", kScript, "sh"};
  bool nul = false;
  for (const auto& c : commands) {
    nul |= c.find('\0') != std::string::npos;
    args.push_back(c);
  }
  std::vector<bool> all_true(commands.size(), true);
  std::string out;
  if (nul || !run_probe(shell, args, limit, out)) return all_true;
  std::vector<bool> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    lines.push_back(trim_ascii(line) == "1");
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.size() < commands.size()) return all_true;
  // Start-up files may print before the script: its answers are the last lines.
  return std::vector<bool>(lines.end() - static_cast<std::ptrdiff_t>(commands.size()), lines.end());
}

std::vector<bool> installed(const std::vector<std::string>& commands, std::chrono::milliseconds limit) {
  const char* s = std::getenv("SHELL");
  std::string shell = s && *s && g_utf8_validate(s, -1, nullptr) ? s : "";
  if (shell.empty()) {
    // The account's shell when the environment does not say (zsh is not a
    // given on Linux); a shell that cannot start counts everything installed.
    passwd* pw = ::getpwuid(::getuid());
    shell = pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  }
  return installed_with(shell, commands, limit);
}

void register_commands(Dispatcher& d) {
  // The configuration files' lane: reads and writes in the order asked.
  d.add("agents_list", Lane{"agents"}, {}, [](Call&) { return Json(list()); });
  d.add<std::vector<Agent>>("agents_save", Lane{"agents"}, {"agents"},
                            [](Call&, std::vector<Agent> agents) { return Json(save(std::move(agents))); });
  // The login shell may be slow to start: off the main thread, under a limit.
  d.add<std::vector<std::string>>("agents_installed", Runs::Runtime, {"commands"},
                                  [](Call&, std::vector<std::string> commands) { return Json(installed(commands)); });
}

}  // namespace velmor::agents
