// User panels: the list of panel files, their sidebar buttons, the panel tabs
// with their blocks and orders, and the Panels dialog. Everything a command
// prints goes in as text; only Markdown documents and results become markup,
// sanitised.
import { Tab } from "./tabs.js";
import { loadViewers } from "./viewers.js";
import {
  MODELE_PANNEAU, derniereLigne, dossierDe, duree, echec, entreeCourte, extraireChamp, lireEtat, nomFichier, remplir,
  remplirSaisie, sansSlashFinal, validerPanneau,
} from "./panelrules.js";
import { el } from "./dom.js";

const MAX_RESULTATS = 6;
const ETAT_DELAI_S = 30;

const button = (text, cls, title) => {
  const b = el("button", cls, text);
  b.type = "button";
  if (title) b.title = title;
  return b;
};

// Markdown to a sanitised fragment: no scripts, handlers, frames or forms. The
// libraries come with the viewers' bundle, fetched by the first document shown.
export async function renderMarkdown(text) {
  return (await loadViewers()).markdownFragment(String(text));
}

// ctx: { api, translate, showStatus, layout() -> the current tab layout,
//        openInEditor(path), renderMarkdown (text) → Promise<fragment> }
class PanneauTab extends Tab {
  constructor(ctx, chemin, p, modifier) {
    super(false);
    this.ctx = ctx;
    this.chemin = chemin;
    this.p = p;
    this.modifier = modifier;
    this.remplisseurs = [];
    this.minuteur = null;
    this.dernier = 0;
    this.enCours = false;
    this.attente = null;
    this.surveilles = [];
    this.content.classList.add("pan");
    this.tete = el("div", "pan-entete");
    this.corps = el("div", "pan-blocs");
    this.content.append(this.tete, this.corps);
    // Rendered Markdown never navigates the window.
    this.content.addEventListener("click", (e) => {
      if (e.target instanceof Element && e.target.closest("a")) e.preventDefault();
    });
    this.entete();
    this.construire();
  }

  entete() {
    const t = this.ctx.translate;
    const { nom, icone, dossier } = this.p;
    this.setTitle(`${icone} ${nom}`, t("Panneau {} ({})", nom, this.chemin));
    const actualiser = button(t("Actualiser"), "pan-lien");
    actualiser.addEventListener("click", () => this.rafraichir());
    const modifier = button(t("Modifier le panneau"), "pan-lien");
    modifier.addEventListener("click", () => this.modifier());
    this.tete.replaceChildren(el("span", "pan-titre", nom), el("span", "pan-dossier dim", dossier),
      el("span", "spacer"), actualiser, modifier);
  }

  construire() {
    this.corps.replaceChildren();
    this.remplisseurs = [];
    for (const b of this.p.blocs) this.corps.append(this.bloc(b));
    clearInterval(this.minuteur);
    this.minuteur = null;
    if (this.p.rafraichir_s > 0)
      this.minuteur = setInterval(() => { if (this.visible()) this.rafraichir(); }, this.p.rafraichir_s * 1000);
    this.calculerSurveilles().then((dirs) => { this.surveilles = dirs; }, () => { this.surveilles = []; });
    this.rafraichir();
  }

  remplacer(p) {
    this.p = p;
    this.entete();
    this.construire();
  }

  visible() { return this.content.isConnected && this.content.offsetParent !== null; }

  rafraichir() {
    if (this.enCours) return Promise.resolve();
    this.enCours = true;
    return Promise.allSettled(this.remplisseurs.map((f) => f())).then(() => {
      this.dernier = Date.now();
    }).finally(() => {
      this.enCours = false;
    });
  }

  shown() {
    if (Date.now() - this.dernier > 5000) this.rafraichir();
  }

  disqueChange() {
    if (this.enCours || Date.now() - this.dernier < 1500) return;
    clearTimeout(this.attente);
    this.attente = setTimeout(() => {
      this.attente = null;
      this.rafraichir();
    }, 400);
  }

  async calculerSurveilles() {
    const { api } = this.ctx;
    const { dossier } = this.p;
    const dirs = [sansSlashFinal(await api.panneauChemin(dossier, ""))];
    for (const b of this.p.blocs) {
      if (b.type === "document" || b.type === "journal") dirs.push(dossierDe(await api.panneauChemin(dossier, b.fichier)));
    }
    return [...new Set(dirs)];
  }

