// The jail.conf parser and export of the simulated jail(8). See jailconf.h.
#include "platform/sim/jailconf.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/jail.h"
#include "platform/sim/params.h"

namespace tarnwick::platform::sim {
namespace {

// One piece of a value: literal text, or a variable to expand.
struct Seg {
  // True when `text` is a variable name (without the '$' or braces) to look up at export time;
  // false when it is literal text.
  bool var = false;
  std::string text;
};
using Value = std::vector<Seg>;

enum class Tok { kWord, kLBrace, kRBrace, kSemi, kComma, kEq, kPlusEq, kEnd };

// `line` is the line where the token starts, after blanks and comments are skipped; a default
// Token is the kEnd token returned at the end of the text.
struct Token {
  Tok kind = Tok::kEnd;
  int line = 1;
  Value value;  // kWord
};

struct SyntaxError {
  int line;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// '+' counts as a word character, so the callers check for "+=" themselves; a quote or '#' ends a
// bare piece without being part of it.
bool IsWordChar(char c) {
  return !IsSpace(c) && c != '{' && c != '}' && c != ';' && c != ',' && c != '=' && c != '"' &&
         c != '\'' && c != '#';
}

bool IsVarChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Scans the text once, left to right. `failed_` is sticky: once a piece is malformed, every later
// Next reports `line_` as the error line.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // The next token, or a syntax error at its line.
  std::optional<Token> Next(int& err_line) {
    SkipBlanks();
    if (failed_) {
      err_line = line_;
      return std::nullopt;
    }
    Token t;
    t.line = line_;
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    auto single = [&](Tok k) {
      ++pos_;
      t.kind = k;
      return t;
    };
    switch (c) {
      case '{': return single(Tok::kLBrace);
      case '}': return single(Tok::kRBrace);
      case ';': return single(Tok::kSemi);
      case ',': return single(Tok::kComma);
      case '=': return single(Tok::kEq);
    }
    // Checked before the word branch because '+' is also a word character.
    if (c == '+' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=') {
      pos_ += 2;
      t.kind = Tok::kPlusEq;
      return t;
    }
    t.kind = Tok::kWord;
    // Adjacent pieces without blanks between them make one value.
    while (pos_ < s_.size()) {
      char d = s_[pos_];
      if (d == '"') {
        if (!DoubleQuoted(t.value)) break;
      } else if (d == '\'') {
        if (!SingleQuoted(t.value)) break;
      } else if (IsWordChar(d) && !(d == '+' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=')) {
        Bare(t.value);
      } else {
        break;
      }
      if (failed_) break;
    }
    if (failed_) {
      err_line = line_;
      return std::nullopt;
    }
    return t;
  }

 private:
  void SkipBlanks() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (IsSpace(c)) {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          failed_ = true;
          return;
        }
        for (size_t i = pos_; i < end; ++i) {
          if (s_[i] == '\n') ++line_;
        }
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  // Extends the last literal piece, or starts a new one after a variable. For example, x${y}z
  // becomes [x][var y][z].
  static void Lit(Value& v, char c) {
    if (v.empty() || v.back().var) v.push_back(Seg{false, {}});
    v.back().text += c;
  }

  // A variable after '$' at pos_; false (with pos_ unmoved) when none.
  bool Var(Value& v) {
    size_t p = pos_ + 1;
    if (p < s_.size() && s_[p] == '{') {
      size_t end = s_.find('}', p + 1);
      if (end == std::string_view::npos || end == p + 1 ||
          s_.substr(p + 1, end - p - 1).find_first_of("\n\"'") != std::string_view::npos) {
        failed_ = true;
        return true;
      }
      v.push_back(Seg{true, std::string(s_.substr(p + 1, end - p - 1))});
      pos_ = end + 1;
      return true;
    }
    size_t q = p;
    while (q < s_.size() && IsVarChar(s_[q])) ++q;
    if (q == p) return false;
    v.push_back(Seg{true, std::string(s_.substr(p, q - p))});
    pos_ = q;
    return true;
  }

  void Bare(Value& v) {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (!IsWordChar(c) || (c == '+' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=')) return;
      if (c == '$' && Var(v)) {
        if (failed_) return;
        continue;
      }
      Lit(v, c);
      ++pos_;
    }
  }

  // Handles backslash escapes: \n, \t and \r become control characters, a backslash before a
  // newline joins the lines, and any other escaped character is taken as itself, so \" gives a
  // quote. A backslash as the last character of the text is kept literally.
  bool DoubleQuoted(Value& v) {
    ++pos_;
    // An empty string still makes a (literal) piece.
    if (v.empty() || v.back().var) v.push_back(Seg{false, {}});
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\n') ++line_;
      if (c == '\\' && pos_ + 1 < s_.size()) {
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'n': Lit(v, '\n'); break;
          case 't': Lit(v, '\t'); break;
          case 'r': Lit(v, '\r'); break;
          case '\n': ++line_; break;  // a continued line
          default: Lit(v, e); break;
        }
        continue;
      }
      if (c == '$' && Var(v)) {
        if (failed_) return false;
        continue;
      }
      Lit(v, c);
      ++pos_;
    }
    // The text ended before the closing quote.
    failed_ = true;  // unterminated
    return false;
  }

