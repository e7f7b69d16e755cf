// Servers killed at random points during saves and transfers, and load held
// at once, against a private OpenSSH server and the FTP servers of the
// fixtures. After every kill each file on both sides is its old or its new
// version (a partial one only when the answer said so), no temporary file
// takes a target's name, and the next command on the connection works.
//
//   VELMOR_FAULT_KILLS=N   kills per server type (default 50)
//   VELMOR_FAULT_SEED=S    the random points of an earlier run (printed)
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/dispatcher.hpp"
#include "ftp/commands.hpp"
#include "ftp/conn.hpp"
#include "ftp_servers.hpp"
#include "mcp/server.hpp"
#include "mcp/state.hpp"
#include "mcp/tools.hpp"
#include "sftp/commands.hpp"
#include "sftp/wrapper.hpp"
#include "sshd_server.hpp"
#include "support.hpp"
#include "transfert/commands.hpp"

using namespace velmor;
using velmor::test::FtpServers;
using velmor::test::sh;
using velmor::test::sha256_file;
using velmor::test::TempDir;
using Clock = std::chrono::steady_clock;
using velmor::mcp::SortedJson;

namespace {

constexpr const char* kUser = "velmorfault";
constexpr const char* kClient = "fault-test";

struct Servers : test::SshdFtpEnvironment {
  Servers() : SshdFtpEnvironment(kUser, "Pw-fault-1", kClient, "Pannes") {}
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Servers);

uint64_t seed() {
  static const uint64_t s = [] {
    const char* e = std::getenv("VELMOR_FAULT_SEED");
    uint64_t v = e && *e ? std::strtoull(e, nullptr, 10) : std::random_device{}();
    std::printf("fault seed: VELMOR_FAULT_SEED=%llu\n", static_cast<unsigned long long>(v));
    std::fflush(stdout);
    return v;
  }();
  return s;
}

int kills_per_server() {
  const char* e = std::getenv("VELMOR_FAULT_KILLS");
  return e && *e ? std::max(3, std::atoi(e)) : 50;
}

// Pseudo-random letters: content that is valid text in every encoding.
std::string text_of(size_t size, std::mt19937_64& rng) {
  std::string s(size, ' ');
  for (size_t i = 0; i < size; ++i) s[i] = char('a' + rng() % 26);
  for (size_t i = 80; i < size; i += 81) s[i] = '\n';
  return s;
}

// Names of temporary files below a folder.
std::vector<std::string> temps_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).find("kelvaran-tmp") != std::string::npos) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// The processes holding sockets of `port`, from one run of `ss`: those
// holding the listening socket (the listener, and for a moment after each
// fork the new session too) and those of established connections. The watch
// below asks all along: one `ss` a round instead of two, each behind a shell,
// and a pause, leave most of a small machine's second core to the servers and
// the code under test.
struct PortPids {
  std::set<int> listening;
  std::vector<int> established;
};

PortPids port_pids(int port) {
  std::string out;
  sh("exec ss -tanpH '( sport = :" + std::to_string(port) + " )' 2>/dev/null", &out);
  PortPids got;
  std::set<int> established;
  static const std::regex re("pid=(\\d+)");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::set<int>* into = line.rfind("LISTEN", 0) == 0  ? &got.listening
                          : line.rfind("ESTAB", 0) == 0 ? &established
                                                        : nullptr;
    if (!into) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), re), end; it != end; ++it) into->insert(std::stoi((*it)[1]));
  }
  got.established.assign(established.begin(), established.end());
  return got;
}

// The process listening on `port`: the holder of the listening socket whose
// parent does not hold it.
int listener_of(int port) {
  std::set<int> holders = port_pids(port).listening;
  for (int p : holders) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t close = stat.rfind(')');
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 &&
        !holders.count(ppid))
      return p;
  }
  return holders.empty() ? 0 : *holders.begin();
}

// Every process below `root` (read from /proc, quick enough to aim a kill).
std::vector<int> descendants(int root) {
  std::multimap<int, int> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");  // gone meanwhile: empty
      std::string stat;
      std::getline(in, stat);
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1) children.emplace(ppid, pid);
    }
    ::closedir(d);
  }
  std::vector<int> out, todo{root};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Kills what serves every connection to a server: its connections die as
