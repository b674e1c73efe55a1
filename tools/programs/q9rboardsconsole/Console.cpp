/*
 * Turns the command line into adjustments and names for the program's main loop. Options are
 * registered once, then each group between "--" marks is parsed into a Group, whose next position
 * is where the following parse starts, or -1 to end the loop. A group's protocol text is split
 * into one entry per link, and each entry is looked up in a constant table for the value to store
 * in the board file. Nothing here touches boards or files.
 */
#include "Console.h"

#include <limits.h>

#include "Strings.h"

namespace console {

namespace {

// Protocol names and the link signalling each sets ("cas-dtmf" the R2 DTMF
// signalling, "off" and "desabilitado" the value that switches a link off).
const struct {
  const char* name;
  // Written as is into the link's "Sinalizacao" option, so the spelling matters.
  const char* value;
} kProtocols[] = {
    {"r2-digital", "R2 Digital"},   {"r2-aberto", "R2 Aberto"},     {"cas-dtmf", "R2 DTMF"},
    {"cas-aberto", "CAS Aberto"},   {"rdsi-user", "RDSI Usuario"},  {"rdsi-rede", "RDSI Rede"},
    {"ccs-aberto", "CCS Aberto"},   {"line-side", "Line Side"},     {"off", "Desativado"},
    {"desabilitado", "Desativado"},
};

// Indexed by the board's type number: the empty entry at 13 keeps "zdtGSMUSB" at 14.
const char* const kTypes[] = {"zdtE1",     "zdtFXO",  "zdtConf",   "zdtPR",     "zdtE1GW",      "zdtFXOVoIP",
                              "zdtE1IP",   "zdtE1Hvx", "zdtGWIP",  "zdtFXS",    "zdtFXSHvx",    "zdtGSM",
                              "zdtGSMHvx", "",         "zdtGSMUSB", "zdtGSMUSBHvx", "zdtE1FXSHvx"};

}  // namespace

// The printing loop stops at the closing nullptr; empty strings print as blank lines. A protocol
// added to kProtocols needs its own line here.
const char* const kProtocolHelp[] = {"",
                                     "Available protocols:",
                                     "",
                                     "   r2-digital",
                                     "   r2-aberto",
                                     "   cas-dtmf",
                                     "   cas-aberto",
                                     "   rdsi-user",
                                     "   rdsi-rede",
                                     "   ccs-aberto",
                                     "   line-side",
                                     "   desabilitado / off",
                                     "",
                                     " Preceed the name with a '+' for generating sync.",
                                     " Use ',' for defining the protocols of other links.",
                                     "",
                                     nullptr};

// The long names are the keys parse_group looks up, so both must change together.
void register_options(Arguments& arguments) {
  arguments.insert(Arguments::Option("help", "h", "print help message;", Arguments::NoValue));
  arguments.insert(Arguments::Option("list", "l", "list boards and main configuration;", Arguments::NoValue));
  arguments.insert(Arguments::Option("concise", "c", "list boards in a concise way;", Arguments::NoValue));
  arguments.insert(Arguments::Option("type", "t", "list type of boards;", Arguments::NoValue));
  arguments.insert(
      Arguments::Option("status", "s", "list boards and channel usage human-friendly;", Arguments::NoValue));
  arguments.insert(
      Arguments::Option("concise-status", "S", "list boards and channel usage concisely;", Arguments::NoValue));
  arguments.insert(Arguments::Option("board", "b", "number of the board to adjust;", Arguments::Integer));
  arguments.insert(Arguments::Option("protocol", "p", "protocol to use (use 'help' to list);", Arguments::String));
}

Group parse_group(Arguments& arguments, int argc, char** argv, int start) {
  Group g;
  Arguments::Parameters p;
  // Such a start yields an unparsed group with an empty error.
  if (start < 0 || start >= argc) return g;
  if (!arguments.process(argc - start, argv + start, p)) {
    g.error = arguments.error();
    return g;
  }
  g.parsed = true;
  g.help = p.check("help");
  g.list = p.check("list");
  g.type = p.check("type");
  g.concise = p.check("concise");
  g.status = p.check("status");
  g.concise_status = p.check("concise-status");
  if (p.check("board")) {
    // Kept apart from the number because 0 is a valid board.
    g.has_board = true;
    g.board = p.fetch("board").integer();
  }
  if (p.check("protocol")) g.protocol = p.fetch("protocol").text();
  // The parser counts from start, so a "--" found at 4 in a group starting at 5 gives 9.
  if (p.check("--")) g.next = start + p.fetch("--").integer();
  return g;
}

std::vector<std::string> split_protocols(const std::string& text) {
  std::vector<std::string> entries;
  // Empty pieces hold their link's place: "r2-digital,,r2-aberto" gives three entries, the second
  // of which link_setting refuses.
  if (!text.empty()) Strings::tokenize(text, entries, ",;:", LONG_MAX, true);
  return entries;
}

// Matching is exact and case-sensitive after one '+' is removed: "+cas-aberto" gives sync and "CAS
// Aberto". On false, sync is already set but signalling is unchanged.
bool link_setting(std::string entry, LinkSetting* out) {
  out->sync = !entry.empty() && entry[0] == '+';
  if (out->sync) entry.erase(0, 1);
  for (const auto& p : kProtocols)
    if (entry == p.name) {
      out->signalling = p.value;
      return true;
    }
  return false;
}

std::string type_identifier(int type) {
  return type >= 0 && type < static_cast<int>(sizeof kTypes / sizeof kTypes[0]) ? kTypes[type] : "";
}

}  // namespace console
