#include "console/ws.h"

#include <algorithm>

#include "base/crypto.h"

namespace tarnwick::console {

const base::Error& ErrFrameTooLarge() {
  static const base::Error err = base::Error::New("frame too large");
  return err;
}
const base::Error& ErrFrameEOF() {
  static const base::Error err = base::Error::New("connection closed before a whole frame");
  return err;
}

namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// How much a reader asks its source for at a time: one read takes many
// keystroke frames or a good part of a large one.
constexpr std::size_t kReadChunk = 64 * 1024;

uint64_t BigEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string AcceptKey(std::string_view key) {
  std::string joined(key);
  joined += kAcceptGUID;
  return base::Base64Encode(base::Sha1(joined));
}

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
    end_ += std::min(*got, room);
  }
  return {};
}

base::Result<Frame> FrameReader::Next() {
  if (base::Error err = Want(2)) return err;
  auto* head = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  Frame frame;
  frame.opcode = head[0] & 0x0F;
  bool masked = (head[1] & 0x80) != 0;
  uint64_t length = head[1] & 0x7F;
  std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  std::size_t header = 2 + extra + (masked ? 4 : 0);
  if (base::Error err = Want(header)) return err;
  head = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  if (extra > 0) length = BigEndian(head + 2, static_cast<int>(extra));
  if (length > kMaxPayload) return ErrFrameTooLarge();
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) std::copy(head + 2 + extra, head + header, key);
  pos_ += header;
  auto size = static_cast<std::size_t>(length);
  if (base::Error err = Want(size)) return err;
  frame.payload.assign(buf_.data() + pos_, size);
  pos_ += size;
  if (masked) {
    for (std::size_t i = 0; i < size; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
  }
  return frame;
}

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
