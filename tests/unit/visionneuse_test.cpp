// Byte ranges of local files for the viewers, and the refusals shared by
// every place.
#include <gtest/gtest.h>

#include "core/dispatcher.hpp"
#include "ftp/conn.hpp"
#include "sftp/state.hpp"
#include "support.hpp"
#include "visionneuse/visionneuse.hpp"

using namespace velmor;
using velmor::test::TempDir;

namespace {

// The viewer commands get empty SFTP and FTP registries, so every connection number is closed.
struct Ranges : ::testing::Test {
  test::TestApp t;
  Dispatcher d{t.app};
  TempDir dir;
  void SetUp() override {
    visionneuse::register_commands(d, std::make_shared<sftp::Sftps>(), std::make_shared<ftp::Ftps>());
    // Ten bytes, so offsets 10 and beyond lie past the end.
    test::write_file(dir / "f.bin", "0123456789");
  }
  Answer range(const std::string& protocol, Json conn, const std::string& path, uint64_t offset, uint64_t length) {
    return test::call(d, "read_range",
                      {{"protocol", protocol}, {"conn", conn}, {"path", path}, {"offset", offset}, {"length", length}});
  }
};

TEST_F(Ranges, LocalPieces) {
  struct Case {
    uint64_t offset, length;
    const char* bytes;
  };
  // Length is clipped at the end of the file (6 + 100 gives "6789"); an offset at or past the end,
  // or a zero length, gives no bytes.
  const Case cases[] = {{0, 4, "0123"}, {6, 100, "6789"}, {10, 5, ""}, {50, 5, ""}, {3, 0, ""}};
  for (const auto& c : cases) {
    Answer a = range("local", nullptr, dir / "f.bin", c.offset, c.length);
    ASSERT_EQ(a.kind, Answer::Kind::Bytes) << a.text;
    EXPECT_EQ(a.text, c.bytes) << c.offset << "+" << c.length;
  }
}

TEST_F(Ranges, Refusals) {
  EXPECT_EQ(range("local", nullptr, dir.path(), 0, 4).text, "Pas un fichier");
  EXPECT_EQ(range("local", nullptr, dir / "missing", 0, 4).kind, Answer::Kind::Error);
  // "ssh" is not a viewer protocol, and sftp without a connection number is refused the same way.
  EXPECT_EQ(range("ssh", 1, dir / "f.bin", 0, 4).text, "Emplacement inconnu");
  EXPECT_EQ(range("sftp", nullptr, dir / "f.bin", 0, 4).text, "Emplacement inconnu");
  EXPECT_EQ(range("sftp", 7, dir / "f.bin", 0, 4).text, "Connexion fermée");
  EXPECT_EQ(range("ftp", 7, "/a\r\nDELE b", 0, 4).text, "Chemin invalide");
  EXPECT_EQ(range("ftp", 7, "/a", 0, 4).text, "Connexion fermée");
}

TEST_F(Ranges, LongRangesAreCut) {
  test::write_file(dir / "big.bin", std::string(visionneuse::kRangeLimit + 10, 'x'));
  // Asking for twice the limit returns exactly kRangeLimit bytes.
  Answer a = range("local", nullptr, dir / "big.bin", 0, visionneuse::kRangeLimit * 2);
  EXPECT_EQ(a.text.size(), visionneuse::kRangeLimit);
}

}  // namespace
