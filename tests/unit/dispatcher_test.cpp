// Argument decoding, answers and threading of the command dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/envelope.hpp"
#include "support.hpp"

using namespace velmor;
using velmor::test::TestApp;

namespace {

// Each add names the argument types as template parameters and the JSON keys in the same order.
// The body receives Call& followed by the decoded values in that order. ran counts how many bodies
// actually ran, so the tests can prove that decoding failures stop before the body.
struct Fixture : ::testing::Test {
  TestApp t;
  Dispatcher d{t.app};
  std::atomic<int> ran{0};

  void SetUp() override {
    d.add<std::string, bool>("read_part", Runs::Main, {"path", "fin"}, [this](Call&, std::string p, bool fin) {
      ++ran;
      return Json{{"path", p}, {"fin", fin}};
    });
    // An std::optional key may be absent or null, and either way the body gets an empty optional.
    d.add<std::string, std::string, std::string, std::optional<uint64_t>>(
        "write_file", Runs::Main, {"path", "content", "encoding", "expectedMtime"},
        [this](Call&, std::string, std::string, std::string, std::optional<uint64_t> m) {
          ++ran;
          return m ? Json(*m) : Json(nullptr);
        });
    d.add<uint32_t, uint16_t, uint16_t>("pty_resize", Runs::Main, {"id", "cols", "rows"},
                                        [this](Call&, uint32_t, uint16_t, uint16_t) { ++ran; });
    d.add<std::string, uint32_t, bool>("transfer_start", Runs::Main, {"protocol", "conn", "upload"},
                                       [this](Call&, std::string, uint32_t c, bool) {
                                         ++ran;
                                         return c;
                                       });
    d.add<>("print_take", Runs::Main, {}, [this](Call&) {
      ++ran;
      return Json(nullptr);
    });
    // Containers are decoded element by element, so a single bad list item or map value fails the
    // whole argument.
    d.add<std::vector<std::string>, std::map<std::string, std::string>, std::optional<size_t>>(
        "lists", Runs::Main, {"dirs", "env", "lignes"},
        [this](Call&, std::vector<std::string> dirs, std::map<std::string, std::string> env, std::optional<size_t> n) {
          ++ran;
          return Json{{"dirs", dirs.size()}, {"env", env.size()}, {"n", n}};
        });
    // An Error thrown by the body becomes an Error answer whose text is unchanged.
    d.add<std::string>("fails", Runs::Main, {"path"}, [](Call&, std::string) -> Json { throw Error("CONFLIT"); });
    // Built from an explicit length of 3, so the embedded NUL survives into the Bytes answer.
    d.add<>("bytes", Runs::Main, {}, [](Call&) { return Bytes{std::string("a\0b", 3)}; });
  }

  // The fourth field of the message is passed as "main". dispatch returns false only for an
  // unknown command. For these Runs::Main commands, the test expects the answer callback to have
  // run before dispatch returns.
  Answer call(const std::string& name, Json args, bool raw = false) {
    Answer got;
    bool answered = false;
    bool handled = d.dispatch({name, std::move(args), raw, "main"}, [&](Answer a) {
      got = std::move(a);
      answered = true;
    });
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(answered) << name;
    return got;
  }
};

}  // namespace