// they would with a server that went away, and the listener stays for the
// reconnection. Asking `ss` takes longer than many of the points a kill
// aims at, so the sessions are watched all along and the last ones seen die
// at once with every process below the listener (pure-ftpd's sessions are
// not below it).
class Killer {
 public:
  explicit Killer(int port)
      : port_(port), listener_(listener_of(port)), watch_([this] {
          while (!stop_) {
            PortPids now = port_pids(port_);
            {
              std::lock_guard<std::mutex> l(m_);
              seen_ = std::move(now.established);
              listening_.insert(now.listening.begin(), now.listening.end());
            }
            // A round as fresh as the two `ss` of before took, at about half
            // the processor time.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
          }
        }) {}
  ~Killer() {
    stop_ = true;
    watch_.join();
  }
  int listener() const { return listener_; }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> l(m_);
    return seen_;
  }
  void kill() {
    std::vector<int> pids = descendants(listener_);
    std::set<int> spare{listener_};
    {
      std::lock_guard<std::mutex> l(m_);
      pids.insert(pids.end(), seen_.begin(), seen_.end());
      // Between accept and fork the listener holds the session's socket: a
      // process ever seen holding the listening socket is never killed (a
      // session caught right after its fork then merely survives this kill).
      spare.insert(listening_.begin(), listening_.end());
    }
    for (int p : pids)
      if (!spare.count(p)) ::kill(p, SIGKILL);
  }

 private:
  int port_, listener_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<int> seen_;
  std::set<int> listening_;
  std::thread watch_;
};

// What one operation ended as, after its kill.
struct Tally {
  int kills = 0;
  int during = 0;        // the kill came before the answer
  int new_ok = 0;        // answered success, the new version there
  int old_err = 0;       // answered an error, the old version there
  int new_err = 0;       // answered an error, the new version there anyway
  int partial_told = 0;  // answered "may be incomplete"
};

std::map<std::string, Tally>& tallies() {
  static std::map<std::string, Tally> t;
  return t;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(work.path().c_str(), 0777);
    sftps = std::make_shared<sftp::Sftps>();
    ftps = std::make_shared<ftp::Ftps>();
    transfers = std::make_shared<transfert::Transfers>();
    sftp::register_commands(d, sftps);
    ftp::register_commands(d, ftps);
    transfert::register_commands(d, transfers, sftps, ftps);
  }
  void TearDown() override {
    if (sconn) sftp::disconnect(*sftps, sconn);
  }
  uint32_t sftp_conn() {
    if (!sconn) sconn = sftp::connect(t.app, *sftps, kClient, std::nullopt).conn;
    return sconn;
  }
  uint32_t ftp_conn(FtpServers::Which w) { return test::register_ftp(*ftps, Servers::ftp, w); }
  // Saves and transfers into `dir` on the SSH server while it is killed at
  // random points; `second` (if any) is a hard link to each target.
  void kill_ssh_server(std::mt19937_64& rng, const std::string& name, const std::string& dir,
                       const std::string& second);

  // The final state of transfer `id` and its error text.
  std::pair<std::string, std::string> wait_end(uint32_t id) {
    auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
      std::optional<Json> last;
      for (auto& [name, p] : t.events.snapshot())
        if (name == "transfert" && p["id"] == id) {
          std::string s = p["state"];
          if (s == "fini" || s == "annule" || s == "erreur") last = p;
        }
      if (last && !transfers->running.find(id))
        return {(*last)["state"], last->contains("error") && (*last)["error"].is_string() ? (*last)["error"] : ""};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "transfer " << id << " did not end";
    return {"", ""};
  }

  test::TestApp t;
  Dispatcher d{t.app};
  std::shared_ptr<sftp::Sftps> sftps;
  std::shared_ptr<ftp::Ftps> ftps;
  std::shared_ptr<transfert::Transfers> transfers;
  uint32_t sconn = 0;
  TempDir work;
};

// One side of the kills: how a save is asked, how a transfer is started, where
// the server keeps its files, whose processes die and what answers next.
struct Side {
  std::string name;                // "sftp", "ftp/pure-ftpd"...
  std::string protocol;            // for transfer_start
  uint32_t conn = 0;               // the registered connection
  std::string remote_dir;          // as the server names it
  std::string disk_dir;            // the same folder on this machine
  Killer* killer = nullptr;        // kills the server's sessions
  std::function<void()> own;       // files on disk handed to the server
  std::string save_cmd, list_cmd;  // "sftp_write", "sftp_list"
  std::string incomplete;          // what a save says of a partial file
  std::string second_name;         // a hard link to the target on disk: in-place writes
};