  // Takes everything up to the next quote as it is: no escapes and no variables.
  bool SingleQuoted(Value& v) {
    size_t end = s_.find('\'', pos_ + 1);
    if (end == std::string_view::npos) {
      failed_ = true;
      return false;
    }
    if (v.empty() || v.back().var) v.push_back(Seg{false, {}});
    for (size_t i = pos_ + 1; i < end; ++i) {
      if (s_[i] == '\n') ++line_;
      v.back().text += s_[i];
    }
    pos_ = end + 1;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  bool failed_ = false;
};

enum class Op { kFlag, kSet, kAppend };

// For a `$var` statement the key keeps its leading '$'. `values` stays empty for kFlag.
struct Stmt {
  int line = 0;
  std::string key;
  Op op = Op::kFlag;
  std::vector<Value> values;
};

struct Block {
  std::string name;
  std::vector<Stmt> stmts;
};

struct Conf {
  std::vector<Stmt> globals;
  // A name may head several blocks; all of them apply to that jail.
  std::vector<Block> blocks;  // in file order, "*" included
};

// The literal text of a value with no variables in it.
std::optional<std::string> Literal(const Value& v) {
  std::string out;
  for (const Seg& s : v) {
    if (s.var) return std::nullopt;
    out += s.text;
  }
  return out;
}

// Holds one token of lookahead in tok_. err_line_ follows the line of the current token, so Fail
// reports where parsing stopped.
class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  // The parsed file, or the line of the first syntax error.
  std::optional<Conf> Parse(int& err_line) {
    Conf conf;
    if (!Advance()) return Fail(err_line);
    while (tok_.kind != Tok::kEnd) {
      if (tok_.kind != Tok::kWord) return Fail(err_line);
      Token first = std::move(tok_);
      if (!Advance()) return Fail(err_line);
      // A word followed by '{' opens a jail block; any other word begins a statement.
      if (tok_.kind == Tok::kLBrace) {
        auto name = Literal(first.value);
        // A block name must be literal and non-empty, so `"" {` and `$x {` are syntax errors at
        // the name's line.
        if (!name || name->empty()) {
          err_line_ = first.line;
          return Fail(err_line);
        }
        Block b;
        b.name = *name;
        if (!Advance()) return Fail(err_line);
        // A missing '}' reaches the kEnd token, which is not a word, and fails at the last line.
        while (tok_.kind != Tok::kRBrace) {
          if (tok_.kind != Tok::kWord) return Fail(err_line);
          Token key = std::move(tok_);
          if (!Advance()) return Fail(err_line);
          Stmt st;
          if (!Statement(key, st)) return Fail(err_line);
          b.stmts.push_back(std::move(st));
        }
        if (!Advance()) return Fail(err_line);
        conf.blocks.push_back(std::move(b));
        continue;
      }
      Stmt st;
      if (!Statement(first, st)) return Fail(err_line);
      conf.globals.push_back(std::move(st));
    }
    return conf;
  }

 private:
  // On a lexer failure, err_line_ takes the lexer's line rather than the last good token's.
  bool Advance() {
    int line = 0;
    auto t = lex_.Next(line);
    if (!t) {
      err_line_ = line;
      return false;
    }
    tok_ = std::move(*t);
    err_line_ = tok_.line;
    return true;
  }

