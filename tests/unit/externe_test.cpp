// File information, local copies of remote files, opening with another
// application through GIO, and the archive commands on an SFTP server — against
// a private OpenSSH server on 127.0.0.1 and a private set of desktop files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "apercu/apercu.hpp"
#include "archive/archive.hpp"
#include "core/dispatcher.hpp"
#include "core/paths.hpp"
#include "externe/externe.hpp"
#include "ftp/conn.hpp"
#include "sftp/wrapper.hpp"
#include "sshd_server.hpp"
#include "support.hpp"

using namespace velmor;
using namespace velmor::externe;
using velmor::test::quote;
using velmor::test::sh;
using velmor::test::TempDir;
namespace sfs = std::filesystem;

namespace {

// The login the test SSH server is started with; own() gives the served folders to this user so
// the server's sessions can read and write there.
const std::string kUser = "velmorexterne";

// The desktop files GIO sees: only ours. Set before GIO first looks.
struct Env : ::testing::Environment {
  // Both are created in SetUp and deleted in TearDown; they are static so the fixtures and tests
  // can reach the server's profile and the desktop folder.
  static inline test::SshdServer* server = nullptr;
  static inline TempDir* desktop = nullptr;
  void SetUp() override {
    // Ignored so that writing to a socket the server has closed returns an error instead of ending
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    desktop = new TempDir;
    std::string apps = *desktop / "data/applications";
    sfs::create_directories(apps);
    sfs::create_directories(*desktop / "config");
    // The opener writes the path it was given into "<path>.opened", which is how the tests see
    // which file the launched application received.
    test::write_file(*desktop / "opener.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"$1.opened\"\n");
    ::chmod((*desktop / "opener.sh").c_str(), 0755);
    test::write_file(apps + "/velmor-test-opener.desktop",
                     "[Desktop Entry]\nType=Application\nName=Ouvreur de test\nExec=" + *desktop / "opener.sh" +
                         " %f\nMimeType=text/plain;\n");
    // A second text/plain application that leaves no trace; it exists only as a non-default entry
    // for apps_for.
    test::write_file(
        apps + "/velmor-test-other.desktop",
        "[Desktop Entry]\nType=Application\nName=Autre ouvreur\nExec=/bin/true %f\nMimeType=text/plain;\n");
    // The opener is the default for text/plain and both entries are added associations, giving the
    // two results, default first, that ApplicationsForAFileDefaultFirst expects.
    test::write_file(*desktop / "config/mimeapps.list",
                     "[Default Applications]\ntext/plain=velmor-test-opener.desktop\n"
                     "[Added Associations]\ntext/plain=velmor-test-other.desktop;velmor-test-opener.desktop;\n");
    setenv("XDG_DATA_HOME", (*desktop / "data").c_str(), 1);
    // The system's type database, without the system's applications.
    sfs::create_directories(*desktop / "shared");
    // The system MIME database is linked in so types are still found by extension while
    // XDG_DATA_DIRS holds none of the system's applications.
    sfs::create_directory_symlink("/usr/share/mime", *desktop / "shared/mime");
    setenv("XDG_DATA_DIRS", (*desktop / "shared").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*desktop / "config").c_str(), 1);
    // A folder that is never created, so no system-wide association list can add applications.
    setenv("XDG_CONFIG_DIRS", (*desktop / "none").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "", 1);
    // Started after the XDG variables are set and kept for the whole run; Remote builds its client
    // entry from server->profile().
    server = new test::SshdServer;
    server->start(kUser, "Externe-Test-Pass-3");
  }
  void TearDown() override {
    server->stop();
    delete server;
    delete desktop;
  }
};
// Registering at static initialisation makes gtest run SetUp before any test; the pointer itself
// is not read.
auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

using velmor::test::error_of;

