#include "console/ws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::console {
namespace {

// A client frame as a browser writes it, built here independently of the
// codec: FIN, the opcode, the mask bit and key when asked, the length in
// the smallest form unless `force_code` asks for 126 or 127.
std::string ClientFrame(uint8_t opcode, const std::string& payload, bool masked, int force_code = 0) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  uint64_t n = payload.size();
  int code = force_code ? force_code : n < 126 ? static_cast<int>(n) : n <= 0xFFFF ? 126 : 127;
  out += static_cast<char>((masked ? 0x80 : 0) | code);
  if (code == 126) {
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else if (code == 127) {
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  }
  return out;
}

// A source that hands out `data` at most `step` bytes per read and counts
// what it gave.
struct MemSource {
  std::string data;
  size_t step = 1 << 20;
  size_t pos = 0;
  base::Result<size_t> operator()(char* buf, size_t n) {
    size_t k = std::min({n, step, data.size() - pos});
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  }
};

TEST(AcceptKey, TheProtocolsOwnExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(FrameReader, LengthsAndMasksInEveryForm) {
  struct Case {
    const char* trace;
    size_t size;
    int code;
  } cases[] = {
      {"empty", 0, 0},        {"7-bit", 125, 0},          {"16-bit smallest", 126, 0},
      {"16-bit largest", 65535, 0}, {"64-bit", 65536, 0}, {"64-bit at the limit", kMaxPayload, 0},
      {"small payload in the 16-bit form", 5, 126},       {"small payload in the 64-bit form", 5, 127},
  };
  for (const Case& c : cases) {
    for (bool masked : {true, false}) {
      SCOPED_TRACE(std::string(c.trace) + (masked ? " masked" : " unmasked"));
      std::string payload(c.size, '\0');
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 1);
      for (size_t step : {size_t{1}, size_t{1} << 20}) {
        if (step == 1 && c.size > 70000) continue;
        MemSource src{ClientFrame(kOpBinary, payload, masked, c.code), step};
        FrameReader reader(std::ref(src));
        base::Result<Frame> f = reader.Next();
        ASSERT_TRUE(f.ok()) << f.error().message();
        EXPECT_EQ(f->opcode, kOpBinary);
        EXPECT_TRUE(f->payload == payload);
        EXPECT_TRUE(Is(reader.Next().error(), ErrFrameEOF()));
      }
    }
  }
}

TEST(FrameReader, SeveralFramesInOneReadKeepTheirBoundaries) {
  MemSource src{ClientFrame(kOpText, "ls\n", true) + ClientFrame(kOpPing, "hello", true) +
                ClientFrame(kOpText, "pwd\n", false)};
  FrameReader reader(std::ref(src));
  std::vector<std::pair<int, std::string>> got;
  for (base::Result<Frame> f = reader.Next(); f.ok(); f = reader.Next()) got.emplace_back(f->opcode, f->payload);
  std::vector<std::pair<int, std::string>> want = {{kOpText, "ls\n"}, {kOpPing, "hello"}, {kOpText, "pwd\n"}};
  EXPECT_EQ(got, want);
}

TEST(FrameReader, ATooLargeFrameIsRefusedBeforeItsPayloadIsRead) {
  // One byte over the limit, and the largest 64-bit length (top bit set).
  for (uint64_t n : {uint64_t{kMaxPayload} + 1, ~uint64_t{0}}) {
    SCOPED_TRACE(n);
    std::string header = "\x82\xff";
    for (int i = 7; i >= 0; --i) header += static_cast<char>(n >> (8 * i));
    header += "abcd";  // the mask; no payload follows and none is waited for
    MemSource src{header};
    FrameReader reader(std::ref(src));
    EXPECT_TRUE(Is(reader.Next().error(), ErrFrameTooLarge()));
    EXPECT_EQ(src.pos, header.size());
  }
}

TEST(FrameReader, AStreamThatEndsMidFrameFails) {
  std::string whole = ClientFrame(kOpText, std::string(300, 'x'), true);
  for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    MemSource src{whole.substr(0, cut)};
    FrameReader reader(std::ref(src));
    EXPECT_TRUE(Is(reader.Next().error(), ErrFrameEOF()));
  }
}

TEST(FrameReader, ASourceFailureIsReturned) {
  FrameReader reader([](char*, size_t) -> base::Result<size_t> { return base::Error::New("reset by peer"); });
  EXPECT_EQ(reader.Next().error().message(), "reset by peer");
}

TEST(EncodeFrame, HeaderFormsAtEachBoundary) {
  struct Case {
    size_t size;
    std::string header;
  } cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {70000, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
      {kMaxPayload, std::string("\x82\x7f\x00\x00\x00\x00\x00\x10\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string out;
    ASSERT_FALSE(EncodeFrame(out, kOpBinary, std::string(c.size, 'z')));
    ASSERT_EQ(out.size(), c.header.size() + c.size);
    EXPECT_EQ(out.substr(0, c.header.size()), c.header);
  }
  std::string out = "kept";
  EXPECT_TRUE(Is(EncodeFrame(out, kOpBinary, std::string(kMaxPayload + 1, 'z')), ErrFrameTooLarge()));
  EXPECT_EQ(out, "kept");
}

TEST(EncodeFrame, WhatIsWrittenReadsBack) {
  for (uint8_t op : {kOpText, kOpBinary, kOpClose, kOpPong}) {
    std::string wire;
    ASSERT_FALSE(EncodeFrame(wire, op, "payload"));
    MemSource src{wire};
    FrameReader reader(std::ref(src));
    base::Result<Frame> f = reader.Next();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->opcode, op);
    EXPECT_EQ(f->payload, "payload");
  }
}

}  // namespace
}  // namespace tarnwick::console