  status() {
    return { where: { remote: false, text: this.p.dossier }, lang: this.ctx.translate("Panneau"), enc: "", pos: "" };
  }

  dispose() {
    clearInterval(this.minuteur);
    clearTimeout(this.attente);
    this.minuteur = null;
    this.attente = null;
    this.ctx.fermes?.(this);
  }

  bloc(b) {
    const { api, translate: t } = this.ctx;
    const { dossier, env } = this.p;
    const section = el("section", `pan-bloc pan-${b.type}`);
    if (b.titre) section.append(el("h3", "", b.titre));
    const zone = el("div", "pan-zone");
    section.append(zone);
    const erreur = (e) => zone.replaceChildren(el("div", "pan-erreur", String(e)));
    const filler = (run, show) => this.remplisseurs.push(() => run().then(show).catch(erreur));
    switch (b.type) {
      case "etat":
        filler(() => api.panneauLancer(dossier, b.commande, env, null, ETAT_DELAI_S), (r) => {
          const f = echec(r, ETAT_DELAI_S, t);
          zone.replaceChildren(f !== null ? el("div", "pan-erreur", f) : this.etatListe(lireEtat(r.sortie)));
        });
        break;
      case "document":
        filler(() => api.panneauLire(dossier, b.fichier, null), async (text) => {
          if (text.trim() === "") zone.replaceChildren(el("div", "dim", t("{} est vide ou absent.", b.fichier)));
          else {
            const doc = el("div", "pan-doc");
            doc.append(await this.ctx.renderMarkdown(text));
            zone.replaceChildren(doc);
          }
        });
        break;
      case "journal":
        filler(() => api.panneauLire(dossier, b.fichier, b.lignes), (text) => {
          if (text.trim() === "") {
            zone.replaceChildren(el("div", "dim", t("Rien pour l'instant.")));
            return;
          }
          const pre = el("pre", "pan-journal-texte", text);
          zone.replaceChildren(pre);
          pre.scrollTop = pre.scrollHeight;
        });
        break;
      case "boutons":
        zone.append(this.boutons(b.ordres));
        break;
      default:
        break;
    }
    return section;
  }

  etatListe(entries) {
    const dl = el("dl", "pan-etat-liste");
    for (const e of entries) {
      if (e.key === null) {
        dl.append(el("div", "pan-etat-titre dim", e.value));
        continue;
      }
      const row = el("div", "pan-etat-ligne");
      row.append(el("dt", "", e.key), el("dd", "", e.value));
      dl.append(row);
      if (e.details.length) {
        const ul = el("ul", "pan-details");
        for (const d of e.details) ul.append(el("li", "", d));
        dl.append(ul);
      }
    }
    return dl;
  }