// The opener's shell creates the file before printf fills it: wait for content.
bool wait_for(const std::string& path) {
  return test::pump_until(
      [&] {
        std::error_code ec;
        // On error file_size returns the largest uintmax_t, which passes "> 0", so the error code
        // must also be clear before the file counts as written.
        return sfs::file_size(path, ec) > 0 && !ec;
      },
      std::chrono::seconds(10));
}

// Relative paths of every entry below root, folders included, so a test can compare a whole tree
// or check that one is empty.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(root, ec); it != sfs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(sfs::relative(it->path(), root).string());
  return out;
}

// Each test gets fresh Sftps and Ftps registries with no connections, shared by the externe,
// archive and apercu commands registered on one dispatcher.
struct Base : ::testing::Test {
  test::TestApp t;
  TempDir cache_home, work;
  Dispatcher d{t.app};
  std::shared_ptr<sftp::Sftps> sftps_ptr = std::make_shared<sftp::Sftps>();
  std::shared_ptr<ftp::Ftps> ftps_ptr = std::make_shared<ftp::Ftps>();
  void SetUp() override {
    // A new temporary folder per test, so the cache folders the tests inspect start empty.
    setenv("XDG_CACHE_HOME", cache_home.path().c_str(), 1);
    register_commands(d, sftps_ptr, ftps_ptr);
    archive::register_commands(d, sftps_ptr, ftps_ptr);
    apercu::register_commands(d, sftps_ptr, ftps_ptr);
  }
  // Dispatches one command and pumps until its answer arrives, for at most 60 seconds, holding the
  // default main context meanwhile. Without an answer it returns an error Answer, so the caller's
  // expectations fail instead of the test crashing.
  Answer call(const std::string& name, Json args) {
    std::optional<Answer> got;
    g_main_context_acquire(nullptr);
    bool handled = d.dispatch({name, std::move(args), false, "main"}, [&](Answer a) { got = std::move(a); });
    // False means the dispatcher has no command by that name.
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(test::pump_until([&] { return got.has_value(); }, std::chrono::seconds(60))) << name;
    g_main_context_release(nullptr);
    return got.value_or(Answer::error("no answer"));
  }
  Json ok(const std::string& name, Json args) {
    Answer a = call(name, std::move(args));
    EXPECT_EQ(a.kind, Answer::Kind::Json) << name << ": " << a.text;
    // A null Json on error lets the following checks fail rather than throw.
    return a.kind == Answer::Kind::Json ? Json::parse(a.text) : Json();
  }
  std::string fails(const std::string& name, Json args) {
    Answer a = call(name, std::move(args));
    // The failure message is cut to 200 characters, since an answer that is not an error can be a
    // long JSON text.
    EXPECT_EQ(a.kind, Answer::Kind::Error) << name << ": " << a.text.substr(0, 200);
    return a.text;
  }
};

// With a connection to the test server and a served folder owned by its user.
struct Remote : Base {
  // home becomes HOME for the client; root is the folder the tests serve, handed to the server's
  // user by own().
  TempDir home, root;
  sftp::Sftps& sftps = *sftps_ptr;
  uint32_t n = 0;
  void SetUp() override {
    Base::SetUp();
    setenv("HOME", home.path().c_str(), 1);
    // Unset so no agent from the surrounding session takes part in authentication.
    unsetenv("SSH_AUTH_SOCK");
    // The client list lives in its own configuration folder; GIO keeps ours.
    std::string config = home / "config";
    sfs::create_directories(config);
    test::write_clients(config, Json::array({Env::server->profile("c1", "Serveur")}));
    // The client list is read from XDG_CONFIG_HOME, so the variable is swapped only around connect
    // and then restored, leaving GIO with the association list Env wrote.
    std::string saved = getenv("XDG_CONFIG_HOME");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // n is the connection number sent as "conn" in every remote request; n + 50 in a test names
    // one that does not exist.
    n = sftp::connect(t.app, sftps, "c1", std::nullopt).conn;
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  }
  // The temporary folders are made by the test process, so the server's user must own them to read
  // and write in them.
  void own() { sh("chown -R " + kUser + " " + quote(root.path()) + " && chmod 0755 " + quote(root.path())); }
  // Argument object for the archive commands; a null "into" extracts on the server beside the
  // archive, a path extracts into that local folder.
  Json where(const std::string& path, Json into = Json(nullptr)) {
    return {{"protocol", "sftp"}, {"conn", n}, {"label", "Mon site"}, {"path", path}, {"into", into}};
  }
};

}  // namespace

