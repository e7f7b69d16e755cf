// The SSH encoding shared by key files, the agent and SFTP packets: what is
// written reads back, and input cut short or lying about its lengths never
// reads past its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/wire.hpp"

using namespace velmor::ssh::wire;

TEST(Wire, WrittenFieldsReadBack) {
  std::vector<uint8_t> b;
  put_u32(b, 0xdeadbeef);
  put_u64(b, 0x0102030405060708ULL);
  put_string(b, std::string_view("posix-rename@openssh.com"));
  put_string(b, std::string_view(""));
  put_string(b, std::string_view("a\0b", 3));
  EXPECT_EQ(b[0], 0xde) << "big-endian";

  std::string s(b.begin(), b.end());  // the same bytes through a std::string appender
  std::string again;
  put_u32(again, 0xdeadbeef);
  EXPECT_EQ(again, s.substr(0, 4));

  Reader r(s);
  EXPECT_EQ(r.u32(), 0xdeadbeefu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(r.str(), "posix-rename@openssh.com");
  EXPECT_EQ(r.str(), "");
  EXPECT_EQ(r.str(), std::string_view("a\0b", 3));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.rest().empty());
  EXPECT_EQ(r.pos(), s.size());
}

TEST(Wire, ShortOrLyingInputStopsReading) {
  auto with_len = [](uint32_t len, std::string tail) {
    std::string s;
    put_u32(s, len);
    return s + tail;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"three bytes of a length", std::string("\0\0\0", 3)},
      {"length one past the end", with_len(4, "abc")},
      {"length near 4 GiB", with_len(0xffffffff, "abcdef")},
      {"length that wraps a 32-bit sum", with_len(0xfffffffc, "abcd")},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    EXPECT_EQ(r.str(), "") << c.what;
    EXPECT_FALSE(r.ok()) << c.what;
    // Once failed, later fields read as nothing even where bytes remain.
    EXPECT_EQ(r.u32(), 0u) << c.what;
    EXPECT_EQ(r.u8(), 0u) << c.what;
    EXPECT_TRUE(r.rest().empty()) << c.what;
  }
  std::string six = with_len(2, "abcd");
  Reader r(six);
  EXPECT_EQ(r.str(), "ab");
  EXPECT_EQ(r.u64(), 0u) << "two bytes left are not a u64";
  EXPECT_FALSE(r.ok());
}
