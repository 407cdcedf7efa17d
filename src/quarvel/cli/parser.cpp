/*
 * Parses a command line in one pass over a queue of words. Until a command name is found the
 * global option table applies, after it the command's own. resolve matches a word to an option,
 * convert turns its text into a value by the option's kind, and the value is stored in the result
 * under the option's dest. given_ notes the dests that words supplied, so finish_scope, run once a
 * scope's words are used up, fills just the others from the environment or the table's default.
 * Bad input leaves by exception.
 */
#include "quarvel/cli/parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>

#include "quarvel/cli/actions.hpp"
#include "quarvel/cli/help.hpp"
#include "quarvel/cli/value_types.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/printf_format.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {
namespace {

// A dash followed by a digit or a point, such as -5 or -.5, is read as a value, so a negative
// number can follow an option or stand as a positional.
bool negative_number_like(const std::string& w) {
  return w.size() > 1 && w[0] == '-' && (std::isdigit(static_cast<unsigned char>(w[1])) || w[1] == '.');
}

// A lone "-" is an ordinary word. "--" passes this test, so run has to check for it first.
bool looks_like_option(const std::string& w) { return w.size() > 1 && w[0] == '-' && !negative_number_like(w); }

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (const auto& i : v) s += (s.empty() ? "" : sep) + i;
  return s;
}

// explicit_value is what the word itself carried; nullopt means that a value has to come from the
// following words. "--name=" carries an empty text, which is not the same as a missing value.
struct Match {
  const OptionDef* opt = nullptr;
  std::optional<std::string> explicit_value;
  bool joined = false;  // value glued to a short option ("-b9600", "-ez")
};

class Parser {
 public:
  Parser(const ProgramDef& program, const std::vector<std::string>& args)
      : program_(program), words_(args.begin(), args.end()) {}

  // Good for one call, since it consumes the words and moves the result out.
  Options run() {
    // Global scope: options until the command name.
    while (!words_.empty() && !cmd_) {
      std::string w = take();
      if (!positional_only_ && w == "--") {
        positional_only_ = true;
        continue;
      }
      if (!positional_only_ && looks_like_option(w)) {
        handle_option(w);
        continue;
      }
      cmd_ = program_.find_command(w);
      if (!cmd_) {
        std::vector<std::string> names;
        for (const auto& c : program_.commands) names.push_back(c.name);
        error("argument operation: invalid choice: '" + w + "' (choose from " + join(names, ", ") + ")");
      }
      result_.operation = cmd_->name;
    }
    // Global defaults are filled in before the command's words are read. An error in one waits in
    // global_error, so "-h" after the command name still prints its help when an environment value
    // is bad.
    std::optional<std::string> global_error = finish_scope(program_.global_options, /*global=*/true);
    if (!cmd_) {
      if (global_error) error(*global_error);
      return std::move(result_);
    }
    // Command scope.
    while (!words_.empty()) {
      if (!positional_only_ && words_.front() == "--") {
        take();
        positional_only_ = true;
        continue;
      }
      if (!positional_only_ && looks_like_option(words_.front())) {
        handle_option(take());
        continue;
      }
      // The front word is a positional at this point, so the run gets at least one word and the
      // outer loop moves on.
      std::vector<std::string> run;
      while (!words_.empty() && (positional_only_ || (!looks_like_option(words_.front()) && words_.front() != "--")))
        run.push_back(take());
      assign_positionals(run);
    }
    if (auto e = finish_scope(cmd_->options, false)) error(*e);
    // Environment defaults of global options are checked with the global usage.
    if (global_error) global_error_raise(*global_error);
    return std::move(result_);
  }

 private:
  std::string take() {
    std::string w = std::move(words_.front());
    words_.pop_front();
    return w;
  }

  const std::vector<OptionDef>& scope_options() const { return cmd_ ? cmd_->options : program_.global_options; }

  std::string prog() const { return program_.prog + (cmd_ ? " " + cmd_->name : ""); }

  [[noreturn]] void error(const std::string& message) const {
    throw CommandLineError(message, format_usage(program_, cmd_), prog());
  }
  [[noreturn]] void global_error_raise(const std::string& message) const {
    throw CommandLineError(message, format_usage(program_, nullptr), program_.prog);
  }

  // The pointers refer into the program's tables, so those must stay in place while a Match is in
  // use. The help option takes part in prefix matching like the others.
  std::vector<const OptionDef*> candidates() const {
    std::vector<const OptionDef*> all;
    for (const auto& o : scope_options())
      if (!o.positional()) all.push_back(&o);
    all.push_back(&help_option());
    return all;
  }

