// The jail.conf reader and export of the simulated jail(8). See jailconf.h
// and README.md for the rules it follows.
#include "sim/jailconf.h"

#include <glob.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/file.h"

namespace tarnwick::sim {
namespace {

// A configuration file is small; this bounds what a mistaken path costs.
constexpr size_t kConfMax = 16 * 1024 * 1024;
// jail(8) refuses includes nested deeper than this.
constexpr int kMaxIncludeDepth = 32;
// A variable chain longer than this is treated as a loop (it can only be one).
constexpr int kMaxExpandDepth = 64;

// One piece of a word: literal text, or a variable to substitute.
struct Seg {
  bool var = false;
  std::string text;
};
using Value = std::vector<Seg>;

enum class Tok { kWord, kLBrace, kRBrace, kSemi, kComma, kEq, kPlusEq, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  int line = 1;
  Value value;      // kWord
  std::string raw;  // the source text, for messages
};

// A lexical or syntax error: the whole message line without "jail: ".
struct ConfError {
  std::string text;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsVarStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsVarChar(char c) { return IsVarStart(c) || (c >= '0' && c <= '9'); }

// Characters an unquoted word may hold besides escapes, variables and the
// single characters the lexer checks by context ($ * + /).
bool IsWordChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("_!%&()-.:<>?@[]^|~`*", c) != nullptr && c != '\0';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  Lexer(std::string_view text, std::string file) : s_(text), file_(std::move(file)) {}

  // The next token, or false with `err` set.
  bool Next(Token& t, ConfError& err) {
    if (!SkipBlanks(err)) return false;
    t = Token{};
    t.line = line_;
    if (pos_ >= s_.size()) return true;
    size_t start = pos_;
    char c = s_[pos_];
    Tok single = Tok::kEnd;
    switch (c) {
      case '{': single = Tok::kLBrace; break;
      case '}': single = Tok::kRBrace; break;
      case ';': single = Tok::kSemi; break;
      case ',': single = Tok::kComma; break;
      case '=': single = Tok::kEq; break;
      default: break;
    }
    if (single != Tok::kEnd) {
      ++pos_;
      t.kind = single;
      t.raw.assign(1, c);
      return true;
    }
    if (PlusEq()) {
      pos_ += 2;
      t.kind = Tok::kPlusEq;
      t.raw = "+=";
      return true;
    }
    t.kind = Tok::kWord;
    // Pieces written without white space between them are one word.
    while (pos_ < s_.size()) {
      char d = s_[pos_];
      bool ok = true;
      if (d == '"') {
        ok = Quoted(t.value, '"', err);
      } else if (d == '\'') {
        ok = Quoted(t.value, '\'', err);
      } else if (d == '\\') {
        Escape(t.value);
      } else if (d == '$') {
        ok = Dollar(t.value, '\0', err);
      } else if (d == '/' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '/' || s_[pos_ + 1] == '*')) {
        break;  // a comment ends the word
      } else if (d == '+' && !PlusEq()) {
        Lit(t.value, d);
        ++pos_;
      } else if (d == '/' || IsWordChar(d)) {
        Lit(t.value, d);
        ++pos_;
      } else {
        break;
      }
      if (!ok) return false;
    }
    if (pos_ == start) {
      // A character no token starts with.
      err = {At(line_) + std::string(1, c) + ": syntax error"};
      return false;
    }
    t.raw = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  const std::string& file() const { return file_; }
  std::string At(int line) const { return file_ + " line " + std::to_string(line) + ": "; }

 private:
  bool PlusEq() const { return s_[pos_] == '+' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '='; }

  bool SkipBlanks(ConfError& err) {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (IsBlank(c)) {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          err = {At(line_) + "unterminated comment"};
          return false;
        }
        line_ += static_cast<int>(std::count(s_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                             s_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
        pos_ = end + 2;
      } else {
        return true;
      }
    }
    return true;
  }

  static void Lit(Value& v, char c) {
    if (v.empty() || v.back().var) v.push_back(Seg{false, {}});
    v.back().text += c;
  }

