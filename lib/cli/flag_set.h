// A command-line flag set: flags of four kinds (signed 64-bit integer, text, Boolean, duration),
// each with a name, a default and a help text and bound to a variable of the caller's; the scan
// of an argument list, its error lines and the usage text.
//
// Syntax, scanned left to right one argument at a time:
//   - an argument shorter than two bytes or not starting with "-" ends the scan (not consumed);
//   - "--" ends the scan and is consumed;
//   - otherwise one or two dashes are dropped; the rest must not be empty nor start with "-"
//     or "=" ("bad flag syntax: %s");
//   - "name=value" attaches a value ("=" at the second byte or later), else the whole is the name;
//   - an unknown name is "flag provided but not defined: -%s", except "help" and "h", which ask
//     for the usage text;
//   - a Boolean flag never takes the next argument; any other flag takes the attached value or
//     else the next argument, whatever it looks like ("flag needs an argument: -%s");
//   - a flag given more than once keeps its last value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/duration.h"

namespace cli {

struct ParseResult {
  enum class Status {
    kOk,    // the scan ended normally
    kHelp,  // -h or -help was given: show the usage text
    kError  // a syntax or value error; see error
  };
  Status status = Status::kOk;
  // For kError: the error line, without line feed ("flag needs an argument: -port").
  std::string error;
  // For kOk: the arguments left after the scan ended, which the flag set does not look at.
  std::vector<std::string> rest;
};

class FlagSet {
 public:
  // Each define sets *target to the default at once and binds the flag to it; the pointer must
  // outlive the flag set's use. Names must be unique, non-empty and free of "=" and a leading
  // "-"; breaking that is a programming error and aborts.
  void intFlag(int64_t* target, std::string name, int64_t def, std::string help);
  void textFlag(std::string* target, std::string name, std::string def, std::string help);
  void boolFlag(bool* target, std::string name, bool def, std::string help);
  void durationFlag(base::Duration* target, std::string name, base::Duration def, std::string help);

  // Scans args (the arguments after the program name). Values are stored as they are parsed,
  // so on an error the flags before the offending argument keep what they were given.
  ParseResult parse(const std::vector<std::string>& args);

  // The usage text: "Usage of <program>:" and one entry per flag, sorted by name in byte order.
  std::string usage(std::string_view program) const;

 private:
  using Target = std::variant<int64_t*, std::string*, bool*, base::Duration*>;
  struct Flag {
    Target target;
    std::string help;
    std::string defaultText;  // empty when the default is the kind's zero value
  };

  void define(std::string name, Target target, std::string help, std::string defaultText);

  // std::less<> on std::string compares bytes as unsigned char: byte order for the usage text.
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace cli
