// Event payloads written as text must read back as the JSON the page parses.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "core/events.hpp"

using namespace velmor;

// The cases cover empty input, lengths 1, 2 and 3 so each base64 padding remainder is met, an
// embedded NUL, newline, quote and backslash that the JSON text must escape, all 256 byte values,
// and a 16 KiB buffer. The id is the largest uint32, so it must read back unchanged rather than
// truncated or signed.
TEST(IdDataJson, ReadsBackAsIdAndBase64OfEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += (char)i;
  std::string big(16384, '\xff');
  // Every seventh byte takes its index cut to a char, so the large buffer is not one repeated
  // byte.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = (char)i;
  for (const std::string& bytes :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\n\"\\", 4), all, big}) {
    Json j = Json::parse(id_data_json(4294967295u, bytes.data(), bytes.size()));
    EXPECT_EQ(j["id"], 4294967295u);
    gchar* want = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    EXPECT_EQ(j["data"], std::string(want)) << bytes.size();
    g_free(want);
  }
}

TEST(EmitStream, ByDefaultAnOrdinaryEventWithTheParsedPayload) {
  RecordingEvents ev;
  Events& e = ev;
  // The calls go through the base Events reference, so the default emit_stream is what is tested;
  // the payload text is parsed before it is recorded.
  EXPECT_TRUE(e.emit_stream("pty/3", "pty-data", id_data_json(3, "hi", 2)));
  EXPECT_TRUE(e.emit_stream("pty/3", "pty-exit", "3"));
  // A name with a space is refused with false and records nothing, which is why only two events
  // are taken below.
  EXPECT_FALSE(e.emit_stream("pty/3", "bad name", "3"));
  auto got = ev.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "pty-data");
  EXPECT_EQ(got[0].second, Json::parse(R"({"id":3,"data":"aGk="})"));
  EXPECT_EQ(got[1].first, "pty-exit");
  EXPECT_EQ(got[1].second, Json(3));
}

TEST(EmitBytes, ByDefaultTheIdAndBase64PayloadOfItsStream) {
  RecordingEvents ev;
  Events& e = ev;
  // The explicit length of 3 keeps the embedded NUL, so the encoded data must cover all three
  // bytes.
  EXPECT_TRUE(e.emit_bytes("pty/3", "pty-data", 3, std::string_view("h\0i", 3)));
  EXPECT_FALSE(e.emit_bytes("pty/3", "bad name", 3, "x"));
  auto got = ev.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "pty-data");
  EXPECT_EQ(got[0].second, Json::parse(R"({"id":3,"data":"aABp"})"));
}