TEST_F(Fixture, DecodingFailuresNameKeyCommandAndReason) {
  struct Case {
    const char* cmd;
    Json args;
    bool raw;
    std::string error;  // exact text, or a prefix ending in "…" to match the reader's detail
  };
  // The range checks follow from the types. 70000 exceeds the u16 maximum of 65535. 4294967296 is
  // 2^32, one more than the u32 maximum of 4294967295. -1, 1.5 and null are refused as u32 by
  // value or by type.
  const std::vector<Case> cases = {
      {"read_part",
       {{"path", "/a"}},
       false,
       "invalid args `fin` for command `read_part`: command read_part missing required key fin"},
      {"read_part",
       {{"path", 3}, {"fin", true}},
       false,
       "invalid args `path` for command `read_part`: invalid type: integer `3`, expected a string"},
      {"read_part",
       {{"path", "/a"}, {"fin", "yes"}},
       false,
       "invalid args `fin` for command `read_part`: invalid type: string \"yes\", expected a boolean"},
      {"pty_resize",
       {{"id", 1}, {"cols", 70000}, {"rows", 24}},
       false,
       "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
      {"pty_resize",
       {{"id", -1}, {"cols", 80}, {"rows", 24}},
       false,
       "invalid args `id` for command `pty_resize`: invalid value: integer `-1`, expected u32"},
      {"pty_resize",
       {{"id", 1.5}, {"cols", 80}, {"rows", 24}},
       false,
       "invalid args `id` for command `pty_resize`: invalid type: floating point `1.5`, expected u32"},
      {"pty_resize",
       {{"id", 4294967296ull}, {"cols", 80}, {"rows", 24}},
       false,
       "invalid args `id` for command `pty_resize`: invalid value: integer `4294967296`, expected u32"},
      {"transfer_start",
       {{"protocol", "sftp"}, {"conn", nullptr}, {"upload", true}},
       false,
       "invalid args `conn` for command `transfer_start`: invalid type: null, expected u32"},
      {"write_file", Json::object(), true,
       "invalid args `path` for command `write_file`: command write_file expected a value for key path but the "
       "IPC call used a bytes payload"},
      {"lists",
       {{"dirs", {"a", 1}}, {"env", Json::object()}},
       false,
       "invalid args `dirs` for command `lists`: invalid type: integer `1`, expected a string"},
      {"lists",
       {{"dirs", Json::array()}, {"env", {{"A", 1}}}},
       false,
       "invalid args `env` for command `lists`: invalid type: integer `1`, expected a string"},
  };
  // Each case must give an Error answer with the exact text, while ran stays 0 throughout.
  for (const auto& c : cases) {
    Answer a = call(c.cmd, c.args, c.raw);
    EXPECT_EQ(a.kind, Answer::Kind::Error) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(a.text, c.error);
  }
  EXPECT_EQ(ran, 0) << "no body runs when an argument fails";
}

// The total of 9 runs adds up as read_part 1, write_file 3, pty_resize 1, print_take 3 and lists
// 1. The largest u64, the largest u32, the largest u16 and rows 0 all decode.
TEST_F(Fixture, ValidCallsIncludingOptionalKeys) {
  EXPECT_EQ(call("read_part", {{"path", "/a"}, {"fin", false}}).text, R"({"path":"/a","fin":false})");
  // expectedMtime absent, null and given
  EXPECT_EQ(call("write_file", {{"path", "p"}, {"content", ""}, {"encoding", "utf-8"}}).text, "null");
  EXPECT_EQ(
      call("write_file", {{"path", "p"}, {"content", ""}, {"encoding", "utf-8"}, {"expectedMtime", nullptr}}).text,
      "null");
  EXPECT_EQ(call("write_file",
                 {{"path", "p"}, {"content", ""}, {"encoding", "utf-8"}, {"expectedMtime", 18446744073709551615ull}})
                .text,
            "18446744073709551615");
  EXPECT_EQ(call("pty_resize", {{"id", 4294967295u}, {"cols", 65535}, {"rows", 0}}).text, "null");
  // a command without arguments ignores the object, even a missing one
  EXPECT_EQ(call("print_take", nullptr).text, "null");
  EXPECT_EQ(call("print_take", Json::object()).text, "null");
  EXPECT_EQ(call("print_take", Json::object(), true).text, "null");
  EXPECT_EQ(call("lists", {{"dirs", {"a", "b"}}, {"env", {{"K", "V"}}}, {"lignes", 3}}).text,
            R"({"dirs":2,"env":1,"n":3})");
  EXPECT_EQ(ran, 9);
}

// Names are compared exactly, so case, a trailing space, the empty name and a prefix all miss.
// dispatch returns false without calling the answer callback, and not_found gives the text
// "Command <name> not found".
TEST_F(Fixture, NamesMatchExactly) {
  for (const char* name : {"Read_part", "read_part ", "READ_PART", "", "read"}) {
    bool answered = false;
    EXPECT_FALSE(d.dispatch({name, Json::object(), false, "main"}, [&](Answer) { answered = true; }));
    EXPECT_FALSE(answered);
    EXPECT_EQ(Dispatcher::not_found(name), std::string("Command ") + name + " not found");
  }
}

// Neither the body's error text nor the Bytes payload, NUL included, is altered on the way out.
TEST_F(Fixture, BodyErrorsAndBytesPassThroughUnchanged) {
  Answer a = call("fails", {{"path", "x"}});
  EXPECT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_EQ(a.text, "CONFLIT");
  Answer b = call("bytes", Json::object());
  EXPECT_EQ(b.kind, Answer::Kind::Bytes);
  EXPECT_EQ(b.text, std::string("a\0b", 3));
}

// envelope puts a result under "ok" and an error under "err", with quotes and newlines escaped and
// field order kept.
TEST(Envelope, ResultsErrorsAndPageMessages) {
  EXPECT_EQ(envelope(Answer::json(Json{{"z", 1}, {"a", 2}})), R"({"ok":{"z":1,"a":2}})") << "field order kept";
  EXPECT_EQ(envelope(Answer::error("TROP_GROS:21000000")), R"({"err":"TROP_GROS:21000000"})");
  EXPECT_EQ(envelope(Answer::error("Fichier \"x\"\n")), R"({"err":"Fichier \"x\"\n"})");
  // invalid UTF-8 from a server becomes U+FFFD instead of failing the reply
  EXPECT_EQ(envelope(Answer::json(Json(std::string("caf\xe9")))), "{\"ok\":\"caf\xef\xbf\xbd\"}");
  // A text answer inline: its text written into the record, in its place.
  Answer text = Answer::text_record(R"({"content":null,"n":1})", 11, "content", "a\"\n\xc3\xa9");
  EXPECT_EQ(envelope(text), R"({"ok":{"content":"a\"\né","n":1}})");
  // whole gives the same filled-in record without the ok envelope.
  EXPECT_EQ(Answer::whole(text).text, R"({"content":"a\"\né","n":1})");

  // An invoke needs a string token and a cmd. Without args it gets an empty object, and raw is
  // read when present. An emit carries its payload as args.
  auto m = parse_page_message(R"({"kind":"invoke","token":"t","cmd":"home_dir"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "home_dir");
  EXPECT_TRUE(m->args.is_object());
  m = parse_page_message(R"({"kind":"invoke","token":"t","cmd":"write_file","raw":true})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->raw);
  m = parse_page_message(R"({"kind":"emit","token":"t","name":"kel-changed","payload":{"backend":"local"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->args["backend"], "local");
  // Each of these inputs yields no message: an empty string, an array, an empty object, a missing
  // token, an unknown kind, a numeric token and truncated JSON.
  for (const char* bad : {"", "[]", "{}", R"({"kind":"invoke","cmd":"x"})", R"({"kind":"x","token":"t"})",
                          R"({"kind":"invoke","token":1,"cmd":"x"})", "{\"kind\":"})
    EXPECT_FALSE(parse_page_message(bad)) << bad;
}

// A Runs::Runtime body runs on another thread, while its answer is delivered on the main thread
// through the GLib main loop. This test thread acquires the default context, so pump_until can
// turn that loop here.
TEST(Runtime, AsyncCommandAnswersOnMainThreadWhileLoopTurns) {
  TestApp t;
  Dispatcher d{t.app};
  std::thread::id worker;
  d.add<uint32_t>("slow", Runs::Runtime, {"ms"}, [&](Call&, uint32_t ms) {
    worker = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ms;
  });
  // The main loop must keep serving while the command runs.
  int ticks = 0;
  // The comma expression increments ticks and returns G_SOURCE_CONTINUE, so the counter rises
  // every 10 ms while the loop turns. The 300 ms call alone leaves room for about 30 ticks, and at
  // least 10 are required.
  guint timer = g_timeout_add(
      10, [](gpointer p) -> gboolean { return ++*static_cast<int*>(p), G_SOURCE_CONTINUE; }, &ticks);
  g_main_context_acquire(nullptr);
  std::vector<std::pair<std::string, std::thread::id>> answers;
  // Two calls at once finish in the order of their work, not of their calls.
  ASSERT_TRUE(d.dispatch({"slow", {{"ms", 300}}, false, "main"},
                         [&](Answer a) { answers.emplace_back(a.text, std::this_thread::get_id()); }));
  ASSERT_TRUE(d.dispatch({"slow", {{"ms", 30}}, false, "main"},
                         [&](Answer a) { answers.emplace_back(a.text, std::this_thread::get_id()); }));
  EXPECT_TRUE(answers.empty()) << "dispatch returns before the body ends";
  // The 30 ms call, dispatched second, answers first, which shows the two bodies ran concurrently.
  ASSERT_TRUE(velmor::test::pump_until([&] { return answers.size() == 2; }));
  g_source_remove(timer);
  EXPECT_EQ(answers[0].first, "30");
  EXPECT_EQ(answers[1].first, "300");
  for (auto& [text, tid] : answers) EXPECT_EQ(tid, std::this_thread::get_id()) << "answer delivered on main thread";
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_GE(ticks, 10) << "main loop kept turning during the command";
  // A decoding failure on the runtime answers the same text as on the main thread.
  std::string err;
  // A decoding failure for a runtime command is also answered through the loop, so the test has to
  // pump before reading err.
  d.dispatch({"slow", {{"ms", "x"}}, false, "main"}, [&](Answer a) { err = a.text; });
  ASSERT_TRUE(velmor::test::pump_until([&] { return !err.empty(); }));
  EXPECT_EQ(err, "invalid args `ms` for command `slow`: invalid type: string \"x\", expected u32");
  g_main_context_release(nullptr);
}

// Commands in the same Lane run on the runtime one at a time and in dispatch order. A different
// lane runs alongside them.
TEST(Runtime, LaneCommandsKeepTheirOrderOffTheMainThread) {
  TestApp t;
  Dispatcher d{t.app};
  std::atomic<int> running{0}, most{0};
  auto body = [&](Call&, uint32_t ms) {
    EXPECT_FALSE(Runtime::is_main_thread());
    int now = ++running;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    --running;
    return ms;
  };
  // A Lane command reports Runs::Runtime from runs and the lane name from lane.
  d.add<uint32_t>("save", Lane{"files"}, {"ms"}, body);
  d.add<uint32_t>("read", Lane{"files"}, {"ms"}, body);
  d.add<uint32_t>("secret", Lane{"secrets"}, {"ms"}, [](Call&, uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ms + 1000;
  });
  EXPECT_EQ(d.runs("save"), Runs::Runtime);
  EXPECT_EQ(d.lane("save"), "files");
  g_main_context_acquire(nullptr);
  std::vector<std::string> answers;
  auto record = [&](Answer a) { answers.push_back(a.text); };
  // A long save, then a quick read of the same lane: the read waits its turn;
  // another lane does not wait for either.
  ASSERT_TRUE(d.dispatch({"save", {{"ms", 250}}, false, "main"}, record));
  ASSERT_TRUE(d.dispatch({"read", {{"ms", 1}}, false, "main"}, record));
  ASSERT_TRUE(d.dispatch({"secret", {{"ms", 20}}, false, "main"}, record));
  EXPECT_TRUE(answers.empty()) << "nothing runs on the main thread";
  ASSERT_TRUE(velmor::test::pump_until([&] { return answers.size() == 3; }));
  // The expected order: secret, its own lane, ends at 20 ms and answers 20+1000. The 250 ms save
  // answers next. The 1 ms read answers last, because it had to wait behind the save.
  EXPECT_EQ(answers, (std::vector<std::string>{"1020", "250", "1"}));
  EXPECT_EQ(most.load(), 1) << "one command of a lane at a time";
  g_main_context_release(nullptr);
}

// Restart::take gives a handle only to a command marked restartable, and only once per step, so a
// plain command gets null. On the first pass, again() is false, and the body throws Suspend. The
// dispatcher then hands the Suspend callback an again function and a fail function and holds no
// thread meanwhile, which busy()==0 checks.
TEST(Runtime, RestartableCommandWaitsWithoutAThreadAndStartsAgainOnce) {
  TestApp t;
  Dispatcher d{t.app};
  std::mutex m;
  std::vector<std::pair<std::function<void()>, std::function<void(std::string)>>> parked;
  auto body = [&](Call&) -> std::string {
    Restart* r = Restart::take();
    EXPECT_EQ(Restart::take(), nullptr) << "only the first step may start the call again";
    if (!r) return "plain";
    if (r->again()) return "again";
    throw Suspend{[&](std::function<void()> again, std::function<void(std::string)> fail) {
      std::lock_guard<std::mutex> l(m);
      parked.emplace_back(std::move(again), std::move(fail));
    }};
  };
  d.add<>("waits", Runs::Runtime, {}, body);
  d.add<>("plain", Runs::Runtime, {}, body);
  d.set_restartable("waits");
  d.add<>("on_main", Runs::Main, {}, [](Call&) { return 0; });
  d.add<>("in_lane", Lane{"files"}, {}, [](Call&) { return 0; });
  // set_restartable throws logic_error for a Runs::Main command and for a Lane command.
  EXPECT_THROW(d.set_restartable("on_main"), std::logic_error);
  EXPECT_THROW(d.set_restartable("in_lane"), std::logic_error);

  g_main_context_acquire(nullptr);
  std::vector<std::string> answers;
  for (int i = 0; i < 10; ++i)
    d.dispatch({"waits", Json::object(), false, "main"}, [&](Answer a) { answers.push_back(a.text); });
  d.dispatch({"plain", Json::object(), false, "main"}, [&](Answer a) { answers.push_back(a.text); });
  ASSERT_TRUE(velmor::test::pump_until([&] {
    std::lock_guard<std::mutex> l(m);
    return parked.size() == 10 && answers.size() == 1 && t.runtime.busy() == 0;
  })) << "suspended calls hold no thread";
  // The text of a string result is JSON-encoded, which is why it carries its quotes.
  EXPECT_EQ(answers, std::vector<std::string>{"\"plain\""});
  answers.clear();
  // Odd indexes restart the call and even indexes fail it. A restarted call reruns the body with
  // again() true, so 5 answers are "again". The other 5 answers carry the failure text unchanged.
  for (size_t i = 0; i < parked.size(); ++i) {
    if (i % 2) parked[i].first();
    else parked[i].second("Connexion fermée");
  }
  ASSERT_TRUE(velmor::test::pump_until([&] { return answers.size() == 10; }));
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "\"again\""), 5);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "Connexion fermée"), 5);
  g_main_context_release(nullptr);
}
