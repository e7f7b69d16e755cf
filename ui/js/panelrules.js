// Panel files: the schema check and the small text rules of panel blocks and
// orders. Pure functions, no DOM.

export const TYPES = Object.freeze(["etat", "document", "journal", "boutons"]);
export const AFFICHAGES = Object.freeze(["message", "texte", "markdown"]);

export const MODELE_PANNEAU = `{
  "nom": "Mon panneau",
  "icone": "★",
  "dossier": "~",
  "rafraichir_s": 60,
  "blocs": [
    { "type": "etat", "titre": "Disque", "commande": ["df", "-h", "/"] },
    { "type": "boutons", "titre": "Ordres", "ordres": [
      { "titre": "Date", "commande": ["date"], "affichage": "message" },
      { "titre": "Chercher un fichier", "commande": ["find", ".", "-maxdepth", "2", "-iname", "*{saisie}*"],
        "aide": "Partie du nom", "affichage": "texte" }
    ]}
  ]
}
`;

// "{}" filled in order; stands in for the translator where there is none.
export const remplir = (text, ...args) => {
  let i = 0;
  return text.replace(/\{\}/g, (m) => (i < args.length ? String(args[i++]) : m));
};

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const nonBlank = (v) => typeof v === "string" && v.trim() !== "";

// Numbers as the schema reads them: numeric texts count, true is 1, false and
// null are 0; anything else is not a number.
export function nombre(v) {
  if (typeof v === "number") return v;
  if (typeof v === "boolean") return v ? 1 : 0;
  if (v === null) return 0;
  if (typeof v === "string" && v.trim() !== "") return Number(v);
  return NaN;
}

const commandeValide = (c) =>
  Array.isArray(c) && c.length > 0 && c.every((e) => typeof e === "string") && nonBlank(c[0]);

// One order of a "boutons" block: {ordre} or {erreur}.
export function validerOrdre(o, label) {
  if (!isObject(o)) return { erreur: `${label} : un ordre est un objet { "titre": …, "commande": […] }.` };
  if (!nonBlank(o.titre)) return { erreur: `${label} : « titre » manque.` };
  const titre = o.titre.trim();
  if (!commandeValide(o.commande))
    return { erreur: `${label} (${titre}) : « commande » doit être une liste, ex. ["/usr/local/bin/deployer"].` };
  const affichage = o.affichage ?? "message";
  if (!AFFICHAGES.includes(affichage))
    return { erreur: `${label} (${titre}) : « affichage » doit être ${AFFICHAGES.join(", ")}.` };
  let delai = 60;
  if (o.delai_s !== undefined) {
    delai = nombre(o.delai_s);
    if (!Number.isFinite(delai) || delai < 1) return { erreur: `${label} (${titre}) : « delai_s » doit être un nombre de secondes.` };
    delai = Math.min(delai, 3600);
  }
  const stdin = o.stdin === true;
  const commande = [...o.commande];
  return {
    ordre: {
      titre,
      commande,
      stdin,
      saisie: o.saisie === true || stdin || commande.some((e) => e.includes("{saisie}")),
      aide: typeof o.aide === "string" ? o.aide : "",
      affichage,
      champ: typeof o.champ === "string" ? o.champ : "",
      delai_s: delai,
    },
  };
}

// One block: {bloc} or {erreurs} (a block stops at its first failure; each of
// its orders adds its own).
export function validerBloc(b, label) {
  if (!isObject(b)) return { erreurs: [`${label} : un bloc est un objet { "type": … }.`] };
  const titre = typeof b.titre === "string" ? b.titre : "";
  switch (b.type) {
    case "etat":
      if (!commandeValide(b.commande))
        return { erreurs: [`${label} (etat) : « commande » doit être une liste, ex. ["/usr/bin/uptime"].`] };
      return { bloc: { type: "etat", titre, commande: [...b.commande] } };
    case "document":
      if (!nonBlank(b.fichier)) return { erreurs: [`${label} (document) : « fichier » manque.`] };
      return { bloc: { type: "document", titre, fichier: b.fichier } };
    case "journal": {
      if (!nonBlank(b.fichier)) return { erreurs: [`${label} (journal) : « fichier » manque.`] };
      let lignes = 20;
      if (b.lignes !== undefined) {
        lignes = nombre(b.lignes);
        if (!Number.isInteger(lignes) || lignes < 1)
          return { erreurs: [`${label} (journal) : « lignes » doit être un nombre entier positif.`] };
        lignes = Math.min(lignes, 500);
      }
      return { bloc: { type: "journal", titre, fichier: b.fichier, lignes } };
    }
    case "boutons": {
      if (!Array.isArray(b.ordres) || b.ordres.length === 0)
        return { erreurs: [`${label} (boutons) : « ordres » doit être une liste d'au moins un ordre.`] };
      const ordres = [];
      const erreurs = [];
      b.ordres.forEach((o, j) => {
        const r = validerOrdre(o, `${label}.ordres[${j + 1}]`);
        if (r.erreur) erreurs.push(r.erreur);
        else ordres.push(r.ordre);
      });
      return erreurs.length ? { erreurs } : { bloc: { type: "boutons", titre, ordres } };
    }
    default:
      return { erreurs: [`${label} : type « ${String(b.type)} » inconnu (types possibles : ${TYPES.join(", ")}).`] };
  }
}

