// File dialogs and the web-address opener: what is asked of the desktop, what
// the interface gets back, and which addresses never leave the program.
#include <gtest/gtest.h>

#include <mutex>

#include "core/dispatcher.hpp"
#include "dialogues/dialogues.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::dialogues;
using velmor::test::TempDir;
using velmor::test::TestApp;

namespace {

// Converts a JSON object into Options with Json::get, so the test cases are written in the same
// shape the page sends.
Options opts(Json j) { return j.get<Options>(); }

// The expected folder is defaultPath when it names a directory and its parent when it names a
// file. A leading ~ expands to the home passed as plan's third argument. A missing or absent path
// falls back to home. For Save, the proposed name is the last path component, even under a folder
// that does not exist.
TEST(DialoguesPlan, StartingFolderAndProposedName) {
  TempDir home;
  ASSERT_EQ(mkdir((home / "projet").c_str(), 0700), 0);
  velmor::test::write_file(home / "projet/a.txt", "x");
  struct Case {
    Kind kind;
    Json options;
    std::string folder, name;
  };
  // Worked case: Save with "/nowhere/x.json" gives folder home, because /nowhere is missing, and
  // name "x.json". Save with home/projet gives an empty name, because the path is a directory.
  const std::vector<Case> cases = {
      {Kind::Open, {{"defaultPath", home / "projet"}}, home / "projet", ""},
      {Kind::Open, {{"defaultPath", home / "projet/a.txt"}}, home / "projet", ""},
      {Kind::Open, {{"defaultPath", "~/projet"}}, home / "projet", ""},
      {Kind::Open, {{"defaultPath", "/nowhere/at/all"}}, home.path(), ""},
      {Kind::Open, Json::object(), home.path(), ""},
      {Kind::Save, {{"defaultPath", "clients-velmor.json"}}, home.path(), "clients-velmor.json"},
      {Kind::Save, {{"defaultPath", home / "projet/a.txt"}}, home / "projet", "a.txt"},
      {Kind::Save, {{"defaultPath", "~/projet/neuf.json"}}, home / "projet", "neuf.json"},
      {Kind::Save, {{"defaultPath", "/nowhere/x.json"}}, home.path(), "x.json"},
      {Kind::Save, {{"defaultPath", home / "projet"}}, home / "projet", ""},
  };
  for (const auto& c : cases) {
    Request r = plan(c.kind, opts(c.options), home.path());
    EXPECT_EQ(r.folder, c.folder) << c.options.dump();
    EXPECT_EQ(r.name, c.name) << c.options.dump();
  }
}

// The same options are given to both kinds. directory and multiple survive only for Open, while
// title is kept as given.
TEST(DialoguesPlan, FolderAndMultipleOnlyWhenOpening) {
  Json o = {{"directory", true}, {"multiple", true}, {"title", "Choisir"}};
  Request open = plan(Kind::Open, opts(o), "/");
  EXPECT_TRUE(open.directory && open.multiple);
  EXPECT_EQ(open.title, "Choisir");
  Request save = plan(Kind::Save, opts(o), "/");
  EXPECT_FALSE(save.directory || save.multiple);
}

// Each extension becomes "*." followed by one bracket pair per letter. For example, "json" becomes
// "*.[jJ][sS][oO][nN]", and ".MD" loses its dot. "*" stays as it is. "a/b", "x*" and the empty
// string are dropped, so the Rien filter, left with nothing, is removed.
TEST(DialoguesPlan, FiltersBecomeCaseInsensitiveGlobs) {
  Json o = {{"filters",
             {{{"name", "JSON"}, {"extensions", {"json", ".MD"}}},
              {{"name", "Tout"}, {"extensions", {"*"}}},
              {{"name", "Rien"}, {"extensions", {"a/b", "x*", ""}}}}}};
  Request r = plan(Kind::Open, opts(o), "/");
  ASSERT_EQ(r.filters.size(), 2u) << "a filter with no usable extension is left out";
  EXPECT_EQ(r.filters[0].name, "JSON");
  EXPECT_EQ(r.filters[0].globs, (std::vector<std::string>{"*.[jJ][sS][oO][nN]", "*.[mM][dD]"}));
  EXPECT_EQ(r.filters[1].globs, (std::vector<std::string>{"*"}));
  // A dot inside the extension stays literal, and a character such as '[' makes glob_for give no
  // glob at all.
  EXPECT_EQ(glob_for("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(glob_for("x[1]"), std::nullopt);
}

// An empty choice is null whether or not multiple is set. Otherwise a single request gets one
// string and a multiple request gets an array of strings.
TEST(DialoguesAnswer, NothingTextOrList) {
  Request single;
  Request many;
  many.multiple = true;
  EXPECT_TRUE(answer(single, {}).is_null());
  EXPECT_TRUE(answer(many, {}).is_null());
  EXPECT_EQ(answer(single, {"/a"}), Json("/a"));
  EXPECT_EQ(answer(many, {"/a", "/b"}), Json({"/a", "/b"}));
}

// Only http and https addresses with a host are accepted, and the scheme is matched without regard
// to case. Accepted input comes back unchanged. A space or newline, a missing host, a relative
// address or any other scheme is refused.
TEST(DialoguesUrl, OnlyWebAddressesLeave) {
  for (const char* ok : {"http://127.0.0.1:8080/x?y=1#z", "https://example.org/", "HTTPS://Example.org/a%20b"})
    EXPECT_EQ(check_url(ok), ok);
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,<b>x</b>", "ftp://h/x",
                          "mailto:a@b.c", "http://", "http:/x", "//example.org/x", "", "example.org", "http://a b/",
                          "https://h/\nx", "smb://h/share", "velmor://app/index.html"}) {
    // Each refused address must throw Error carrying exactly kUrlRefused. If the call returns
    // normally, ADD_FAILURE records the address that was wrongly accepted.
    try {
      check_url(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const Error& e) {
      EXPECT_STREQ(e.text(), kUrlRefused) << bad;
    }
  }
}

// Registers the dialog commands against one shared Chooser. Because the Chooser is shared, a
// choose callback installed after SetUp is still the one the commands call.
struct Commands : ::testing::Test {
  TestApp t;
  Dispatcher d{t.app};
  std::mutex m;
  std::vector<Request> asked;

  std::shared_ptr<Chooser> chooser = std::make_shared<Chooser>();

  void SetUp() override { register_commands(d, chooser); }

  // reply is captured by value, and an empty reply plays a cancelled dialog. The callback locks m
  // before recording each Request, so asked stays guarded even if choose is called from another
  // thread.
  void install(std::vector<std::string> reply) {
    chooser->choose = [this, reply](const Request& r) {
      std::lock_guard<std::mutex> l(m);
      asked.push_back(r);
      return reply;
    };
  }

  Answer call(const std::string& name, Json args) { return velmor::test::call(d, name, std::move(args)); }
};

// The options go through plan before the chooser sees them: the name comes from defaultPath and
// the single filter is kept. The chosen path comes back as a JSON string.
TEST_F(Commands, SaveDialogAsksTheChooserAndAnswersThePath) {
  install({"/tmp/x/clients-velmor.json"});
  Answer a =
      call("dialog_save",
           {{"options",
             {{"defaultPath", "clients-velmor.json"}, {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}}}});
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
  EXPECT_EQ(a.text, R"("/tmp/x/clients-velmor.json")");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, Kind::Save);
  EXPECT_EQ(asked[0].name, "clients-velmor.json");
  ASSERT_EQ(asked[0].filters.size(), 1u);
}

// Cancelling is an ordinary JSON null answer, not an error. The Request still carried
// directory=true.
TEST_F(Commands, CancelledOpenAnswersNull) {
  install({});
  Answer a = call("dialog_open", {{"options", {{"directory", true}}}});
  EXPECT_EQ(a.kind, Answer::Kind::Json);
  EXPECT_EQ(a.text, "null");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].directory);
  // no options at all is a plain open dialog
  EXPECT_EQ(call("dialog_open", Json::object()).text, "null");
}

