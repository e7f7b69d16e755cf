// The menu model: labels in four languages, recent-file labels, the shortcut
// table and what a click becomes; the two commands that rebuild the menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

#include "langue/langue.hpp"
#include "support.hpp"

using namespace velmor;
using langue::Element;

namespace {

const Element* find(const std::vector<Element>& list, const std::function<bool(const Element&)>& pred) {
  for (const auto& e : list) {
    if (pred(e)) return &e;
    if (auto* c = find(e.children, pred)) return c;
  }
  return nullptr;
}
const Element* by_id(const langue::Menu& m, const std::string& id) {
  return find(m.bar, [&](const Element& e) { return e.id == id; });
}
const Element* by_label(const langue::Menu& m, const std::string& label) {
  return find(m.bar, [&](const Element& e) { return e.label == label; });
}
std::vector<std::string> labels(const std::vector<Element>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.kind == Element::Kind::Separator ? "---" : e.label);
  return out;
}
std::vector<std::string> checked(const langue::Menu& m) {
  std::vector<std::string> out;
  const Element* langues = find(m.bar, [](const Element& e) {
    return e.kind == Element::Kind::Submenu && !e.children.empty() && e.children[0].id == "langue-fr";
  });
  for (const auto& e : langues->children)
    if (e.checked) out.push_back(e.id);
  return out;
}

}  // namespace

TEST(Langue, TrPicksOnlyExactCodes) {
  langue::Texts t{"Fichier", "File", "Datei", "Archivio"};
  struct Case {
    const char* lang;
    const char* want;
  } cases[] = {{"fr", "Fichier"}, {"en", "File"},    {"de", "Datei"},      {"it", "Archivio"},
               {"", "Fichier"},   {"EN", "Fichier"}, {"en-US", "Fichier"}, {"es", "Fichier"}};
  for (auto c : cases) EXPECT_EQ(langue::tr(c.lang, t), c.want) << c.lang;
}

TEST(Langue, SystemLanguageFromLocale) {
  struct Case {
    const char* locale;
    const char* want;
  } cases[] = {{"de-CH", "de"}, {"de_CH.UTF-8", "de"}, {"FR", "fr"}, {"fr_CH", "fr"}, {"it_IT.UTF-8", "it"},
               {"pt-BR", "en"}, {"C", "en"},           {"", "en"},   {"f", "en"},     {"en_GB", "en"}};
  for (auto c : cases) EXPECT_EQ(langue::system_from(c.locale), c.want) << c.locale;

  // LANGUAGE's first entry leads over LANG.
  setenv("LANGUAGE", "it:de", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(langue::system(), "it");
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(langue::system(), "de");
  unsetenv("LANG");
  EXPECT_EQ(langue::system(), "en");
}

TEST(Langue, RecentLabels) {
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  } cases[] = {
      {"/home/ana/projets/site/index.html", "/home/ana", "index.html — ~/projets/site"},
      {"/home/ana/notes.txt", "/home/ana", "notes.txt — ~"},
      {"/etc/hosts", "/home/ana", "hosts — /etc"},
      {"/notes.txt", "/home/ana", "notes.txt — /"},
      {"notes.txt", "/home/ana", "notes.txt — /"},
      {"/home/ana/notes.txt", "", "notes.txt — /home/ana"},
      // whole components only
      {"/home/ana2/x", "/home/ana", "x — /home/ana2"},
      {"/home/anabel/doc/a.md", "/home/ana", "a.md — /home/anabel/doc"},
      {"/home/ana/doc/a.md", "/home/ana/", "a.md — ~/doc"},
  };
  for (auto c : cases) EXPECT_EQ(langue::recent_label(c.path, c.home), c.want) << c.path << " home " << c.home;
}