  // A backslash escape at pos_: \a \b \f \n \r \t \v, octal \N..\NNN, hex
  // \xH and \xHH; backslash-newline continues the word; any other character
  // stands for itself.
  void Escape(Value& v) {
    ++pos_;
    if (pos_ >= s_.size()) {
      Lit(v, '\\');
      return;
    }
    char e = s_[pos_++];
    switch (e) {
      case 'a': Lit(v, '\a'); return;
      case 'b': Lit(v, '\b'); return;
      case 'f': Lit(v, '\f'); return;
      case 'n': Lit(v, '\n'); return;
      case 'r': Lit(v, '\r'); return;
      case 't': Lit(v, '\t'); return;
      case 'v': Lit(v, '\v'); return;
      case '\n':
        ++line_;
        if (v.empty()) v.push_back(Seg{false, {}});
        return;
      default: break;
    }
    if (e >= '0' && e <= '7') {
      int n = e - '0';
      for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i) {
        n = n * 8 + (s_[pos_++] - '0');
      }
      Lit(v, static_cast<char>(n & 0xff));
      return;
    }
    if (e == 'x' && pos_ < s_.size() && HexDigit(s_[pos_]) >= 0) {
      int n = HexDigit(s_[pos_++]);
      if (pos_ < s_.size() && HexDigit(s_[pos_]) >= 0) n = n * 16 + HexDigit(s_[pos_++]);
      Lit(v, static_cast<char>(n));
      return;
    }
    Lit(v, e);
  }

  // A '$' at pos_: a variable before a letter, '_' or '{', else a literal
  // dollar. `quote` is the enclosing quote ('\0' outside quotes).
  bool Dollar(Value& v, char quote, ConfError& err) {
    size_t p = pos_ + 1;
    if (p < s_.size() && s_[p] == '{') {
      size_t q = p + 1;
      while (q < s_.size() && s_[q] != '}' && s_[q] != '\n' && s_[q] != '{' &&
             !(quote == '"' && s_[q] == '"')) {
        ++q;
      }
      if (q >= s_.size() || s_[q] != '}') {
        err = {At(line_) + "unterminated variable"};
        return false;
      }
      v.push_back(Seg{true, std::string(s_.substr(p + 1, q - p - 1))});
      pos_ = q + 1;
      return true;
    }
    if (p < s_.size() && IsVarStart(s_[p])) {
      size_t q = p;
      while (q < s_.size() && IsVarChar(s_[q])) ++q;
      v.push_back(Seg{true, std::string(s_.substr(p, q - p))});
      pos_ = q;
      return true;
    }
    Lit(v, '$');
    ++pos_;
    return true;
  }

  // A quoted piece at pos_. Both kinds may span lines and take escapes;
  // only double quotes substitute variables.
  bool Quoted(Value& v, char quote, ConfError& err) {
    int start_line = line_;
    ++pos_;
    // An empty string is still a (literal) piece.
    if (v.empty() || v.back().var) v.push_back(Seg{false, {}});
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        Escape(v);
        continue;
      }
      if (c == '$' && quote == '"') {
        if (!Dollar(v, quote, err)) return false;
        continue;
      }
      if (c == '\n') ++line_;
      Lit(v, c);
      ++pos_;
    }
    err = {At(start_line) + "unterminated string"};
    return false;
  }

  std::string_view s_;
  std::string file_;
  size_t pos_ = 0;
  int line_ = 1;
};

enum class Op { kFlag, kSet, kAppend };

struct Stmt {
  std::string key;  // "$x" for a variable
  Op op = Op::kFlag;
  std::vector<Value> values;
};

// A jail block, a wildcard block, or the one block of top-level statements.
struct Block {
  std::string name;
  std::vector<Stmt> stmts;
};

// Blocks in the order they open: the order jails print and wildcards apply.
struct Conf {
  std::vector<Block> blocks;
  int top = -1;  // the top-level pseudo-block, once a statement needs it
};

std::optional<std::string> Literal(const Value& v) {
  std::string out;
  for (const Seg& s : v) {
    if (s.var) return std::nullopt;
    out += s.text;
  }
  return out;
}

std::string DirOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

class Parser {
 public:
  Parser(Conf& conf, const IncludeLoader& includes, std::string_view text, std::string file,
         std::string name_for_paths, int depth)
      : conf_(conf),
        includes_(includes),
        lex_(text, std::move(file)),
        path_(std::move(name_for_paths)),
        depth_(depth) {}

  bool Parse(ConfError& err) {
    if (!Advance(err)) return false;
    while (tok_.kind != Tok::kEnd) {
      if (!Item("", -1, err)) return false;
    }
    return true;
  }

 private:
  bool Advance(ConfError& err) { return lex_.Next(tok_, err); }

  bool Unexpected(ConfError& err) {
    if (tok_.kind == Tok::kEnd) {
      err = {lex_.file() + ": unexpected EOF"};
    } else {
      err = {lex_.At(tok_.line) + tok_.raw + ": syntax error"};
    }
    return false;
  }