  std::optional<Conf> Fail(int& err_line) {
    err_line = err_line_;
    return std::nullopt;
  }

  // A statement whose key token has been read; tok_ is the one after it.
  bool Statement(const Token& key, Stmt& st) {
    auto name = Literal(key.value);
    // `$var` lexes as one variable piece, and the key is rebuilt as "$var" so that Resolved::Apply
    // files it under vars. A key such as `${a}b` has two pieces and fails.
    if (!name && key.value.size() == 1) name = "$" + key.value[0].text;  // $var = ...;
    if (!name || name->empty()) {
      err_line_ = key.line;
      return false;
    }
    st.key = *name;
    st.line = key.line;
    if (tok_.kind == Tok::kSemi) {
      st.op = Op::kFlag;
      return Advance();
    }
    // Only ';', '=' or '+=' may follow a key.
    if (tok_.kind != Tok::kEq && tok_.kind != Tok::kPlusEq) return false;
    st.op = tok_.kind == Tok::kEq ? Op::kSet : Op::kAppend;
    if (!Advance()) return false;
    // Reads a comma-separated list that must end in ';'. `key = ;` and `key = a,;` both fail.
    for (;;) {
      if (tok_.kind != Tok::kWord) return false;
      st.values.push_back(std::move(tok_.value));
      if (!Advance()) return false;
      if (tok_.kind == Tok::kSemi) return Advance();
      if (tok_.kind != Tok::kComma) return false;
      if (!Advance()) return false;
    }
  }

  Lexer lex_;
  Token tok_;
  int err_line_ = 1;
};

struct Entry {
  std::string key;
  bool flag = false;  // no value: a bare flag, or a boolean
  bool truth = true;  // for a boolean flag
  std::vector<Value> values;
  int line = 0;
};

// The parameters of one jail as the statements build them.
struct Resolved {
  std::vector<Entry> params;
  std::vector<Entry> vars;

  // Linear search. Apply never adds a key twice, so the first match is the only one.
  static Entry* Find(std::vector<Entry>& list, const std::string& key) {
    for (Entry& e : list) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }

  // The first statement for a key fixes its position in the output, and later ones change it in
  // place. A boolean's "no" form is folded into its plain name through FindParam: `nopersist;`
  // yields key "persist", a flag with truth false.
  void Apply(const Stmt& st) {
    bool is_var = st.key[0] == '$';
    std::vector<Entry>& list = is_var ? vars : params;
    std::string key = is_var ? st.key.substr(1) : st.key;
    bool truth = true;
    bool negated = false;
    if (!is_var) {
      const ParamDef* def = FindParam(key, &negated);
      if (def && def->type == JPT_BOOL) {
        key = std::string(def->name);
        truth = !negated;
      }
    }
    // The name comes from the block, so a `name` statement is dropped.
    if (key == "name" && !is_var) return;  // the block names the jail
    Entry* e = Find(list, key);
    if (!e) {
      list.push_back(Entry{key, false, true, {}, st.line});
      e = &list.back();
    }
    // Expansion errors for this entry report the line of its latest statement.
    e->line = st.line;
    switch (st.op) {
      case Op::kFlag:
        e->flag = true;
        e->truth = truth;
        e->values.clear();
        break;
      case Op::kSet:
        e->flag = false;
        e->values = st.values;
        break;
      case Op::kAppend:
        e->flag = false;
        e->values.insert(e->values.end(), st.values.begin(), st.values.end());
        break;
    }
  }
};

struct ExpandError {
  int line;
  std::string text;
};

// Resolves variables only when exporting, after all statements have been applied. A value may
// therefore name a parameter that is set later in the file.
class Expander {
 public:
  Expander(const std::string& jail, Resolved& r) : jail_(jail), r_(r) {}

  std::optional<std::string> Expand(const Value& v, int line, int depth, ExpandError& err) {
    std::string out;
    for (const Seg& s : v) {
      if (!s.var) {
        out += s.text;
        continue;
      }
      auto value = Lookup(s.text, line, depth, err);
      if (!value) return std::nullopt;
      out += *value;
    }
    return out;
  }

