// The commands and options of peisim, in one table. The usage, each command's --help, the man
// page and the bash completion are all generated from it, so they cannot drift apart.
#pragma once
#include <string>
#include <vector>

namespace peisim {

struct OptionEntry {
  const char* name;   // "--set"
  const char* value;  // the value's shape ("NAME:OFFSET=VALUE[:WIDTH]"), or null for a flag
  const char* help;   // what it does; "\n" starts another line
  // What the shell may complete for the value: a list of words, or "@file", "@scenario",
  // "@section", "@key", "@variable" for those sets.
  const char* complete;
  bool repeatable;
};

struct CommandEntry {
  const char* name;
  const char* operands;     // "[SCENARIO]"
  const char* summary;      // one line
  const char* description;  // paragraphs for --help and the man page ("\n\n" between them)
  std::vector<OptionEntry> options;
};

const std::vector<CommandEntry>& Commands();
const CommandEntry* FindCommand(const std::string& name);
// An option of a command by its name, or null.
const OptionEntry* FindOption(const CommandEntry& command, const std::string& name);

// Every command in one screen, and the pointer to the rest.
std::string Usage();
// One command: its synopsis, description and options.
std::string CommandHelp(const CommandEntry& command);
// What the exit statuses mean.
std::string ExitStatusText();

// The man page (roff), and the bash completion script. `sections` are the report's section
// names (--only), `keys` the scenario's keys (--with), `variables` the board's variables (--set).
std::string ManPage(const std::string& version);
std::string BashCompletion(const std::vector<std::string>& sections,
                           const std::vector<std::string>& keys,
                           const std::vector<std::string>& variables);

}  // namespace peisim
