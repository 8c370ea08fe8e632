/*
 * Holds the command table and builds the texts that follow from it: the usage, a command's help,
 * the man page and the bash completion script. MakeCommands writes the table, Commands keeps one
 * copy for the life of the program, and FindCommand and FindOption look entries up in it by name.
 * The text builders walk that table in its order, so an option added there reaches help, man page
 * and completion together. The finding kinds come from sim::FindingKinds instead. Nothing here
 * prints: results go back as strings or pointers.
 */
#include "cli/Commands.h"

#include <sstream>

#include "sim/report/Findings.h"

namespace peisim {
namespace {

// Synopsis alone uses this constant. Usage, ManPage and BashCompletion spell the name inside their
// own literals, so a rename has to change those as well.
constexpr const char* kProgram = "peisim";

// The order of the push_back calls is the order in which the commands appear in the usage, the man
// page and the completion list. The fields of an entry are name, operands, summary, description
// and options. A command without operands needs an empty string there, not null, because the text
// builders dereference the pointer.
std::vector<CommandEntry> MakeCommands() {
  // Option fields are positional: name, placeholder of the value, help, completion rule, and a
  // bool that is true on the options whose help says repeatable. A null placeholder marks a flag
  // that takes no value; the builders test for it before printing one.
  const OptionEntry help = {"--help", nullptr, "show this help and exit", "", false};
  // The line breaks in an option's help are set by hand. CommandHelp prints each line as its own
  // row without wrapping it, so a long line would overrun the text column; Flat joins the lines
  // again for the man page.
  const OptionEntry set = {"--set", "NAME:OFFSET=VALUE[:WIDTH]",
                           "edit a variable's image: a byte, or a little-endian field of 2 or 4\n"
                           "bytes (repeatable), e.g. --set Setup:0x358=1\n"
                           "--set CpuSetup:0x223=0x12345678:4",
                           "@variable", true};
  const OptionEntry with = {"--with", "KEY=VALUE",
                            "set any scenario key by its dotted path, as list-keys prints it\n"
                            "(repeatable); VALUE is JSON or plain text,\n"
                            "e.g. --with pch.lpc_device_id=0x9D48",
                            "@key", true};
  const OptionEntry boot_mode = {"--boot-mode", "MODE",
                                 "normal, s3, s4 or a number up to 0xFF, over the scenario's",
                                 "normal s3 s4", false};
  const OptionEntry only = {"--only", "SECTION[,SECTION...]",
                            "only these report sections (repeatable); records.NAME is one record,\n"
                            "e.g. --only findings,post_codes  --only records.CpuConfig",
                            "@section", true};
  std::vector<CommandEntry> commands;
  commands.push_back(
      {"boot",
       "[SCENARIO]",
       "boot a board and report everything the module did",
       "Boots the built-in default board, or SCENARIO merged over it (a JSON file, see "
       "docs/scenario-format.md; - reads it from standard input), and prints the report: the "
       "findings first (what needs reading: failed commands, waits that ran to their limit, failed "
       "services, scenario edits that did not take effect), then where the virtual time went, "
       "then every record, HOB, PPI, POST code, cache range and register write. Each section "
       "header of the text report starts with the name --only takes.",
       {set,
        with,
        boot_mode,
        {"--json", nullptr, "the report as JSON (docs/output-format.md)", "", false},
        only,
        {"--quiet", nullptr, "print no report (errors still go to standard error)", "", false},
        {"--trace", "FILE",
         "write the access trace to FILE (- for standard output, which implies\n--quiet)", "@file",
         false},
        {"--trace-format", "FORMAT",
         "chrome (trace-event JSON for Perfetto and chrome://tracing, the\n"
         "default) or text (one line per access)",
         "chrome text", false},
        {"--fail-on", "WHAT",
         "exit with status 1 when the boot has findings (a warning or an error),\n"
         "timeouts (a wait that ran to its limit), or never (the default)",
         "findings timeouts never", false},
        {"--engine", "ENGINE",
         "native (the module as host code, the default), emulated (its firmware\n"
         "image under IA-32 emulation, docs/engines.md) or checked (emulated, every\n"
         "guest load and store checked against what the module may touch)",
         "native emulated checked", false},
        {"--gdb", "[HOST:]PORT",
         "with --engine emulated or checked: wait for gdb on PORT before the\n"
         "module's first instruction and serve it through the boot (HOST is\n"
         "the loopback address by default; port 0 picks a free one;\n"
         "docs/debugging.md)",
         "", false},
        {"--coverage", "FILE",
         "write the lcov tracefile of the module's source lines and branches the\n"
         "boot executed (--engine emulated or checked; docs/debugging.md)",
         "@file", false},
        {"--image", "FILE",
         "with --engine emulated or checked: run the PEIM of FILE (an FFS file, a\n"
         "firmware volume, or a PE32 or TE image) in place of the build's own\n"
         "(docs/debugging.md)",
         "@file", false},
        {"--symbols", "ELF",
         "the linked image of --image FILE: names its functions in fault messages\n"
         "and maps its code to source lines for --coverage",
         "@file", false},
        help}});
  commands.push_back(
      {"coverage",
       "[SCENARIO...]",
       "boot scenarios on the emulated engine and write their joint coverage",
       "Boots each SCENARIO (default is the built-in board, - reads standard input) on the "
       "emulated engine and writes one lcov tracefile of the module's sources under module/ and "
       "pi/: the lines whose instructions ran, the functions entered, and for each conditional "
       "jump that ran how often it was taken and not taken. genhtml renders it; lcov -a merges "
       "it with others. A boot that faults still counts what it ran, and is named on standard "
       "error.",
       {{"-o", "FILE", "the tracefile to write (required)", "@file", false},
        {"--engine", "ENGINE", "emulated (the default) or checked", "emulated checked", false},
        help}});
  // The options for one or both sides borrow the placeholder and completion rule of the shared
  // entries above, so these cannot drift from boot's; only their help differs. The double line
  // break in the description yields an empty paragraph, which becomes a blank line in the help and
  // a .PP in the man page.
  commands.push_back(
      {"diff",
       "A B",
       "show what differs between two boots, reports or captures",
       "Compares A and B, each a scenario to boot (default is the built-in board, - reads "
       "standard input), a report saved with boot --json, a POST-code log (one code a line, "
       "optionally after its time: \"0x5F\", \"100.05 ms 0x50\") or a trace saved with "
       "--trace-format text. A capture is compared with the other side's matching sections "
       "only.\n\n"
       "Each line is one change. \"~ PATH: A -> B\" is a value that changed; \"~ LIST[I|J] ID "
       "FIELD: A -> B\" a field of a list entry, I its index in A and J in B, ID what it is; "
       "\"+ LIST[-|J] ID: ...\" an entry only B has, \"- LIST[I|-] ID: ...\" one only A has; "
       "\"~ LIST: N entries otherwise equal at other times\" a list shifted in time. Entries are "
       "matched by identity: writes by address and register, HOBs and records by name, POST "
       "codes by code and order, services by service and what they named. A change is shown at "
       "its decoded field, not also as record and HOB bytes.",
       {only,
        {"--bytes", nullptr, "also show the raw bytes of records and HOBs whose fields differ", "",
         false},
        {"--ignore-time", nullptr, "leave virtual times out (only what was done, not when)", "",
         false},
        {"--json", nullptr, "the changes as a JSON list (docs/output-format.md)", "", false},
        {"--set", set.value, "as boot --set, for both sides (repeatable)", set.complete, true},
        {"--with", with.value, "as boot --with, for both sides (repeatable)", with.complete, true},
        {"--boot-mode", boot_mode.value, "as boot --boot-mode, for both sides", boot_mode.complete,
         false},
        {"--a-set", set.value, "as --set, for A only (repeatable)", set.complete, true},
        {"--b-set", set.value, "as --set, for B only (repeatable)", set.complete, true},
        {"--a-with", with.value, "as --with, for A only (repeatable)", with.complete, true},
        {"--b-with", with.value, "as --with, for B only (repeatable)", with.complete, true},
        {"--a-boot-mode", boot_mode.value, "as --boot-mode, for A only", boot_mode.complete, false},
        {"--b-boot-mode", boot_mode.value, "as --boot-mode, for B only", boot_mode.complete, false},
        {"--a-image", "FILE", "as boot --image, for A only", "@file", false},
        {"--b-image", "FILE", "as boot --image, for B only", "@file", false},
        {"--a-symbols", "ELF", "as boot --symbols, for A's --a-image", "@file", false},
        {"--b-symbols", "ELF", "as boot --symbols, for B's --b-image", "@file", false},
        {"--engine", "ENGINE",
         "as boot --engine, for both sides: native by default, emulated when an\n"
         "image is given",
         "native emulated checked", false},
        help}});
  commands.push_back({"default-scenario",
                      "",
                      "print the built-in board as a scenario file",
                      "Prints the built-in board as a scenario: every key with its value. Keep "
                      "the keys you change and boot the file.",
                      {help}});
  commands.push_back({"list-keys",
                      "",
                      "print every scenario key, one a line",
                      "Prints every key of the built-in board as KEY = VALUE, one a line: the "
                      "paths --with takes.",
                      {help}});
  commands.push_back({"completion",
                      "bash",
                      "print the bash completion script",
                      "Prints the bash completion script, generated from this command table: "
                      "source <(peisim completion bash), or install it (make install does).",
                      {help}});
  commands.push_back({"man",
                      "",
                      "print the man page",
                      "Prints the manual page (roff): peisim man | man -l -",
                      {help}});
  // This command has no options, not even --help, so CommandHelp leaves out the options heading
  // and FindOption returns null for it.
  commands.push_back({"help",
                      "[COMMAND]",
                      "show the usage, or a command's help",
                      "Prints the usage, or the help of COMMAND (as COMMAND --help does).",
                      {}});
  return commands;
}

// Splits at line breaks and keeps empty lines, which the callers read as paragraph breaks. A final
// line break adds no empty entry, and empty text gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Words wrapped to `width` columns, each line after the first indented.
std::string Wrap(const std::string& text, size_t width, const std::string& indent) {
  // Reading with >> drops the original spacing: runs of blanks and line breaks in the text count
  // as one separator. Callers that want paragraphs kept must split them with Lines first.
  std::string out, line;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    // The 1 is the space that would precede the word. At width 99, a line of 93 columns still
    // takes a word of 5 (93 + 1 + 5 = 99), while a word of 6 moves to the next line. A word is not
    // split, so one longer than the width overruns it.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = indent;
    } else if (!line.empty() && line != indent) {
      // A line that holds just the indent gets no separating space, otherwise continuation lines
      // would start one column too far right.
      line += " ";
    }
    line += word;
  }
  return out + line + "\n";
}

