// q9rboardsconsole's command line: groups of options separated by "--",
// and the protocol text of an adjustment (one entry per link).
#pragma once

#include <string>
#include <vector>

#include "Arguments.h"

namespace console {

// The program's options.
void register_options(Arguments& arguments);

// One group of the command line, read from position start ("--" or the
// program name there).
struct Group {
  bool parsed = false;
  std::string error;  // the parser's message when not parsed
  // The actions given, in the order they are performed.
  bool help = false, list = false, type = false, concise = false, status = false, concise_status = false;
  bool has_board = false;
  int board = 0;
  std::string protocol;
  int next = -1;  // position of the "--" that ends the group on the whole command line, else -1

  bool any_action() const { return help || list || type || concise || status || concise_status; }
};
Group parse_group(Arguments& arguments, int argc, char** argv, int start);

// The protocol text split at ',', ';' and ':' with empty pieces kept.
std::vector<std::string> split_protocols(const std::string& text);

// A link entry: '+' first means the board generates the link's clock; the
// name's value for the link's "Sinalizacao" option. False for a name that
// is not a protocol.
struct LinkSetting {
  bool sync = false;
  std::string signalling;
};
bool link_setting(std::string entry, LinkSetting* out);

// The lines of the protocol help.
extern const char* const kProtocolHelp[];

// "zdtE1" ... for a type; empty for 13 and for unknown values.
std::string type_identifier(int type);

}  // namespace console
