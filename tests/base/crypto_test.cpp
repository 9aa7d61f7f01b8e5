/*
 * Checks the hashing, HMAC, random-byte, hex, base64 and comparison helpers against fixed expected
 * outputs. The hex and base64 decoders are also checked for their exact error messages. Each test
 * calls the helpers directly and shares no state with the others.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::base {
namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(HexEncode(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Digest lengths are checked against the library constants as well as against the hex text.
  EXPECT_EQ(Sha256("x").size(), kSha256Size);
  EXPECT_EQ(Sha1("x").size(), kSha1Size);
}

// The 131-byte key is longer than the hash block, so it is hashed before use. The last check shows
// an empty key and empty data still give a full-length tag.
TEST(Crypto, HmacSha256Rfc4231) {
  const struct {
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.want) << c.data;
  EXPECT_EQ(HmacSha256("", "").size(), kSha256Size);
}

TEST(Crypto, RandomBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two 32-byte draws are expected to differ, and a request for zero bytes succeeds with an empty
  // result.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

TEST(Crypto, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff\x10", 4)), "007fff10");
  // Decoding accepts upper and lower case digits, and encoding always writes lower case.
  EXPECT_EQ(*HexDecode("007FfF10"), std::string("\x00\x7f\xff\x10", 4));
  EXPECT_EQ(*HexDecode(""), "");
  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00\x01", "encoding/hex: invalid byte: U+0001"},
  };
  // A printable bad byte is reported with its code point and the character in quotes; a control
  // byte such as 0x01 gets the code point only.
  for (const auto& c : bad) EXPECT_EQ(HexDecode(c.in).error().message(), c.err) << c.in;
}

TEST(Crypto, Base64) {
  const struct {
    std::string raw, std_text, url_text;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std_text);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url_text);
    // Only the standard form is decoded here; the URL form is encoded unpadded and never decoded.
    auto back = Base64Decode(c.std_text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.raw);
  }
  // CR and LF are skipped while decoding, so wrapped text decodes to the same bytes.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"Zg", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg===", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v-_", "illegal base64 data at input byte 4"},
      {"====", "illegal base64 data at input byte 0"},
  };
  // The offset is where decoding gives up: "Zg" at 2, the end of its missing padding, and
  // "Zg==Zg==" at 4, the first byte after the padding.
  for (const auto& c : bad) EXPECT_EQ(Base64Decode(c.in).error().message(), c.err) << c.in;
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  // A difference in a single character gives false, and so does a difference in length.
  EXPECT_FALSE(ConstantTimeEqual("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
}

}  // namespace
}  // namespace tarnwick::base
