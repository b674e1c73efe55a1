// q9rboardsconsole: the installed boards with the signalling of their board
// files, and their channel usage through the API, as plain lines; and the
// signalling and clock source of a board's E1 links set in its board file.
// Groups of options are separated by "--".
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "BoardInfo.h"
#include "Boardfile.h"
#include "Console.h"
#include "Q9RAPI.h"
#include "Q9RLibrary.h"
#include "Verbose.h"
#include "ZHostSystem.h"

namespace {

// Exit statuses.
enum { kOk = 0, kFailed = 1, kNoOption = 2 };

// An action's end: its status, and whether the program ends at once.
struct Outcome {
  bool stop = false;
  int status = kOk;
};
const Outcome kGoOn;
const Outcome kActionFailed{false, kFailed};

bool e1_kind(int type) {
  return type == zdtE1 || type == zdtE1GW || type == zdtE1IP || type == zdtE1Hvx || type == zdtE1FXSHvx;
}

int shown_channels(const BoardInfo& board) {
  if (board.type == zdtGSM) return 12;
  if (board.type == zdtGSMHvx) return 4;
  int sum = 0;
  for (int c : board.channels) sum += c;
  return sum;
}

// The board file of a discovered board, its messages written to standard
// error.
std::unique_ptr<Boardfile> open_file(const BoardInfo& board) {
  const uint32_t links = board.links < 0 ? 0 : static_cast<uint32_t>(board.links);
  std::unique_ptr<Boardfile> file(new Boardfile(static_cast<uint32_t>(board.serial), links,
                                                std::vector<int32_t>(board.channels.begin(), board.channels.end()),
                                                static_cast<ZDeviceType>(board.type)));
  for (const std::string& message : file->messages) std::cerr << "error: Z" << board.serial << ": " << message << "\n";
  file->messages.clear();
  return file;
}

// Link i's "Sinalizacao" section; null when the file has none.
Section* link_signalling(Boardfile& file, int link) {
  try {
    return file.section_find("Link" + std::to_string(link), false)->section_find("Sinalizacao", false);
  } catch (const Section::not_found&) {
    return nullptr;
  }
}

// "'R2 Digital' [sync]" style entry of a link: the signalling, marked when
// the board generates the link's clock.
std::string link_entry(Section& s, const char* quote) {
  std::string signalling, refer;
  try {
    s.option_find("Sinalizacao", false)->get(signalling);
    s.option_find("HabilitaLinkComoRefer", false)->get(refer);
  } catch (const Section::not_found&) {
  }
  return quote + signalling + quote + (refer == "Desativado" ? " [sync]" : "");
}

int listed_links(const BoardInfo& board) { return board.type == zdtE1FXSHvx ? 1 : board.links; }

std::string device_name(const BoardInfo& board) {
  return Verbose::deviceName(board.type, board.model, Verbose::HUMAN);
}

// A discovery that could not look for the boards (the daemon refused this
// user, or its library is missing) ends the action with its reason on
// standard error; one that found none says so.
bool discovery_failed() {
  if (BoardInfo::_failure.empty()) return false;
  std::cout << std::flush;
  std::cerr << "error: " << BoardInfo::_failure << "\n";
  return true;
}

Outcome type_listing() {
  if (!BoardInfo::queryDevices()) {
    if (discovery_failed()) return kActionFailed;
    std::cout << "No boards found!\n";
    return kGoOn;
  }
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) {
    const BoardInfo& b = *BoardInfo::getDevice(i);
    std::cout << b.serial << ":" << console::type_identifier(b.type) << "\n";
  }
  return kGoOn;
}

