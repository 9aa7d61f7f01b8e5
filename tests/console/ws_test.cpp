/*
 * Tests the WebSocket frame code: AcceptKey, FrameReader pulling frames from a read callback,
 * EncodeFrame, and the close codes its errors map to. Frames are built by ClientFrame rather than
 * by the codec, so a shared mistake cannot hide itself, and fed through MemSource, which can give
 * one byte per read to make the reader rebuild heads and payloads across partial reads. Refused
 * frames are checked for their close code, for the same error on every later Next, and for how
 * many source bytes were consumed, which shows the reader stopped early.
 */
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
  // The length code picks the smallest form: 125 bytes gives code 125 and no extra bytes, 126
  // gives code 126 then 0x00 0x7E, and 65536 gives code 127 then eight bytes. A nonzero force_code
  // puts even a 5-byte payload in a longer form.
  int code = force_code ? force_code : n < 126 ? static_cast<int>(n) : n <= 0xFFFF ? 126 : 127;
  out += static_cast<char>((masked ? 0x80 : 0) | code);
  if (code == 126) {
    // Lengths are written high byte first; the char cast keeps only the low 8 bits of each shift.
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else if (code == 127) {
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  }
  // The key is fixed and byte i of the payload is XORed with key[i % 4], so byte 5 uses key[1].
  // Unmasked frames copy the payload as is.
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  }
  return out;
}

// `frame` with its first byte (FIN, the reserved bits, the opcode) set to `b0`.
std::string WithByte0(std::string frame, uint8_t b0) {
  // frame must not be empty; ClientFrame gives at least two bytes. For example, 0x01 clears FIN on
  // a text frame to make a first fragment, and 0xC1 keeps FIN and sets RSV1.
  frame[0] = static_cast<char>(b0);
  return frame;
}

