// Fuzzes the web console's frame reader, which reads a browser's bytes
// before anything else looks at them. Any input must be handled without a
// crash; the frames read must be the same however the bytes are split; no
// payload may pass the limit; no control frame may be fragmented or longer
// than 125 bytes; every text message read, joined across its fragments,
// must be UTF-8; and every frame that stands alone (not a fragment) must
// read back the same after the writer has written it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "console/ws.h"

namespace console = tarnwick::console;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every frame of `data` handed out `step` bytes per read, and the reason
// reading stopped.
std::vector<console::Frame> ReadAll(const std::string& data, size_t step, std::string* why) {
  size_t pos = 0;
  console::FrameReader reader([&](char* buf, size_t n) -> tarnwick::base::Result<size_t> {
    size_t k = std::min({n, step, data.size() - pos});
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  });
  std::vector<console::Frame> frames;
  for (;;) {
    auto f = reader.Next();
    if (!f.ok()) {
      *why = f.error().message();
      return frames;
    }
    Check(f->payload.size() <= console::kMaxPayload);
    frames.push_back(std::move(*f));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + bytes[0] % 7;
  std::string data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  std::string why_whole, why_split;
  std::vector<console::Frame> whole = ReadAll(data, data.size() + 1, &why_whole);
  std::vector<console::Frame> split = ReadAll(data, step, &why_split);
  Check(whole.size() == split.size() && why_whole == why_split);
  std::string text;
  bool in_text = false;
  for (size_t i = 0; i < whole.size(); ++i) {
    Check(whole[i].opcode == split[i].opcode && whole[i].fin == split[i].fin && whole[i].payload == split[i].payload);
    if ((whole[i].opcode & 0x08) != 0) {
      Check(whole[i].fin && whole[i].payload.size() <= 125);
    } else {
      if (whole[i].opcode != console::kOpContinuation) in_text = whole[i].opcode == console::kOpText;
      if (in_text) text += whole[i].payload;
      if (whole[i].fin && in_text) {
        Check(tarnwick::base::ValidUTF8(text));
        text.clear();
      }
    }
    if (!whole[i].fin || whole[i].opcode == console::kOpContinuation) continue;
    std::string wire;
    Check(console::EncodeFrame(wire, whole[i].opcode, whole[i].payload).ok());
    std::string why;
    std::vector<console::Frame> again = ReadAll(wire, wire.size() + 1, &why);
    Check(again.size() == 1 && again[0].opcode == whole[i].opcode && again[0].payload == whole[i].payload);
  }
  return 0;
}