TEST(Langue, MenuLabelsPerLanguage) {
  struct Case {
    const char* lang;
    std::vector<std::string> bar;
    const char* quit;
    const char* revert;
    std::vector<std::string> checked;
  } cases[] = {
      {"fr",
       {"Velmor", "Fichier", "Édition", "Affichage", "Fenêtre"},
       "Quitter Velmor",
       "Revenir à la version enregistrée",
       {"langue-fr"}},
      {"en", {"Velmor", "File", "Edit", "View", "Window"}, "Quit Velmor", "Revert to Saved", {"langue-en"}},
      {"de",
       {"Velmor", "Datei", "Bearbeiten", "Ansicht", "Fenster"},
       "Velmor beenden",
       "Auf gespeicherte Version zurücksetzen",
       {"langue-de"}},
      {"it",
       {"Velmor", "File", "Modifica", "Vista", "Finestra"},
       "Esci da Velmor",
       "Ripristina versione salvata",
       {"langue-it"}},
      {"es",
       {"Velmor", "Fichier", "Édition", "Affichage", "Fenêtre"},
       "Quitter Velmor",
       "Revenir à la version enregistrée",
       {}},
      {"en-US",
       {"Velmor", "Fichier", "Édition", "Affichage", "Fenêtre"},
       "Quitter Velmor",
       "Revenir à la version enregistrée",
       {}},
  };
  for (const auto& c : cases) {
    auto m = langue::build(c.lang, {}, "/home/ana");
    EXPECT_EQ(labels(m.bar), c.bar) << c.lang;
    EXPECT_EQ(by_id(m, "quitter")->label, c.quit) << c.lang;
    EXPECT_EQ(by_id(m, "fichier-recharger")->label, c.revert) << c.lang;
    EXPECT_EQ(checked(m), c.checked) << c.lang;
    EXPECT_EQ(m.about.name, "Velmor");
    EXPECT_EQ(m.about.version, VELMOR_VERSION);
  }
  // German in the words of Linux desktops, no other desktop's names anywhere.
  auto words = [](const langue::Menu& m) {
    std::vector<std::string> out;
    std::function<void(const std::vector<Element>&)> walk = [&](const std::vector<Element>& list) {
      for (const auto& e : list) {
        if (!e.label.empty()) out.push_back(e.label);
        walk(e.children);
      }
    };
    walk(m.bar);
    return out;
  };
  auto german = words(langue::build("de", {}, ""));
  for (const char* want :
       {"Speichern", "Alle speichern", "Rückgängig", "Einfügen", "Zuletzt geöffnet", "Minimieren", "Maximieren"})
    EXPECT_NE(std::find(german.begin(), german.end(), want), german.end()) << want;
  for (const char* lang : {"fr", "en", "de", "it"})
    for (const auto& w : words(langue::build(lang, {}, "")))
      for (const char* foreign : {"Ablage", "Sichern", "sichern", "Dock", "Zoom", "Mac", "Benutzte Objekte"})
        EXPECT_EQ(w.find(foreign), std::string::npos) << lang << ": " << w;
  // The language names never change with the menu's language.
  auto de = langue::build("de", {}, "");
  EXPECT_EQ(by_id(de, "langue-fr")->label, "Français");
  EXPECT_EQ(by_id(de, "langue-en")->label, "English");
}

TEST(Langue, ApplicationMenuHasNoServicesOrHideOnLinux) {
  auto m = langue::build("en", {}, "");
  EXPECT_EQ(labels(m.bar[0].children),
            (std::vector<std::string>{"About Velmor", "Buy Me a Coffee…", "---", "Language", "---", "Quit Velmor"}));
  for (const char* gone : {"Services", "Hide Velmor", "Hide Others", "Show All"})
    EXPECT_EQ(by_label(m, gone), nullptr) << gone;
  // The Edit items are the web view's own actions.
  std::vector<langue::Action> edit;
  for (const auto& e : m.bar[2].children)
    if (e.kind == Element::Kind::Standard) edit.push_back(e.action);
  using A = langue::Action;
  EXPECT_EQ(edit, (std::vector<A>{A::Undo, A::Redo, A::Cut, A::Copy, A::Paste, A::SelectAll}));
}

TEST(Langue, RecentSubmenu) {
  auto recent_of = [](const langue::Menu& m) {
    return find(m.bar, [](const Element& e) { return e.kind == Element::Kind::Submenu && e.label == "Ouvrir récent"; });
  };
  auto empty = langue::build("fr", {}, "/home/ana");
  const Element* sub = recent_of(empty);
  ASSERT_EQ(sub->children.size(), 1u) << "only the clear item, no separator";
  EXPECT_EQ(sub->children[0].id, "fichier-recent-effacer");
  EXPECT_EQ(sub->children[0].label, "Effacer le menu");
  EXPECT_FALSE(sub->children[0].enabled);

  std::vector<std::string> paths;
  for (int i = 0; i < 14; ++i) paths.push_back("/home/ana/p/f" + std::to_string(i) + ".txt");
  auto full = langue::build("fr", paths, "/home/ana");
  sub = recent_of(full);
  ASSERT_EQ(sub->children.size(), 16u);
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(sub->children[i].id, "fichier-recent-" + std::to_string(i));
    EXPECT_EQ(sub->children[i].label, "f" + std::to_string(i) + ".txt — ~/p");
    EXPECT_TRUE(sub->children[i].accel.empty());
  }
  EXPECT_EQ(sub->children[14].kind, Element::Kind::Separator);
  EXPECT_EQ(sub->children[15].id, "fichier-recent-effacer");
  EXPECT_TRUE(sub->children[15].enabled);
}

