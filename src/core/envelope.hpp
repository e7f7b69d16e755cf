#pragma once
// Replies travel to the page as one JSON text that the page parses, so error
// texts arrive unchanged and records keep their field order.
#include <optional>
#include <string>

#include "core/dispatcher.hpp"

namespace velmor {

// {"ok":<result>}, {"err":"text"} or, for bytes, {"bytes":"<url>","size":n}.
std::string envelope(const Answer& a, const std::string& bytes_url = "");

// A message from the page: {"kind":"invoke","token":..,"cmd":..,"args":..,"raw":bool}
// or {"kind":"emit","token":..,"name":..,"payload":..}.
struct PageMessage {
  std::string kind, token, name;
  Json args;  // invoke arguments, or the emitted payload
  bool raw = false;
};
// Returns nothing when the text is not such a message.
std::optional<PageMessage> parse_page_message(const std::string& text);

}  // namespace velmor