  [[noreturn]] void unrecognized(const std::string& word) const {
    std::string msg = "unrecognized arguments: " + word;
    if (cmd_) {
      // Name the usual cause: a global option after the command name.
      std::string name = word.substr(0, word.find('='));
      for (const auto& g : program_.global_options)
        for (const auto& s : g.spellings())
          if (s == name || (name.size() > 2 && name.rfind("--", 0) == 0 && s.rfind(name, 0) == 0)) {
            error(msg + " (" + g.name + " is a global option and must stand before the command name)");
          }
    }
    error(msg);
  }

  // Tries exact spellings before shortened and joined ones and throws unless one match is left, so
  // the caller can use opt without a null check.
  Match resolve(const std::string& word) const {
    auto all = candidates();
    auto exact = [&](const std::string& name) -> const OptionDef* {
      for (const OptionDef* o : all)
        for (const auto& s : o->spellings())
          if (s == name) return o;
      return nullptr;
    };
    if (word.rfind("--", 0) == 0) {
      size_t eq = word.find('=');
      std::string name = word.substr(0, eq);
      std::optional<std::string> value;
      if (eq != std::string::npos) value = word.substr(eq + 1);
      if (const OptionDef* o = exact(name)) return {o, value, false};
      // Two spellings of one option may share the typed prefix; std::find lets the option in once,
      // so they do not make it ambiguous. The length test keeps "--=x" from matching long names at
      // large.
      std::vector<const OptionDef*> hits;
      std::vector<std::string> hit_names;
      for (const OptionDef* o : all)
        for (const auto& s : o->spellings())
          if (!o->whole_name_only && name.size() > 2 && s.rfind("--", 0) == 0 && s.rfind(name, 0) == 0 &&
              std::find(hits.begin(), hits.end(), o) == hits.end()) {
            hits.push_back(o);
            hit_names.push_back(s);
          }
      if (hits.size() == 1) return {hits[0], value, false};
      if (hits.size() > 1) error("ambiguous option: " + name + " could match " + join(hit_names, ", "));
      unrecognized(word);
    }
    if (const OptionDef* o = exact(word)) return {o, std::nullopt, false};
    // Must come before the joined form below, which would split "-b=9600" into "-b" and "=9600"
    // instead of "9600".
    if (size_t eq = word.find('='); eq != std::string::npos) {
      if (const OptionDef* o = exact(word.substr(0, eq))) return {o, word.substr(eq + 1), false};
    }
    // One dash leaves two readings: a two-character spelling with its value glued on, or the start
    // of a longer one-dash spelling. Hits of both kinds count towards ambiguity.
    std::vector<Match> hits;
    std::vector<std::string> hit_names;
    for (const OptionDef* o : all)
      for (const auto& s : o->spellings()) {
        if (s.rfind("--", 0) == 0) continue;
        if (s.size() == 2 && word.size() > 2 && word.compare(0, 2, s) == 0) {
          hits.push_back({o, word.substr(2), true});
          hit_names.push_back(s);
        } else if (s.size() > word.size() && s.rfind(word, 0) == 0) {
          hits.push_back({o, std::nullopt, false});
          hit_names.push_back(s);
        }
      }
    if (hits.size() == 1) return hits[0];
    if (hits.size() > 1) error("ambiguous option: " + word + " could match " + join(hit_names, ", "));
    unrecognized(word);
  }

  bool can_be_value(const std::string& w) const { return positional_only_ || (!looks_like_option(w) && w != "--"); }

  void handle_option(const std::string& word) {
    Match m = resolve(word);
    const OptionDef& o = *m.opt;
    // Compared by address, so help_option() has to return the same object here as in candidates.
    if (&o == &help_option()) {
      Console::get().write(format_help(program_, cmd_));
      throw ExitRequest(0);
    }
    std::string name = o.display_name();
    // Looks at what was typed so far, so a default does not conflict. The check runs from this
    // option alone: to catch both orders, each of the two must name the other's dest in excludes.
    if (!o.excludes.empty() && given_.count(o.excludes)) {
      for (const auto& other : scope_options())
        if (other.dest == o.excludes) error("argument " + name + ": not allowed with argument " + other.display_name());
    }
    given_.insert(o.dest);
    switch (o.arity) {
      case Arity::Zero:
        // A value after "=" is an error for a flag, but a joined rest is not a value: with three
        // flags in "-ezx", the words "-zx" and then "-x" follow, each resolved afresh.
        if (m.explicit_value && !m.joined)
          error("argument " + name + ": ignored explicit argument '" + *m.explicit_value + "'");
        result_.set(o.dest, o.flag_value);
        // "-ez": the rest is another group of short options.
        if (m.joined) words_.push_front("-" + *m.explicit_value);
        return;
      case Arity::One:
      case Arity::Append: {
        std::string value;
        // An attached value is taken as it stands, even with a leading dash: "--name=-x" works
        // where "--name -x" fails, because can_be_value turns down the second word.
        if (m.explicit_value) {
          value = *m.explicit_value;
        } else if (!words_.empty() && can_be_value(words_.front())) {
          value = take();
        } else {
          error("argument " + name + ": expected one argument");
        }
        OptValue v = convert(o, value, "");
        if (o.arity == Arity::Append)
          append(o, std::move(v));
        else
          result_.set(o.dest, std::move(v));
        return;
      }
      case Arity::Optional: {
        std::optional<std::string> value = m.explicit_value;
        // Before the command name, a word that names a command is left in the queue, so an option
        // with an optional value does not swallow it. Without a value the field is present but
        // is_set() is false.
        if (!value && !words_.empty() && can_be_value(words_.front()) &&
            (cmd_ || !program_.find_command(words_.front())))
          value = take();
        result_.set(o.dest, value ? convert(o, *value, "") : OptValue(std::monostate{}));
        return;
      }
      case Arity::OneOrMore: {
        // A value given with "=" and the words after it form one list. Storing it replaces an
        // earlier one, so a repeated option keeps its last group of words.
        std::vector<std::string> values;
        if (m.explicit_value) values.push_back(*m.explicit_value);
        while (!words_.empty() && can_be_value(words_.front())) values.push_back(take());
        if (values.empty()) error("argument " + name + ": expected at least one argument");
        result_.set(o.dest, convert_list(o, values));
        return;
      }
    }
  }

