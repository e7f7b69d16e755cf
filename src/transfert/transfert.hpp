#pragma once
// What every transfer shares: the selection the interface sends, the progress
// record it receives, the registry of running transfers and the naming rule.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "copie/item.hpp"
#include "copie/prog.hpp"
#include "core/json.hpp"
#include "core/registry.hpp"

namespace velmor::transfert {

// The copy step and live counters the protocols share with transfers.
using copie::Item;
using copie::Prog;

// The text every cancelled copy fails with; the end step tells "annule" by it.
inline constexpr const char* kCancelled = "Transfert annulé";

// A selected file or folder: {"path", "is_dir"}, or [path, is_dir].
struct Source {
  std::string path;
  bool is_dir = false;
};
void from_json(const Json& j, Source& s);

// The state of one transfer as the interface sees it (the `transfert` event).
struct Progress {
  uint32_t id = 0;
  bool upload = false;
  std::string label;
  std::string name;
  std::string target;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t files_done = 0;
  uint64_t files_total = 0;
  std::string current;
  std::string state = "preparation";  // "en_cours", "fini", "annule", "erreur"
  std::optional<std::string> error;
};
void to_json(Json& j, const Progress& p);

// The record shared by the worker, the ticker and the end step: locked only
// to change fields or take a copy.
struct Cell {
  std::mutex m;
  Progress p;
  Progress copy() {
    std::lock_guard<std::mutex> l(m);
    return p;
  }
  template <class F>
  void change(F&& f) {
    std::lock_guard<std::mutex> l(m);
    f(p);
  }
};

// Running transfers by number (from 1, never reused): their live counters,
// so that transfer_cancel can set the flag.
struct Transfers {
  Registry<Prog> running;
};

// Trailing "/" removed, then what follows the last "/": "/a/docs/" gives
// "docs", "/" gives "".
std::string base_name(const std::string& path);

// `name` of a transfer: the only source's base name, or "{n} éléments".
std::string display_name(const std::vector<Source>& sources);

// Sets the cancel flag of a running transfer; unknown numbers change nothing.
void cancel(Transfers& t, uint32_t id);

}  // namespace velmor::transfert