  // One statement or block; `block` is the enclosing block (-1: top level)
  // and `prefix` its full name.
  bool Item(const std::string& prefix, int block, ConfError& err) {
    if (tok_.kind == Tok::kSemi) return Advance(err);  // an empty statement
    if (tok_.kind != Tok::kWord) return Unexpected(err);
    Token first = std::move(tok_);
    if (!Advance(err)) return false;
    if (tok_.kind == Tok::kLBrace) {
      std::optional<std::string> name = Literal(first.value);
      if (!name || name->empty()) {
        tok_ = std::move(first);
        return Unexpected(err);
      }
      std::string full = prefix.empty() ? *name : prefix + "." + *name;
      int index = static_cast<int>(conf_.blocks.size());
      conf_.blocks.push_back(Block{full, {}});
      if (!Advance(err)) return false;
      while (tok_.kind != Tok::kRBrace) {
        if (tok_.kind == Tok::kEnd) return Unexpected(err);
        if (!Item(full, index, err)) return false;
      }
      return Advance(err);
    }
    std::optional<std::string> key = Literal(first.value);
    if (!key && first.value.size() == 1) key = "$" + first.value[0].text;  // $var = ...;
    if (!key || key->empty()) {
      tok_ = std::move(first);
      return Unexpected(err);
    }
    Stmt st;
    st.key = *key;
    int values_line = tok_.line;
    if (tok_.kind == Tok::kSemi) {
      st.op = Op::kFlag;
      if (!Advance(err)) return false;
    } else {
      if (tok_.kind == Tok::kEq || tok_.kind == Tok::kPlusEq) {
        st.op = tok_.kind == Tok::kEq ? Op::kSet : Op::kAppend;
        if (!Advance(err)) return false;
      } else if (tok_.kind == Tok::kWord) {
        st.op = Op::kSet;  // "name value;"
      } else {
        return Unexpected(err);
      }
      values_line = tok_.line;
      for (;;) {
        if (tok_.kind != Tok::kWord) return Unexpected(err);
        st.values.push_back(std::move(tok_.value));
        if (!Advance(err)) return false;
        if (tok_.kind == Tok::kSemi) break;
        if (tok_.kind != Tok::kComma) return Unexpected(err);
        if (!Advance(err)) return false;
      }
      if (!Advance(err)) return false;
    }
    if (block < 0 && st.key == ".include" && st.op == Op::kSet && first.raw == ".include") {
      return Include(st, values_line, err);
    }
    if (block < 0) {
      if (conf_.top < 0) {
        conf_.top = static_cast<int>(conf_.blocks.size());
        conf_.blocks.push_back(Block{"*", {}});
      }
      block = conf_.top;
    }
    conf_.blocks[static_cast<size_t>(block)].stmts.push_back(std::move(st));
    return true;
  }

  bool Include(const Stmt& st, int line, ConfError& err) {
    for (const Value& v : st.values) {
      std::optional<std::string> path = Literal(v);
      if (!path) {
        err = {lex_.At(line) + "variables not permitted in '.include' filename"};
        return false;
      }
      if (depth_ >= kMaxIncludeDepth) {
        err = {"maximum include depth exceeded"};
        return false;
      }
      std::string full = path->empty() || (*path)[0] == '/' ? *path : DirOf(path_) + "/" + *path;
      base::Result<std::vector<IncludedFile>> files = includes_(full);
      if (!files.ok()) {
        int code = base::ErrnoOf(files.error());
        err = {full + ": " + (code ? std::strerror(code) : files.error().message())};
        return false;
      }
      for (const IncludedFile& f : *files) {
        Parser inner(conf_, includes_, f.text, f.path, f.path, depth_ + 1);
        if (!inner.Parse(err)) return false;
      }
    }
    return true;
  }

  Conf& conf_;
  const IncludeLoader& includes_;
  Lexer lex_;
  std::string path_;
  int depth_;
  Token tok_;
};

// ---- merging ----

