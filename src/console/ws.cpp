/*
 * Reads and writes WebSocket frames for the web console. FrameReader pulls bytes from its source
 * through Want, and Read parses one frame at a time, carrying the open fragmented message and the
 * running UTF-8 check of a text message from frame to frame. Refusals wrap ErrProtocol or
 * ErrNotUTF8 so that CloseCode can name them. EncodeFrame builds the unmasked frames the server
 * sends.
 */
#include "console/ws.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"

namespace tarnwick::console {

const base::Error& ErrFrameTooLarge() {
  static const base::Error err = base::Error::New("frame too large");
  return err;
}
const base::Error& ErrFrameEOF() {
  static const base::Error err = base::Error::New("connection closed before a whole frame");
  return err;
}
const base::Error& ErrProtocol() {
  static const base::Error err = base::Error::New("protocol error");
  return err;
}
const base::Error& ErrNotUTF8() {
  static const base::Error err = base::Error::New("text is not UTF-8");
  return err;
}

// Any other error, such as a failing source, ErrFrameEOF or ErrFrameTooLarge, gives 0, so no close
// frame is sent for it.
uint16_t CloseCode(const base::Error& err) {
  if (base::Is(err, ErrProtocol())) return kCloseProtocolError;
  if (base::Is(err, ErrNotUTF8())) return kCloseInvalidData;
  return 0;
}

// Two bytes, high byte first: 1000 gives 0x03 0xE8.
std::string ClosePayload(uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// How much a reader asks its source for at a time: one read takes many
// keystroke frames or a good part of a large one.
constexpr std::size_t kReadChunk = 64 * 1024;

// Reads n bytes as one unsigned number, first byte highest: 0x01 0x2C gives 300.
uint64_t BigEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Wrapping ErrProtocol lets CloseCode map every refusal to 1002 while the message still names the
// rule that failed.
base::Error Refuse(std::string_view why) {
  return base::Error::Wrap("protocol error: " + std::string(why), ErrProtocol());
}

// Whether a peer may send `code` in a close frame: the protocol's own codes
// that mean something on the wire (1004-1006 and 1015 never travel) and the
// ranges left to libraries and applications.
bool SendableCloseCode(uint64_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

// The handshake answer is the base64 of the SHA-1 of the client's key followed by the fixed GUID.
std::string AcceptKey(std::string_view key) {
  std::string joined(key);
  joined += kAcceptGUID;
  return base::Base64Encode(base::Sha1(joined));
}

// Unread bytes are moved to the front first, so a buffer of max(kReadChunk, n) always has room for
// n. Any pointer into the buffer is stale afterwards.
base::Error FrameReader::Want(std::size_t n) {
  while (end_ - pos_ < n) {
    if (pos_ > 0) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    // The buffer only grows, to the largest frame seen, so a steady stream
    // of reads fills it without clearing memory first.
    if (buf_.size() < std::max(kReadChunk, n)) buf_.resize(std::max(kReadChunk, n));
    std::size_t room = buf_.size() - end_;
    base::Result<std::size_t> got = source_(buf_.data() + end_, room);
    if (!got.ok()) return got.error();
    if (*got == 0) return ErrFrameEOF();
    // The min keeps end_ inside the buffer even if the source reports more than the room it was
    // given.
    end_ += std::min(*got, room);
  }
  return {};
}

// lo and hi bound the next continuation byte. After 0xE0 or 0xF0 they refuse overlong forms, after
// 0xED surrogates, and after 0xF4 code points past U+10FFFF. need survives across calls, so a
// character split between frames is still checked.
bool FrameReader::Utf8State::Feed(std::string_view bytes) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (need > 0) {
      if (c < lo || c > hi) return false;
      --need;
      lo = 0x80;
      hi = 0xBF;
      continue;
    }
    if (c < 0x80) continue;
    if (c < 0xC2 || c > 0xF4) return false;
    need = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  return true;
}

// After one failure every later call returns that same error without reading, since the position
// in the stream is lost.
base::Result<Frame> FrameReader::Next() {
  if (failed_) return failed_;
  base::Result<Frame> frame = Read();
  if (!frame.ok()) failed_ = frame.error();
  return frame;
}

base::Result<Frame> FrameReader::Read() {
  if (base::Error err = Want(2)) return err;
  auto* head = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  Frame frame;
  frame.opcode = head[0] & 0x0F;
  frame.fin = (head[0] & 0x80) != 0;
  bool masked = (head[1] & 0x80) != 0;
  uint64_t length = head[1] & 0x7F;
  // Everything the head alone can show is refused before more is read.
  if ((head[0] & 0x70) != 0) return Refuse("reserved bits set");
  bool control = (frame.opcode & 0x08) != 0;
  if (frame.opcode > kOpBinary && frame.opcode != kOpClose && frame.opcode != kOpPing && frame.opcode != kOpPong) {
    return Refuse("reserved opcode");
  }
  if (control && !frame.fin) return Refuse("fragmented control frame");
  if (control && length > 125) return Refuse("control frame over 125 bytes");
  if (frame.opcode == kOpContinuation && open_ == 0) return Refuse("continuation with no message");
  if (!control && frame.opcode != kOpContinuation && open_ != 0) return Refuse("new message inside a fragmented one");
  std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  std::size_t header = 2 + extra + (masked ? 4 : 0);
  if (base::Error err = Want(header)) return err;
  // Want may have moved or resized the buffer, so head is taken again.
  head = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  if (extra > 0) length = BigEndian(head + 2, static_cast<int>(extra));
  if (length > kMaxPayload) return ErrFrameTooLarge();
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) std::copy(head + 2 + extra, head + header, key);
  // Advancing pos_ before the payload's Want lets compaction drop the header bytes.
  pos_ += header;
  auto size = static_cast<std::size_t>(length);
  if (base::Error err = Want(size)) return err;
  frame.payload.assign(buf_.data() + pos_, size);
  pos_ += size;
  if (masked) {
    for (std::size_t i = 0; i < size; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
  }
  if (control) {
    if (frame.opcode != kOpClose || size == 0) return frame;
    if (size == 1) return Refuse("close frame of one byte");
    uint64_t code = BigEndian(reinterpret_cast<const unsigned char*>(frame.payload.data()), 2);
    if (!SendableCloseCode(code)) return Refuse("close code " + std::to_string(code));
    if (!base::ValidUTF8(std::string_view(frame.payload).substr(2))) {
      return base::Error::Wrap("close reason: " + ErrNotUTF8().message(), ErrNotUTF8());
    }
    return frame;
  }
  // A continuation belongs to the message open_ remembers, so the fragments of a text message are
  // checked as one UTF-8 stream. A final frame that ends in the middle of a character fails.
  uint8_t message = frame.opcode == kOpContinuation ? open_ : frame.opcode;
  if (message == kOpText && (!text_.Feed(frame.payload) || (frame.fin && text_.need > 0))) return ErrNotUTF8();
  open_ = frame.fin ? 0 : message;
  return frame;
}

// Every frame is final and unmasked. Its length takes 1, 3 or 9 bytes: a 300-byte payload gives
// 126 followed by 0x01 0x2C.
base::Error EncodeFrame(std::string& out, uint8_t opcode, std::string_view payload) {
  if (payload.size() > kMaxPayload) return ErrFrameTooLarge();
  unsigned char head[10];
  std::size_t n = 2;
  head[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
  uint64_t len = payload.size();
  if (len < 126) {
    head[1] = static_cast<unsigned char>(len);
  } else if (len <= 0xFFFF) {
    head[1] = 126;
    head[2] = static_cast<unsigned char>(len >> 8);
    head[3] = static_cast<unsigned char>(len);
    n = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(len >> (56 - 8 * i));
    n = 10;
  }
  out.append(reinterpret_cast<const char*>(head), n);
  out.append(payload);
  return {};
}

}  // namespace tarnwick::console
