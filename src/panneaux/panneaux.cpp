/*
 * Registers the panel commands with the dispatcher; each one forwards its arguments to a function
 * of the panel files or the runner. The braces name the arguments in the order of the template
 * types. panneau_lancer is the only one registered with Runs::Runtime.
 */
#include "panneaux/panneaux.hpp"

#include "panneaux/files.hpp"
#include "panneaux/runner.hpp"

namespace velmor::panneaux {

void register_commands(Dispatcher& d) {
  // A path is bytes and need not be UTF-8, so lossy turns it into text, replacing invalid
  // sequences, before it is answered.
  d.add<>("panneaux_dossier", Runs::Main, {}, [](Call&) { return lossy(dossier()); });
  d.add<>("panneaux_liste", Runs::Main, {}, [](Call&) { return Json(liste()); });
  d.add<std::string, std::string, std::optional<uint64_t>>(
      "panneau_lire", Runs::Main, {"dossier", "fichier", "lignes"},
      [](Call&, const std::string& dossier, const std::string& fichier, std::optional<uint64_t> lignes) {
        return lire(dossier, fichier, lignes);
      });
  d.add<std::string, std::string>(
      "panneau_creer", Runs::Main, {"nom", "texte"},
      [](Call&, const std::string& nom, const std::string& texte) { return creer(nom, texte); });
  d.add<std::string, std::string>("panneau_chemin", Runs::Main, {"dossier", "fichier"},
                                  [](Call&, const std::string& dossier, const std::string& fichier) {
                                    return lossy(chemin_fichier(dossier, fichier));
                                  });
  // delaiS is bounded by borne_delai inside lancer, and each output keeps its default cap,
  // kSortieMax.
  d.add<std::string, std::vector<std::string>, std::map<std::string, std::string>, std::optional<std::string>,
        uint64_t>("panneau_lancer", Runs::Runtime, {"dossier", "commande", "env", "stdin", "delaiS"},
                  [](Call&, const std::string& dossier, const std::vector<std::string>& commande,
                     const std::map<std::string, std::string>& env, const std::optional<std::string>& stdin_text,
                     uint64_t delai_s) { return Json(lancer(dossier, commande, env, stdin_text, delai_s)); });
}

}  // namespace velmor::panneaux
