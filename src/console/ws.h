// The web console's WebSocket codec: the handshake's accept value and the
// frames of RFC 6455 as far as a terminal needs them. Frames are read whole
// (no reassembly of fragments; FIN and the reserved bits are ignored) and
// written unmasked with FIN set, as a server writes them.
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

struct Frame {
  uint8_t opcode = 0;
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

  // The next frame; ErrFrameTooLarge(), ErrFrameEOF() or the source's error.
  base::Result<Frame> Next();

 private:
  // Makes at least `n` unread bytes available in buf_.
  base::Error Want(std::size_t n);

  ByteSource source_;
  std::string buf_;
  std::size_t pos_ = 0;  // first unread byte
  std::size_t end_ = 0;  // end of the bytes read
};

// Appends one server frame (FIN, the opcode, no mask) to `out`: the length
// in 7, 16 or 64 bits as it needs, then the payload. ErrFrameTooLarge() for a
// payload over kMaxPayload, and `out` is left as it was.
base::Error EncodeFrame(std::string& out, uint8_t opcode, std::string_view payload);

}  // namespace tarnwick::console
