// The search panel: a text or an expression, searched in the workspace's
// local folder or on its connected client with `search_files`; hits grouped
// by file, matches highlighted, a click opens the file at the line. Only the
// latest search's answer is shown; older ones are dropped when they come.
import { invoke } from "./bridge.js";
import { translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { lastName } from "./wslogic.js";
import { groupHits, infoText, makeMatcher, pendingText, relativeParts } from "./searchlogic.js";
import { el } from "./dom.js";

const $ = (id) => document.getElementById(id);

export class SearchPanel {
  constructor({ localScope, remoteScope, open }) {
    this.localScope = localScope;
    this.remoteScope = remoteScope;
    this.open = open;
    this.regex = false;
    this.useRemote = false;
    this.run = 0;
    this.collapsed = new Set();
    this.hits = [];
    this.lastScope = null;
    this.lastQuery = "";
    this.q = $("search-q");
    this.info = $("search-info");
    this.results = $("search-results");
    this.toggle = $("search-regex");
    this.q.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.search();
      } else if (e.key === "Escape") {
        this.q.select();
      }
    });
    this.toggle.addEventListener("click", () => {
      this.regex = !this.regex;
      this.toggle.classList.toggle("active", this.regex);
      this.toggle.setAttribute("aria-pressed", String(this.regex));
    });
    $("scope-local").addEventListener("click", () => this.setScope(false));
    $("scope-remote").addEventListener("click", () => this.setScope(true));
  }

  refreshScopes() {
    const local = this.localScope();
    const root = local?.root ?? "";
    $("scope-local-label").textContent = translate("Local · {}", lastName(root) || root);
    const remote = this.remoteScope();
    $("scope-remote-label").textContent = remote ? remote.label : translate("Aucun client connecté");
    $("scope-remote").disabled = !remote;
    if (!remote && this.useRemote) this.setScope(false);
  }

  setScope(remote) {
    if (remote && !this.remoteScope()) return;
    this.useRemote = remote;
    for (const [id, on] of [["scope-local", !remote], ["scope-remote", remote]]) {
      $(id).classList.toggle("active", on);
      $(id).setAttribute("aria-checked", String(on));
    }
  }

  focus(remote, text = "") {
    this.refreshScopes();
    this.setScope(remote && !!this.remoteScope());
    if (text && !text.includes("\n")) this.q.value = text;
    this.q.focus();
    this.q.select();
  }

  searchFor(query, regex, remote) {
    this.focus(remote);
    this.q.value = query;
    if (this.regex !== !!regex) this.toggle.click();
    return this.search();
  }

  // One place for the command, so a test can hold an answer back.
  invokeSearch(args) {
    return invoke("search_files", args);
  }

  async search() {
    const query = this.q.value;
    if (!query) return;
    const scope = this.useRemote ? this.remoteScope() : this.localScope();
    if (!scope) return;
    const run = ++this.run;
    this.info.textContent = pendingText(scope.protocol, translate);
    const pending = el("div", "search-empty search-pending");
    pending.append(el("b", null, translate("Recherche de « {} »…", query)));
    this.results.replaceChildren(pending);
    let hits;
    try {
      hits = await this.invokeSearch({
        protocol: scope.protocol, conn: scope.conn ?? null, root: scope.root, pattern: query, regex: this.regex,
      });
    } catch (err) {
      if (run !== this.run) return;
      this.info.textContent = "";
      this.results.replaceChildren();
      showStatus(translate("Recherche impossible : {}", String(err)), true);
      return;
    }
    if (run !== this.run) return;
    this.hits = Array.isArray(hits) ? hits : [];
    this.lastScope = scope;
    this.lastQuery = query;
    this.collapsed = new Set();
    this.render();
  }

  matcher() {
    return makeMatcher(this.lastQuery, this.regex);
  }

  render() {
    const scope = this.lastScope;
    if (!scope) return;
    this.info.textContent = infoText(this.hits, scope.protocol, translate);
    this.results.replaceChildren();
    if (this.hits.length === 0) {
      const empty = el("div", "search-empty");
      empty.append(el("b", null, translate("Aucun résultat pour « {} »", this.lastQuery)));
      empty.append(el("div", null, translate("dans {}", lastName(scope.root) || scope.root)));
      this.results.append(empty);
      return;
    }
    const mark = this.matcher();
    for (const group of groupHits(this.hits)) {
      const { rel, name, dir } = relativeParts(scope.root, group.path);
      const folded = this.collapsed.has(group.path);
      const row = el("button", "result-file");
      row.type = "button";
      row.title = rel;
      row.append(el("span", "chev", folded ? "▸" : "▾"), el("span", "result-name", name),
        el("span", "result-dir", dir), el("span", "count", String(group.hits.length)));
      row.addEventListener("click", () => {
        if (this.collapsed.has(group.path)) this.collapsed.delete(group.path);
        else this.collapsed.add(group.path);
        this.render();
      });
      this.results.append(row);
      if (folded) continue;
      for (const hit of group.hits) {
        const line = el("button", "result-line");
        line.type = "button";
        const text = el("span", "result-text");
        for (const piece of mark(String(hit.text).trim())) {
          text.append(piece.mark ? el("mark", null, piece.text) : document.createTextNode(piece.text));
        }
        line.append(el("span", "ln", String(hit.line)), text);
        line.addEventListener("click", () => {
          for (const s of this.results.querySelectorAll(".result-line.selected")) s.classList.remove("selected");
          line.classList.add("selected");
          this.open(scope.backend, hit.path, hit.line, this.lastQuery, this.regex);
        });
        this.results.append(line);
      }
    }
  }
}