TEST(Langue, ShortcutTable) {
  auto table = langue::shortcuts(langue::build("fr", {}, ""));
  // Keysyms as the toolkit reports them: with Shift the layout gives the
  // shifted symbol, `base` is the physical key's unshifted one.
  constexpr unsigned braceright = 0x7d, braceleft = 0x7b, asciitilde = 0x7e, bar = 0x7c;
  constexpr unsigned tab = 0xff09, iso_left_tab = 0xfe20, page_up = 0xff55, page_down = 0xff56;
  struct Case {
    const char* what;
    langue::Key key;
    const char* want;
  } cases[] = {
      {"Ctrl+N", {'n', 'n', true, false, false, false}, "fichier-nouveau"},
      {"Ctrl+Shift+N", {'N', 'n', true, true, false, false}, "fichier-dossier"},
      {"Ctrl+Alt+S", {'s', 's', true, false, true, false}, "fichier-tout"},
      {"Ctrl+S", {'s', 's', true, false, false, false}, "fichier-enregistrer"},
      {"Ctrl+Q", {'q', 'q', true, false, false, false}, "quitter"},
      {"Ctrl+1", {'1', '1', true, false, false, false}, "vue-local"},
      {"Ctrl+Backslash", {'\\', '\\', true, false, false, false}, "vue-diviser"},
      {"Ctrl+Shift+]", {braceright, ']', true, true, false, false}, "vue-onglet-suivant"},
      {"Ctrl+Shift+[", {braceleft, '[', true, true, false, false}, "vue-onglet-precedent"},
      {"Ctrl+Shift+`", {asciitilde, '`', true, true, false, false}, "vue-terminal"},
      {"Ctrl+Shift+V", {'V', 'v', true, true, false, false}, "vue-apercu"},
      {"Ctrl+Shift+O", {'O', 'o', true, true, false, false}, "vue-symboles"},
      {"Ctrl+Alt+O", {'o', 'o', true, false, true, false}, "vue-plan"},
      // how Linux programs change tab, beside the menu's keys
      {"Ctrl+Tab", {tab, tab, true, false, false, false}, "vue-onglet-suivant"},
      {"Ctrl+Shift+Tab", {iso_left_tab, tab, true, true, false, false}, "vue-onglet-precedent"},
      {"Ctrl+PageDown", {page_down, page_down, true, false, false, false}, "vue-onglet-suivant"},
      {"Ctrl+PageUp", {page_up, page_up, true, false, false, false}, "vue-onglet-precedent"},
      {"Tab alone", {tab, tab, false, false, false, false}, ""},
      {"Ctrl+Alt+Tab", {tab, tab, true, false, true, false}, ""},
      // near misses
      {"Ctrl+]", {']', ']', true, false, false, false}, ""},
      {"Ctrl+Shift+Backslash", {bar, '\\', true, true, false, false}, ""},
      {"N alone", {'n', 'n', false, false, false, false}, ""},
      {"Shift+N", {'N', 'n', false, true, false, false}, ""},
      {"Ctrl+Alt+N", {'n', 'n', true, false, true, false}, ""},
      {"Super+Ctrl+N", {'n', 'n', true, false, false, true}, ""},
      {"Ctrl+Z (the web view's)", {'z', 'z', true, false, false, false}, ""},
      {"Ctrl+C (the web view's)", {'c', 'c', true, false, false, false}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(langue::match(table, c.key), c.want) << c.what;

  // With a terminal focused only what no shell reads reaches the menu.
  struct Term {
    const char* what;
    langue::Key key;
    const char* want;
  } in_terminal[] = {
      {"Ctrl+Shift+]", {braceright, ']', true, true, false, false}, "vue-onglet-suivant"},
      {"Ctrl+Shift+[", {braceleft, '[', true, true, false, false}, "vue-onglet-precedent"},
      {"Ctrl+Shift+`", {asciitilde, '`', true, true, false, false}, "vue-terminal"},
      {"Ctrl+Alt+S", {'s', 's', true, false, true, false}, "fichier-tout"},
      {"Ctrl+Alt+B", {'b', 'b', true, false, true, false}, "vue-barre"},
      {"Ctrl+Tab", {tab, tab, true, false, false, false}, "vue-onglet-suivant"},
      {"Ctrl+PageUp", {page_up, page_up, true, false, false, false}, "vue-onglet-precedent"},
      {"Ctrl+Q", {'q', 'q', true, false, false, false}, ""},
      {"Ctrl+W", {'w', 'w', true, false, false, false}, ""},
      {"Ctrl+S", {'s', 's', true, false, false, false}, ""},
      {"Ctrl+Shift+V", {'V', 'v', true, true, false, false}, ""},
      {"Ctrl+Shift+N", {'N', 'n', true, true, false, false}, ""},
      {"Ctrl+Alt+O", {'o', 'o', true, false, true, false}, ""},
      {"Ctrl+1", {'1', '1', true, false, false, false}, ""},
  };
  for (const auto& c : in_terminal) EXPECT_EQ(langue::match(table, c.key, true), c.want) << c.what;

  // Ctrl+Shift+V pastes into a focused terminal; Ctrl+V stays the shell's.
  struct Paste {
    const char* what;
    langue::Key key;
    bool want;
  } pastes[] = {
      {"Ctrl+Shift+V", {'V', 'v', true, true, false, false}, true},
      {"Ctrl+V", {'v', 'v', true, false, false, false}, false},
      {"Ctrl+Shift+Alt+V", {'V', 'v', true, true, true, false}, false},
      {"Super+Ctrl+Shift+V", {'V', 'v', true, true, false, true}, false},
      {"Ctrl+Shift+C", {'C', 'c', true, true, false, false}, false},
  };
  for (const auto& c : pastes) EXPECT_EQ(langue::terminal_paste(c.key), c.want) << c.what;

  // Every program accelerator of the menu reads, and each combination is unique.
  auto m = langue::build("fr", {}, "");
  std::function<void(const std::vector<Element>&)> walk = [&](const std::vector<Element>& list) {
    for (const auto& e : list) {
      if (!e.accel.empty()) {
        EXPECT_TRUE(langue::parse_accel(e.accel)) << e.accel;
      }
      walk(e.children);
    }
  };
  walk(m.bar);
  for (size_t i = 0; i < table.size(); ++i)
    for (size_t j = i + 1; j < table.size(); ++j) {
      const auto &a = table[i].accel, &b = table[j].accel;
      EXPECT_FALSE(a.ctrl == b.ctrl && a.shift == b.shift && a.alt == b.alt && a.keysym == b.keysym)
          << table[i].id << " and " << table[j].id;
    }
  EXPECT_FALSE(langue::parse_accel("CmdOrCtrl+Shift"));
  EXPECT_FALSE(langue::parse_accel("CmdOrCtrl+Nope"));
  EXPECT_FALSE(langue::parse_accel("N+Shift"));
}

TEST(Langue, ClicksBecomeEvents) {
  struct Case {
    const char* id;
    const char* event;  // nullptr: nothing
    Json payload;
  } cases[] = {
      {"quitter", "quitter", nullptr},
      {"langue-de", "langue", "de"},
      {"fichier-recharger", "menu-fichier", "fichier-recharger"},
      {"fichier-recent-3", "menu-fichier", "fichier-recent-3"},
      {"fichier-recent-effacer", "menu-fichier", "fichier-recent-effacer"},
      {"vue-terminal", "menu-fichier", "vue-terminal"},
      {"copy", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"cafe", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    RecordingEvents ev;
    std::vector<std::string> opened;
    langue::on_menu(ev, c.id, [&](const std::string& url) { opened.push_back(url); });
    auto got = ev.take();
    if (!c.event) {
      EXPECT_TRUE(got.empty()) << c.id;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.id;
    EXPECT_EQ(got[0].first, c.event) << c.id;
    EXPECT_EQ(got[0].second, c.payload) << c.id;
    EXPECT_TRUE(opened.empty());
  }
  RecordingEvents ev;
  std::vector<std::string> opened;
  langue::on_menu(ev, "cafe", [&](const std::string& url) { opened.push_back(url); });
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind("https://", 0), 0u);
}

TEST(Langue, CommandsRebuildTheMenu) {
  test::TestApp t;
  Dispatcher d{t.app};
  std::vector<langue::Menu> drawn;
  bool broken = false;
  langue::register_commands(d, std::make_shared<langue::Drawer>(langue::Drawer{[&](const langue::Menu& m) {
                              if (broken) throw Error("menu refusé");
                              drawn.push_back(m);
                            }}));
  auto call = [&](const char* name, Json args) {
    Answer got;
    EXPECT_TRUE(d.dispatch({name, std::move(args), false, "main"}, [&](Answer a) { got = std::move(a); }));
    return got;
  };
  setenv("HOME", "/home/ana", 1);
  setenv("LANGUAGE", "de_CH", 1);

  // Before any language: set_recent falls back to the system's.
  EXPECT_EQ(call("set_recent", {{"paths", {"/home/ana/a.txt"}}}).text, "null");
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn.back().lang, "de");
  EXPECT_EQ(by_id(drawn.back(), "fichier-recent-0")->label, "a.txt — ~");

  EXPECT_EQ(call("set_language", {{"lang", "it"}}).text, "null");
  EXPECT_EQ(drawn.back().lang, "it");
  EXPECT_EQ(checked(drawn.back()), std::vector<std::string>{"langue-it"});
  EXPECT_NE(by_id(drawn.back(), "fichier-recent-0"), nullptr) << "the list is kept";

  EXPECT_EQ(call("set_language", {{"lang", "EN"}}).text, "null");
  EXPECT_EQ(labels(drawn.back().bar)[1], "Fichier");
  EXPECT_TRUE(checked(drawn.back()).empty());
  EXPECT_EQ(call("set_recent", {{"paths", Json::array()}}).text, "null");
  EXPECT_EQ(drawn.back().lang, "EN") << "the stored text, not the system's";

  // A failed build still stores what it was given.
  broken = true;
  auto failed = call("set_recent", {{"paths", {"/x/b.txt", "/x/c.txt"}}});
  EXPECT_EQ(failed.kind, Answer::Kind::Error);
  EXPECT_EQ(failed.text, "menu refusé");
  broken = false;
  size_t before = drawn.size();
  EXPECT_EQ(call("set_language", {{"lang", "fr"}}).text, "null");
  ASSERT_EQ(drawn.size(), before + 1);
  EXPECT_EQ(by_id(drawn.back(), "fichier-recent-1")->label, "c.txt — /x");

  EXPECT_EQ(call("set_language", Json::object()).kind, Answer::Kind::Error);
  EXPECT_EQ(call("set_recent", {{"paths", {1, 2}}}).kind, Answer::Kind::Error);

  EXPECT_FALSE(langue::terminal_focused());
  EXPECT_EQ(call("set_terminal_focus", {{"focused", true}}).text, "null");
  EXPECT_TRUE(langue::terminal_focused());
  EXPECT_EQ(call("set_terminal_focus", {{"focused", false}}).text, "null");
  EXPECT_FALSE(langue::terminal_focused());
  unsetenv("LANGUAGE");
}

TEST(Langue, NativeQuestionInEveryLanguage) {
  for (const auto* t : {&langue::kBusyTitle, &langue::kBusyText, &langue::kBusyWait, &langue::kBusyQuit}) {
    std::set<std::string> seen;
    for (const char* lang : {"fr", "en", "de", "it"}) {
      std::string text = langue::tr(lang, *t);
      EXPECT_FALSE(text.empty()) << lang;
      EXPECT_TRUE(seen.insert(text).second) << lang << ": same text as another language: " << text;
    }
    // the buttons keep a mnemonic
    if (t == &langue::kBusyWait || t == &langue::kBusyQuit) {
      for (const char* lang : {"fr", "en", "de", "it"}) EXPECT_EQ(langue::tr(lang, *t)[0], '_') << lang;
    }
  }
  // The question follows the menu's language, the system's before any.
  test::TestApp app;
  Dispatcher d{app.app};
  langue::register_commands(d, std::make_shared<langue::Drawer>(langue::Drawer{[](const langue::Menu&) {}}));
  Answer got;
  d.dispatch({"set_language", {{"lang", "de"}}, false, "main"}, [&](Answer a) { got = std::move(a); });
  EXPECT_EQ(got.text, "null");
  EXPECT_EQ(langue::current(), "de");
  EXPECT_EQ(langue::tr(langue::current(), langue::kBusyTitle), "Die Oberfläche reagiert nicht");
}

TEST(Langue, MenuWithoutADrawerFails) { EXPECT_THROW(langue::menu(langue::Drawer{}, "fr"), Error); }
