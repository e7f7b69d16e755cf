#pragma once
// One JSON type for the whole program: ordered, so records keep their field order.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmor {
using Json = nlohmann::ordered_json;

// Appends `s` as a JSON string (quotes included); `s` must be valid UTF-8.
// The same text as Json(s).dump(), written directly.
void append_json_string(std::string& out, std::string_view s);
}  // namespace velmor

// Optional values travel as null.
namespace nlohmann {
template <typename T>
struct adl_serializer<std::optional<T>> {
  template <typename J>
  static void to_json(J& j, const std::optional<T>& o) {
    if (o) j = *o;
    else j = nullptr;
  }
  template <typename J>
  static void from_json(const J& j, std::optional<T>& o) {
    if (j.is_null()) o.reset();
    else o = j.template get<T>();
  }
};
}  // namespace nlohmann
