// The text codec, the records' JSON shape, the size and mode texts and the
// listing order shared by every file backend.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "fs/codec.hpp"

using namespace velmor;
using namespace velmor::fs;

namespace {

// The error text of a call, or "" when it succeeded.
template <class F>
std::string error_of(F f) {
  // Only velmor's Error is caught, so any other exception type escapes and fails the test; a call
  // that succeeds and an Error with an empty message both give "".
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Builds `len` copies of `fill` with the byte at index `at` replaced, so `at` must be below `len`;
// with_byte(10, 0, '\0') gives a NUL followed by nine 'a'.
std::string with_byte(size_t len, size_t at, char byte, char fill = 'a') {
  std::string s(len, fill);
  s[at] = byte;
  return s;
}

}  // namespace

TEST(Decode, LimitsAndRefusals) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;     // expected error, or "" for success
    std::string encoding;  // on success
  };
  // The cases fix the order of the checks: a size over kEditorLimit is refused before any NUL
  // scan, and a NUL only marks the file binary inside the first 8000 bytes (index 7999 refuses,
  // 8000 passes). Malformed UTF-8 (overlong forms, a surrogate, a value past U+10FFFF, a sequence
  // cut at the end) falls back to latin-1 instead of failing.
  const std::vector<Case> cases = {
      {"empty", "", "", "utf-8"},
      {"exactly 20 MiB", std::string(kEditorLimit, 'x'), "", "utf-8"},
      {"one byte over 20 MiB", std::string(kEditorLimit + 1, 'x'), "TROP_GROS:", ""},
      {"over the limit wins over NUL", std::string(kEditorLimit + 1, '\0'), "TROP_GROS:", ""},
      {"NUL at 0", with_byte(10, 0, '\0'), "Fichier binaire : ouverture refusée.", ""},
      {"NUL at 7999", with_byte(9000, 7999, '\0'), "Fichier binaire : ouverture refusée.", ""},
      {"NUL at 8000 counts as text", with_byte(9000, 8000, '\0'), "", "utf-8"},
      {"NUL as the last of 8000 bytes", with_byte(8000, 7999, '\0'), "Fichier binaire : ouverture refusée.", ""},
      {"lone 0xE9", "caf\xE9", "", "latin-1"},
      {"UTF-8 é", "caf\xC3\xA9", "", "utf-8"},
      {"overlong NUL", "a\xC0\x80", "", "latin-1"},
      {"overlong slash E0", "\xE0\x80\xAF", "", "latin-1"},
      {"surrogate", "\xED\xA0\x80", "", "latin-1"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "", "latin-1"},
      {"cut at the end", "ab\xE2\x82", "", "latin-1"},
      {"four-byte emoji", "\xF0\x9F\x98\x80", "", "utf-8"},
      {"U+FFFF", "\xEF\xBF\xBF", "", "utf-8"},
      {"high byte after 8 ASCII", "12345678\xFF", "", "latin-1"},
  };
  for (const auto& c : cases) {
    std::string err;
    FileContent fc;
    try {
      fc = decode_text(c.bytes, 42);
    } catch (const Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(fc.encoding, c.encoding) << c.what;
      // The time given to decode_text, here 42, comes back unchanged in the record.
      EXPECT_EQ(fc.mtime, 42u) << c.what;
      // Only UTF-8 content equals the raw bytes; latin-1 content is re-encoded as UTF-8 and so
      // differs from the input.
      if (c.encoding == "utf-8") {
        EXPECT_EQ(fc.content, c.bytes) << c.what;
      }
    }
  }
}

TEST(Decode, Latin1MapsEachByteToItsCodePoint) {
  // Each byte becomes the code point of the same value written as UTF-8: 0xE9 becomes C3 A9, 0x80
  // becomes C2 80 and 0xFF becomes C3 BF.
  EXPECT_EQ(decode_text("caf\xE9", 0).content, "caf\xC3\xA9");
  EXPECT_EQ(decode_text("\x80\xFF", 0).content, "\xC2\x80\xC3\xBF");
}

