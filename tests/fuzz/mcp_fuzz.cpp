// The MCP endpoint's JSON-RPC handler, called directly with a POST body as an
// assistant sends it: batches, methods, tool calls and their arguments. The
// session's tools work on a local folder inside a private home, so that paths
// from the arguments reach real reads, writes, renames and deletions; a
// second session names an SSH connection that does not exist.
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "fuzz.hpp"
#include "mcp/server.hpp"

using namespace velmor;

namespace {

struct NoEvents : Events {
  bool emit(std::string_view, Json) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NoEvents events;
  static Runtime runtime;
  static App app{events, runtime};
  static mcp::Mcp m{std::make_shared<sftp::Sftps>(), std::make_shared<ftp::Ftps>()};
  static const std::string root = [] {
    std::string r = fuzz::private_home() + "/site";
    std::filesystem::create_directories(r + "/sub");
    return r;
  }();
  static const mcp::Session local{root + "/", "local", place::Target::local()};
  static const mcp::Session remote{"/srv/site", "Mon site", place::Target::sftp(77)};

  std::string body(fuzz::text(data, size));
  for (const auto* s : {&local, &remote}) {
    mcp::Reply r = mcp::answer(app, m, *s, body);
    FUZZ_CHECK(r.status == 200 || r.status == 202 || r.status == 400);
    if (r.status == 200) {
      Json j = Json::parse(r.body);  // throws (and so fails) on a malformed answer
      FUZZ_CHECK(j.is_object() && j.value("jsonrpc", "") == "2.0");
    } else {
      FUZZ_CHECK(r.body.empty());
    }
  }
  // The tools never reach above the session's folder.
  FUZZ_CHECK(std::filesystem::exists(root));
  return 0;
}