// One line such as "peisim boot [SCENARIO] [options]", used by CommandHelp and ManPage. Commands
// whose single option is --help do not show [options], hence the test for more than one.
std::string Synopsis(const CommandEntry& c) {
  std::string s = std::string(kProgram) + " " + c.name;
  if (*c.operands != '\0') s += std::string(" ") + c.operands;
  if (c.options.size() > 1) s += " [options]";
  return s;
}

// roff: a leading dot or quote starts a request; a backslash escapes; "-" is a hyphen.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      // The escape \e prints a backslash; a bare one would start an escape sequence and swallow
      // what follows.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // The zero-width \& keeps roff from reading the line as a request. It has to be added after the
  // loop, which would otherwise escape its backslash. Just the first character of the text is
  // checked, so text with several lines must be split or flattened before it comes here.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string Flat(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? ' ' : c;
  return out;
}

}  // namespace

// The table is built on the first call and is not changed or destroyed before the program ends, so
// references and pointers into it stay valid between calls.
const std::vector<CommandEntry>& Commands() {
  static const std::vector<CommandEntry> commands = MakeCommands();
  return commands;
}

// Matches the whole name, case included, with no abbreviations. Returns null for an unknown name,
// so the caller must test the result before use.
const CommandEntry* FindCommand(const std::string& name) {
  for (const CommandEntry& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The result points into the options of the command passed in and lives as long as that does. An
// option is known per command: --gdb is found under boot but not under diff, where the result is
// null.
const OptionEntry* FindOption(const CommandEntry& command, const std::string& name) {
  for (const OptionEntry& o : command.options) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

std::string Usage() {
  std::string out = "usage: peisim COMMAND [ARGUMENTS] [options]\n\ncommands:\n";
  for (const CommandEntry& c : Commands()) {
    std::string left =
        std::string("  ") + c.name + (*c.operands ? std::string(" ") + c.operands : "");
    // The length test matters because resize would cut a longer string. "  help [COMMAND]" has 16
    // characters and is padded to 28; a left part of 28 or more stays whole and the summary
    // follows after one space.
    if (left.size() < 28) left.resize(28, ' ');
    out += left + " " + c.summary + "\n";
  }
  // The global options are not in the table. They are written out here, in the synopsis of ManPage
  // and in the first-word list of BashCompletion, so a new one has to be added in all three.
  out +=
      "\nglobal options:\n  --help                       this usage\n"
      "  --version                    the version and the report schema version\n\n"
      "peisim COMMAND --help shows a command's options. docs/ has the scenario and report "
      "formats.\n";
  return out;
}

// ManPage reads this text by column: two spaces, a status of one digit, two spaces, then the
// meaning from column 5. Changing the layout here breaks the slicing there.
std::string ExitStatusText() {
  return "exit status:\n"
         "  0  the boot ran (and --fail-on found nothing); diff: A and B are the same\n"
         "  1  boot: --fail-on found what it looks for; diff: A and B differ\n"
         "  2  a bad command line, scenario or input file, or output that could not be written\n"
         "  3  boot --engine emulated|checked: the module's image faulted (the report's engine\n"
         "     section and the last line on standard error say where)\n";
}

// Puts together the synopsis, the wrapped description, the option table and, for some commands,
// extra sections. It takes an entry rather than a name, so an unknown command has to be dealt with
// by the caller after FindCommand.
std::string CommandHelp(const CommandEntry& c) {
  std::string out = "usage: " + Synopsis(c) + "\n\n";
  for (const std::string& para : Lines(c.description)) {
    if (para.empty()) {
      out += "\n";
      continue;
    }
    out += Wrap(para, 99, "");
  }
  if (!c.options.empty()) out += "\noptions:\n";
  for (const OptionEntry& o : c.options) {
    std::string left = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
    const std::vector<std::string> help = Lines(o.help);
    // Help starts at column 34, so a left part of up to 32 characters leaves at least two blanks
    // before it. "  --set NAME:OFFSET=VALUE[:WIDTH]" has 33 and therefore gets a row of its own; "
    // --with KEY=VALUE" has 18 and shares the row with its first help line.
    if (left.size() >= 33) {
      out += left + "\n";
      // Clearing it makes the first help line start with blanks, as the later ones do, instead of
      // repeating the name.
      left.clear();
    }
    // The option's name is printed together with its first help line, so an option with empty help
    // and a short name would not show up at all.
    for (size_t i = 0; i < help.size(); ++i) {
      std::string pad = i == 0 && !left.empty() ? left : "";
      pad.resize(34, ' ');
      out += pad + help[i] + "\n";
    }
  }
  if (std::string(c.name) == "boot") {
    out += "\nfindings (each has a kind, a severity, its time and a pointer to the evidence):\n";
    for (const sim::FindingKind& k : sim::FindingKinds()) {
      std::string left = std::string("  ") + k.name;
      left.resize(20, ' ');
      out += Wrap(left + k.summary, 99, std::string(20, ' '));
    }
  }
  // Only these two commands get the exit statuses, since the text explains status 1 in their
  // terms.
  if (std::string(c.name) == "boot" || std::string(c.name) == "diff")
    out += "\n" + ExitStatusText();
  return out;
}

// Writes roff source. Text from the table passes through Roff, while the requests and font escapes
// in the literals are already roff and must not. The version is placed between double quotes,
// which Roff does not escape, so it must not contain one.
std::string ManPage(const std::string& version) {
  std::ostringstream out;
  out << ".TH PEISIM 1 \"\" \"peisim " << Roff(version) << "\" \"User Commands\"\n"
      << ".SH NAME\npeisim \\- boot a simulated board with the PEI module and see what it did\n"
      << ".SH SYNOPSIS\n";
  // Synopsis is not reused here because each part gets its own font: the name bold, the operands
  // italic. The .br after each command keeps roff from filling them all into one paragraph.
  for (const CommandEntry& c : Commands()) {
    out << ".B peisim " << Roff(c.name) << "\n";
    if (*c.operands) out << ".I " << Roff(c.operands) << "\n";
    if (c.options.size() > 1) out << "[\\fIoptions\\fR]\n";
    out << ".br\n";
  }
  out << ".B peisim\n\\-\\-help | \\-\\-version\n"
      << ".SH DESCRIPTION\n"
      << "peisim runs the PEI platform module on a simulated board (a PEI Foundation, device "
         "models and a virtual clock) and reports every record, HOB, PPI, POST code, cache range "
         "and register write the module produced, leading with findings: what an engineer "
         "should read first.\n"
      << ".SH COMMANDS\n";
  for (const CommandEntry& c : Commands()) {
    out << ".SS " << Roff(Synopsis(c)) << "\n";
    for (const std::string& para : Lines(c.description)) {
      // An empty line stands for a paragraph break and is written as the .PP request, so it must
      // not go through Roff, which would turn the request into plain text.
      out << (para.empty() ? ".PP" : Roff(para)) << "\n";
    }
    for (const OptionEntry& o : c.options) {
      out << ".TP\n.B " << Roff(o.name);
      if (o.value) out << " \" \\fI" << Roff(o.value) << "\\fR\"";
      // Flat has to run before Roff: a help line that began with a dot after a line break would
      // otherwise be taken as a request, as Roff guards only the start of its text.
      out << "\n" << Roff(Flat(o.help)) << "\n";
    }
  }
  out << ".SH FINDINGS\nEach finding has a kind, a severity (error, warning or info), its virtual "
         "time and a pointer to its evidence (a report section and entry, or a trace entry).\n";
  for (const sim::FindingKind& k : sim::FindingKinds()) {
    out << ".TP\n.B " << Roff(k.name) << "\n" << Roff(k.summary) << "\n";
  }
  out << ".SH EXIT STATUS\n";
  for (const std::string& line : Lines(ExitStatusText())) {
    // Skips the heading, which has no indent. For the line "  0  the boot ran ...", the slices
    // below give the tag "0" and the text from "the boot ran" on.
    if (line.rfind("  ", 0) != 0) continue;
    out << ".TP\n.B " << line.substr(2, 1) << "\n" << Roff(line.substr(5)) << "\n";
  }
  out << ".SH FILES\nThe repository's docs/scenario-format.md (scenarios), docs/output-format.md "
         "(reports, findings, traces and the diff notation) and scenarios/ (example boards).\n"
      << ".SH EXAMPLES\n.nf\n"
      << Roff("peisim boot scenarios/tbt-never-answers.json --fail-on findings") << "\n"
      << Roff("peisim boot --quiet --trace boot.json") << "\n"
      << Roff("peisim diff default scenarios/tbt-never-answers.json --ignore-time") << "\n"
      << ".fi\n";
  return out.str();
}

// Generates one shell function with a case per command, and inside it a case on the previous word
// for options that take a value. The caller supplies the sections, keys and variables, which the
// table does not hold. They are written unescaped into double-quoted shell strings and split at
// blanks, so they must be plain words without spaces, quotes, dollars, backquotes or backslashes.
std::string BashCompletion(const std::vector<std::string>& sections,
                           const std::vector<std::string>& keys,
                           const std::vector<std::string>& variables) {
  // Joins the words with spaces and puts the suffix after each one: two keys a and b with "="
  // become "a= b=".
  auto words = [](const std::vector<std::string>& list, const char* suffix) {
    std::string out;
    for (const std::string& w : list) out += (out.empty() ? "" : " ") + w + suffix;
    return out;
  };
  std::ostringstream out;
  out << "# bash completion for peisim, generated by `peisim completion bash` from its command "
         "table.\n"
      << "_peisim() {\n"
      << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      << "  local command=\"${COMP_WORDS[1]}\"\n"
      << "  COMPREPLY=()\n"
      << "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"";
  // Each name is followed by a space, so the global options can be appended directly. The string
  // is used again below to complete the operand of help.
  std::string names;
  for (const CommandEntry& c : Commands()) names += std::string(c.name) + " ";
  out << names << "--help --version\" -- \"$cur\"))\n"
      << "    return\n"
      << "  fi\n"
      << "  local sections=\"" << words(sections, "") << "\"\n"
      << "  local keys=\"" << words(keys, "=") << "\"\n"
      << "  local variables=\"" << words(variables, ":") << "\"\n"
      << "  case \"$command\" in\n";
  for (const CommandEntry& c : Commands()) {
    out << "    " << c.name << ")\n"
        << "      case \"$prev\" in\n";
    for (const OptionEntry& o : c.options) {
      // A flag takes no value, so the word after it is completed as an option or operand. If a
      // command has no option with a value, the inner case stays empty, which bash accepts.
      if (o.value == nullptr) continue;
      const std::string complete = o.complete;
      out << "        " << o.name << ")\n";
      // Rules that start with @ name a source of words and are matched here; any other text is
      // offered literally as a word list. A new @ rule therefore needs its own branch, or users
      // would be offered the tag itself. Each branch returns, so option names and operands are not
      // mixed into the values.
      if (complete == "@file") {
        out << "          COMPREPLY=($(compgen -f -- \"$cur\")); return;;\n";
      } else if (complete == "@section") {
        // After a comma, complete the next section of the list.
        out << "          local head=\"\" tail=\"$cur\"\n"
            << "          if [[ $cur == *,* ]]; then head=\"${cur%,*},\"; tail=\"${cur##*,}\"; "
               "fi\n"
            << "          COMPREPLY=($(compgen -P \"$head\" -W \"$sections\" -- \"$tail\")); "
               "return;;\n";
      } else if (complete == "@key") {
        // The offered words end in "=", after which the user types the value, so bash must not add
        // a space. Where the shell has no compopt, the error is hidden and completion still works.
        out << "          compopt -o nospace 2>/dev/null\n"
            << "          COMPREPLY=($(compgen -W \"$keys\" -- \"$cur\")); return;;\n";
      } else if (complete == "@variable") {
        out << "          compopt -o nospace 2>/dev/null\n"
            << "          COMPREPLY=($(compgen -W \"$variables\" -- \"$cur\")); return;;\n";
      } else {
        out << "          COMPREPLY=($(compgen -W \"" << complete << "\" -- \"$cur\")); return;;\n";
      }
    }
    out << "      esac\n";
    std::string flags;
    for (const OptionEntry& o : c.options) flags += std::string(o.name) + " ";
    out << "      if [[ $cur == -* ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"" << flags << "\" -- \"$cur\"))\n";
    const std::string name = c.name;
    // What completes an operand is decided by command name here, not by the table. A command
    // without a branch gets option names after a dash and nothing for other words, so a new
    // command with operands needs one.
    if (name == "boot" || name == "diff") {
      out << "      else\n"
          << "        COMPREPLY=($(compgen -f -- \"$cur\") $(compgen -W \"default\" -- "
             "\"$cur\"))\n";
    } else if (name == "help") {
      out << "      else\n"
          << "        COMPREPLY=($(compgen -W \"" << names << "\" -- \"$cur\"))\n";
    } else if (name == "completion") {
      out << "      else\n"
          << "        COMPREPLY=($(compgen -W \"bash\" -- \"$cur\"))\n";
    }
    // Closes the if whether or not a branch above added an else part, and ends this command's arm
    // of the outer case.
    out << "      fi\n"
        << "      ;;\n";
  }
  // With -o filenames, bash treats the matches as file names, for instance adding a slash after a
  // directory.
  out << "  esac\n"
      << "}\n"
      << "complete -o filenames -F _peisim peisim\n";
  return out.str();
}

}  // namespace peisim