// With no choose installed, the answer is Error with kNoChooser. A title of the wrong type fails
// before the chooser is asked, so asked stays empty. open_url refuses the address with the same
// text that check_url uses.
TEST_F(Commands, FailuresAreErrorsNotCancellations) {
  Answer none = call("dialog_open", {{"options", Json::object()}});
  EXPECT_EQ(none.kind, Answer::Kind::Error);
  EXPECT_EQ(none.text, kNoChooser);
  install({"/x"});
  Answer bad = call("dialog_open", {{"options", {{"title", 3}}}});
  EXPECT_EQ(bad.kind, Answer::Kind::Error);
  EXPECT_TRUE(asked.empty());
  Answer url = call("open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(url.kind, Answer::Kind::Error);
  EXPECT_EQ(url.text, kUrlRefused);
}

// Dragging files out: only files that exist, by absolute path, as file
// addresses in the page's order; the drag itself is the shell's.
TEST(DialoguesDrag, AddressesOfExistingFilesOnly) {
  TempDir dir;
  velmor::test::write_file(dir / "a b.txt", "x");
  ASSERT_EQ(mkdir((dir / "dossier").c_str(), 0700), 0);
  // The URIs follow the order of the given paths, and directories are allowed. The space in "a
  // b.txt" is percent-encoded as %20. "copy" means move is false, and an empty icon argument stays
  // empty.
  DragRequest r = plan_drag({dir / "dossier", dir / "a b.txt"}, "", "copy");
  ASSERT_EQ(r.uris.size(), 2u);
  EXPECT_EQ(r.uris[0], "file://" + (dir / "dossier"));
  EXPECT_EQ(r.uris[1], "file://" + dir.path() + "/a%20b.txt");
  EXPECT_FALSE(r.move);
  EXPECT_TRUE(r.icon.empty());
  EXPECT_TRUE(plan_drag({dir / "a b.txt"}, "", "move").move);
  // an icon that is not there falls back to the toolkit's
  EXPECT_TRUE(plan_drag({dir / "a b.txt"}, dir / "nope.png", "copy").icon.empty());
  EXPECT_EQ(plan_drag({dir / "a b.txt"}, dir / "a b.txt", "copy").icon, dir / "a b.txt");

  // Each of these throws Error: an empty list, a missing file, a relative path, an empty entry
  // among valid ones, and a mode other than copy or move.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{}, "copy"},
      {{dir / "missing.txt"}, "copy"},
      {{"a b.txt"}, "copy"},  // relative: names nothing the receiver can trust
      {{dir / "a b.txt", ""}, "copy"},
      {{dir / "a b.txt"}, "link"},
  };
  for (const auto& [paths, mode] : refused) EXPECT_THROW(plan_drag(paths, "", mode), Error) << mode;
}

