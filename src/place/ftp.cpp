/*
 * The FTP row of the place operations. Most entries forward the registry p.ftps and the connection
 * number to the protocol's own ftp_* functions. The two local helpers first check the path and
 * then run their work on the looked-up connection through ftp::blocking.
 */
#include "core/error.hpp"
#include "ftp/conn.hpp"
#include "ftp/files.hpp"
#include "ftp/transfer.hpp"
#include "place/tables.hpp"

namespace velmor::place {

namespace {

// A line break or NUL would end the command that names the path early.
void check_path(const std::string& path) {
  // The three-argument std::string constructor keeps the NUL; a plain literal would stop before it
  // and search only for line breaks.
  if (path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) throw Error("Chemin invalide");
}

std::string ftp_read_range(const Places& p, uint32_t conn, const std::string& path, uint64_t offset, uint64_t length) {
  check_path(path);
  return ftp::blocking(ftp::conn_of(p.ftps, conn),
                       [&](ftp::FtpConn& c) { return ftp::read_at_most(c, path, offset, length); });
}

// On the registered connection (a transfer walks on a control connection of
// its own).
std::vector<copie::Item> ftp_walk(const Places& p, uint32_t conn, const std::string& path, bool is_dir) {
  check_path(path);
  return ftp::blocking(ftp::conn_of(p.ftps, conn), [&](ftp::FtpConn& c) {
    return c.run([&](ftp::Client& cl) { return ftp::walk(cl, path, is_dir); });
  });
}

}  // namespace

// Aggregate initialization is positional, so the entries must follow the field order of Ops: list,
// stat, read, read_range, write, create_file, create_dir, rename, delete_path, walk.
const Ops kFtpOps{
    [](const Places& p, uint32_t n, const std::string& path) { return ftp::ftp_list(p.ftps, n, path); },
    [](const Places& p, uint32_t n, const std::string& path) { return ftp::info(p.ftps, n, path); },
    [](const Places& p, uint32_t n, const std::string& path) { return ftp::ftp_read(p.ftps, n, path); },
    ftp_read_range,
    [](const Places& p, uint32_t n, const std::string& path, std::string content, const std::string& encoding,
       std::optional<uint64_t> expected) {
      return ftp::ftp_write(p.ftps, n, path, std::move(content), encoding, expected);
    },
    [](const Places& p, uint32_t n, const std::string& path) { ftp::ftp_create_file(p.ftps, n, path); },
    [](const Places& p, uint32_t n, const std::string& path) { ftp::ftp_create_dir(p.ftps, n, path); },
    [](const Places& p, uint32_t n, const std::string& from, const std::string& to) {
      ftp::ftp_rename(p.ftps, n, from, to);
    },
    [](const Places& p, uint32_t n, const std::string& path) { ftp::ftp_delete(p.ftps, n, path); },
    ftp_walk,
};

}  // namespace velmor::place