Outcome human_listing() {
  if (!BoardInfo::queryDevices()) {
    if (discovery_failed()) return kActionFailed;
    std::cout << "No boards found!\n";
    return kGoOn;
  }
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) {
    const BoardInfo& b = *BoardInfo::getDevice(i);
    std::unique_ptr<Boardfile> file = open_file(b);
    std::string line = "Board " + std::to_string(b.serial) + " is a '" + device_name(b) + "' with '" +
                       std::to_string(shown_channels(b)) + "' channels, ";
    if (!file->loaded) {
      line += "not configured.";
    } else if (e1_kind(b.type)) {
      line += "configured with ";
      for (int l = 0; l < listed_links(b); ++l) {
        Section* s = link_signalling(*file, l);
        if (!s) {
          std::cout << std::flush;
          std::cerr << "error: required option not found.\n";
          return Outcome{true, kNoOption};
        }
        line += (l ? " and " : "") + link_entry(*s, "'");
      }
      line += ".";
    } else {
      line += "configured.";
    }
    std::cout << line << "\n";
  }
  return kGoOn;
}

Outcome concise_listing() {
  if (!BoardInfo::queryDevices()) {
    if (discovery_failed()) return kActionFailed;
    std::cout << "count=0\n";
    return kGoOn;
  }
  std::cout << "count=" << BoardInfo::getDeviceCount() << "\n";
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) {
    const BoardInfo& b = *BoardInfo::getDevice(i);
    std::unique_ptr<Boardfile> file = open_file(b);
    std::string line = std::to_string(b.serial) + ":" + device_name(b) + ":" + std::to_string(shown_channels(b)) + ":";
    const int t = b.type;
    if (!file->loaded) {
      line += "no_config";
    } else if (t == zdtFXO || t == zdtConf || t == zdtFXOVoIP || t == zdtFXS || t == zdtFXSHvx || t == zdtGSM ||
               t == zdtGSMHvx) {
      line += "config_ok";
    } else {
      line += "config_ok:";
      for (int l = 0; l < listed_links(b); ++l) {
        Section* s = link_signalling(*file, l);
        line += (l ? ":" : "") + (s ? link_entry(*s, "") : "invalid_config");
      }
    }
    std::cout << line << "\n";
  }
  return kGoOn;
}

// Channel usage of every device the API finds: a table or colon-separated.
Outcome channel_usage(bool table) {
  if (!Q9RLibrary::checkAndLoad()) return kActionFailed;
  // The server library resets every board when it stops unless told not
  // to: the boards go on running for whoever drives them. The daemon keeps
  // its own setting.
  if (Q9RLibrary::_singleton->server) q9rSetGlobalParam(2, 0);
  Q9RAPI api(false);
  try {
    api.start();
  } catch (const Q9RAPI::start_failed& e) {
    std::cout << std::flush;
    std::cerr << "error: q9r start failed: " << e.text << "\n";
    q9rStop();
    return kActionFailed;
  }
  const unsigned count = api.device_count();
  if (!table) std::cout << "count=" << count << "\n";
  if (count == 0 && table) std::cout << "Nenhuma placa detectada!\n";
  if (count == 0) {
    api.stop();
    return kGoOn;
  }
  const char* const rule = " ------------------------------------------------";
  if (table)
    std::cout << rule << "\n"
              << "| Numero |                 Canais                |\n"
              << "| Serial |  Total  |  Livre  | Ocupado |  Falha  |\n"
              << rule << "\n";
  const bool noVoip = access(ZHostSystem::SystemPath("/etc/zserver/no-voip").c_str(), R_OK) == 0;
  for (unsigned d = 0; d < count; ++d) {
    const Q9R_DEVICE_CONFIG& config = api.device(static_cast<int>(d));
    const std::vector<Q9R_CHANNEL_CONFIG>& channels = api.channels(static_cast<int>(d));
    int free = 0, busy = 0, failed = 0;
    for (int c = 0; c < config.ChannelCount; ++c) {
      const int32_t signalling = static_cast<size_t>(c) < channels.size() ? channels[c].Signaling : zsigInactive;
      if (signalling == zsigInactive || (signalling == zsigSIP && noVoip)) continue;
      Q9R_CHANNEL_STATUS status;
      if (q9rGetDeviceStatus(static_cast<int>(d), zsoChannel + c, &status, sizeof status) != zsSuccess) {
        ++failed;
      } else if (status.CallStatus == zcsFree) {
        ++free;
      } else if (status.CallStatus == zcsIncoming || status.CallStatus == zcsOutgoing) {
        ++busy;
      } else if (status.CallStatus == zcsFail) {
        ++failed;
      }
    }
    const std::string serial(config.SerialNumber, strnlen(config.SerialNumber, sizeof config.SerialNumber));
    char line[128];
    snprintf(line, sizeof line, table ? "| %6s | %7d | %7d | %7d | %7d |" : "%s:%d:%d:%d:%d", serial.c_str(),
             free + busy + failed, free, busy, failed);
    std::cout << line << "\n";
  }
  if (table) std::cout << rule << "\n";
  api.stop();
  return kGoOn;
}