  // The first value decides the type of the list; later ones must convert to the same type, or
  // std::get throws. A scope's defaults come after its words, so typed values replace a default
  // list instead of extending it.
  void append(const OptionDef& o, OptValue v) {
    if (!result_.is_set(o.dest)) {
      if (std::holds_alternative<int64_t>(v))
        result_.set(o.dest, std::vector<int64_t>{});
      else
        result_.set(o.dest, std::vector<std::string>{});
    }
    OptValue& list = result_.raw(o.dest);
    if (auto* ints = std::get_if<std::vector<int64_t>>(&list))
      ints->push_back(std::get<int64_t>(v));
    else
      std::get<std::vector<std::string>>(list).push_back(std::get<std::string>(v));
  }

  // Called for each run of words between options; next_positional_ carries on from the run before.
  // A list positional is filled by one run, so words after a later option go to the next
  // positional, or fail if there is none.
  void assign_positionals(const std::vector<std::string>& run) {
    std::vector<const OptionDef*> pos;
    for (const auto& o : cmd_->options)
      if (o.positional()) pos.push_back(&o);
    size_t k = 0;
    while (next_positional_ < pos.size() && k < run.size()) {
      const OptionDef& o = *pos[next_positional_];
      size_t remaining = run.size() - k;
      if (o.arity == Arity::OneOrMore) {
        // Leaves a word for each single-value positional still to come. With a list, then one
        // single positional, and the words a b c, remaining is 3 and needed_after 1, so the list
        // gets a and b, and c is left. When words are short the list still takes one.
        size_t needed_after = 0;
        for (size_t j = next_positional_ + 1; j < pos.size(); ++j)
          if (pos[j]->arity == Arity::One) ++needed_after;
        size_t n = remaining > needed_after ? remaining - needed_after : 1;
        std::vector<std::string> values(run.begin() + k, run.begin() + k + n);
        result_.set(o.dest, convert_list(o, values));
        k += n;
      } else {
        result_.set(o.dest, convert(o, run[k], ""));
        ++k;
      }
      given_.insert(o.dest);
      ++next_positional_;
    }
    if (k < run.size()) {
      std::vector<std::string> rest(run.begin() + k, run.end());
      error("unrecognized arguments: " + join(rest, " "));
    }
  }

  // Required checks and defaults of one scope. Errors of environment defaults are
  // returned (global scope) so that a command's own errors are reported first.
  std::optional<std::string> finish_scope(const std::vector<OptionDef>& opts, bool global) {
    // Only given_ counts here, so a value in the environment does not satisfy a required option. A
    // positional list is required too.
    if (!global) {
      std::vector<std::string> missing;
      for (const auto& o : opts)
        if (!given_.count(o.dest) && (o.required || (o.positional() && o.arity != Arity::Optional)))
          missing.push_back(o.display_name());
      if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
    }
    std::optional<std::string> deferred;
    for (const auto& o : opts) {
      if (given_.count(o.dest)) continue;
      const char* env = o.env.empty() ? nullptr : std::getenv(o.env.c_str());
      // A variable that is set but empty counts as unset.
      if (env && *env) {
        try {
          result_.set(o.dest, convert(o, env, " (default from " + o.env + ")"));
        } catch (const CommandLineError& e) {
          // Once a command was found, error() attaches that command's usage, so only the message
          // is kept here and global_error_raise adds the global usage. The first failure wins.
          if (!global) throw;
          if (!deferred) deferred = e.what();
        }
      } else {
        result_.set(o.dest, o.default_value);
      }
    }
    return deferred;
  }

