// The switch parser. Parse takes one argument at a time: it stops at the
// first argument that is not a switch, consumes "--" and stops, and for a
// switch splits "name=value", looks the name up and sets the target. Every
// rejection writes its line and then the usage listing to the output, so the
// caller only has to pick the exit status.
#include "cliopt/flags.h"

#include "util/format.h"
#include "util/process.h"

namespace cliopt {
namespace {

// The accepted flag spellings; anything else is a parse error.
bool ParseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string program)
    : program_(std::move(program)), out_(std::make_unique<FileOutput>(stderr)) {}

// Keeps the pointer, so the target must outlive later calls to Parse. A default of false is stored
// as an empty string, which makes Usage leave out the "(default ...)" part. Registering a name
// again replaces its entry.
void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{true, target, nullptr, def ? "true" : "", usage};
}

void FlagSet::String(std::string* target, const std::string& name, const std::string& def,
                     const std::string& usage) {
  *target = def;
  flags_[name] = Flag{false, nullptr, target, def, usage};
}

void FlagSet::Usage() const {
  out_->Write(util::Sprintf("Usage of %s:\n", program_));
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (!flag.is_bool) entry += " string";
    entry += "\n    \t" + flag.usage;
    if (!flag.def.empty()) {
      entry +=
          flag.is_bool ? " (default " + flag.def + ")" : " (default " + util::Quote(flag.def) + ")";
    }
    entry += "\n";
    out_->Write(entry);
  }
}

FlagSet::Result FlagSet::Fail(const std::string& line) {
  out_->Write(line + "\n");
  Usage();
  return Result::kError;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Captures `i` by reference, so the arguments left over start wherever `i` stands at the call.
  // An argument of bad form is reported before `i` moves and stays among them; an undefined switch
  // has already been passed.
  auto stop = [&](Result r) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return r;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Refuses "---x" and "-=v". It also guarantees a first character that is not "=", so the
    // search below can start at index 1.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return stop(Fail(util::Sprintf("bad flag syntax: %s", s)));
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-a=b=c" gives the name "a" and the value "b=c".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup fails, so a program that registers its own h or help switch
      // gets that one instead.
      if (name == "help" || name == "h") {
        Usage();
        return stop(Result::kHelp);
      }
      return stop(Fail(util::Sprintf("flag provided but not defined: -%s", name)));
    }
    Flag& flag = it->second;
    if (flag.is_bool) {
      bool on = true;
      if (has_value && !ParseBool(value, &on)) {
        return stop(Fail(
            util::Sprintf("invalid boolean value %q for -%s: %v", value, name, "parse error")));
      }
      *flag.bool_target = on;
    } else {
      // The next argument is taken whatever it looks like: in "-o -v" the text switch o receives
      // "-v". "-o=" already has a value, the empty string, and takes nothing more.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return stop(Fail(util::Sprintf("flag needs an argument: -%s", name)));
      *flag.string_target = value;
    }
  }
  return stop(Result::kOk);
}

namespace {

std::unique_ptr<FlagSet> NewCommandLine(const std::string& program) {
  auto set = std::make_unique<FlagSet>(program);
  set->SetOutput(std::make_unique<AppendDashWriter>(std::make_unique<FileOutput>(stderr)));
  return set;
}

// The parser is built on first use from the process arguments, with an empty program name when
// there are none.
std::unique_ptr<FlagSet>& CommandLineSlot() {
  static std::unique_ptr<FlagSet> set = [] {
    const auto& args = util::ProcessArgs();
    return NewCommandLine(args.empty() ? "" : args[0]);
  }();
  return set;
}

}  // namespace

FlagSet& CommandLine() { return *CommandLineSlot(); }

// Assigning to the slot destroys the old parser, so references obtained earlier from CommandLine()
// are no longer valid and switches must be registered again.
void ResetCommandLine(const std::string& program) { CommandLineSlot() = NewCommandLine(program); }

}  // namespace cliopt
