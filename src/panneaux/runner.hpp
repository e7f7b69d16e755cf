#pragma once
// The panel command runner: one program started directly (no shell), fed an
// optional input and waited for under a time limit.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velmor::panneaux {

struct Resultat {
  std::optional<int32_t> code;  // exit status; none for a signal or the time limit
  std::string sortie;
  std::string erreurs;
  uint64_t duree_ms = 0;
  bool delai_depasse = false;
};
VELMOR_JSON_RECORD_OUT(Resultat, code, sortie, erreurs, duree_ms, delai_depasse)

// Each output stream keeps at most this much; the rest is read and dropped so
// that the program never stalls on a full pipe.
inline constexpr size_t kSortieMax = 8u << 20;
inline constexpr const char* kTronque = "\n[… sortie tronquée]";

// The time limit the runner applies: 0 counts as 1, at most 3600 seconds.
uint64_t borne_delai(uint64_t delai_s);

// A program name as the runner finds it: "~..." or absolute as is (expanded),
// a name with "/" or "\" inside `dossier`, a bare name on `path` only.
std::string trouver(const std::string& nom, const std::string& dossier, const std::string& path);

// The login shell's PATH, learnt once per process (bounded; the
// application's own PATH when the shell fails or says nothing).
std::string path_utilisateur();

// One probe of `shell` for its PATH, given up after `limite`; `repli` when
// the shell cannot start, says nothing usable or takes too long.
std::string sonder_path(const std::string& shell, const std::string& repli, std::chrono::milliseconds limite);

// Runs one command. `max_sortie` caps each stream (tests pass a small one).
Resultat lancer(const std::string& dossier, const std::vector<std::string>& commande,
                const std::map<std::string, std::string>& env, const std::optional<std::string>& stdin_text,
                uint64_t delai_s, size_t max_sortie = kSortieMax);

// The same with a time limit in milliseconds and a PATH given (no probe).
Resultat lancer_avec(const std::string& dossier, const std::vector<std::string>& commande,
                     const std::map<std::string, std::string>& env, const std::optional<std::string>& stdin_text,
                     std::chrono::milliseconds limite, const std::string& path_login, size_t max_sortie);

}  // namespace velmor::panneaux