// The command first reports kNoDrag while start is unset. A path that does not exist is refused
// with "Fichier introuvable : " followed by the path, before start is called. Only a valid call
// reaches start, and it reaches it exactly once.
TEST(DialoguesDrag, CommandChecksBeforeTheShellStarts) {
  TestApp t;
  Dispatcher d{t.app};
  auto dragger = std::make_shared<Dragger>();
  register_drag(d, dragger);
  TempDir dir;
  velmor::test::write_file(dir / "f.txt", "x");
  Json args = {{"paths", Json::array({dir / "f.txt"})}, {"icon", nullptr}, {"mode", "copy"}};
  Answer none = velmor::test::call(d, "drag_start", args);
  EXPECT_EQ(none.kind, Answer::Kind::Error);
  EXPECT_EQ(none.text, kNoDrag);
  std::vector<DragRequest> started;
  // Assigning start after register_drag takes effect because the command holds the same shared
  // Dragger.
  dragger->start = [&](const DragRequest& r) { started.push_back(r); };
  Answer missing = velmor::test::call(d, "drag_start",
                                      {{"paths", Json::array({dir / "gone"})}, {"icon", nullptr}, {"mode", "copy"}});
  EXPECT_EQ(missing.kind, Answer::Kind::Error);
  EXPECT_EQ(missing.text, "Fichier introuvable : " + (dir / "gone"));
  EXPECT_TRUE(started.empty());
  Answer ok = velmor::test::call(d, "drag_start", args);
  EXPECT_EQ(ok.kind, Answer::Kind::Json) << ok.text;
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].uris, std::vector<std::string>{"file://" + (dir / "f.txt")});
}

}  // namespace
