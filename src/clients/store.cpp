#include "clients/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace velmor::clients {

namespace {

std::function<void(const std::string&)>& before_rename() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// mkdir -p; folders we create are private.
int make_dirs(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int e = make_dirs(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

std::string sys_err(int errnum) {
  char buf[256];
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return s;
}

std::string config_file(const std::string& name) {
  std::string dir = config_dir();
  if (int e = make_dirs(dir)) throw Error(sys_err(e));
  return dir + "/" + name;
}

std::mutex& file_lock(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> l(guard);
  auto& m = locks[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

void write_file_safely(const std::string& path, std::string_view bytes, mode_t mode_if_new, bool no_replace) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) throw Error(sys_err(EISDIR));

  mode_t mode = mode_if_new;
  bool copy_mode = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    copy_mode = true;
  }

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/." + name + ".tmp-" + random_suffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) throw Error(sys_err(errno));
  }
  if (fd < 0) throw Error(sys_err(EEXIST));

  auto fail = [&](int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw Error(sys_err(e));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // The umask applied at creation; an existing file's exact mode is kept.
  if (copy_mode && ::fchmod(fd, mode) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    fd = -1;
    fail(errno);
  }
  fd = -1;
  if (before_rename()) before_rename()(tmp);
  int rc = no_replace ? ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
                      : ::rename(tmp.c_str(), path.c_str());
  if (rc != 0) fail(errno);
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string json_message(const std::exception& e) {
  std::string w = e.what();
  auto p = w.find("] ");
  return (w.rfind("[json.exception", 0) == 0 && p != std::string::npos) ? w.substr(p + 2) : w;
}

Json parse_strict_json(const std::string& text) {
  std::vector<std::set<std::string>> open_objects;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (!open_objects.empty() && !open_objects.back().insert(k).second)
          throw std::runtime_error("duplicate field `" + k + "`");
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text, cb);
  } catch (const std::exception& e) {
    throw Error(json_message(e));
  }
}

namespace testing {
void set_before_rename(std::function<void(const std::string& tmp)> hook) { before_rename() = std::move(hook); }
}  // namespace testing

}  // namespace velmor::clients