// A panel file's text: {panneau} or {erreurs} (every check runs).
export function validerPanneau(text) {
  let v;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { erreurs: [`JSON invalide : ${e.message}`] };
  }
  if (!isObject(v)) return { erreurs: ["Le fichier doit contenir un objet { … }."] };
  const erreurs = [];
  if (!nonBlank(v.nom)) erreurs.push("« nom » manque.");
  if (!nonBlank(v.dossier))
    erreurs.push("« dossier » manque (dossier de travail des commandes, ex. « ~/projets/mon-site »).");
  const env = {};
  if (v.env !== undefined) {
    if (!isObject(v.env)) erreurs.push(`« env » doit être un objet { "NOM": "valeur" }.`);
    else {
      for (const [k, val] of Object.entries(v.env)) {
        if (typeof val === "string") env[k] = val;
        else erreurs.push(`env.${k} : la valeur doit être un texte.`);
      }
    }
  }
  let rafraichir = 60;
  if (v.rafraichir_s !== undefined) {
    rafraichir = nombre(v.rafraichir_s);
    if (!Number.isFinite(rafraichir) || rafraichir < 0) {
      erreurs.push("« rafraichir_s » doit être un nombre de secondes (0 = jamais).");
    } else if (rafraichir > 0 && rafraichir < 5) rafraichir = 5;
  }
  const blocs = [];
  if (!Array.isArray(v.blocs) || v.blocs.length === 0) {
    erreurs.push("« blocs » manque : une liste d'au moins un bloc.");
  } else {
    v.blocs.forEach((b, i) => {
      const r = validerBloc(b, `blocs[${i + 1}]`);
      if (r.erreurs) erreurs.push(...r.erreurs);
      else blocs.push(r.bloc);
    });
  }
  if (erreurs.length) return { erreurs };
  const nom = v.nom.trim();
  const icone = nonBlank(v.icone) ? [...v.icone.trim()].slice(0, 2).join("") : [...nom][0].toUpperCase();
  return { panneau: { nom, icone, dossier: v.dossier.trim(), env, rafraichir_s: rafraichir, blocs } };
}

// A status command's output: entries {key, value, details}; a key only where
// " : " stands after the first character.
export function lireEtat(text) {
  const entries = [];
  for (const line of String(text).replace(/\r/g, "").split("\n")) {
    if (line.trim() === "") continue;
    const last = entries[entries.length - 1];
    if (/^\s/.test(line) && last) {
      last.details.push(line.trim().replace(/^- /, ""));
      continue;
    }
    const at = line.indexOf(" : ", 1);
    if (at > 0) entries.push({ key: line.slice(0, at).trim(), value: line.slice(at + 3).trim(), details: [] });
    else entries.push({ key: null, value: line.trim(), details: [] });
  }
  return entries;
}

// The failure text of a run's answer, or null when it succeeded.
export function echec(r, limite, t = remplir) {
  if (r.delai_depasse) return t("Arrêté après {} s sans réponse.", limite);
  if (r.code !== 0) {
    const text = [String(r.erreurs ?? "").trim(), String(r.sortie ?? "").trim()].find((s) => s !== "")
      ?? t("Code de retour {}", r.code ?? "?");
    return text.slice(0, 2000);
  }
  return null;
}

// Only the member `champ` of a JSON object output, when there is one.
export function extraireChamp(sortie, champ) {
  if (!champ) return sortie;
  let v;
  try {
    v = JSON.parse(sortie);
  } catch {
    return sortie;
  }
  if (!isObject(v) || !Object.prototype.hasOwnProperty.call(v, champ)) return sortie;
  const m = v[champ];
  return typeof m === "string" ? m : JSON.stringify(m, null, 2);
}

// Every "{saisie}" of every element becomes the text, as is (no shell runs it).
export const remplirSaisie = (commande, texte) => commande.map((e) => e.split("{saisie}").join(texte));

// The last line holding anything (spaces count), or null.
export function derniereLigne(text) {
  const lines = String(text).split("\n").filter((l) => l !== "");
  return lines.length ? lines[lines.length - 1] : null;
}

// The text shown after an order's title: at most 80 characters.
export const entreeCourte = (text) => ([...text].length > 80 ? `${[...text].slice(0, 80).join("")}…` : text);

// "0.4 s"
export const duree = (ms) => `${(ms / 1000).toFixed(1)} s`;

// A folder path as watched: trailing "/" removed, "/" when nothing is left.
export function sansSlashFinal(p) {
  const s = String(p).replace(/\/+$/, "");
  return s === "" ? "/" : s;
}

// The folder part of a file path: up to the last "/", or "/".
export function dossierDe(p) {
  const at = String(p).lastIndexOf("/");
  return at <= 0 ? "/" : p.slice(0, at);
}

// The panel's file name, after the last "/".
export const nomFichier = (p) => String(p).slice(String(p).lastIndexOf("/") + 1);