std::vector<std::string> Components(const std::string& name) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    out.push_back(name.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

bool IsWildcard(const std::string& name) {
  for (const std::string& c : Components(name)) {
    if (c == "*") return true;
  }
  return false;
}

// A non-final "*" matches one component, a final one one or more.
bool WildMatch(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& name,
               size_t ni) {
  if (pi == pat.size()) return ni == name.size();
  if (ni == name.size()) return false;
  if (pat[pi] == "*") return pi + 1 == pat.size() ? true : WildMatch(pat, pi + 1, name, ni + 1);
  return pat[pi] == name[ni] && WildMatch(pat, pi + 1, name, ni + 1);
}

// A block name that reads as a non-zero integer names a jail id.
bool IsJidName(const std::string& name) {
  size_t i = name.empty() || (name[0] != '-' && name[0] != '+') ? 0 : 1;
  if (i >= name.size()) return false;
  bool nonzero = false;
  for (; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    if (name[i] != '0') nonzero = true;
  }
  return nonzero;
}

// "persist" and "nopersist", "allow.mount" and "allow.nomount" are one
// parameter: the last dotted component may carry a "no" in front.
bool SameParam(const std::string& a, const std::string& b) {
  if (a == b) return true;
  size_t da = a.rfind('.');
  size_t db = b.rfind('.');
  std::string_view pa = da == std::string::npos ? std::string_view{} : std::string_view(a).substr(0, da + 1);
  std::string_view pb = db == std::string::npos ? std::string_view{} : std::string_view(b).substr(0, db + 1);
  if (pa != pb) return false;
  std::string_view la = std::string_view(a).substr(pa.size());
  std::string_view lb = std::string_view(b).substr(pb.size());
  return (la.size() == lb.size() + 2 && la.substr(0, 2) == "no" && la.substr(2) == lb) ||
         (lb.size() == la.size() + 2 && lb.substr(0, 2) == "no" && lb.substr(2) == la);
}

struct Entry {
  std::string name;  // as last written
  bool has_value = false;
  std::vector<Value> values;
  // Substitution state: the expanded elements once done.
  enum { kTodo, kBusy, kDone } state = kTodo;
  std::vector<std::string> expanded;
};

class Jail {
 public:
  Jail(std::string name, std::string& warnings) : name_(std::move(name)), warn_(warnings) {
    jid_ = IsJidName(name_);
    Entry implied;
    implied.name = jid_ ? "jid" : "name";
    implied.has_value = true;
    implied.values.push_back(Value{Seg{false, name_}});
    params_.push_back(std::move(implied));
  }

  void Apply(const Stmt& st) {
    bool var = st.key[0] == '$';
    std::string key = var ? st.key.substr(1) : st.key;
    if (!var && key == (jid_ ? "jid" : "name")) {
      Warn("cannot redefine parameter \"" + key + "\".");
      return;
    }
    std::vector<Entry>& list = var ? vars_ : params_;
    auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) {
      return var ? e.name == key : SameParam(e.name, key);
    });
    if (it == list.end()) {
      list.emplace_back();
      it = list.end() - 1;
    }
    it->name = key;
    switch (st.op) {
      case Op::kFlag:
        it->has_value = false;
        it->values.clear();
        break;
      case Op::kSet:
        it->has_value = true;
        it->values = st.values;
        break;
      case Op::kAppend:
        it->has_value = true;
        it->values.insert(it->values.end(), st.values.begin(), st.values.end());
        break;
    }
  }

  // The exported line (without its newline); warnings go to `warnings`.
  std::string Export(std::string_view sep) {
    for (const Entry& v : vars_) {
      if (Find(params_, v.name)) {
        Warn("variable \"$" + v.name + "\" cannot have the same name as a parameter.");
      }
    }
    std::string line;
    bool first = true;
    for (Entry& e : params_) {
      Expand(e, 0);
      if (e.name == "jid") continue;  // never printed
      if (!first) line += sep;
      first = false;
      line += e.name;
      if (!e.has_value) continue;
      line += '=';
      for (size_t i = 0; i < e.expanded.size(); ++i) {
        if (i > 0) line += ',';
        line += QuotedPrint(e.expanded[i]);
      }
    }
    return line;
  }

  // One printed value: quoted only when empty or holding blanks or quotes,
  // in single quotes when it holds a double quote but no single one; a
  // backslash is always doubled.
  static std::string QuotedPrint(const std::string& v) {
    if (v.empty()) return "\"\"";
    bool sq = v.find('\'') != std::string::npos;
    bool dq = v.find('"') != std::string::npos;
    bool blank = v.find_first_of(" \t") != std::string::npos;
    char q = sq ? '"' : dq ? '\'' : blank ? '"' : '\0';
    std::string out;
    if (q) out += q;
    for (char c : v) {
      if (c == '\\') {
        out += "\\\\";
      } else if (q == '"' && c == '"') {
        out += "\\\"";
      } else {
        out += c;
      }
    }
    if (q) out += q;
    return out;
  }

 private:
  static Entry* Find(std::vector<Entry>& list, const std::string& name) {
    for (Entry& e : list) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  void Warn(const std::string& text) { warn_ += "jail: " + name_ + ": " + text + "\n"; }

  void Expand(Entry& e, int depth) {
    if (e.state == Entry::kDone) return;
    e.state = Entry::kBusy;
    std::vector<std::string> out;
    for (const Value& v : e.values) {
      if (v.size() == 1 && v[0].var) {
        // A value that is one variable takes all of its elements.
        std::vector<std::string> got = Lookup(v[0].text, e.name, depth);
        out.insert(out.end(), got.begin(), got.end());
        continue;
      }
      std::string text;
      for (const Seg& s : v) {
        if (!s.var) {
          text += s.text;
          continue;
        }
        std::vector<std::string> got = Lookup(s.text, e.name, depth);
        if (got.size() > 1) {
          Warn(e.name + ": array cannot be substituted inline");
        } else {
          text += got[0];
        }
      }
      out.push_back(std::move(text));
    }
    e.expanded = std::move(out);
    e.state = Entry::kDone;
  }

  // The elements of variable `var`, referenced from `from`; one empty
  // element (with a warning) when it cannot be had.
  std::vector<std::string> Lookup(const std::string& var, const std::string& from, int depth) {
    Entry* e = Find(params_, var);
    if (!e) e = Find(vars_, var);
    if (!e) {
      if (var == "name") return {name_};
      Warn(from + ": variable \"" + var + "\" not found");
      return {""};
    }
    if (e->state == Entry::kBusy || depth > kMaxExpandDepth) {
      Warn(var + ": variable loop");
      return {""};
    }
    Expand(*e, depth + 1);
    if (e->expanded.empty()) return {""};
    return e->expanded;
  }

  std::string name_;
  std::string& warn_;
  bool jid_ = false;
  std::vector<Entry> params_;
  std::vector<Entry> vars_;
};

}  // namespace