// ---------------------------------------------------------------- places

TEST(Places, LabelFoldersNeverClimb) {
  EXPECT_EQ(label_folder("Mon site"), "Mon_site");
  EXPECT_EQ(label_folder("a/b c"), "a_b_c");
  EXPECT_EQ(label_folder("été-2.0"), "été-2.0");
  // A name made only of dots would stay in place or climb, so "." and ".." become underscores and
  // an empty label becomes "_"; in "../.." the slash becomes "_", leaving an ordinary name.
  EXPECT_EQ(label_folder("."), "_");
  EXPECT_EQ(label_folder(".."), "__");
  EXPECT_EQ(label_folder(""), "_");
  EXPECT_EQ(label_folder("../.."), ".._..");
  // A byte that is not valid UTF-8 is replaced, while the valid accented letters above are kept.
  EXPECT_EQ(label_folder("a\xff"), "a_");
}

TEST(Places, CopyPathsStayUnderTheirLabel) {
  TempDir cache_home;
  setenv("XDG_CACHE_HOME", cache_home.path().c_str(), 1);
  const std::string root = cache_dir() + "/ouverts/";
  // A copy lives at cache_dir()/ouverts/<label folder> followed by the remote path, with repeated
  // slashes and "." segments dropped.
  EXPECT_EQ(copy_path("Mon site", "/var/www/index.php"), root + "Mon_site/var/www/index.php");
  EXPECT_EQ(copy_path("x", "//srv/./a//b"), root + "x/srv/a/b");
  EXPECT_EQ(copy_path("..", "/etc/x"), root + "__/etc/x");
  // Any ".." segment, a path that reduces to the root or to nothing, and an embedded NUL are
  // refused with kCheminInvalide rather than cleaned up.
  for (std::string bad : {std::string("/../../etc/passwd"), std::string("/srv/../x"), std::string(".."),
                          std::string("/"), std::string(), std::string("/./."), std::string("/a\0b", 4)})
    EXPECT_EQ(error_of([&] { copy_path("x", bad); }), kCheminInvalide) << bad;
}

// ---------------------------------------------------------------- local

TEST_F(Base, LocalInformationAndUnknownPlaces) {
  sfs::create_directories(work / "dir/sub");
  test::write_file(work / "dir/a", "");
  test::write_file(work / "dir/.hidden", "");
  test::write_file(work / "file.txt", "12345");
  ::chmod((work / "file.txt").c_str(), 0644);
  // The hidden file counts: items is 3, for "a", ".hidden" and "sub". For a local place conn is
  // not used, so 3 here and null below are both accepted.
  Json dir = ok("file_info", {{"protocol", "local"}, {"conn", 3}, {"path", work / "dir"}});
  EXPECT_EQ(dir["is_dir"], true);
  EXPECT_EQ(dir["size"], nullptr);
  EXPECT_EQ(dir["items"], 3);
  EXPECT_EQ(dir["owner"], nullptr);
  Json file = ok("file_info", {{"protocol", "local"}, {"conn", nullptr}, {"path", work / "file.txt"}});
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["items"], nullptr);
  // The mode is given in symbols and in octal; the chmod above fixes it so the umask cannot change
  // the expected text.
  EXPECT_EQ(file["mode"], "rw-r--r-- (644)");
  // An SFTP place needs a connection number, and protocol names are matched case by case.
  EXPECT_EQ(fails("file_info", {{"protocol", "sftp"}, {"conn", nullptr}, {"path", "/"}}), kEmplacementInconnu);
  EXPECT_EQ(fails("file_info", {{"protocol", "SFTP"}, {"conn", 1}, {"path", "/"}}), kEmplacementInconnu);
  // No FTP registry yet: every FTP connection is closed.
  EXPECT_EQ(fails("file_info", {{"protocol", "ftp"}, {"conn", 1}, {"path", "/"}}), kConnexionFermee);
  EXPECT_EQ(
      fails("open_external", {{"protocol", "ftp"}, {"conn", 1}, {"label", "f"}, {"path", "/a"}, {"appPath", nullptr}}),
      kConnexionFermee);
}

