#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/error.hpp"

namespace velmor::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/velmor-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  (void)std::system(cmd.c_str());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(bytes.data(), (std::streamsize)bytes.size());
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Answer call(Dispatcher& d, const std::string& name, Json args, bool raw, std::chrono::milliseconds limit) {
  auto got = std::make_shared<std::optional<Answer>>();
  // Answers come back through the default main context: own it meanwhile.
  g_main_context_acquire(nullptr);
  struct Release {
    ~Release() { g_main_context_release(nullptr); }
  } release;
  bool known = d.dispatch({name, std::move(args), raw, "main"}, [got](Answer a) { *got = std::move(a); });
  if (!known) {
    ADD_FAILURE() << "no command " << name;
    return Answer::error(Dispatcher::not_found(name));
  }
  if (!pump_until([&] { return got->has_value(); }, limit)) {
    ADD_FAILURE() << "no answer from " << name;
    return Answer::error("no answer");
  }
  return std::move(**got);
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

int sh(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string acc;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) acc.append(buf, n);
  int st = pclose(p);
  if (out) *out = acc;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace velmor::test