IncludeLoader FileIncludeLoader() {
  return [](const std::string& pattern) -> base::Result<std::vector<IncludedFile>> {
    std::vector<std::string> paths;
    if (pattern.find_first_of("*?[") == std::string::npos) {
      paths.push_back(pattern);
    } else {
      glob_t g{};
      int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
      if (rc == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
      }
      ::globfree(&g);
      if (rc != 0 && rc != GLOB_NOMATCH) return base::Error::FromErrno(rc == GLOB_NOSPACE ? ENOMEM : EIO);
    }
    std::vector<IncludedFile> out;
    for (const std::string& p : paths) {
      base::Result<std::string> text = base::ReadFile(p, kConfMax);
      if (!text.ok()) return text.error();
      out.push_back(IncludedFile{p, std::move(*text)});
    }
    return out;
  };
}

JailConfExport ExportJailConf(std::string_view text, std::string_view file, std::string_view sep,
                              const IncludeLoader& includes) {
  JailConfExport res;
  Conf conf;
  ConfError error;
  // Standard input's relative includes are taken from the working directory.
  std::string path_base = file == "STDIN" ? "./STDIN" : std::string(file);
  Parser parser(conf, includes, text, std::string(file), path_base, 0);
  if (!parser.Parse(error)) {
    res.err = "jail: " + error.text + "\n";
    return res;
  }
  std::string out;
  for (size_t bi = 0; bi < conf.blocks.size(); ++bi) {
    const Block& own = conf.blocks[bi];
    if (IsWildcard(own.name)) continue;
    Jail jail(own.name, res.err);
    std::vector<std::string> name = Components(own.name);
    bool own_done = false;
    // Wildcards in file order, the jail's own statements just before the
    // first one that follows its block.
    for (size_t wi = 0; wi < conf.blocks.size(); ++wi) {
      const Block& w = conf.blocks[wi];
      if (!IsWildcard(w.name)) continue;
      if (wi > bi && !own_done) {
        for (const Stmt& st : own.stmts) jail.Apply(st);
        own_done = true;
      }
      if (!WildMatch(Components(w.name), 0, name, 0)) continue;
      for (const Stmt& st : w.stmts) jail.Apply(st);
    }
    if (!own_done) {
      for (const Stmt& st : own.stmts) jail.Apply(st);
    }
    out += jail.Export(sep);
    out += '\n';
  }
  res.ok = true;
  res.out = std::move(out);
  return res;
}

}  // namespace tarnwick::sim