TEST(Codec, Latin1RoundTripOfEveryByte) {
  std::string bytes;
  // Byte 0 is left out of the front, since a NUL inside the probe would refuse the file; the
  // probe-long run of 'z' pushes the one NUL past it, so the whole buffer decodes as latin-1 text.
  for (int i = 1; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string(kBinaryProbe, 'z');
  bytes += '\0';  // past the probe: text
  // A CR LF, a high byte and a lone CR at the end show that line endings come back byte for byte
  // after decoding and encoding.
  bytes += "\r\n\xE9\r";
  FileContent fc = decode_text(bytes, 0);
  ASSERT_EQ(fc.encoding, "latin-1");
  EXPECT_EQ(encode_text(fc.content, fc.encoding), bytes);
}

TEST(Codec, Utf8KeepsByteOrderMarkAndLineEndings) {
  std::string bytes = "\xEF\xBB\xBFline\r\nnext\r";
  FileContent fc = decode_text(bytes, 0);
  EXPECT_EQ(fc.encoding, "utf-8");
  EXPECT_EQ(fc.content.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(encode_text(fc.content, "utf-8"), bytes);
}

TEST(Encode, Cases) {
  struct Case {
    std::string text, encoding, bytes, error;
  };
  // Only the exact name "latin-1" converts; "Latin-1", "latin1" and "" pass the UTF-8 through
  // untouched. The error quotes the first character above U+00FF, so "é€" fails on "€", and an
  // embedded NUL (a three-byte string) is kept.
  const std::vector<Case> cases = {
      {"\xC3\xA9\xE2\x82\xAC", "latin-1", "", "« € » n'existe pas en Latin-1."},
      {"\xC3\xA9", "latin-1", "\xE9", ""},
      {"\xC3\xA9", "Latin-1", "\xC3\xA9", ""},
      {"\xC3\xA9", "latin1", "\xC3\xA9", ""},
      {"\xC3\xA9", "", "\xC3\xA9", ""},
      {"ok \xC3\xBF", "latin-1", "ok \xFF", ""},
      {"a\xC4\x80", "latin-1", "", "« \xC4\x80 » n'existe pas en Latin-1."},
      {"x\xF0\x9F\x98\x80y", "latin-1", "", "« \xF0\x9F\x98\x80 » n'existe pas en Latin-1."},
      {"\xEF\xBB\xBF", "latin-1", "", "« \xEF\xBB\xBF » n'existe pas en Latin-1."},
      {std::string("a\0b", 3), "latin-1", std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string err = error_of([&] { got = encode_text(c.text, c.encoding); });
    EXPECT_EQ(err, c.error) << c.text << " / " << c.encoding;
    if (c.error.empty()) {
      EXPECT_EQ(got, c.bytes) << c.text << " / " << c.encoding;
    }
  }
}

TEST(Texts, TropGrosAndModeText) {
  // The size is appended in decimal, or nothing for an empty size; 31457280 is 30 × 1048576.
  EXPECT_EQ(trop_gros(31457280), "TROP_GROS:31457280");
  EXPECT_EQ(trop_gros(std::nullopt), "TROP_GROS:");
  EXPECT_EQ(trop_gros(0), "TROP_GROS:0");
  // Only the nine permission bits are printed, in octal without leading zeros: file-type,
  // set-user-ID and sticky bits are dropped, so 04755 gives 755, 01000 gives 0 and 0120421 gives
  // "r---w---x (421)".
  const std::vector<std::pair<uint32_t, std::string>> modes = {
      {0100644, "rw-r--r-- (644)"}, {040755, "rwxr-xr-x (755)"}, {07, "------rwx (7)"},
      {0, "--------- (0)"},         {04755, "rwxr-xr-x (755)"},  {0100600, "rw------- (600)"},
      {0777, "rwxrwxrwx (777)"},    {01000, "--------- (0)"},    {0120421, "r---w---x (421)"},
  };
  for (const auto& [m, t] : modes) EXPECT_EQ(mode_text(m), t) << std::oct << m;
}

TEST(Records, KeysInDeclaredOrderAndNullsPresent) {
  // Keys come out in the records' declared order, and an empty optional is written as null instead
  // of being left out.
  EXPECT_EQ(Json(Entry{"a", "/x/a", true}).dump(), R"({"name":"a","path":"/x/a","is_dir":true})");
  EXPECT_EQ(Json(FileContent{"t", "utf-8", 5}).dump(), R"({"content":"t","encoding":"utf-8","mtime":5})");
  EXPECT_EQ(Json(Extrait{"t", "latin-1", std::nullopt, true}).dump(),
            R"({"content":"t","encoding":"latin-1","size":null,"fin":true})");
  FileInfo dir;
  dir.is_dir = true;
  dir.items = 3;
  EXPECT_EQ(Json(dir).dump(),
            R"({"is_dir":true,"size":null,"modified":null,"created":null,"mode":null,"owner":null,"items":3})");
  // Reading the JSON back turns a null size into an empty optional and keeps the item count.
  FileInfo back = Json(dir).get<FileInfo>();
  EXPECT_EQ(back.items, 3u);
  EXPECT_FALSE(back.size);
  Extrait x = Json(Extrait{"c", "utf-8", 9, false}).get<Extrait>();
  EXPECT_EQ(x.size, 9u);
}

namespace {
// Sorts in place, then marks folders with a trailing "/" so the expected lists also show each
// entry's kind.
std::vector<std::string> sorted_names(std::vector<Entry> list) {
  Entry::sort(list);
  std::vector<std::string> out;
  for (auto& e : list) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}
// F builds a file entry and D a folder entry, both under "/d/".
Entry F(const char* n) { return Entry{n, std::string("/d/") + n, false}; }
Entry D(const char* n) { return Entry{n, std::string("/d/") + n, true}; }
}  // namespace

TEST(Sort, Order) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Entry> in;
    V out;
  };
  // Folders come first, then names compare by code point after full lower-casing, and names with
  // equal lower forms keep their input order. "zèbre" sorts before "éclair" because 'z' is 0x7A
  // and 'é' is U+00E9, and Ω lowers to U+03C9, which is below а at U+0430. A leading '.' (0x2E)
  // sorts before '_' and the letters.
  const std::vector<Case> cases = {
      {"folders first", {F("b.txt"), D("A"), F("a.txt"), D("Z")}, V{"A/", "Z/", "a.txt", "b.txt"}},
      {"code-point order after lowering",
       {F("\xC3\x89"
          "clair"),
        F("Z\xC3\xA8"
          "bre")},
       V{"Z\xC3\xA8"
         "bre",
         "\xC3\x89"
         "clair"}},
      {"prefix first", {F("abcd"), F("abc")}, V{"abc", "abcd"}},
      {"equal forms keep the listing's order",
       {F("README"), F("Readme"), F("readme")},
       V{"README", "Readme", "readme"}},
      {"equal forms, other order", {F("readme"), F("README")}, V{"readme", "README"}},
      {"non-ASCII capitals lowered",
       {F("\xC3\x84rger"), F("\xC3\xA4pfel"), F("apfel")},
       V{"apfel", "\xC3\xA4pfel", "\xC3\x84rger"}},
      // Full mapping: İ (U+0130) lowers to i + U+0307, longer than "i".
      {"full lower-case mapping", {F("\xC4\xB0"), F("i")}, V{"i", "\xC4\xB0"}},
      {"Cyrillic and Greek", {F("\xD0\x96"), F("\xCE\xA9"), F("\xD0\xB0")}, V{"\xCE\xA9", "\xD0\xB0", "\xD0\x96"}},
      {"hidden names by their dot", {F("b"), F(".a"), D(".git"), F("_x")}, V{".git/", ".a", "_x", "b"}},
      {"invalid UTF-8 does not crash", {F("b"), F("a\xFF")}, V{"a\xFF", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_names(c.in), c.out) << c.what;
}

TEST(Records, DirectJsonTextMatchesTheRecordsJson) {
  std::string every;
  // Every ASCII value from NUL to DEL, plus two-, three- and four-byte characters and a byte order
  // mark, tests that json_text escapes exactly as Json::dump does.
  for (int c = 0; c < 0x80; ++c) every += static_cast<char>(c);
  every += "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF";
  const std::vector<std::string> texts = {"", every, "\"quoted\\\\path\"", "tab\there\r\nnext", "\x7f\x1f"};
  for (const auto& s : texts) {
    std::vector<Entry> list = {Entry{s, "/d/" + s, true}, Entry{"b", "/d/b", false}};
    EXPECT_EQ(json_text(list), Json(list).dump());
    // The largest uint64_t time shows that the direct writer prints it unsigned and in full.
    FileContent c{s, "utf-8", 18446744073709551615ull};
    EXPECT_EQ(json_text(c), Json(c).dump());
    // The sizes cover an empty one, zero and 5242880 (5 MiB), with `fin` set only when a size is
    // present.
    for (auto size : {std::optional<uint64_t>{}, std::optional<uint64_t>{0}, std::optional<uint64_t>{5242880}}) {
      Extrait x{s, "latin-1", size, size.has_value()};
      EXPECT_EQ(json_text(x), Json(x).dump());
    }
  }
  // An empty list must still give a JSON array.
  EXPECT_EQ(json_text(std::vector<Entry>{}), "[]");
}
