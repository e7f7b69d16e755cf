/*
 * Each of the six place operations here switches on the Target's kind and hands the call to the
 * SFTP or FTP backend with the stored connection number, or to the local file functions. The Local
 * case breaks out of the switch, so the local call after it is each function's last step. Nothing
 * here catches or rewrites errors, and no connection is held between calls: the registry in Places
 * is consulted afresh each time.
 */
#include "search/target.hpp"

#include "fs/fs.hpp"
#include "ftp/conn.hpp"
#include "ftp/files.hpp"
#include "sftp/files.hpp"
#include "sftp/wrapper.hpp"

namespace velmor::search {

// The connection number is printed in decimal after the kind, so Sftp with conn 12 gives
// "sftp:12"; a Local target gives "local" whatever its conn holds.
std::string backend_id(const Target& t) {
  switch (t.kind) {
    case Target::Kind::Sftp: return "sftp:" + std::to_string(t.conn);
    case Target::Kind::Ftp: return "ftp:" + std::to_string(t.conn);
    case Target::Kind::Local: break;
  }
  return "local";
}

fs::FileContent read(const Places& p, const Target& t, const std::string& path) {
  switch (t.kind) {
    // SFTP calls need the App as well as the registry; the FTP calls take only their registry.
    case Target::Kind::Sftp: return sftp::sftp_read(p.app, p.sftps, t.conn, path);
    case Target::Kind::Ftp: return ftp::ftp_read(p.ftps, t.conn, path);
    case Target::Kind::Local: break;
  }
  return fs::read_file(path);
}

uint64_t write(const Places& p, const Target& t, const std::string& path, std::string content,
               const std::string& encoding, std::optional<uint64_t> expected_mtime) {
  switch (t.kind) {
    case Target::Kind::Sftp:
      // The content is moved into the backend, so the caller's string is consumed; encoding and
      // expected_mtime reach each backend unchanged, and the number returned is the backend's own.
      return sftp::sftp_write(p.app, p.sftps, t.conn, path, std::move(content), encoding, expected_mtime);
    case Target::Kind::Ftp: return ftp::ftp_write(p.ftps, t.conn, path, std::move(content), encoding, expected_mtime);
    case Target::Kind::Local: break;
  }
  return fs::write_file(path, std::move(content), encoding, expected_mtime);
}

std::vector<fs::Entry> list(const Places& p, const Target& t, const std::string& path) {
  switch (t.kind) {
    case Target::Kind::Sftp: return sftp::sftp_list(p.app, p.sftps, t.conn, path);
    case Target::Kind::Ftp: return ftp::ftp_list(p.ftps, t.conn, path);
    case Target::Kind::Local: break;
  }
  return fs::read_entries(path);
}

void create_dir(const Places& p, const Target& t, const std::string& path) {
  switch (t.kind) {
    // Returning a void call from a void function is legal C++ and keeps the same shape as the
    // switches that return values.
    case Target::Kind::Sftp: return sftp::sftp_create_dir(p.app, p.sftps, t.conn, path);
    case Target::Kind::Ftp: return ftp::ftp_create_dir(p.ftps, t.conn, path);
    case Target::Kind::Local: break;
  }
  fs::create_dir(path);
}

void delete_path(const Places& p, const Target& t, const std::string& path) {
  switch (t.kind) {
    case Target::Kind::Sftp: return sftp::sftp_delete(p.app, p.sftps, t.conn, path);
    case Target::Kind::Ftp: return ftp::ftp_delete(p.ftps, t.conn, path);
    case Target::Kind::Local: break;
  }
  fs::delete_path(path);
}

void rename(const Places& p, const Target& t, const std::string& from, const std::string& to) {
  switch (t.kind) {
    case Target::Kind::Sftp: return sftp::sftp_rename(p.app, p.sftps, t.conn, from, to);
    case Target::Kind::Ftp: return ftp::ftp_rename(p.ftps, t.conn, from, to);
    case Target::Kind::Local: break;
  }
  fs::rename_path(from, to);
}

}  // namespace velmor::search