TEST_F(Base, OpensLocalFilesWithTheDefaultOrAChosenApplication) {
  std::string file = work / "notes.txt";
  test::write_file(file, "n");
  // A null appPath uses the default application; the answer is the path that was opened, for a
  // local file the file itself.
  Json opened =
      ok("open_external",
         {{"protocol", "local"}, {"conn", nullptr}, {"label", "local"}, {"path", file}, {"appPath", nullptr}});
  EXPECT_EQ(opened, file);
  // The application is launched asynchronously, so its output is awaited.
  ASSERT_TRUE(wait_for(file + ".opened"));
  EXPECT_EQ(test::read_file(file + ".opened"), file);

  // A program chosen by path, with a space and a "%" in it.
  std::string prog = work / "mon ouvreur 100%.sh";
  test::write_file(prog, "#!/bin/sh\nprintf '%s' \"$1\" > \"$1.chosen\"\n");
  ::chmod(prog.c_str(), 0755);
  std::string odd = work / "-odd 'name'.bin";
  test::write_file(odd, "x");
  // The space and "%" in the program's path, and the leading "-" and quotes in the file name, must
  // each reach the script as one intact argument, since it writes "$1" to "$1.chosen" and the test
  // compares that with the full name.
  EXPECT_EQ(ok("open_external",
               {{"protocol", "local"}, {"conn", nullptr}, {"label", "local"}, {"path", odd}, {"appPath", prog}}),
            odd);
  ASSERT_TRUE(wait_for(odd + ".chosen"));
  EXPECT_EQ(test::read_file(odd + ".chosen"), odd);

  // A desktop file chosen by path.
  std::string other = work / "other.txt";
  test::write_file(other, "o");
  // A desktop file given as appPath runs that entry's command, seen through its ".opened" file.
  ok("open_external", {{"protocol", "local"},
                       {"conn", nullptr},
                       {"label", "local"},
                       {"path", other},
                       {"appPath", Env::desktop->path() + "/data/applications/velmor-test-opener.desktop"}});
  ASSERT_TRUE(wait_for(other + ".opened"));

  // A desktop file that does not exist fails with a non-empty error.
  EXPECT_NE(fails("open_external", {{"protocol", "local"},
                                    {"conn", nullptr},
                                    {"label", "local"},
                                    {"path", file},
                                    {"appPath", work / "missing.desktop"}}),
            "");
}