// The temporary file an error names as keeping the complete new version.
std::string kept_in(const std::string& error) {
  size_t at = error.find("gardée dans « ");
  if (at == std::string::npos) return "";
  at += std::string("gardée dans « ").size();
  size_t end = error.find(" »", at);
  return end == std::string::npos ? "" : error.substr(at, end - at);
}

// Kills the server `kills` times, rotating over save, upload and download.
void kill_loop(Dispatcher& d, transfert::Transfers& transfers, const Side& s, const std::string& local_dir, int kills,
               std::mt19937_64& rng, const std::function<std::pair<std::string, std::string>(uint32_t)>& wait_end) {
  const std::string target = s.disk_dir + "/f.txt";
  const std::string remote_target = s.remote_dir + "/f.txt";
  test::write_file(target, "first version\n");
  s.own();
  if (!s.second_name.empty()) {
    ASSERT_EQ(::link(target.c_str(), s.second_name.c_str()), 0);
  }
  // A save without a kill first: how long one takes sets where kills land.
  std::string content = text_of(1u << 20, rng);
  auto t0 = Clock::now();
  Answer a = test::call(d, s.save_cmd,
                        {{"conn", s.conn},
                         {"path", remote_target},
                         {"content", content},
                         {"encoding", "utf-8"},
                         {"expectedMtime", nullptr}});
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
  const double save_us = double(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());

  for (int i = 0; i < kills; ++i) {
    const int op = i % 3;  // save, upload, download
    const char* op_name = op == 0 ? "save" : op == 1 ? "upload" : "download";
    SCOPED_TRACE(s.name + " " + op_name + " #" + std::to_string(i));
    Tally& tally = tallies()[s.name + " " + op_name];
    ++tally.kills;
    std::string old_hash, new_hash, checked;
    std::atomic<bool> answered{false}, killed_before{false};
    std::string state, error;
    if (op == 0) {
      checked = target;
      old_hash = sha256_file(target);
      content = text_of(size_t(64 << 10) + rng() % (2u << 20), rng);
      std::string new_path = local_dir + "/expected";
      test::write_file(new_path, content);
      new_hash = sha256_file(new_path);
      // The calibration save was 1 MiB: the delay scales with the size.
      auto delay = std::chrono::microseconds(
          uint64_t(double(rng() % 1000) / 1000.0 * save_us * 1.2 * double(content.size()) / double(1u << 20)));
      std::thread killer([&, delay] {
        std::this_thread::sleep_for(delay);
        killed_before = !answered.load();
        s.killer->kill();
      });
      Answer got = test::call(d, s.save_cmd,
                              {{"conn", s.conn},
                               {"path", remote_target},
                               {"content", content},
                               {"encoding", "utf-8"},
                               {"expectedMtime", nullptr}});
      answered = true;
      killer.join();
      state = got.kind == Answer::Kind::Json ? "fini" : "erreur";
      error = got.kind == Answer::Kind::Json ? "" : got.text;
    } else {
      const bool upload = op == 1;
      // FTP transfers are larger: the watch needs some time to see their session.
      const uint64_t size = s.protocol == "ftp" ? (4u << 20) + rng() % (20u << 20) : (256u << 10) + rng() % (6u << 20);
      const std::string src_file = upload ? local_dir + "/up/f.txt" : target;
      checked = upload ? target : local_dir + "/down/f.txt";
      sh("mkdir -p " + test::quote(local_dir + "/up") + " " + test::quote(local_dir + "/down"));
      if (!upload && ::access(checked.c_str(), F_OK) != 0) test::write_file(checked, "old local\n");
      old_hash = sha256_file(checked);
      test::write_random(src_file, size, rng());
      if (!upload) s.own();
      new_hash = sha256_file(src_file);
      const uint64_t at = rng() % size;
      const std::vector<int> before = s.killer->seen();
      Answer started =
          test::call(d, "transfer_start",
                     {{"protocol", s.protocol},
                      {"conn", s.conn},
                      {"upload", upload},
                      {"sources", Json::array({Json{{"path", upload ? src_file : remote_target}, {"is_dir", false}}})},
                      {"target", upload ? s.remote_dir : local_dir + "/down"},
                      {"label", "Pannes"}});
      ASSERT_EQ(started.kind, Answer::Kind::Json) << started.text;
      uint32_t id = Json::parse(started.text).get<uint32_t>();
      // An FTP transfer has a session of its own: the kill waits until it is
      // known, then aims at the byte count (at once when that is past).
      auto known = [&] {
        for (int p : s.killer->seen())
          if (std::find(before.begin(), before.end(), p) == before.end()) return true;
        return false;
      };
      while (s.protocol == "ftp" && !known() && transfers.running.find(id))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (auto p = transfers.running.find(id)) {
        while (p->bytes->load() < at && transfers.running.find(id))
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      killed_before = transfers.running.find(id) != nullptr;
      s.killer->kill();
      std::tie(state, error) = wait_end(id);
    }
    if (killed_before) ++tally.during;

    // The file is the old or the new version; partial only when said so.
    std::string now = sha256_file(checked);
    bool told = !s.incomplete.empty() && error.find(s.incomplete) != std::string::npos;
    if (state == "fini") {
      EXPECT_EQ(now, new_hash) << "a success left another version";
      ++tally.new_ok;
    } else {
      EXPECT_EQ(state, "erreur");
      if (told) ++tally.partial_told;
      else if (now == new_hash) ++tally.new_err;
      else {
        EXPECT_EQ(now, old_hash) << "a failure (" << error << ") left neither version";
        ++tally.old_err;
      }
    }
    // A failed copy in place keeps the complete new version where it says.
    if (std::string kept = kept_in(error); !kept.empty()) {
      EXPECT_TRUE(told) << error;
      EXPECT_EQ(sha256_file(kept), new_hash) << error;
      ::unlink(kept.c_str());
    }
    if (!s.second_name.empty()) {
      struct stat a {
      }, b{};
      ::stat(target.c_str(), &a);
      ::stat(s.second_name.c_str(), &b);
      EXPECT_EQ(a.st_ino, b.st_ino) << "the target lost its second name";
      EXPECT_EQ(a.st_nlink, 2u);
    }
    // No temporary file has taken the target's name; none stays here.
    for (const std::string& dir : {s.disk_dir, local_dir + "/down"})
      for (const std::string& n : temps_in(dir)) EXPECT_NE(n, "f.txt");
    EXPECT_TRUE(temps_in(local_dir + "/down").empty());
    // The next command on the connection is answered.
    Answer next = test::call(d, s.list_cmd, {{"conn", s.conn}, {"path", s.remote_dir}});
    EXPECT_EQ(next.kind, Answer::Kind::Json) << next.text;
  }
  // A last save and upload with no kill clear what cut attempts left on the
  // server.
  std::string last = text_of(1000, rng);
  Answer fin = test::call(d, s.save_cmd,
                          {{"conn", s.conn},
                           {"path", remote_target},
                           {"content", last},
                           {"encoding", "utf-8"},
                           {"expectedMtime", nullptr}});
  EXPECT_EQ(fin.kind, Answer::Kind::Json) << fin.text;
  test::write_random(local_dir + "/up/f.txt", 1000, 1);
  Answer up = test::call(d, "transfer_start",
                         {{"protocol", s.protocol},
                          {"conn", s.conn},
                          {"upload", true},
                          {"sources", Json::array({Json{{"path", local_dir + "/up/f.txt"}, {"is_dir", false}}})},
                          {"target", s.remote_dir},
                          {"label", "Pannes"}});
  ASSERT_EQ(up.kind, Answer::Kind::Json) << up.text;
  EXPECT_EQ(wait_end(Json::parse(up.text).get<uint32_t>()).first, "fini");
  EXPECT_EQ(sha256_file(target), sha256_file(local_dir + "/up/f.txt"));
  EXPECT_EQ(temps_in(s.disk_dir), std::vector<std::string>{}) << "temporary files left on " << s.name;
}

void print_tallies() {
  std::printf("%-24s %6s %7s %7s %8s %8s %8s\n", "server / operation", "kills", "during", "new ok", "old err",
              "new err", "partial");
  for (auto& [k, v] : tallies())
    std::printf("%-24s %6d %7d %7d %8d %8d %8d\n", k.c_str(), v.kills, v.during, v.new_ok, v.old_err, v.new_err,
                v.partial_told);
  std::fflush(stdout);
}

void Faults::kill_ssh_server(std::mt19937_64& rng, const std::string& name, const std::string& dir,
                             const std::string& second) {
  Side s;
  s.name = name;
  s.protocol = "sftp";
  s.conn = sftp_conn();
  s.disk_dir = dir;
  s.remote_dir = s.disk_dir;
  s.second_name = second;
  sh("mkdir -m 777 " + test::quote(s.disk_dir));
  Killer killer(Servers::ssh->port);
  ASSERT_NE(killer.listener(), 0);
  s.killer = &killer;
  s.own = [dir] { sh("chown -R " + std::string(kUser) + " " + test::quote(dir)); };
  s.save_cmd = "sftp_write";
  s.list_cmd = "sftp_list";
  s.incomplete = "peut-être incomplet";
  sh("mkdir -p -m 777 " + test::quote(work / "local"));
  kill_loop(d, *transfers, s, work / "local", kills_per_server(), rng, [this](uint32_t id) { return wait_end(id); });
  print_tallies();
}

TEST_F(Faults, SshServerKilledDuringSavesAndTransfers) {
  std::mt19937_64 rng(seed());
  kill_ssh_server(rng, "sftp/openssh", work / "remote", "");
}

// The same with a target that has a second name: saves and uploads copy the
// complete temporary file into it in place.
TEST_F(Faults, SshServerKilledDuringInPlaceSavesAndUploads) {
  std::mt19937_64 rng(seed() + 2);
  kill_ssh_server(rng, "sftp/openssh in place", work / "linked", work / "second-name");
}

TEST_F(Faults, FtpServersKilledDuringSavesAndTransfers) {
  std::mt19937_64 rng(seed() + 1);
  int total = kills_per_server();
  for (auto w : {FtpServers::Pure, FtpServers::Vs}) {
    Side s;
    s.name = std::string("ftp/") + FtpServers::name(w);
    s.protocol = "ftp";
    s.conn = ftp_conn(w);
    s.remote_dir = "/kills";
    s.disk_dir = Servers::ftp.root(w) + "/kills";
    sh("rm -rf " + test::quote(s.disk_dir) + " && mkdir -p " + test::quote(s.disk_dir));
    Servers::ftp.own(w);
    Killer killer(Servers::ftp.port(w));
    ASSERT_NE(killer.listener(), 0);
    s.killer = &killer;
    s.own = [w] { Servers::ftp.own(w); };
    s.save_cmd = "ftp_write";
    s.list_cmd = "ftp_list";
    s.incomplete = "peut-être incomplet";
    std::string local = work / (std::string("local-") + FtpServers::name(w));
    sh("mkdir -m 777 " + test::quote(local));
    // Half the kills on each server.
    int kills = w == FtpServers::Pure ? total - total / 2 : total / 2;
    kill_loop(d, *transfers, s, local, kills, rng, [this](uint32_t id) { return wait_end(id); });
  }
  print_tallies();
}

// ---- load, without timing: everything answered, every byte arrived

TEST_F(Faults, HundredMcpClientsAtOnceAreAllAnswered) {
  const std::string root = work / "mcp";
  sh("mkdir -p " + test::quote(root + "/w"));
  for (int i = 0; i < 10; ++i)
    test::write_file(root + "/f" + std::to_string(i) + ".txt", "ligne " + std::to_string(i) + "\n");
  sh("chown -R " + std::string(kUser) + " " + test::quote(root));
  auto state = std::make_shared<mcp::Mcp>(sftps, ftps);
  mcp::Server server(t.app, state);
  ASSERT_FALSE(server.start());
  const std::string token = mcp::new_token();
  state->add_session(token, {root, "Pannes", place::Target::sftp(sftp_conn())});
  constexpr int kClients = 100;
  std::vector<std::string> got(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      httplib::Client http("127.0.0.1", server.port());
      http.set_read_timeout(120, 0);
      SortedJson call =
          c % 3 == 0 ? SortedJson{{"name", "lister"}, {"arguments", SortedJson::object()}}
          : c % 3 == 1
              ? SortedJson{{"name", "lire"}, {"arguments", {{"chemin", "f" + std::to_string(c % 10) + ".txt"}}}}
              : SortedJson{
                    {"name", "ecrire"},
                    {"arguments",
                     {{"chemin", "w/c" + std::to_string(c) + ".txt"}, {"contenu", "client " + std::to_string(c)}}}};
      SortedJson body = {{"jsonrpc", "2.0"}, {"id", c}, {"method", "tools/call"}, {"params", call}};
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      auto r = http.Post("/mcp", {{"Authorization", "Bearer " + token}}, body.dump(), "application/json");
      got[size_t(c)] = r ? std::to_string(r->status) + " " + r->body : "no answer";
    });
  for (auto& th : clients) th.join();
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    const std::string& g = got[size_t(c)];
    ASSERT_EQ(g.substr(0, 4), "200 ") << g;
    SortedJson r = SortedJson::parse(g.substr(4));
    ASSERT_EQ(r["id"], c) << g;
    EXPECT_FALSE(r["result"].value("isError", false)) << g;
    std::string text = r["result"]["content"][0]["text"];
    if (c % 3 == 0) {
      EXPECT_NE(text.find("f9.txt"), std::string::npos) << text;
    } else if (c % 3 == 1) {
      EXPECT_NE(text.find("ligne " + std::to_string(c % 10)), std::string::npos) << text;
    } else {
      EXPECT_EQ(test::read_file(root + "/w/c" + std::to_string(c) + ".txt"), "client " + std::to_string(c));
    }
  }
}

