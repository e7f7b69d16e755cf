#pragma once
// The shell's file dialogs and web-address opener: what to ask the desktop and
// what to answer the interface. The drawing lives in the shell (GTK).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace velmor::dialogues {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};
void from_json(const Json& j, Filter& f);

// The options the interface sends; unknown keys are ignored.
struct Options {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> defaultPath;
  std::optional<std::string> title;
  std::vector<Filter> filters;
};
void from_json(const Json& j, Options& o);

enum class Kind { Open, Save };

// What the native chooser is asked to show.
struct Request {
  struct Patterns {
    std::string name;
    std::vector<std::string> globs;
  };
  Kind kind = Kind::Open;
  bool directory = false;
  bool multiple = false;
  std::string title;   // empty: the toolkit's own
  std::string folder;  // starting folder, always an existing one or empty
  std::string name;    // proposed file name (save)
  std::vector<Patterns> filters;
};

Request plan(Kind kind, const Options& options, const std::string& home);

// "json" -> "*.[jJ][sS][oO][nN]"; nothing for an extension that is not a plain name.
std::optional<std::string> glob_for(const std::string& extension);

// null when nothing was chosen; a list for a multiple choice; else the path.
Json answer(const Request& request, const std::vector<std::string>& chosen);

// The address itself when it is an absolute http or https address with a host;
// throws Error otherwise.
std::string check_url(const std::string& url);

inline constexpr const char* kUrlRefused = "Adresse refusée : seules les adresses http et https s'ouvrent.";
inline constexpr const char* kNoChooser = "Dialogue de fichiers indisponible";

// The desktop's chooser, set by the shell: blocks its (worker) caller until the
// user answers, and gives the chosen paths, none when cancelled.
struct Chooser {
  std::function<std::vector<std::string>(const Request&)> choose;
};

// A null chooser, or one without `choose`, answers kNoChooser.
void register_commands(Dispatcher& d, std::shared_ptr<const Chooser> chooser);

// Files dragged out of the window to another program.
struct DragRequest {
  std::vector<std::string> uris;  // file:// addresses, in the page's order
  std::string icon;               // an image file to show under the pointer; empty: the toolkit's
  bool move = false;              // "move" offers the receiver a move, "copy" a copy
};

// Checks what the page asks: at least one path, every path absolute and
// existing, the mode "copy" or "move". Throws Error with the reason otherwise.
DragRequest plan_drag(const std::vector<std::string>& paths, const std::string& icon, const std::string& mode);

inline constexpr const char* kNoDrag = "Glisser vers d'autres programmes indisponible";

// The desktop's drag, set by the shell once the window exists: starts the drag
// on the main thread and returns, or throws Error when it cannot start.
struct Dragger {
  std::function<void(const DragRequest&)> start;
};

// `drag_start` {paths, icon, mode}; a dragger without `start` answers kNoDrag.
void register_drag(Dispatcher& d, std::shared_ptr<const Dragger> dragger);

}  // namespace velmor::dialogues