TEST_F(Base, ApplicationsForAFileDefaultFirst) {
  // Only the private desktop files are visible, so exactly the two entries come back, the default
  // first.
  Json apps = ok("apps_for", {{"path", "/home/u/notes.txt"}, {"remote", false}});
  ASSERT_EQ(apps.size(), 2u) << apps.dump();
  EXPECT_EQ(apps[0]["name"], "Ouvreur de test");
  EXPECT_EQ(apps[0]["default"], true);
  EXPECT_EQ(apps[0]["path"], Env::desktop->path() + "/data/applications/velmor-test-opener.desktop");
  EXPECT_EQ(apps[1]["default"], false);
  // The test requires each entry's keys in the order name, path, default.
  EXPECT_EQ(std::vector<std::string>({"name", "path", "default"}),
            (std::vector<std::string>{apps[0].items().begin().key(), std::next(apps[0].items().begin()).key(),
                                      std::next(apps[0].items().begin(), 2).key()}));
  // A local path is typed directly and creates no probe files.
  EXPECT_FALSE(sfs::exists(cache_dir() + "/types"));

  // Remote: a probe file by extension, "txt" without one.
  ok("apps_for", {{"path", "/srv/notes"}, {"remote", true}});
  ok("apps_for", {{"path", "/srv/a.tar.gz"}, {"remote", true}});
  ok("apps_for", {{"path", "/srv/notes"}, {"remote", true}});
  EXPECT_EQ(tree(cache_dir() + "/types"), (std::set<std::string>{"exemple.txt", "exemple.gz"}));
  // An extension with no known applications gives an empty array, not an error.
  EXPECT_EQ(ok("apps_for", {{"path", "/srv/x.unknownext"}, {"remote", true}}), Json::array());
}

// ---------------------------------------------------------------- remote

TEST_F(Remote, InformationOfRemoteFilesAndFolders) {
  sfs::create_directories(root / "d");
  test::write_file(root / "d/a", "abc");
  own();
  Json dir = ok("file_info", {{"protocol", "sftp"}, {"conn", n}, {"path", root / "d"}});
  EXPECT_EQ(dir["is_dir"], true);
  EXPECT_EQ(dir["items"], 1);
  Json file = ok("file_info", {{"protocol", "sftp"}, {"conn", n}, {"path", root / "d/a"}});
  EXPECT_EQ(file["size"], 3);
  // Over SFTP the owner is a string, where the local answer above gave null.
  EXPECT_TRUE(file["owner"].is_string()) << file.dump();
  EXPECT_EQ(fails("file_info", {{"protocol", "sftp"}, {"conn", n + 50}, {"path", "/"}}), kConnexionFermee);
}

TEST_F(Remote, LocalCopiesAreRewrittenAndNeverLeaveTheirFolder) {
  sfs::create_directories(root / "www");
  test::write_file(root / "www/index.php", "v1");
  own();
  place::Places pl{t.app, sftps, *ftps_ptr};
  place::Target tg = place::Target::sftp(n);
  // local_copy is called directly with a Places over the same registries; it returns the path of
  // the copy.
  std::string copy = local_copy(pl, tg, "Mon site", root / "www/index.php");
  EXPECT_EQ(copy, cache_dir() + "/ouverts/Mon_site" + root.path() + "/www/index.php");
  EXPECT_EQ(test::read_file(copy), "v1");
  test::write_file(root / "www/index.php", "version deux");
  // A second call rewrites the same copy with the server's current content.
  EXPECT_EQ(local_copy(pl, tg, "Mon site", root / "www/index.php"), copy);
  EXPECT_EQ(test::read_file(copy), "version deux");

  // Hostile remote paths and labels.
  EXPECT_EQ(error_of([&] { local_copy(pl, tg, "x", root.path() + "/../../../etc/passwd"); }), kCheminInvalide);
  EXPECT_EQ(error_of([&] { local_copy(pl, tg, "x", "/"); }), kCheminInvalide);
  // The label ".." only names the "__" folder, so the copy stays under the cache.
  std::string dotdot = local_copy(pl, tg, "..", root / "www/index.php");
  EXPECT_EQ(dotdot.rfind(cache_dir() + "/ouverts/__/", 0), 0u);

  // A link planted in the cache does not carry a copy outside it.
  TempDir outside;
  sfs::create_directories(cache_dir() + "/ouverts/piege");
  // piege/srv is a link planted in the cache that points outside it; both requests below would
  // write through it and are refused, so the outside folder stays empty.
  sfs::create_directory_symlink(outside.path(), cache_dir() + "/ouverts/piege/srv");
  test::write_file(root / "x.txt", "x");
  own();
  EXPECT_EQ(error_of([&] { local_copy(pl, tg, "piege", "/srv/../" + root.path() + "/x.txt"); }), kCheminInvalide);
  std::string via = "/srv" + root.path() + "/x.txt";
  EXPECT_EQ(error_of([&] { local_copy(pl, tg, "piege", via); }), kCheminInvalide);
  EXPECT_TRUE(tree(outside.path()).empty());

  // A failed read leaves the previous copy whole and no temporary file.
  EXPECT_NE(error_of([&] { local_copy(pl, tg, "Mon site", root / "www/missing.php"); }), "");
  EXPECT_EQ(tree(cache_dir() + "/ouverts/Mon_site" + root.path() + "/www"), std::set<std::string>{"index.php"});
}