  void check_int(const OptionDef& o, int64_t v, const std::string& suffix) const {
    if (!o.int_choices.empty() && std::find(o.int_choices.begin(), o.int_choices.end(), v) == o.int_choices.end()) {
      std::vector<std::string> c;
      for (auto i : o.int_choices) c.push_back(std::to_string(i));
      error("argument " + o.display_name() + ": invalid choice: " + std::to_string(v) + " (choose from " +
            join(c, ", ") + ")" + suffix);
    }
    // Both bounds belong to the range. choices_display, when the table has one, stands in the
    // message instead of the hexadecimal bounds.
    if (o.int_range && (v < o.int_range->first || v > o.int_range->second)) {
      if (!o.choices_display.empty())
        error("argument " + o.display_name() + ": invalid choice: " + std::to_string(v) + " (choose from " +
              o.choices_display + ")" + suffix);
      const std::string range = strfmt("0x%llx to 0x%llx", static_cast<unsigned long long>(o.int_range->first),
                                       static_cast<unsigned long long>(o.int_range->second));
      error("argument " + o.display_name() + ": " + std::to_string(v) + " is out of range " + range + suffix);
    }
  }

  // suffix goes into the error messages only; finish_scope uses it to say which environment
  // variable the text came from.
  OptValue convert(const OptionDef& o, const std::string& text, const std::string& suffix) const {
    try {
      switch (o.kind) {
        case ValueKind::Flag:
        case ValueKind::Text:
          return text;
        case ValueKind::Choice:
        case ValueKind::ChipName: {
          // The choice is checked and stored in its stripped form, while the message quotes what
          // was typed.
          std::string v = o.kind == ValueKind::ChipName ? strip_chip_name(text) : text;
          if (std::find(o.choices.begin(), o.choices.end(), v) == o.choices.end())
            error("argument " + o.display_name() + ": invalid choice: '" + text + "' (choose from " +
                  join(o.choices, ", ") + ")" + suffix);
          return v;
        }
        case ValueKind::AutoInt: {
          int64_t v = arg_auto_int(text);
          check_int(o, v, suffix);
          return v;
        }
        case ValueKind::DecimalInt: {
          int64_t v = arg_decimal_int(text);
          check_int(o, v, suffix);
          return v;
        }
        case ValueKind::AutoSize: {
          auto v = arg_auto_size(text);
          // "all" carries no number, so it skips the choice and range checks.
          if (auto* all = std::get_if<SizeAll>(&v)) return *all;
          check_int(o, std::get<int64_t>(v), suffix);
          return std::get<int64_t>(v);
        }
        case ValueKind::AutoChunkSize:
          return arg_auto_chunk_size(text);
        case ValueKind::SpiConnection:
          return parse_spi_connection(text);
        case ValueKind::InputFile:
          return auto_hex2bin(text);
        case ValueKind::AddrFilenamePairs:
          return parse_addr_filename_pairs({text});
      }
    } catch (const ValueTypeError& e) {
      error("argument " + o.display_name() + ": " + e.what() + suffix);
    }
    return std::monostate{};
  }

  OptValue convert_list(const OptionDef& o, const std::vector<std::string>& values) const {
    // An address and its file are separate words, so the list has to be parsed as a whole and not
    // word by word through convert.
    if (o.kind == ValueKind::AddrFilenamePairs) {
      try {
        return parse_addr_filename_pairs(values);
      } catch (const ValueTypeError& e) {
        error("argument " + o.display_name() + ": " + e.what());
      }
    }
    std::vector<std::string> texts;
    std::vector<int64_t> ints;
    for (const auto& v : values) {
      OptValue c = convert(o, v, "");
      if (auto* i = std::get_if<int64_t>(&c))
        ints.push_back(*i);
      else if (auto* s = std::get_if<std::string>(&c))
        texts.push_back(*s);
    }
    // The values share one kind, so at most one of the two lists is filled.
    if (!ints.empty()) return ints;
    return texts;
  }

  const ProgramDef& program_;
  std::deque<std::string> words_;
  const CommandDef* cmd_ = nullptr;
  Options result_;
  // Dests set by words, in both scopes; values from the environment and defaults are not entered.
  std::set<std::string> given_;
  size_t next_positional_ = 0;
  // Set by the first "--" and not cleared again, so one before the command name also holds for the
  // command's words.
  bool positional_only_ = false;
};

}  // namespace

Options parse_args(const ProgramDef& program, const std::vector<std::string>& args) {
  return Parser(program, args).run();
}

}  // namespace quarvel
