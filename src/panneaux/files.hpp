#pragma once
// Panel files: the panels folder, listing, reading, creating, and the paths a
// panel names. The JSON inside is the interface's business; here it is text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velmor::panneaux {

// One panel file as listed.
struct Fichier {
  std::string chemin;
  std::string texte;
};
VELMOR_JSON_RECORD_OUT(Fichier, chemin, texte)

// "~", "~/rest" -> the home folder (HOME, else USERPROFILE, else ""); anything
// else unchanged.
std::string etendre(const std::string& text);

// Where a file named by a panel lies: "~..." and absolute names alone,
// anything else inside the expanded folder ("" gives the folder and "/").
std::string chemin_fichier(const std::string& dossier, const std::string& fichier);

// The panels folder inside the configuration folder, created when missing.
std::string dossier();

// The *.json files of the panels folder that read as UTF-8, sorted by path.
std::vector<Fichier> liste();

// A file named by a panel; a missing file reads as "". With `lignes`, only its
// last lines, trailing line feeds removed.
std::string lire(const std::string& dossier, const std::string& fichier, std::optional<uint64_t> lignes);

// The last `n` lines of a text, as `lire` keeps them.
std::string dernieres_lignes(const std::string& text, uint64_t n);

// "Mon panneau" -> "mon-panneau"; "panneau" when nothing is left.
std::string slug(const std::string& nom);

// Writes a new panel file under a free name built from `nom`; never replaces
// an existing file. Answers the new path.
std::string creer(const std::string& nom, const std::string& texte);

// Bytes to text, each invalid UTF-8 sequence replaced by U+FFFD (NUL kept).
std::string lossy(const std::string& bytes);

// a joined with b: b alone when absolute or when a is empty; "a/" for an empty b.
std::string joindre(const std::string& a, const std::string& b);

}  // namespace velmor::panneaux