// A close frame's payload: the code in two bytes, then the reason.
std::string CloseBody(unsigned code, const std::string& reason = "") {
  // The code goes high byte first, so CloseBody(1000) starts 0x03 0xE8, the same bytes checked for
  // ClosePayload(kCloseNormal) below.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// A source that hands out `data` at most `step` bytes per read and counts
// what it gave.
struct MemSource {
  std::string data;
  size_t step = 1 << 20;
  size_t pos = 0;
  base::Result<size_t> operator()(char* buf, size_t n) {
    // Each read gives the smallest of the request, step and what is left. Once data is used up it
    // returns 0, which the reader reports as ErrFrameEOF.
    size_t k = std::min({n, step, data.size() - pos});
    std::copy_n(data.data() + pos, k, buf);
    // pos is what tests read afterwards to see how much the reader consumed.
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
      // Bytes vary as i * 7 + 1, wrapping mod 256, so a wrong mask offset or a lost or repeated
      // byte changes the payload.
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 1);
      for (size_t step : {size_t{1}, size_t{1} << 20}) {
        // Only the kMaxPayload case (1 MiB, per the header test below) skips byte-by-byte reading;
        // 65536 still runs both ways.
        if (step == 1 && c.size > 70000) continue;
        MemSource src{ClientFrame(kOpBinary, payload, masked, c.code), step};
        // std::ref makes the reader call this same MemSource, so src.pos stays visible to the
        // test; a copy would leave it at 0.
        FrameReader reader(std::ref(src));
        base::Result<Frame> f = reader.Next();
        ASSERT_TRUE(f.ok()) << f.error().message();
        EXPECT_EQ(f->opcode, kOpBinary);
        EXPECT_TRUE(f->payload == payload);
        // With the source empty between frames, the next read returns 0 and the reader reports
        // ErrFrameEOF.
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
  // The loop stops at the first error, here the ErrFrameEOF after the third frame. The ping in the
  // middle must come back as its own frame.
  for (base::Result<Frame> f = reader.Next(); f.ok(); f = reader.Next()) got.emplace_back(f->opcode, f->payload);
  std::vector<std::pair<int, std::string>> want = {{kOpText, "ls\n"}, {kOpPing, "hello"}, {kOpText, "pwd\n"}};
  EXPECT_EQ(got, want);
}

TEST(FrameReader, ATooLargeFrameIsRefusedBeforeItsPayloadIsRead) {
  // One byte over the limit, and the largest 64-bit length (top bit set).
  for (uint64_t n : {uint64_t{kMaxPayload} + 1, ~uint64_t{0}}) {
    SCOPED_TRACE(n);
    // 0x82 is FIN plus binary; 0xFF sets the mask bit and length code 127.
    std::string header = "\x82\xff";
    for (int i = 7; i >= 0; --i) header += static_cast<char>(n >> (8 * i));
    header += "abcd";  // the mask; no payload follows and none is waited for
    MemSource src{header};
    FrameReader reader(std::ref(src));
    EXPECT_TRUE(Is(reader.Next().error(), ErrFrameTooLarge()));
    // pos equal to the header size means the reader took the eight length bytes and the mask, then
    // refused. With no payload present, a reader that waited for the payload would get 0 and
    // report EOF instead.
    EXPECT_EQ(src.pos, header.size());
  }
}

TEST(FrameReader, AStreamThatEndsMidFrameFails) {
  std::string whole = ClientFrame(kOpText, std::string(300, 'x'), true);
  // For a 300-byte masked frame (4 head bytes, 4 mask bytes), a cut at 1 leaves the first byte
  // only, 3 splits the 16-bit length, 7 splits the mask, and size - 1 drops the last payload byte.
  // Each must be EOF, never a short frame.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    MemSource src{whole.substr(0, cut)};
    FrameReader reader(std::ref(src));
    EXPECT_TRUE(Is(reader.Next().error(), ErrFrameEOF()));
  }
}

TEST(FrameReader, FramesTheProtocolForbidsEndTheStreamWithTheirCloseCode) {
  // 0x01 is text without FIN: a message started and left open, the context for the mid-message
  // cases.
  const std::string text_start = WithByte0(ClientFrame(kOpText, "ab", true), 0x01);
  struct Case {
    const char* trace;
    std::string wire;  // the frames up to and including the bad one
    // good counts the frames that must read successfully before the bad one; with a ping inside a
    // fragmented message it is 2.
    size_t good;       // frames read before it
    uint16_t code;
  } cases[] = {
      {"RSV1 set", WithByte0(ClientFrame(kOpText, "a", true), 0xC1), 0, kCloseProtocolError},
      {"RSV2 set", WithByte0(ClientFrame(kOpBinary, "a", false), 0xA2), 0, kCloseProtocolError},
      {"RSV3 set on a ping", WithByte0(ClientFrame(kOpPing, "a", true), 0x99), 0, kCloseProtocolError},
      {"reserved data opcode 3", ClientFrame(3, "y", true), 0, kCloseProtocolError},
      {"reserved data opcode 7", ClientFrame(7, "", true), 0, kCloseProtocolError},
      {"reserved control opcode 0xB", ClientFrame(0xB, "", true), 0, kCloseProtocolError},
      {"reserved control opcode 0xF", ClientFrame(0xF, "z", false), 0, kCloseProtocolError},
      {"continuation with no start", ClientFrame(kOpContinuation, "a", true), 0, kCloseProtocolError},
      {"unfinished continuation with no start", WithByte0(ClientFrame(kOpContinuation, "a", true), 0x00), 0,
       kCloseProtocolError},
      {"continuation after a finished message",
       ClientFrame(kOpText, "a", true) + ClientFrame(kOpContinuation, "b", true), 1, kCloseProtocolError},
      {"text inside a fragmented message", text_start + ClientFrame(kOpText, "c", true), 1, kCloseProtocolError},
      {"binary inside a fragmented message", text_start + ClientFrame(kOpBinary, "c", true), 1, kCloseProtocolError},
      {"fragmented ping", WithByte0(ClientFrame(kOpPing, "a", true), 0x09), 0, kCloseProtocolError},
      {"fragmented close", WithByte0(ClientFrame(kOpClose, CloseBody(1000), true), 0x08), 0, kCloseProtocolError},
      {"ping of 126 bytes", ClientFrame(kOpPing, std::string(126, 'p'), true), 0, kCloseProtocolError},
      {"pong of 126 bytes", ClientFrame(kOpPong, std::string(126, 'p'), false), 0, kCloseProtocolError},
      {"close of 126 bytes", ClientFrame(kOpClose, CloseBody(1000, std::string(124, 'r')), true), 0,
       kCloseProtocolError},
      {"short ping in the 16-bit form", ClientFrame(kOpPing, "p", true, 126), 0, kCloseProtocolError},
      // Read as a code with whatever follows, 0x0f would pass as 3840.
      {"close of one byte", ClientFrame(kOpClose, "\x0f", true), 0, kCloseProtocolError},
      {"close code 999", ClientFrame(kOpClose, CloseBody(999), true), 0, kCloseProtocolError},
      {"close code 1004", ClientFrame(kOpClose, CloseBody(1004), true), 0, kCloseProtocolError},
      {"close code 1005", ClientFrame(kOpClose, CloseBody(1005), true), 0, kCloseProtocolError},
      {"close code 1006", ClientFrame(kOpClose, CloseBody(1006), true), 0, kCloseProtocolError},
      {"close code 1015", ClientFrame(kOpClose, CloseBody(1015), true), 0, kCloseProtocolError},
      {"close code 2999", ClientFrame(kOpClose, CloseBody(2999), true), 0, kCloseProtocolError},
      {"close code 5000", ClientFrame(kOpClose, CloseBody(5000), true), 0, kCloseProtocolError},
      {"close code 0", ClientFrame(kOpClose, CloseBody(0), true), 0, kCloseProtocolError},
      {"close reason not UTF-8", ClientFrame(kOpClose, CloseBody(1000, "ok\xff"), true), 0, kCloseInvalidData},
      {"text with a byte never in UTF-8",
       ClientFrame(kOpText,
                   "a\xff"
                   "b",
                   true),
       0, kCloseInvalidData},
      {"text with an overlong slash", ClientFrame(kOpText, "\xc0\xaf", false), 0, kCloseInvalidData},
      {"text with an overlong three-byte slash", ClientFrame(kOpText, "\xe0\x80\xaf", true), 0, kCloseInvalidData},
      {"text with an overlong U+07FF", ClientFrame(kOpText, "\xe0\x9f\xbf", true), 0, kCloseInvalidData},
      {"text with an overlong four-byte U+FFFF", ClientFrame(kOpText, "\xf0\x8f\xbf\xbf", true), 0, kCloseInvalidData},
      {"an overlong three-byte sequence across fragments",
       WithByte0(ClientFrame(kOpText, "\xe0", true), 0x01) + ClientFrame(kOpContinuation, "\x9f\xbf", true), 1,
       kCloseInvalidData},
      {"text with a surrogate", ClientFrame(kOpText, "\xed\xa0\x80", true), 0, kCloseInvalidData},
      {"text above U+10FFFF", ClientFrame(kOpText, "\xf4\x90\x80\x80", true), 0, kCloseInvalidData},
      {"text cut mid-character", ClientFrame(kOpText, "\xe2\x82", true), 0, kCloseInvalidData},
      {"a stray continuation byte", ClientFrame(kOpText, "\x80", true), 0, kCloseInvalidData},
      {"fragments whose join is not UTF-8",
       WithByte0(ClientFrame(kOpText, "\xe2", true), 0x01) + ClientFrame(kOpContinuation, "(", true), 1,
       kCloseInvalidData},
      {"a text message that ends mid-character across fragments",
       WithByte0(ClientFrame(kOpText, "\xe2\x82", true), 0x01) + ClientFrame(kOpContinuation, "", true), 1,
       kCloseInvalidData},
      {"a bad fragment after a ping inside the message",
       text_start + ClientFrame(kOpPing, "p", true) + ClientFrame(kOpContinuation, "\xff", true), 2, kCloseInvalidData},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.trace) + (step == 1 ? " byte by byte" : " at once"));
      // A good frame after the bad one is never read.
      MemSource src{c.wire + ClientFrame(kOpText, "after", true), step};
      FrameReader reader(std::ref(src));
      // Byte by byte, the reader must keep fragment and UTF-8 state across many reads and still
      // fail on the same frame.
      for (size_t i = 0; i < c.good; ++i) ASSERT_TRUE(reader.Next().ok()) << i;
      base::Result<Frame> bad = reader.Next();
      ASSERT_FALSE(bad.ok()) << "read as opcode " << int(bad->opcode) << " payload " << bad->payload;
      // Faults in framing map to kCloseProtocolError; text and close reasons that are not UTF-8
      // map to kCloseInvalidData.
      EXPECT_EQ(CloseCode(bad.error()), c.code) << bad.error().message();
      size_t read = src.pos;
      // Once a frame is refused, the reader repeats the same error and reads nothing more from the
      // source, so the appended good frame is never returned.
      base::Result<Frame> again = reader.Next();
      ASSERT_FALSE(again.ok()) << "the reader went on";
      EXPECT_TRUE(again.error().same(bad.error()));
      EXPECT_EQ(src.pos, read);
    }
  }
}