// The adjustment of one group; false ends the command loop.
bool adjustment(const console::Group& g, int* status) {
  if (g.protocol == "help") {
    for (const char* const* line = console::kProtocolHelp; *line; ++line) std::cout << *line << "\n";
    return false;
  }
  if (!g.has_board || g.protocol.empty()) return false;
  std::cout << "Adjusting board '" << g.board << "', protocol(s) '" << g.protocol << "'.\n";
  const std::vector<std::string> entries = console::split_protocols(g.protocol);
  auto fail = [status](const std::string& message) {
    std::cout << std::flush;
    std::cerr << message << "\n";
    *status = kFailed;
    return false;
  };
  if (!BoardInfo::queryDevices()) {
    if (discovery_failed()) {
      *status = kFailed;
      return false;
    }
    return fail("error: no boards found!");
  }
  const BoardInfo* board = g.board < 0 ? nullptr : BoardInfo::getDevice(static_cast<unsigned>(g.board));
  if (!board) return fail("Invalid board specified!");
  std::unique_ptr<Boardfile> file = open_file(*board);
  for (int l = 0; l < board->links && static_cast<size_t>(l) < entries.size(); ++l) {
    console::LinkSetting setting;
    const bool known = console::link_setting(entries[static_cast<size_t>(l)], &setting);
    Section* s = link_signalling(*file, l);
    if (!s) return fail("error: required section not found.");
    if (!known) return fail("error: unknown protocol name: '" + g.protocol + "'!");
    // A value the link's list refuses leaves the option as it was.
    s->option_find("Sinalizacao", false)->set(setting.signalling);
    s->option_find("HabilitaLinkComoRefer", false)->set(setting.sync ? "Desativado" : "Ativado");
  }
  std::cout << "Saving configuration for board '" << g.board << "'..." << std::endl;
  if (!file->provide()) {
    for (const std::string& message : file->messages)
      std::cerr << "error: Z" << board->serial << ": " << message << "\n";
    *status = kFailed;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments("q9rboardsconsole -- boards query tool");
  console::register_options(arguments);
  int status = kOk;
  if (argc < 2) {
    arguments.format(std::cout);
  } else {
    for (int start = 0; start >= 0;) {
      const console::Group g = console::parse_group(arguments, argc, argv, start);
      if (!g.parsed) {
        std::cout << "error: " << g.error << "." << std::endl;
        status = kFailed;
        break;
      }
      if (g.any_action()) {
        // Every action given, once, in this order.
        Outcome o;
        auto perform = [&o](bool given, Outcome (*action)()) {
          if (!given || o.stop) return;
          const Outcome r = action();
          o.stop = r.stop;
          if (r.status != kOk) o.status = r.status;
        };
        if (g.help) arguments.format(std::cout);
        perform(g.list, human_listing);
        perform(g.type, type_listing);
        perform(g.concise, concise_listing);
        perform(g.status, [] { return channel_usage(true); });
        perform(g.concise_status, [] { return channel_usage(false); });
        if (o.status != kOk) status = o.status;
        if (o.stop) break;
      } else if (!adjustment(g, &status)) {
        break;
      }
      start = g.next;
    }
  }
  BoardInfo::finalize();
  // A loaded API library stops nothing at exit: the process ends here.
  std::cout.flush();
  std::cerr.flush();
  _exit(status);
}