  boutons(ordres) {
    const t = this.ctx.translate;
    const box = el("div", "pan-ordres");
    const rangee = el("div", "pan-rangee");
    const form = el("div", "pan-saisie hidden");
    const resultats = el("div", "pan-resultats");
    box.append(rangee, form, resultats);
    const compteurs = new Map();
    let ouvert = null;
    const buttons = [];

    const fermer = () => {
      ouvert = null;
      form.classList.add("hidden");
      form.replaceChildren();
      for (const b of buttons) b.classList.remove("choisi");
    };
    const lancerOrdre = (o, texte) => this.lancer(o, texte, { rangee, resultats, compteurs });
    const ouvrir = (o, btn) => {
      fermer();
      ouvert = o;
      btn.classList.add("choisi");
      const field = o.stdin ? el("textarea") : el("input");
      if (o.stdin) field.rows = 3;
      else field.type = "text";
      field.placeholder = o.aide || t("Texte pour « {} »", o.titre);
      field.spellcheck = true;
      const soumettre = () => {
        const v = field.value.trim();
        if (!v) {
          field.focus();
          return;
        }
        fermer();
        lancerOrdre(o, v);
      };
      field.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          fermer();
        } else if (e.key === "Enter" && (!o.stdin || e.metaKey || e.ctrlKey)) {
          e.preventDefault();
          soumettre();
        }
      });
      const hint = el("span", "dim small",
        o.stdin ? t("Ctrl+Entrée pour lancer · une ligne par élément") : t("Entrée pour lancer"));
      const annuler = button(t("Annuler"));
      annuler.addEventListener("click", fermer);
      const go = button(t("Lancer"), "primary");
      go.addEventListener("click", soumettre);
      const actions = el("div", "pan-saisie-actions");
      actions.append(hint, annuler, go);
      form.replaceChildren(field, actions);
      form.classList.remove("hidden");
      field.focus();
    };

    for (const o of ordres) {
      const b = button(o.titre, "pan-bouton", o.commande.join(" "));
      b.dataset.titre = o.titre;
      b.addEventListener("click", () => {
        if (!o.saisie) lancerOrdre(o, "");
        else if (ouvert === o) fermer();
        else ouvrir(o, b);
      });
      buttons.push(b);
      rangee.append(b);
    }
    return box;
  }

  async lancer(o, texte, { rangee, resultats, compteurs }) {
    const { api, translate: t, showStatus } = this.ctx;
    const btn = [...rangee.children].find((b) => b.dataset.titre === o.titre);
    compteurs.set(o.titre, (compteurs.get(o.titre) ?? 0) + 1);
    btn?.classList.add("en-cours");

    const card = el("div", "pan-resultat en-cours");
    const tete = el("div", "pan-resultat-tete");
    tete.append(el("b", "", o.titre));
    if (texte) tete.append(el("span", "dim pan-entree", `« ${entreeCourte(texte)} »`));
    const etat = el("span", "dim", t("en cours…"));
    const fermer = button("×", "ib pan-fermer", t("Retirer"));
    fermer.addEventListener("click", () => card.remove());
    tete.append(el("span", "spacer"), etat, fermer);
    const corps = el("div", "pan-resultat-corps");
    card.append(tete, corps);
    resultats.prepend(card);
    while (resultats.children.length > MAX_RESULTATS) resultats.lastElementChild.remove();

    const debut = Date.now();
    const tic = setInterval(() => {
      etat.textContent = t("en cours… {} s", Math.round((Date.now() - debut) / 1000));
    }, 1000);
    const [commande, stdin] = o.stdin ? [o.commande, `${texte}\n`] : [remplirSaisie(o.commande, texte), null];
    try {
      // The native side takes whole seconds; a fraction is rounded up.
      const r = await api.panneauLancer(this.p.dossier, commande, this.p.env, stdin, Math.ceil(o.delai_s));
      etat.textContent = duree(r.duree_ms);
      const f = echec(r, o.delai_s, t);
      if (f !== null) {
        card.classList.add("ko");
        corps.replaceChildren(el("pre", "pan-erreur", f));
        showStatus(t("{} : échec", o.titre), true);
        return;
      }
      const shown = extraireChamp(r.sortie, o.champ).trim();
      if (o.affichage === "message") {
        const line = derniereLigne(shown) ?? t("Fait.");
        corps.replaceChildren(el("div", "pan-message", line));
        showStatus(remplir("{} : {}", o.titre, line));
      } else if (o.affichage === "markdown") {
        const doc = el("div", "pan-doc");
        doc.append(await this.ctx.renderMarkdown(shown || t("(aucune réponse)")));
        corps.replaceChildren(doc);
      } else {
        corps.replaceChildren(el("pre", "pan-texte", shown || t("(aucune sortie)")));
      }
      this.rafraichir();
    } catch (e) {
      card.classList.add("ko");
      etat.textContent = "";
      corps.replaceChildren(el("div", "pan-erreur", String(e)));
      showStatus(t("{} : échec", o.titre), true);
    } finally {
      clearInterval(tic);
      card.classList.remove("en-cours");
      const n = (compteurs.get(o.titre) ?? 1) - 1;
      compteurs.set(o.titre, n);
      if (n <= 0) btn?.classList.remove("en-cours");
    }
  }
}

