/*
 * Maps place ids and command arguments to a Target and picks the table of operations for its kind.
 * Unknown kinds and connection numbers that are malformed or out of range answer nothing. target
 * turns that nothing into Error(kEmplacementInconnu).
 */
#include "place/place.hpp"

#include <charconv>

#include "core/error.hpp"
#include "place/tables.hpp"

namespace velmor::place {

// The return after the switch also covers values outside the enum.
std::string id(const Target& t) {
  switch (t.kind) {
    case Target::Kind::Sftp: return "sftp:" + std::to_string(t.conn);
    case Target::Kind::Ftp: return "ftp:" + std::to_string(t.conn);
    case Target::Kind::Local: break;
  }
  return "local";
}

// Examples: "sftp:+3" gives sftp 3. "sftp:" and "ftp:3x" give nothing. "ftp:4294967296" overflows
// uint32_t, so from_chars fails and it gives nothing. "local:1" gives nothing, because only ftp
// and sftp take a number.
std::optional<Target> parse_id(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) {
    if (text == "local") return Target::local();
    return std::nullopt;
  }
  std::string kind = text.substr(0, colon);
  std::string num = text.substr(colon + 1);
  if (kind != "ftp" && kind != "sftp") return std::nullopt;
  if (!num.empty() && num[0] == '+') num.erase(0, 1);
  if (num.empty()) return std::nullopt;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return kind == "ftp" ? Target::ftp(n) : Target::sftp(n);
}

std::optional<Target> from_args(const std::string& protocol, std::optional<uint32_t> conn) {
  if (protocol == "local") return Target::local();
  if (protocol == "sftp" && conn) return Target::sftp(*conn);
  if (protocol == "ftp" && conn) return Target::ftp(*conn);
  return std::nullopt;
}

Target target(const std::string& protocol, std::optional<uint32_t> conn) {
  auto t = from_args(protocol, conn);
  if (!t) throw Error(kEmplacementInconnu);
  return *t;
}

// Any kind not matched falls through to the local table.
const Ops& ops(Target::Kind kind) {
  switch (kind) {
    case Target::Kind::Sftp: return kSftpOps;
    case Target::Kind::Ftp: return kFtpOps;
    case Target::Kind::Local: break;
  }
  return kLocalOps;
}

}  // namespace velmor::place