 private:
  std::optional<std::string> Lookup(const std::string& name, int line, int depth,
                                    ExpandError& err) {
    // "name" is always the jail's name, even when a `$name` variable exists.
    if (name == "name") return jail_;
    // A self-reference such as `$a = "$a";` recurses until the depth passes 16 and is reported as
    // a loop.
    if (depth > 16) {
      err = {line, jail_ + ": variable loop at \"" + name + "\""};
      return std::nullopt;
    }
    // Variables are searched before parameters, so `$x = ...;` shadows a parameter x.
    Entry* e = Resolved::Find(r_.vars, name);
    if (!e) e = Resolved::Find(r_.params, name);
    if (!e) {
      err = {line, jail_ + ": unknown variable \"" + name + "\""};
      return std::nullopt;
    }
    // Any flag entry, boolean or not, expands to "true" or "false".
    if (e->flag) return e->truth ? std::string("true") : std::string("false");
    std::string out;
    // A list expands to its elements joined with ','. Nested errors carry the line of the
    // referenced entry.
    for (size_t i = 0; i < e->values.size(); ++i) {
      auto v = Expand(e->values[i], e->line, depth + 1, err);
      if (!v) return std::nullopt;
      if (i > 0) out += ',';
      out += *v;
    }
    return out;
  }

  const std::string& jail_;
  Resolved& r_;
};

// Example: "a b" is written as "a b" in double quotes, and an empty value as "" (two quote marks).
std::string QuoteElement(const std::string& v) {
  bool plain = !v.empty();
  for (char c : v) {
    if (IsSpace(c) || c == '"' || c == '\'' || c == '\\' || c == ',' || c == ';' || c == '=' ||
        c == '{' || c == '}' || c == '#' || c == '$') {
      plain = false;
    }
  }
  if (plain) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// "persist" -> "nopersist", "allow.mount" -> "allow.nomount".
std::string NoForm(const std::string& key) {
  size_t dot = key.rfind('.');
  if (dot == std::string::npos) return "no" + key;
  return key.substr(0, dot + 1) + "no" + key.substr(dot + 1);
}

}  // namespace

JailConfExport ExportJailConf(std::string_view text, std::string_view file, std::string_view sep) {
  JailConfExport res;
  std::string prefix = "jail: " + std::string(file) + " line ";
  int err_line = 0;
  Parser parser(text);
  std::optional<Conf> conf = parser.Parse(err_line);
  if (!conf) {
    res.err = prefix + std::to_string(err_line) + ": syntax error\n";
    return res;
  }
  // Collects jail names in order of first appearance; "*" is never a jail.
  std::vector<std::string> order;
  for (const Block& b : conf->blocks) {
    if (b.name == "*") continue;
    if (std::find(order.begin(), order.end(), b.name) == order.end()) order.push_back(b.name);
  }
  std::string out;
  // Rebuilds each jail from scratch: globals first, then every "*" block, then every block of its
  // own name, each in file order.
  for (const std::string& name : order) {
    Resolved r;
    for (const Stmt& st : conf->globals) r.Apply(st);
    for (const Block& b : conf->blocks) {
      if (b.name == "*") {
        for (const Stmt& st : b.stmts) r.Apply(st);
      }
    }
    for (const Block& b : conf->blocks) {
      if (b.name == name) {
        for (const Stmt& st : b.stmts) r.Apply(st);
      }
    }
    Expander ex(name, r);
    std::string line = "name=" + QuoteElement(name);
    for (const Entry& e : r.params) {
      line += sep;
      // A flag prints as the key itself, or as its "no" form when false.
      if (e.flag) {
        line += e.truth ? e.key : NoForm(e.key);
        continue;
      }
      line += e.key + "=";
      for (size_t i = 0; i < e.values.size(); ++i) {
        ExpandError err{0, {}};
        auto v = ex.Expand(e.values[i], e.line, 0, err);
        // One failed expansion ends the whole export: ok stays false and no lines are returned.
        if (!v) {
          res.err = prefix + std::to_string(err.line) + ": " + err.text + "\n";
          return res;
        }
        if (i > 0) line += ',';
        line += QuoteElement(*v);
      }
    }
    out += line + "\n";
  }
  res.ok = true;
  res.out = std::move(out);
  return res;
}

}  // namespace tarnwick::platform::sim
