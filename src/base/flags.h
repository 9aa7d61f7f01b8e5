// A command-line flag parser with the usual single-program conventions:
// "-name" and "--name" are the same flag; a value follows as "-name=value" or
// "-name value"; a boolean flag is "-name" or "-name=true|false|1|0|t|f|..."
// Parsing stops at the first argument that is not a flag, at a lone "-", or
// after "--". The parser never exits or prints: it returns what to print and
// the exit status, and main decides.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::base {

struct FlagParseResult {
  enum class Outcome {
    kOk,     // flags set; args() holds the rest
    kHelp,   // -h or -help: print `output` on standard error, exit 0
    kError,  // print `output` on standard error, exit 2
  };
  Outcome outcome = Outcome::kOk;
  // For kHelp the usage text; for kError the problem, a line feed, then the
  // usage text.
  std::string output;
  // The status the process should end with when outcome is not kOk.
  int exit_code = 0;
};

class FlagSet {
 public:
  // `program` names the command in the usage text ("Usage of PROGRAM:").
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a text flag that stores into *target, which is set to
  // `default_value` now.
  void StringVar(std::string* target, std::string name, std::string default_value, std::string help);
  // Defines a boolean flag that stores into *target, set to `default_value` now.
  void BoolVar(bool* target, std::string name, bool default_value, std::string help);

  // Parses `args` (the command line without the program name).
  FlagParseResult Parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of PROGRAM:" and each flag, sorted by name, with its help text
  // and a non-zero default:
  //   -config string
  //     	path to JSON config
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string default_text;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tarnwick::base
