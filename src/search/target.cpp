#include "search/target.hpp"

#include "fs/fs.hpp"
#include "ftp/files.hpp"
#include "ftp/state.hpp"
#include "sftp/files.hpp"
#include "sftp/wrapper.hpp"

namespace velmor::search {

std::string backend_id(const Target& t) {
  switch (t.kind) {
    case Target::Kind::Sftp: return "sftp:" + std::to_string(t.conn);
    case Target::Kind::Ftp: return "ftp:" + std::to_string(t.conn);
    case Target::Kind::Local: break;
  }
  return "local";
}

namespace {
sftp::Sftps& S(App& app) { return app.state<sftp::Sftps>(); }
ftp::Ftps& F(App& app) { return app.state<ftp::Ftps>(); }
}  // namespace

fs::FileContent read(App& app, const Target& t, const std::string& path) {
  switch (t.kind) {
    case Target::Kind::Sftp: return sftp::sftp_read(app, S(app), t.conn, path);
    case Target::Kind::Ftp: return ftp::ftp_read(F(app), t.conn, path);
    case Target::Kind::Local: break;
  }
  return fs::read_file(path);
}

uint64_t write(App& app, const Target& t, const std::string& path, std::string content, const std::string& encoding,
               std::optional<uint64_t> expected_mtime) {
  switch (t.kind) {
    case Target::Kind::Sftp:
      return sftp::sftp_write(app, S(app), t.conn, path, std::move(content), encoding, expected_mtime);
    case Target::Kind::Ftp: return ftp::ftp_write(F(app), t.conn, path, std::move(content), encoding, expected_mtime);
    case Target::Kind::Local: break;
  }
  return fs::write_file(path, std::move(content), encoding, expected_mtime);
}

std::vector<fs::Entry> list(App& app, const Target& t, const std::string& path) {
  switch (t.kind) {
    case Target::Kind::Sftp: return sftp::sftp_list(app, S(app), t.conn, path);
    case Target::Kind::Ftp: return ftp::ftp_list(F(app), t.conn, path);
    case Target::Kind::Local: break;
  }
  return fs::read_entries(path);
}

void create_dir(App& app, const Target& t, const std::string& path) {
  switch (t.kind) {
    case Target::Kind::Sftp: return sftp::sftp_create_dir(app, S(app), t.conn, path);
    case Target::Kind::Ftp: return ftp::ftp_create_dir(F(app), t.conn, path);
    case Target::Kind::Local: break;
  }
  fs::create_dir(path);
}

void delete_path(App& app, const Target& t, const std::string& path) {
  switch (t.kind) {
    case Target::Kind::Sftp: return sftp::sftp_delete(app, S(app), t.conn, path);
    case Target::Kind::Ftp: return ftp::ftp_delete(F(app), t.conn, path);
    case Target::Kind::Local: break;
  }
  fs::delete_path(path);
}

void rename(App& app, const Target& t, const std::string& from, const std::string& to) {
  switch (t.kind) {
    case Target::Kind::Sftp: return sftp::sftp_rename(app, S(app), t.conn, from, to);
    case Target::Kind::Ftp: return ftp::ftp_rename(F(app), t.conn, from, to);
    case Target::Kind::Local: break;
  }
  fs::rename_path(from, to);
}

}  // namespace velmor::search
