#pragma once
// Entries of the desktop credential store (Secret Service), found by their
// `service` and `username` attributes. Texts of thrown Errors are the store's
// display texts.
#include <optional>
#include <string>

namespace velmor::clients::keyring {

inline constexpr const char* kService = "velmor";
inline constexpr const char* kEarlierService = "kel-varan";

// Whether the Secret Service can be reached at all.
bool reachable();

// The secret of the entry, nothing when there is none; throws Error when the
// store cannot be used (locked, unreachable) or the secret is not UTF-8 text.
std::optional<std::string> read(const std::string& service, const std::string& account);

// Creates the entry or replaces its secret: an existing item with the same
// attributes is updated (and any duplicate removed), so there is never more
// than one. Throws Error.
void write(const std::string& service, const std::string& account, const std::string& secret);

// Deletes every item of the entry. Throws Error when the store cannot be used;
// a missing entry is not an error.
void remove(const std::string& service, const std::string& account);

}  // namespace velmor::clients::keyring
