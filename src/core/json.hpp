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

// Plain records, converted field by field: each key is the member's name and
// the keys come in the order given (Json keeps it); reading wants every key
// (the library's error names the missing one). The library's own
// NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE binds nlohmann::json only (before
// 3.11.3), not this ordered Json: these are the same macros bound to Json.
// Write them beside the record, in its namespace.
#define VELMOR_JSON_RECORD(Type, ...)                                                   \
  VELMOR_JSON_RECORD_OUT(Type, __VA_ARGS__)                                             \
  inline void from_json(const ::velmor::Json& nlohmann_json_j, Type& nlohmann_json_t) { \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_FROM, __VA_ARGS__))          \
  }
// A record only written, or read by a stricter reader of its own.
#define VELMOR_JSON_RECORD_OUT(Type, ...)                                             \
  inline void to_json(::velmor::Json& nlohmann_json_j, const Type& nlohmann_json_t) { \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))          \
  }

// The JSON type, its parser (for text from strings and character arrays) and
// its writer are compiled once, in core/json_instances.cpp, instead of again
// in every file that parses or writes JSON, where they took a large part of
// each file's compile time.
namespace velmor::json_input {
using String = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using Chars = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace velmor::json_input
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<velmor::Json>;
extern template class nlohmann::detail::lexer<velmor::Json, velmor::json_input::String>;
extern template class nlohmann::detail::parser<velmor::Json, velmor::json_input::String>;
extern template class nlohmann::detail::lexer<velmor::Json, velmor::json_input::Chars>;
extern template class nlohmann::detail::parser<velmor::Json, velmor::json_input::Chars>;