TEST_F(Remote, OpeningARemoteFileOpensItsCopy) {
  test::write_file(root / "page.txt", "distant");
  own();
  Json got =
      ok("open_external",
         {{"protocol", "sftp"}, {"conn", n}, {"label", "Mon site"}, {"path", root / "page.txt"}, {"appPath", nullptr}});
  // The answer is the local copy's path, and the default opener receives that copy.
  std::string copy = got.get<std::string>();
  EXPECT_EQ(copy, cache_dir() + "/ouverts/Mon_site" + root.path() + "/page.txt");
  ASSERT_TRUE(wait_for(copy + ".opened"));
}

TEST_F(Remote, ArchivesOnTheServerListedThroughACopyAndExtractedInPlace) {
  // The name starts with "-" and holds a quote and "$(...)"; if any command line took it unquoted,
  // a "pwned" file would appear, which is checked below.
  std::string zip = root / "-site's $(touch pwned).zip";
  ASSERT_EQ(sh("cd " + quote(root.path()) +
               " && mkdir -p s/css && echo i > s/index.html && echo c > s/css/a.css && "
               "zip -qr " +
               quote(zip) + " s && rm -r s"),
            0);
  own();
  Json list = ok("archive_list", where(zip));
  // zip -r records folders as entries, giving 4: "s/", "s/index.html", "s/css/" and "s/css/a.css".
  ASSERT_EQ(list.size(), 4u) << list.dump();
  EXPECT_EQ(list[0]["name"], "s/");
  // Extraction on the server makes a folder named after the top entry beside the archive; a second
  // extraction takes "s 2" rather than writing into "s".
  EXPECT_EQ(ok("archive_extract", where(zip)), root / "s");
  EXPECT_EQ(ok("archive_extract", where(zip)), root / "s 2");
  EXPECT_EQ(test::read_file(root / "s 2/css/a.css"), "c\n");
  EXPECT_FALSE(sfs::exists(root / "pwned"));
  struct stat st;
  ASSERT_EQ(::stat((root / "s").c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);  // made by the server's user, not here

  // Into a chosen local folder, through the local copy.
  TempDir into;
  // With "into" set, the archive is read through its local copy and extracted into the chosen
  // folder.
  EXPECT_EQ(ok("archive_extract", where(zip, into.path())), into / "s");
  // RAR is refused for both listing and extraction; an FTP archive cannot be extracted on the
  // server, and a relative local path is refused.
  EXPECT_EQ(fails("archive_extract", where(root / "x.rar")), archive::kNonPrisEnCharge);
  EXPECT_EQ(fails("archive_list", where(root / "x.rar")), archive::kNonPrisEnCharge);
  EXPECT_EQ(fails("archive_extract",
                  {{"protocol", "ftp"}, {"conn", 1}, {"label", "f"}, {"path", "/a.zip"}, {"into", nullptr}}),
            archive::kFtpSurPlace);
  EXPECT_EQ(fails("archive_extract",
                  {{"protocol", "local"}, {"conn", nullptr}, {"label", "local"}, {"path", "a.zip"}, {"into", nullptr}}),
            kCheminInvalide);
}