TEST_F(Faults, TenSftpAndFtpTransfersAtOnceAllArriveIntact) {
  auto w = FtpServers::Pure;
  uint32_t fc = ftp_conn(w);
  uint32_t sc = sftp_conn();
  const std::string sdisk = work / "s-remote", fdisk = Servers::ftp.root(w) + "/ten-mixed", local = work / "l";
  sh("mkdir -p " + test::quote(sdisk) + " " + test::quote(fdisk) + " " + test::quote(local + "/src") + " " +
     test::quote(local + "/dst"));
  struct Job {
    uint32_t id;
    std::string source_disk, dest_disk;
  };
  std::vector<std::tuple<bool, bool, std::string, std::string, std::string, std::string>> plan;  // sftp, up, ...
  for (int i = 0; i < 10; ++i) {
    bool on_sftp = i % 2 == 0, up = (i / 2) % 2 == 0;
    std::string name = "x" + std::to_string(i) + ".bin";
    std::string rdisk = on_sftp ? sdisk : fdisk, rname = on_sftp ? sdisk : "/ten-mixed";
    std::string src_disk = up ? local + "/src/" + name : rdisk + "/" + name;
    test::write_random(src_disk, (uint64_t(1 + (i * 7) % 10) << 20) + uint64_t(i), uint64_t(100 + i));
    plan.emplace_back(on_sftp, up, up ? src_disk : rname + "/" + name, up ? rname : local + "/dst", src_disk,
                      up ? rdisk + "/" + name : local + "/dst/" + name);
  }
  sh("chown -R " + std::string(kUser) + " " + test::quote(sdisk));
  Servers::ftp.own(w);
  std::vector<Job> jobs;
  for (auto& [on_sftp, up, source, target, src_disk, dest_disk] : plan) {
    Answer a = test::call(d, "transfer_start",
                          {{"protocol", on_sftp ? "sftp" : "ftp"},
                           {"conn", on_sftp ? sc : fc},
                           {"upload", up},
                           {"sources", Json::array({Json{{"path", source}, {"is_dir", false}}})},
                           {"target", target},
                           {"label", "Charge"}});
    ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
    jobs.push_back({Json::parse(a.text).get<uint32_t>(), src_disk, dest_disk});
  }
  for (const Job& j : jobs) {
    EXPECT_EQ(wait_end(j.id).first, "fini");
    EXPECT_EQ(sha256_file(j.dest_disk), sha256_file(j.source_disk)) << j.dest_disk;
  }
  EXPECT_EQ(temps_in(sdisk), std::vector<std::string>{});
  EXPECT_EQ(temps_in(fdisk), std::vector<std::string>{});
  EXPECT_EQ(temps_in(local + "/dst"), std::vector<std::string>{});
}

}  // namespace
