// The text form of the simulated host's state file. See state_text.h.
#include "sim/state_text.h"

#include <functional>
#include <set>
#include <utility>

#include "base/text.h"
#include "sim/number.h"

namespace tarnwick::sim {

// Fields are written percent-encoded (every byte that is not a printable
// ASCII character other than '%' and '-'), and an empty field as "-", so
// that any text, blanks and line feeds included, survives one line.
void AppendField(std::string& out, std::string_view v) {
  // Each record ends with a line feed, so only the first field after one goes without a separating
  // blank; Line and Encode rely on this and add the '\n' themselves.
  if (!out.empty() && out.back() != '\n') out += ' ';
  if (v.empty()) {
    out += '-';
    return;
  }
  for (unsigned char c : v) {
    // A byte is kept as is only when it is a printable character other than '%' and '-'. A blank
    // becomes "%20", so "a b" is written "a%20b". A one-byte field "-" is escaped too, so it is
    // never read back as the empty marker.
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '-') {
      out += '%';
      out += base::kHexDigits[c >> 4];
      out += base::kHexDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

namespace {

// The inverse of AppendField. Only the whole field "-" means empty, and bytes that AppendField
// would have escaped are still taken literally when they appear unescaped.
bool DecodeField(std::string_view in, std::string& out) {
  out.clear();
  if (in == "-") return true;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two hex digits must follow the '%'. For "ab%2" (size 4, i = 2), i + 2 is 4, so the field is
    // refused rather than read past its end.
    if (i + 2 >= in.size()) return false;
    const int hi = base::HexDigitValue(in[i + 1]);
    const int lo = base::HexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For example, "%41" gives 4 << 4 | 1 = 65, the byte 'A'. Skipping two more bytes lands the
    // loop on the byte after the escape.
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// Writes a record of a tag and one value without its line feed, which the caller appends.
template <typename T>
void Line(std::string& out, std::string_view tag, const T& first) {
  AppendField(out, tag);
  AppendField(out, first);
}

std::string Num(int64_t v) { return std::to_string(v); }
std::string UNum(uint64_t v) { return std::to_string(v); }

// A "fail" record: the call, errno, calls to skip, and whether it stays armed.
bool ReadFailure(const std::vector<std::string>& f, FailureRec& r) {
  // The fields are tag, call, errno, skip count and the armed-for-good flag. The flag is true only
  // for "1"; any other text reads as false rather than being refused.
  if (f.size() != 5 || !ParseNum(f[2], r.err) || !ParseNum(f[3], r.skip)) return false;
  r.call = f[1];
  r.always = f[4] == "1";
  return true;
}

// EachRecord treats the text after the last blank as the version number, when it explains a
// mismatched header.
constexpr std::string_view kStateHeader = "jailsim-state 2";
constexpr std::string_view kFirstStateHeader = "jailsim-state 1";
constexpr std::string_view kFailuresHeader = "jailsim-failures 1";

// Calls `fn` with the fields of each record line after the header, which
// must be `header` ("NAME VERSION"; else the file is not a `what` file, or
// one of another version, which the text names). Stops at the first error
// `fn` returns.
base::Error EachRecord(std::string_view text, std::string_view what, std::string_view header,
                       const std::function<base::Error(std::vector<std::string>&, int)>& fn) {
  bool first = true;
  int lineno = 0;
  std::vector<std::string> f;
  // A file without a final line feed still yields its last line, because `text` becomes empty
  // after it.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineno;
    if (first) {
      if (line != header) {
        const size_t name = header.rfind(' ') + 1;
        const std::string_view want = header.substr(name);
        uint32_t version = 0;
        uint32_t reads = 0;
        if (line.substr(0, name) == header.substr(0, name) && ParseNum(line.substr(name), version) &&
            ParseNum(want, reads)) {
          return base::Errorf("line 1: written by {} jailsim ({} file of version {}; this one reads version {})",
                              version > reads ? "a newer" : "an older", what, version, reads);
        }
        return base::Errorf("line 1: not a {} file", what);
      }
      first = false;
      continue;
    }
    // Blank lines are skipped but still counted, so error line numbers match the file.
    if (line.empty()) continue;
    if (!SplitFields(line, f)) return base::Errorf("line {}: bad field", lineno);
    if (base::Error e = fn(f, lineno)) return e;
  }
  // Empty text never reached a header line.
  if (first) return base::Errorf("line 1: not a {} file", what);
  return {};
}

// A state file of the current version, or of the first when `v1` is given
// (which then receives the mount table and the armed failures that file
// also held).
base::Result<State> DecodeState(std::string_view text, FirstVersionParts* v1) {
  State s;
  // Holds the (fsid0, fsid1) pairs of first-version mounts seen so far, so that a second mount
  // with the same id is refused.
  std::set<std::pair<int32_t, int32_t>> fsids;
  base::Error e = EachRecord(
      text, "jailsim state", v1 ? kFirstStateHeader : kStateHeader,
      [&](std::vector<std::string>& f, int lineno) -> base::Error {
        // f[0] always exists: SplitFields yields at least one field for any line, and empty lines
        // never reach here.
        auto bad = [&] { return base::Errorf("line {}: malformed {} record", lineno, f[0]); };
        const std::string& tag = f[0];
        if (tag == "counters") {
          int64_t v[8];
          // The current version holds 7 counters and the first 8, with next_fsid in second place;
          // `v` is sized for the larger.
          const size_t n = v1 ? 8 : 7;
          if (f.size() != n + 1) return bad();
          for (size_t i = 0; i < n; ++i) {
            if (!ParseNum(f[i + 1], v[i])) return bad();
          }
          // The reading order must match the order Encode writes: next_jid, (next_fsid), next_pid,
          // seq, host_procs, grow_by, grow_times, jailed.
          const int64_t* next = v;
          s.next_jid = static_cast<int>(*next++);
          // The first version held the mount table's counter second.
          if (v1) v1->next_fsid = static_cast<int32_t>(*next++);
          s.next_pid = static_cast<int>(*next++);
          s.seq = *next++;
          s.host_procs = static_cast<int>(*next++);
          s.grow_by = static_cast<int>(*next++);
          s.grow_times = static_cast<int>(*next++);
          s.jailed = static_cast<int>(*next);
        } else if (tag == "hostuuid") {
          if (f.size() != 2) return bad();
          s.hostuuid = f[1];
        } else if (tag == "boottime") {
          if (f.size() != 3 || !ParseNum(f[1], s.boot_sec) || !ParseNum(f[2], s.boot_usec)) return bad();
        } else if (tag == "jail-events") {
          // Only "0" and "1" are accepted here, whereas the jail and proc flags read any text
          // other than "1" as false.
          if (f.size() != 2 || (f[1] != "0" && f[1] != "1")) return bad();
          s.jail_events = f[1] == "1";
        } else if (tag == "jail") {
          JailRec j;
          // The first version's files written before the attached flag have
          // six fields.
          if ((f.size() != 7 && !(v1 && f.size() == 6)) || !ParseNum(f[1], j.jid)) return bad();
          j.dying = f[2] == "1";
          j.hold = f[3] == "1";
          j.name = f[4];
          j.path = f[5];
          // A six-field first-version line leaves the jail not attached.
          j.attached = f.size() == 7 && f[6] == "1";
          s.jails.push_back(std::move(j));
        } else if (tag == "param") {
          int jid = 0;
          if (f.size() != 4 || !ParseNum(f[1], jid)) return bad();
          // A jail's parameters follow its own line; look further only when not.
          JailRec* j = !s.jails.empty() && s.jails.back().jid == jid ? &s.jails.back() : s.ByJid(jid);
          if (!j) return bad();
          j->params.emplace_back(f[2], f[3]);
        } else if (tag == "proc") {
          ProcRec p;
          // The fields are pid, jid, real flag, start time and command.
          if (f.size() != 6 || !ParseNum(f[1], p.pid) || !ParseNum(f[2], p.jid) || !ParseNum(f[4], p.start)) {
            return bad();
          }
          p.real = f[3] == "1";
          p.cmd = f[5];
          s.procs.push_back(std::move(p));
        } else if (tag == "dataset") {
          DatasetRec d;
          // The fields are name, type, used, available and mountpoint; used and available must be
          // numbers.
          if (f.size() != 6 || !ParseNum(f[3], d.used) || !ParseNum(f[4], d.avail)) return bad();
          d.name = f[1];
          d.type = f[2];
          d.mountpoint = f[5];
          s.datasets.push_back(std::move(d));
        } else if (tag == "iface") {
          if (f.size() != 2) return bad();
          s.ifaces.push_back(f[1]);
        } else if (tag == "addr") {
          if (f.size() != 4) return bad();
          s.addrs.push_back(AddrRec{f[1], f[2], f[3]});
        } else if (v1 && tag == "mount") {
          MountRec m;
          // emplace's second is false when the pair was already present, which makes a duplicate
          // file-system id malformed.
          if (!ReadMountFields(f, 1, m) || !fsids.emplace(m.fsid0, m.fsid1).second) return bad();
          v1->mounts.push_back(std::move(m));
        } else if (v1 && tag == "fail") {
          FailureRec r;
          if (!ReadFailure(f, r)) return bad();
          v1->failures.push_back(std::move(r));
        } else {
          return base::Errorf("line {}: unknown record {}", lineno, tag);
        }
        return {};
      });
  if (e) return e;
  return s;
}

}  // namespace

// Splits on every single blank. Two blanks in a row give an empty field (an empty raw field
// decodes to ""), and a trailing blank gives an empty last field.
bool SplitFields(std::string_view line, std::vector<std::string>& fields) {
  fields.clear();
  size_t start = 0;
  while (start <= line.size()) {
    size_t sp = line.find(' ', start);
    // When there is no further blank, substr with npos takes the rest of the line.
    std::string_view raw = line.substr(start, sp == std::string_view::npos ? sp : sp - start);
    std::string field;
    if (!DecodeField(raw, field)) return false;
    fields.push_back(std::move(field));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return true;
}

bool ReadMountFields(const std::vector<std::string>& f, size_t first, MountRec& m) {
  // Exactly seven fields must follow `first`, with nothing after them.
  if (f.size() != first + 7 || !ParseNum(f[first], m.fsid0) || !ParseNum(f[first + 1], m.fsid1)) return false;
  m.type = f[first + 2];
  m.from = f[first + 3];
  m.on = f[first + 4];
  m.rdonly = f[first + 5] == "1";
  m.busy = f[first + 6] == "1";
  return true;
}

// The records go in this order: counters, hostuuid, boottime, jail-events, each jail directly
// followed by its params (the order DecodeState's fast path expects), procs, datasets, interfaces
// and addresses. Output is always the current version, with no mounts or failures.
std::string Encode(const State& s) {
  std::string out(kStateHeader);
  out += '\n';
  AppendField(out, "counters");
  // Seven values, in the order DecodeState reads them for the current version.
  for (int64_t v : {int64_t{s.next_jid}, int64_t{s.next_pid}, s.seq,
                    int64_t{s.host_procs}, int64_t{s.grow_by}, int64_t{s.grow_times},
                    int64_t{s.jailed}}) {
    AppendField(out, Num(v));
  }
  out += '\n';
  Line(out, "hostuuid", s.hostuuid);
  out += '\n';
  AppendField(out, "boottime");
  AppendField(out, Num(s.boot_sec));
  AppendField(out, Num(s.boot_usec));
  out += '\n';
  Line(out, "jail-events", s.jail_events ? "1" : "0");
  out += '\n';
  for (const JailRec& j : s.jails) {
    AppendField(out, "jail");
    AppendField(out, Num(j.jid));
    AppendField(out, j.dying ? "1" : "0");
    AppendField(out, j.hold ? "1" : "0");
    AppendField(out, j.name);
    AppendField(out, j.path);
    AppendField(out, j.attached ? "1" : "0");
    out += '\n';
    for (const auto& [k, v] : j.params) {
      AppendField(out, "param");
      AppendField(out, Num(j.jid));
      AppendField(out, k);
      AppendField(out, v);
      out += '\n';
    }
  }
  for (const ProcRec& p : s.procs) {
    AppendField(out, "proc");
    AppendField(out, Num(p.pid));
    AppendField(out, Num(p.jid));
    AppendField(out, p.real ? "1" : "0");
    AppendField(out, UNum(p.start));
    AppendField(out, p.cmd);
    out += '\n';
  }
  for (const DatasetRec& d : s.datasets) {
    AppendField(out, "dataset");
    AppendField(out, d.name);
    AppendField(out, d.type);
    AppendField(out, UNum(d.used));
    AppendField(out, UNum(d.avail));
    AppendField(out, d.mountpoint);
    out += '\n';
  }
  for (const std::string& i : s.ifaces) {
    Line(out, "iface", i);
    out += '\n';
  }
  for (const AddrRec& a : s.addrs) {
    AppendField(out, "addr");
    AppendField(out, a.iface);
    AppendField(out, a.family);
    AppendField(out, a.addr);
    out += '\n';
  }
  return out;
}

base::Result<State> Decode(std::string_view text) { return DecodeState(text, nullptr); }

// Only the first line is compared, exactly; text without a line feed is compared whole. The header
// is 15 bytes, so it fits in the 32 bytes Store::Upgrade reads.
bool IsFirstVersion(std::string_view text) {
  return text.substr(0, text.find('\n')) == kFirstStateHeader;
}

base::Result<State> DecodeFirstVersion(std::string_view text, FirstVersionParts& parts) {
  // Resets `parts`, so a file without a counters record leaves next_fsid at 1 and nothing from an
  // earlier call remains.
  parts = FirstVersionParts{};
  return DecodeState(text, &parts);
}

// Written in vector order; TakeArmed walks in that order, so the earliest matching record fires
// first.
std::string EncodeFailures(const std::vector<FailureRec>& failures) {
  std::string out(kFailuresHeader);
  out += '\n';
  for (const FailureRec& f : failures) {
    AppendField(out, "fail");
    AppendField(out, f.call);
    AppendField(out, Num(f.err));
    AppendField(out, Num(f.skip));
    AppendField(out, f.always ? "1" : "0");
    out += '\n';
  }
  return out;
}

base::Result<std::vector<FailureRec>> DecodeFailures(std::string_view text) {
  std::vector<FailureRec> out;
  base::Error e = EachRecord(text, "jailsim failures", kFailuresHeader,
                             [&](std::vector<std::string>& f, int lineno) -> base::Error {
                               FailureRec r;
                               // Any tag other than "fail" is refused, and so is any other number
                               // of fields.
                               if (f[0] != "fail") return base::Errorf("line {}: unknown record {}", lineno, f[0]);
                               if (!ReadFailure(f, r)) return base::Errorf("line {}: malformed fail record", lineno);
                               out.push_back(std::move(r));
                               return {};
                             });
  if (e) return e;
  return out;
}

}  // namespace tarnwick::sim
