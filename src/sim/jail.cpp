// libjail's parameter calls and the jail system calls of the simulated
// host. Parameter records are allocated with malloc and freed with free, as
// libjail does, so a record is never half-owned.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "sim/host.h"
#include "sim/kernel.h"
#include "sim/params.h"

namespace tarnwick::sim {
namespace {

// CopyOut cuts the text to FB_JAIL_ERRMSGLEN - 1 characters and always terminates it, so
// jail_errmsg stays a valid string.
void SetErrmsg(std::string_view text) {
  CopyOut(platform::jail_errmsg, platform::FB_JAIL_ERRMSGLEN, text);
}

// Fails a library call: errno and jail_errmsg.
int Fail(int err, std::string_view text) {
  // errno is set last, after the message copy, so the caller sees exactly `err`.
  SetErrmsg(text);
  errno = err;
  return -1;
}

// The text libjail gives for a failed system call: the kernel's, or the
// call's name and strerror when the kernel gave none.
int FailSyscall(const char* call, int err, const std::string& kernel_text) {
  // With no kernel text the message is the call's name, ": " and the strerror text, e.g.
  // "jail_set: " followed by the text for EPERM.
  if (!kernel_text.empty()) return Fail(err, kernel_text);
  return Fail(err, std::string(call) + ": " + std::strerror(err));
}

void FreeValue(platform::jailparam* jp) {
  // A raw value is the caller's buffer and is never freed here; clearing the flag returns the
  // record to owning its value, so the next import frees what it stores.
  if (!(jp->jp_flags & platform::FB_JP_RAWVALUE)) std::free(jp->jp_value);
  jp->jp_value = nullptr;
  jp->jp_valuelen = 0;
  jp->jp_flags &= ~platform::FB_JP_RAWVALUE;
}

bool SetOwnedValue(platform::jailparam* jp, const std::string& binary) {
  // The copy is made before the old value is freed, so a failed malloc leaves the parameter with
  // its previous value; an empty value is stored as null with length 0.
  void* v = nullptr;
  if (!binary.empty()) {
    v = std::malloc(binary.size());
    if (!v) return false;
    std::memcpy(v, binary.data(), binary.size());
  }
  FreeValue(jp);
  jp->jp_value = v;
  jp->jp_valuelen = binary.size();
  return true;
}

const ParamDef* DefOf(const platform::jailparam& jp, bool* negated) {
  *negated = false;
  // A record with no name (never initialised, or already freed) has no definition, which callers
  // report as an uninitialised parameter.
  return jp.jp_name ? FindParam(jp.jp_name, negated) : nullptr;
}

std::string Negate(const ParamDef& def, bool negated, std::string canonical) {
  // Only a boolean reached by its negated name is flipped: "true" becomes "false" and any other
  // text becomes "true".
  if (!negated || def.type != platform::FB_JPT_BOOL) return canonical;
  return canonical == "true" ? "false" : "true";
}

bool ReadInt(const void* v, size_t len, int& out) {
  // Numeric keys must be exactly 4 bytes; memcpy is used because the caller's buffer need not be
  // aligned for an int.
  if (!v || len != 4) return false;
  std::memcpy(&out, v, 4);
  return true;
}

// One parameter a jail look-up gives: its name and value as the caller
// passed them (a null value holds none).
struct KeyParam {
  std::string_view name;
  const void* value = nullptr;
  size_t len = 0;
};

// Finds the key of a jail look-up: the first of "lastjid", "jid" (when not
// 0) and "name" among `params` that holds a value. Its index, or -1 when
// none does or when a number has the wrong size, which `bad` then names.
int FindKey(const std::vector<KeyParam>& params, GetKey& key, std::string& bad) {
  // The preference comes from this outer loop, not from the position in `params`: given name at
  // index 0 and a non-zero jid at index 1, the jid at index 1 is the key.
  for (std::string_view want : {"lastjid", "jid", "name"}) {
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].name != want || !params[i].value) continue;
      if (want == "name") {
        key.kind = GetKey::kName;
        // The name ends at its first NUL inside the given length, or at the length when there is
        // none.
        key.name = base::UntilNUL({static_cast<const char*>(params[i].value), params[i].len});
        return static_cast<int>(i);
      }
      int v = 0;
      // A number of the wrong size stops the whole search instead of falling through to the next
      // candidate.
      if (!ReadInt(params[i].value, params[i].len, v)) {
        bad = want;
        return -1;
      }
      // jid 0 counts as no key, so a look-up passing jid 0 together with a name finds the jail by
      // its name.
      if (want == "jid" && v == 0) continue;
      key.kind = want == "lastjid" ? GetKey::kLastJid : GetKey::kJid;
      key.jid = v;
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

int StoreFailure(const base::Error& e, bool set_errmsg) {
  // set_errmsg is true for the libjail-shaped calls, which report in jail_errmsg, and false for
  // the system-call wrappers, which set only errno.
  int err = base::ErrnoOf(e) ? base::ErrnoOf(e) : EIO;
  if (set_errmsg) SetErrmsg(e.message());
  errno = err;
  return -1;
}

int Injected(Store& store, std::string_view call, std::string_view arg) {
  int err = 0;
  // A store that cannot be read to consume the failure fails the call too, with the store's errno
  // or EIO.
  base::Error e = store.TakeFailure(call, arg, err);
  if (e) return base::ErrnoOf(e) ? base::ErrnoOf(e) : EIO;
  return err;
}

void CopyOut(char* dst, size_t size, std::string_view text) {
  // A zero-sized buffer gets nothing, not even a terminator; otherwise at most size - 1 bytes are
  // copied: "abcdef" into 4 bytes gives "abc".
  if (size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

int SimJails::jailparam_init(platform::jailparam* jp, const char* name) {
  if (!jp || !name) return Fail(EINVAL, "jailparam_init: no parameter");
  // The injected failure is keyed by the parameter's name, so one name can be made to fail alone;
  // ENOENT gets the same text as a real unknown parameter.
  if (int err = Injected(store_, "jailparam_init", name)) {
    return Fail(err, err == ENOENT ? std::string("unknown parameter: ") + name
                                   : std::string(name) + ": " + std::strerror(err));
  }
  bool negated = false;
  const ParamDef* def = FindParam(name, &negated);
  if (!def) return Fail(ENOENT, std::string("unknown parameter: ") + name);
  // The name is copied with strdup so that jailparam_free can release it with free.
  char* copy = ::strdup(name);
  if (!copy) return Fail(ENOMEM, std::strerror(ENOMEM));
  *jp = platform::jailparam{};
  jp->jp_name = copy;
  jp->jp_ctltype = def->type;
  // Element length: the declared size for strings, 16 for IPv6 addresses, 4 for every other type.
  jp->jp_elemlen = def->type == platform::FB_JPT_STRING     ? def->size
                   : def->type == platform::FB_JPT_IN6_ADDR ? 16
                                                         : 4;
  if (def->type == platform::FB_JPT_BOOL)
    jp->jp_flags |= negated ? platform::FB_JP_NOBOOL : platform::FB_JP_BOOL;
  if (def->type == platform::FB_JPT_JAILSYS) jp->jp_flags |= platform::FB_JP_JAILSYS;
  return 0;
}

int SimJails::jailparam_import(platform::jailparam* jp, const char* value) {
  bool negated = false;
  const ParamDef* def = jp ? DefOf(*jp, &negated) : nullptr;
  // A null jp, a record without a known name, or a null text all fail here before any injected
  // failure is consumed.
  if (!def || !value) return Fail(EINVAL, "jailparam_import: uninitialised parameter");
  if (int err = Injected(store_, "jailparam_import", jp->jp_name)) {
    return Fail(err, std::string(jp->jp_name) + ": " + std::strerror(err));
  }
  std::string binary;
  std::string errmsg;
  if (!ImportText(*def, value, binary, errmsg)) {
    // The message names the parameter as the caller wrote it.
    if (negated) errmsg = std::string(jp->jp_name) + errmsg.substr(def->name.size());
    return Fail(EINVAL, errmsg);
  }
  // On ENOMEM the parameter keeps its previous value.
  if (!SetOwnedValue(jp, binary)) return Fail(ENOMEM, std::strerror(ENOMEM));
  return 0;
}

int SimJails::jailparam_import_raw(platform::jailparam* jp, void* value, size_t valuelen) {
  if (!jp || !jp->jp_name) return Fail(EINVAL, "jailparam_import_raw: uninitialised parameter");
  // The caller's buffer is adopted without a copy; the raw flag keeps FreeValue from freeing it
  // and makes jailparam_get write into it.
  FreeValue(jp);
  jp->jp_value = value;
  jp->jp_valuelen = valuelen;
  jp->jp_flags |= platform::FB_JP_RAWVALUE;
  return 0;
}

int SimJails::jailparam_set(platform::jailparam* jp, unsigned njp, int flags) {
  // Cleared first, so a success leaves an empty message behind.
  SetErrmsg("");
  if (int err = Injected(store_, "jailparam_set")) return FailSyscall("jail_set", err, "");
  std::vector<SetParam> params;
  for (unsigned i = 0; i < njp; ++i) {
    bool negated = false;
    const ParamDef* def = DefOf(jp[i], &negated);
    if (!def) return Fail(EINVAL, "jailparam_set: uninitialised parameter");
    // Only address lists may come without a value (an empty list); any other parameter without one
    // fails.
    if (!jp[i].jp_value && def->type != platform::FB_JPT_IN_ADDR &&
        def->type != platform::FB_JPT_IN6_ADDR) {
      return Fail(EINVAL, std::string(jp[i].jp_name) + ": no value");
    }
    SetParam p;
    p.def = def;
    std::string errmsg;
    // Every value is converted to canonical text before the state is touched, so one bad value
    // fails the call without changing any jail.
    if (!CanonicalFromBinary(*def, negated, jp[i].jp_value, jp[i].jp_valuelen, p.value, errmsg)) {
      return Fail(EINVAL, errmsg);
    }
    params.push_back(std::move(p));
  }
  int jid = -1;
  int err = 0;
  std::string errmsg;
  std::string root;
  base::Error e = store_.Update([&](State& s) {
    // JailSet records this process's pid; for an attach, the jail's path is read in the same
    // update so it matches the jail that was just set.
    jid = JailSet(s, params, flags, ::getpid(), err, errmsg);
    if (jid > 0 && (flags & platform::FB_JAIL_ATTACH)) {
      if (JailRec* j = s.ByJid(jid)) root = j->path;
    }
  });
  if (e) return StoreFailure(e, true);
  if (jid < 0) return FailSyscall("jail_set", err, errmsg);
  // The directory change follows the state update, so the state records the attach before the
  // process moves to the jail's root.
  if (!root.empty() && ::chdir(root.c_str()) != 0) return FailSyscall("chdir", errno, "");
  // What this process starts from now on is in the jail too.
  if (flags & platform::FB_JAIL_ATTACH) ::setenv(kJailEnv, JailMarker(jid, store_.dir()).c_str(), 1);
  return jid;
}

int SimJails::jailparam_get(platform::jailparam* jp, unsigned njp, int flags) {
  SetErrmsg("");
  if (int err = Injected(store_, "jailparam_get")) return FailSyscall("jail_get", err, "");
  std::vector<KeyParam> given(njp);
  for (unsigned i = 0; i < njp; ++i) {
    // A record without a name gets an empty one, which can never match a key.
    given[i] = {jp[i].jp_name ? jp[i].jp_name : "", jp[i].jp_value, jp[i].jp_valuelen};
  }
  GetKey key;
  std::string bad;
  int key_index = FindKey(given, key, bad);
  // A wrong-sized key reports EINVAL, while no key at all reports ENOENT with "no jail specified".
  if (!bad.empty()) return Fail(EINVAL, bad + ": wrong value size");
  if (key_index < 0) return Fail(ENOENT, "no jail specified");

  std::vector<const ParamDef*> defs(njp);
  std::vector<bool> negs(njp);
  for (unsigned i = 0; i < njp; ++i) {
    bool negated = false;
    defs[i] = DefOf(jp[i], &negated);
    negs[i] = negated;
    // Parameters are resolved only after a key was found, so a look-up with no key reports that
    // first.
    if (!defs[i]) return Fail(EINVAL, "jailparam_get: uninitialised parameter");
  }
  int jid = -1;
  int err = 0;
  std::string errmsg;
  std::vector<std::string> values(njp);
  base::Error e = store_.Read([&](const State& s) {
    const JailRec* j = JailFind(s, key, flags, err, errmsg);
    if (!j) return;
    jid = j->jid;
    for (unsigned i = 0; i < njp; ++i) {
      // The key parameter is input and keeps its value.
      if (static_cast<int>(i) == key_index) continue;
      values[i] = Negate(*defs[i], negs[i], JailValue(s, *j, *defs[i]));
    }
  });
  if (e) return StoreFailure(e, true);
  if (jid < 0) return FailSyscall("jail_get", err, errmsg);
  for (unsigned i = 0; i < njp; ++i) {
    if (static_cast<int>(i) == key_index) continue;
    const ParamDef& def = *defs[i];
    std::string binary = BinaryFromCanonical(def, values[i]);
    bool array = def.type == platform::FB_JPT_IN_ADDR || def.type == platform::FB_JPT_IN6_ADDR;
    if (jp[i].jp_flags & platform::FB_JP_RAWVALUE) {
      // The caller's buffer: it must hold the value. The kernel refuses
      // one too small without a text, so libjail's is its own.
      if (binary.size() > jp[i].jp_valuelen) return FailSyscall("jail_get", EINVAL, "");
      if (!binary.empty()) std::memcpy(jp[i].jp_value, binary.data(), binary.size());
      if (array) jp[i].jp_valuelen = binary.size();
      continue;
    }
    // Strings are padded with NULs to their declared size, so an owned string value always fills
    // jp_elemlen bytes.
    if (def.type == platform::FB_JPT_STRING) binary.resize(def.size, '\0');
    if (!SetOwnedValue(&jp[i], binary)) return Fail(ENOMEM, std::strerror(ENOMEM));
  }
  return jid;
}

void SimJails::jailparam_free(platform::jailparam* jp, unsigned njp) {
  for (unsigned i = 0; i < njp; ++i) {
    // Names are freed and nulled and owned values released; raw values stay with the caller, and a
    // second call on the same records frees nothing again.
    std::free(jp[i].jp_name);
    jp[i].jp_name = nullptr;
    FreeValue(&jp[i]);
  }
}

int SimJails::jail_getid(const char* name) {
  SetErrmsg("");
  if (!name) return Fail(EINVAL, "jail_getid: no name");
  // "0" is the host itself: libjail answers without asking the kernel.
  if (std::strcmp(name, "0") == 0) return 0;
  // Past the "0" shortcut, an injected failure is reported as jail_get's, the kernel call libjail
  // would have made.
  if (int err = Injected(store_, "jail_getid")) return FailSyscall("jail_get", err, "");
  int jid = -1;
  base::Error e = store_.Read([&](const State& s) {
    if (const JailRec* j = FindRunning(s, name)) jid = j->jid;
  });
  if (e) return StoreFailure(e, true);
  // NotFoundText supplies the message for a name no jail matches.
  if (jid < 0) return Fail(ENOENT, NotFoundText(name));
  return jid;
}

int SimJails::jail_get(struct iovec* iov, unsigned niov, int flags) {
  // An odd number of iovecs, a null array or any flag but FB_JAIL_DYING is refused before anything
  // is read.
  if (!iov || niov % 2 != 0 || (flags & ~platform::FB_JAIL_DYING) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (int err = Injected(store_, "jail_get")) {
    errno = err;
    return -1;
  }
  struct Pair {
    std::string name;
    const ParamDef* def = nullptr;
    bool negated = false;
    iovec* value = nullptr;
  };
  std::vector<Pair> pairs;
  iovec* errbuf = nullptr;
  GetKey key;
  size_t key_index = SIZE_MAX;
  for (unsigned i = 0; i < niov; i += 2) {
    const char* n = static_cast<const char*>(iov[i].iov_base);
    // Each name must end with a NUL inside its given length.
    if (!n || !base::ContainsNUL({n, iov[i].iov_len})) {
      errno = EINVAL;
      return -1;
    }
    Pair p;
    p.name = base::UntilNUL({n, iov[i].iov_len});
    p.value = &iov[i + 1];
    // The errmsg pair is an output buffer for the error text, not a parameter, so it is kept
    // aside.
    if (p.name == "errmsg") {
      errbuf = p.value;
      continue;
    }
    pairs.push_back(std::move(p));
  }
  auto fail = [&](int err, const std::string& text) {
    // Text is written only when the caller passed an errmsg buffer, otherwise only errno reports
    // the failure.
    if (errbuf && errbuf->iov_base) CopyOut(static_cast<char*>(errbuf->iov_base), errbuf->iov_len, text);
    errno = err;
    return -1;
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    Pair& p = pairs[i];
    p.def = FindParam(p.name, &p.negated);
    if (!p.def) return fail(ENOENT, "unknown parameter: " + p.name);
  }
  std::vector<KeyParam> given(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    given[i] = {pairs[i].name, pairs[i].value->iov_base, pairs[i].value->iov_len};
  }
  std::string bad;
  // Unlike jailparam_get, a missing key is not refused here: the key stays at its default and
  // JailFind decides.
  if (int found = FindKey(given, key, bad); found >= 0) {
    key_index = static_cast<size_t>(found);
  } else if (!bad.empty()) {
    return fail(EINVAL, bad + ": wrong value size");
  }
  int jid = -1;
  int err = 0;
  std::string errmsg;
  std::vector<std::string> values(pairs.size());
  base::Error e = store_.Read([&](const State& s) {
    const JailRec* j = JailFind(s, key, flags, err, errmsg);
    if (!j) return;
    jid = j->jid;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i == key_index) continue;
      values[i] = Negate(*pairs[i].def, pairs[i].negated, JailValue(s, *j, *pairs[i].def));
    }
  });
  // This call reports through errmsg and errno only, so jail_errmsg is left alone.
  if (e) return StoreFailure(e, false);
  if (jid < 0) return fail(err, errmsg);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i == key_index) continue;
    const ParamDef& def = *pairs[i].def;
    iovec* out = pairs[i].value;
    std::string binary = BinaryFromCanonical(def, values[i]);
    bool array = def.type == platform::FB_JPT_IN_ADDR || def.type == platform::FB_JPT_IN6_ADDR;
    if (!out->iov_base) {
      // A null buffer asks only for the size.
      out->iov_len = binary.size();
      continue;
    }
    // Strings and address lists must fit in the buffer; fixed-size numbers must match it exactly,
    // e.g. an 8-byte buffer for a 4-byte number fails with EINVAL.
    if (def.type == platform::FB_JPT_STRING || array) {
      // The kernel's copy-out refuses a value longer than its buffer with
      // EINVAL and no text, strings and address lists alike.
      if (binary.size() > out->iov_len) return fail(EINVAL, "");
    } else if (out->iov_len != binary.size()) {
      return fail(EINVAL, pairs[i].name + ": wrong value size");
    }
    if (!binary.empty()) std::memcpy(out->iov_base, binary.data(), binary.size());
    if (array) out->iov_len = binary.size();
  }
  return jid;
}

int SimJails::jail_remove(int jid) {
  if (int err = Injected(store_, "jail_remove")) {
    errno = err;
    return -1;
  }
  bool found = false;
  base::Error e = store_.Update([&](State& s) {
    JailRec* j = s.ByJid(jid);
    // An unknown jid leaves found false, which gives EINVAL.
    if (!j) return;
    found = true;
    // Removing a jail already dying changes nothing and succeeds.
    if (!j->dying) RemoveJail(s, *j);
  });
  if (e) return StoreFailure(e, false);
  if (!found) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int SimJails::jail_attach(int jid) {
  if (int err = Injected(store_, "jail_attach")) {
    errno = err;
    return -1;
  }
  std::string root;
  base::Error e = store_.Update([&](State& s) {
    // LiveByJid finds no jail for an absent id, so `root` stays empty and the call fails with
    // EINVAL.
    JailRec* j = s.LiveByJid(jid);
    if (!j) return;
    root = j->path;
    // The attach is recorded under this process's pid before the directory change, inside the same
    // update that read the path.
    Attach(s, *j, ::getpid(), true, "");
  });
  if (e) return StoreFailure(e, false);
  if (root.empty()) {
    errno = EINVAL;
    return -1;
  }
  // A failed chdir returns its own errno, while the state already records the attach.
  if (::chdir(root.c_str()) != 0) return -1;
  ::setenv(kJailEnv, JailMarker(jid, store_.dir()).c_str(), 1);
  return 0;
}

}  // namespace tarnwick::sim