TEST(FrameReader, AFaultInTheHeadIsRefusedBeforeThePayloadArrives) {
  // Heads announcing 100 bytes that never come: waiting for them would hold
  // the session open on a frame already known to be bad.
  for (uint8_t b0 : {uint8_t{0xC2}, uint8_t{0x83}, uint8_t{0x80}, uint8_t{0x09}}) {
    SCOPED_TRACE(int(b0));
    MemSource src{std::string{static_cast<char>(b0), static_cast<char>(0x80 | 100)} + "abcd"};
    FrameReader reader(std::ref(src));
    EXPECT_EQ(CloseCode(reader.Next().error()), kCloseProtocolError);
  }
}

TEST(FrameReader, WhatTheProtocolAllowsIsReadAsSent) {
  // A text message in three fragments with a ping and a pong between them,
  // a character split across the fragments; binary that is not UTF-8;
  // control frames at their largest; close frames with and without a body.
  const std::string euro = "\xe2\x82\xac";
  const std::string edges = "\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
  // Frame takes opcode, fin and payload in that order. The first fragment ends in a lone 0xE2, so
  // UTF-8 may only be checked as a whole once FIN is seen, not per fragment. The 0xC0 continuation
  // passes because it continues a binary message, which is not UTF-8 checked.
  std::vector<std::pair<std::string, Frame>> frames = {
      {WithByte0(ClientFrame(kOpText, "a" + euro.substr(0, 1), true), 0x01), {kOpText, false, "a\xe2"}},
      {ClientFrame(kOpPing, std::string(125, 'p'), true), {kOpPing, true, std::string(125, 'p')}},
      {WithByte0(ClientFrame(kOpContinuation, euro.substr(1, 1), false), 0x00), {kOpContinuation, false, "\x82"}},
      {ClientFrame(kOpPong, "", true), {kOpPong, true, ""}},
      {ClientFrame(kOpContinuation, euro.substr(2) + "\xf0\x9f\x98\x80", true),
       {kOpContinuation, true, "\xac\xf0\x9f\x98\x80"}},
      {WithByte0(ClientFrame(kOpBinary, "\xff", true), 0x02), {kOpBinary, false, "\xff"}},
      {ClientFrame(kOpContinuation, "\xc0", true), {kOpContinuation, true, "\xc0"}},
      {ClientFrame(kOpText, "", true), {kOpText, true, ""}},
      // U+0800, U+D7FF, U+10000 and U+10FFFF: each at the edge of its form.
      {ClientFrame(kOpText, edges, true), {kOpText, true, edges}},
      {ClientFrame(kOpClose, "", true), {kOpClose, true, ""}},
  };
  // These close codes read as sent, in contrast to 0, 999, 1004 to 1006, 1015, 2999 and 5000,
  // which the previous test refuses.
  for (unsigned code : {1000u, 1001u, 1003u, 1007u, 1011u, 1014u, 3000u, 4999u}) {
    std::string body = CloseBody(code, "bye " + euro);
    frames.push_back({ClientFrame(kOpClose, body, false), {kOpClose, true, body}});
  }
  std::string wire;
  for (const auto& f : frames) wire += f.first;
  for (size_t step : {size_t{1}, size_t{1} << 20}) {
    SCOPED_TRACE(step);
    MemSource src{wire, step};
    FrameReader reader(std::ref(src));
    for (const auto& [bytes, want] : frames) {
      base::Result<Frame> f = reader.Next();
      ASSERT_TRUE(f.ok()) << f.error().message();
      EXPECT_EQ(f->opcode, want.opcode);
      EXPECT_EQ(f->fin, want.fin);
      EXPECT_EQ(f->payload, want.payload);
    }
    EXPECT_TRUE(Is(reader.Next().error(), ErrFrameEOF()));
  }
}