// Mounts the panels area: `side` holds the sidebar buttons; `layout()` gives
// the tab layout new panel tabs go to. Returns the operations the rest of the
// page needs (loading, the dialog, watching).
export function mountPanels({ side, layout, api, translate, showStatus, overlayDialog, openInEditor, render }) {
  const ouverts = new Set();
  let dossier = null;
  let entries = [];
  const ctx = {
    api, translate, showStatus,
    renderMarkdown: render ?? renderMarkdown,
    fermes: (tab) => ouverts.delete(tab),
  };
  const editer = (chemin) => openInEditor(chemin);

  function ouvrirPanneau(entry) {
    if (!entry.panneau) {
      editer(entry.chemin);
      showStatus(translate("Panneau {} : {}", nomFichier(entry.chemin), entry.erreurs.join(" ")), true);
      return null;
    }
    const l = layout();
    const existing = l.tabs().find((t) => t instanceof PanneauTab && t.chemin === entry.chemin);
    if (existing) {
      l.reveal(existing);
      return existing;
    }
    const tab = new PanneauTab(ctx, entry.chemin, entry.panneau, () => editer(entry.chemin));
    ouverts.add(tab);
    l.add(tab);
    return tab;
  }

  function boutonsLateraux() {
    const items = entries.map((entry) => {
      const ok = !!entry.panneau;
      const b = button(ok ? entry.panneau.icone : "!", ok ? "ib pan-icone" : "ib pan-icone pan-icone-ko");
      const label = ok ? entry.panneau.nom : translate("Panneau illisible : {}", nomFichier(entry.chemin));
      b.title = label;
      b.setAttribute("aria-label", label);
      b.addEventListener("click", () => ouvrirPanneau(entry));
      return b;
    });
    side.replaceChildren(...(items.length ? [el("div", "pan-sep"), ...items] : []));
  }

  async function chargerPanneaux() {
    let liste;
    try {
      if (dossier === null) dossier = sansSlashFinal(await api.panneauxDossier());
      liste = await api.panneauxListe();
    } catch (e) {
      showStatus(translate("Panneaux illisibles : {}", e), true);
      return;
    }
    entries = liste.map(({ chemin, texte }) => ({ chemin, ...validerPanneau(texte) }));
    boutonsLateraux();
    for (const tab of ouverts) {
      const entry = entries.find((e) => e.chemin === tab.chemin);
      if (entry?.panneau) tab.remplacer(entry.panneau);
    }
  }

  function dialoguePanneaux() {
    overlayDialog((dialog, close) => {
      dialog.classList.add("dialog-wide");
      const title = el("div", "dialog-title", translate("Panneaux"));
      const desc = el("p", "dim small", translate("Un panneau montre l'état de quelque chose (commande, document, journal) et lance vos ordres d'un clic. ")
        + translate("Chacun est un fichier JSON dans le dossier des réglages d'Velmor ; aucun n'existe de base. Velmor ne prend jamais un panneau dans un projet ou sur un serveur : il lance des commandes."));
      const list = el("div", "pan-gestion");
      if (!entries.length) list.append(el("div", "dim", translate("Aucun panneau pour l'instant.")));
      for (const entry of entries) {
        const line = el("div", "pan-gestion-ligne");
        const info = el("div", "pan-gestion-info");
        info.append(el("div", "", entry.panneau ? `${entry.panneau.icone}  ${entry.panneau.nom}` : nomFichier(entry.chemin)));
        if (entry.panneau) info.append(el("div", "dim small mono", entry.chemin));
        else for (const m of entry.erreurs) info.append(el("div", "pan-erreur small", m));
        const edit = button(translate("Modifier"));
        edit.addEventListener("click", () => {
          close();
          editer(entry.chemin);
        });
        line.append(info, edit);
        list.append(line);
      }
      const nouveau = button(translate("+ Nouveau panneau"), "left");
      const fermer = button(translate("Fermer"), "primary");
      fermer.addEventListener("click", close);
      nouveau.addEventListener("click", async () => {
        close();
        try {
          const chemin = await api.panneauCreer(translate("mon-panneau"), MODELE_PANNEAU);
          await chargerPanneaux();
          editer(chemin);
          showStatus(translate("Modèle créé : adaptez-le, enregistrez, et son bouton apparaît dans la barre latérale."));
        } catch (e) {
          showStatus(translate("Création impossible : {}", e), true);
        }
      });
      const actions = el("div", "dialog-actions");
      actions.append(nouveau, fermer);
      dialog.addEventListener("keydown", (e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        close();
      });
      dialog.append(title, desc, list, actions);
      fermer.focus();
    });
  }

  return {
    chargerPanneaux,
    ouvrirPanneau,
    dialoguePanneaux,
    entries: () => entries,
    // Folders to watch: every open panel's and the panels folder.
    dossiersSurveilles: () => [...(dossier ? [dossier] : []), ...[...ouverts].flatMap((t) => t.surveilles)],
    // Folders that changed on disk.
    changements(dirs) {
      for (const tab of ouverts) if (tab.surveilles.some((d) => dirs.has(d))) tab.disqueChange();
      if (dossier && dirs.has(dossier)) chargerPanneaux();
    },
  };
}
