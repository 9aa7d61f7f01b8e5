// The web console's WebSocket codec: the handshake's accept value and the
// frames of RFC 6455 as far as a terminal needs them. Frames are read one at
// a time, masked or not, and written unmasked with FIN set, as a server
// writes them. Fragments are handed on as they arrive, never reassembled.
//
// A reader refuses what the protocol says must end the connection, and says
// with which close code (CloseCode): reserved bits set (no extension is
// ever agreed), a reserved opcode, a control frame that is fragmented or
// longer than 125 bytes, a continuation with no message open or a new
// message while one is, a close frame of one byte or with a code no peer
// may send (1002); text, or a close reason, that is not UTF-8 (1007). Text
// is checked fragment by fragment, so no byte of a frame that breaks it is
// handed on. After any failure a reader returns that failure for good.
//
// Limits: a payload may hold at most kMaxPayload bytes either way; a longer
// frame is refused with ErrFrameTooLarge() before any of its payload is read
// or written, so a client cannot make the agent buffer more than that.
//
// Threading: a FrameReader belongs to one thread; EncodeFrame is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::console {

enum Opcode : uint8_t {
  kOpContinuation = 0,
  kOpText = 1,
  kOpBinary = 2,
  kOpClose = 8,
  kOpPing = 9,
  kOpPong = 10,
};

// The largest payload of one frame: a terminal's keystrokes and a ping fit
// many times over, and one frame never holds more than this in memory.
inline constexpr std::size_t kMaxPayload = 1048576;

// "frame too large": a frame announced or asked for more than kMaxPayload.
const base::Error& ErrFrameTooLarge();
// "connection closed before a whole frame": the stream ended mid-frame or
// between frames.
const base::Error& ErrFrameEOF();
// "protocol error": a frame the protocol does not allow; wrapped with what
// was wrong.
const base::Error& ErrProtocol();
// "text is not UTF-8": a text message or a close reason that is not valid
// UTF-8; wrapped when it is the close reason.
const base::Error& ErrNotUTF8();

// Close codes the agent sends.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInvalidData = 1007;

// The close code that answers a reader's failure: kCloseProtocolError for
// ErrProtocol(), kCloseInvalidData for ErrNotUTF8(), and 0 for the others
// (the stream ended or failed, or a frame was too large), which end the
// connection without a close frame.
uint16_t CloseCode(const base::Error& err);

// The payload of a close frame carrying `code`.
std::string ClosePayload(uint16_t code);

struct Frame {
  uint8_t opcode = 0;
  bool fin = true;      // the last frame of its message
  std::string payload;  // unmasked
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: standard base64
// of the SHA-1 of the key and the protocol's fixed GUID.
std::string AcceptKey(std::string_view key);

// Where a reader's bytes come from: reads at least one byte up to `n`; 0 at
// the end of the stream.
using ByteSource = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;

// Reads frames from a byte stream, buffering what arrives past a frame.
class FrameReader {
 public:
  explicit FrameReader(ByteSource source) : source_(std::move(source)) {}

  // The next frame; ErrFrameTooLarge(), ErrFrameEOF(), ErrProtocol(),
  // ErrNotUTF8() or the source's error, and that same failure ever after.
  base::Result<Frame> Next();

 private:
  // Where a text message stands in the UTF-8 encoding, across fragments:
  // how many continuation bytes the current character still needs and the
  // range the next one must fall in (which rules out overlong forms,
  // surrogates and values above U+10FFFF).
  struct Utf8State {
    int need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Takes the next bytes; false at the first one that cannot follow.
    bool Feed(std::string_view bytes);
  };

  base::Result<Frame> Read();
  // Makes at least `n` unread bytes available in buf_.
  base::Error Want(std::size_t n);

  ByteSource source_;
  std::string buf_;
  std::size_t pos_ = 0;  // first unread byte
  std::size_t end_ = 0;  // end of the bytes read
  uint8_t open_ = 0;     // opcode of the fragmented message still open, or 0
  Utf8State text_;       // of the text message being read
  base::Error failed_;
};

// Appends one server frame (FIN, the opcode, no mask) to `out`: the length
// in 7, 16 or 64 bits as it needs, then the payload. ErrFrameTooLarge() for a
// payload over kMaxPayload, and `out` is left as it was.
base::Error EncodeFrame(std::string& out, uint8_t opcode, std::string_view payload);

}  // namespace tarnwick::console