TEST(FrameReader, ASourceFailureIsReturned) {
  // A source error must reach the caller unchanged, not as EOF or a close code.
  FrameReader reader([](char*, size_t) -> base::Result<size_t> { return base::Error::New("reset by peer"); });
  EXPECT_EQ(reader.Next().error().message(), "reset by peer");
}

// For example, 70000 is 0x11170, so its eight length bytes end 01 11 70. The second byte never has
// the mask bit, and the output is header plus payload with no mask key.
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
    // EncodeFrame appends to out and returns an error that tests false on success.
    ASSERT_FALSE(EncodeFrame(out, kOpBinary, std::string(c.size, 'z')));
    ASSERT_EQ(out.size(), c.header.size() + c.size);
    EXPECT_EQ(out.substr(0, c.header.size()), c.header);
  }
  std::string out = "kept";
  // A payload one byte over the limit is refused before anything is appended, so out still holds
  // what it had.
  EXPECT_TRUE(Is(EncodeFrame(out, kOpBinary, std::string(kMaxPayload + 1, 'z')), ErrFrameTooLarge()));
  EXPECT_EQ(out, "kept");
}

TEST(EncodeFrame, WhatIsWrittenReadsBack) {
  for (uint8_t op : {kOpText, kOpBinary, kOpClose, kOpPong}) {
    std::string payload = op == kOpClose ? ClosePayload(kCloseProtocolError) + "reason" : "payload";
    std::string wire;
    // The reader accepts the unmasked frames EncodeFrame writes, so each opcode must round-trip
    // with its payload intact.
    ASSERT_FALSE(EncodeFrame(wire, op, payload));
    MemSource src{wire};
    FrameReader reader(std::ref(src));
    base::Result<Frame> f = reader.Next();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->opcode, op);
    EXPECT_EQ(f->payload, payload);
  }
  EXPECT_EQ(ClosePayload(kCloseNormal), "\x03\xe8");
  EXPECT_EQ(ClosePayload(kCloseInvalidData), "\x03\xef");
}

}  // namespace
}  // namespace tarnwick::console
