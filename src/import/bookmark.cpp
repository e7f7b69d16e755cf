#include "import/bookmark.hpp"

#include <glib.h>

#include <cstdint>
#include <vector>

namespace velmor::import {

namespace {

constexpr uint32_t kPathKey = 0x1004;
constexpr int kMaxTables = 16;

// The data area of a blob: every offset is relative to its start, and all
// sums are done in 64 bits, so a hostile offset near 2^32 cannot wrap.
struct Area {
  std::string_view bytes;

  bool has(uint64_t at, uint64_t len) const { return at <= bytes.size() && len <= bytes.size() - at; }

  std::optional<uint32_t> u32(uint64_t at) const {
    if (!has(at, 4)) return std::nullopt;
    auto b = [&](uint64_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
  }
};

// The value offset of the first entry with the path key, following the chain
// of tables of contents.
std::optional<uint32_t> path_value(const Area& a) {
  auto toc = a.u32(0);
  if (!toc) return std::nullopt;
  uint64_t t = *toc;
  for (int seen = 0; t != 0 && seen < kMaxTables; ++seen) {
    if (!a.has(t, 20)) return std::nullopt;
    uint32_t next = *a.u32(t + 12);
    uint32_t count = *a.u32(t + 16);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t e = t + 20 + i * 12;
      auto key = a.u32(e);
      if (!key) return std::nullopt;
      if (*key == kPathKey) return a.u32(e + 4);
    }
    t = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> bookmark_path(std::string_view blob) {
  if (blob.size() < 16 || blob.substr(0, 4) != "book") return std::nullopt;
  Area whole{blob};
  uint32_t d = *whole.u32(12);
  if (d > blob.size()) return std::nullopt;
  Area a{blob.substr(d)};
  if (a.bytes.size() < 4) return std::nullopt;

  auto v = path_value(a);
  if (!v) return std::nullopt;
  auto len = a.u32(*v);
  if (!len) return std::nullopt;
  std::vector<std::string> parts;
  for (uint64_t i = 0; i < *len / 4; ++i) {
    auto e = a.u32(uint64_t(*v) + 8 + i * 4);
    if (!e) return std::nullopt;
    auto s = a.u32(*e);
    if (!s || !a.has(uint64_t(*e) + 8, *s)) return std::nullopt;
    std::string_view part = a.bytes.substr(uint64_t(*e) + 8, *s);
    if (!g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr)) return std::nullopt;
    parts.emplace_back(part);
  }
  std::string path;
  for (const auto& p : parts) path += "/" + p;
  return path.empty() ? "/" : path;
}

}  // namespace velmor::import
