// q9rboardsconsole as a program: listings of emulated boards of every kind,
// the adjustment of E1 links in their board files (read back by the host),
// and the channel usage through the API (the emulated boards, and the
// scripted library for what boards cannot be made to answer).
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BoardInfo.h"
#include "Boardfile.h"
#include "BoardfileText.h"
#include "EmuBoards.h"
#include "PciApi.h"
#include "ToolsKit.h"
#include "Verbose.h"

namespace {

using tarvo_test::BuildProgram;
using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;
using namespace boardfile_text;

struct Ran {
  int status;
  std::string out, err;
};

Ran Console(const std::string& arguments) {
  const std::string err = RootPath("/console.err");
  tarvo_test::Child child(
      {"/bin/sh", "-c", "exec '" + BuildProgram("q9rboardsconsole") + "' " + arguments + " 2>'" + err + "'"});
  EXPECT_TRUE(child.WaitForEnd(120000));
  const int status = child.Wait();
  return {status, child.Output(), FileExists(err) ? ReadFile(err) : ""};
}

std::string BoardPath(int serial) { return Boardfile::Directory() + "/" + std::to_string(serial) + ".zsw"; }

std::string PciBoard(int node, int serial, int type, const char* channels) {
  return "[board]\nnode = zpci9030 " + std::to_string(node) + "\nbus = 5\nslot = " + std::to_string(node) +
         "\nserial = " + std::to_string(serial) + "\ntype = " + std::to_string(type) + "\nsubtype = 1\nchannels = " +
         channels + "\n";
}

std::string Name(int type) { return Verbose::deviceName(type, 1, Verbose::HUMAN); }
std::string E1Name() { return Name(0); }

const char kHelp[] =
    "\nAvailable protocols:\n\n   r2-digital\n   r2-aberto\n   cas-dtmf\n   cas-aberto\n   rdsi-user\n   rdsi-rede\n"
    "   ccs-aberto\n   line-side\n   desabilitado / off\n\n Preceed the name with a '+' for generating sync.\n"
    " Use ',' for defining the protocols of other links.\n\n";

class Console_ : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
  }
};

// Boards of every kind the listings tell apart: the two E1 boards with
// their R2 files, an FXS board with a file, an FXO board without one, the
// two PCI GSM kinds, type 13, a gateway board whose file has no second link
// section, and a USB GSM board.
TEST_F(Console_, Listings) {
  ASSERT_TRUE(StartEmulator(ReadFile(Example("two-e1.conf")) + PciBoard(2, 4791, 9, "15 15") +
                            PciBoard(3, 4731, 1, "4") + PciBoard(4, 4811, 11, "1") + PciBoard(5, 4812, 12, "1") +
                            PciBoard(6, 4813, 13, "30") + PciBoard(7, 4704, 4, "30 30") +
                            "[usb]\nserial = 6001\ntype = 14\nsubtype = 3\nyear = 24\nchannels = 1\n"));
  WriteFile(BoardPath(4791), "[Geral]\n");
  WriteFile(BoardPath(4811), "[Geral]\n");
  WriteFile(BoardPath(4704), "[Geral]\n[Link0]\nSinalizacao=R2 Digital\n");

  const Ran types = Console("-t");
  EXPECT_EQ(types.status, 0);
  EXPECT_EQ(types.out,
            "4711:zdtE1\n4791:zdtFXS\n4731:zdtFXO\n4811:zdtGSM\n4812:zdtGSMHvx\n4813:\n4704:zdtE1GW\n4712:zdtE1\n"
            "6001:zdtGSMUSB\n");

  const std::string e1 = E1Name();
  const Ran concise = Console("-c");
  EXPECT_EQ(concise.status, 0);
  EXPECT_EQ(concise.out, "count=9\n"
                         "4711:" + e1 + ":60:config_ok:R2 Digital:R2 Digital [sync]\n"
                         "4791:" + Name(9) + ":30:config_ok\n"
                         "4731:" + Name(1) + ":4:no_config\n"
                         "4811:" + Name(11) + ":12:config_ok\n"
                         "4812:" + Name(12) + ":4:no_config\n"
                         "4813:" + Name(13) + ":30:no_config\n"
                         "4704:" + Name(4) + ":60:config_ok:R2 Digital:invalid_config\n"
                         "4712:" + e1 + ":60:config_ok:R2 Digital [sync]:R2 Digital [sync]\n"
                         "6001:" + Verbose::deviceName(14, 3, Verbose::HUMAN) + ":1:no_config\n");
  // The missing files' messages, one per board.
  for (int serial : {4731, 4812, 4813, 6001})
    EXPECT_NE(concise.err.find("error: Z" + std::to_string(serial) + ": unable to open file '" + BoardPath(serial)),
              std::string::npos)
        << concise.err;

  // The human listing ends at the gateway board's missing link section
  // (the board on the other bridge chip, 4712, comes after it).
  const Ran human = Console("-l");
  EXPECT_EQ(human.status, 2);
  EXPECT_EQ(human.out,
            "Board 4711 is a '" + e1 + "' with '60' channels, configured with 'R2 Digital' and 'R2 Digital' [sync].\n"
            "Board 4791 is a '" + Name(9) + "' with '30' channels, configured.\n"
            "Board 4731 is a '" + Name(1) + "' with '4' channels, not configured.\n"
            "Board 4811 is a '" + Name(11) + "' with '12' channels, configured.\n"
            "Board 4812 is a '" + Name(12) + "' with '4' channels, not configured.\n"
            "Board 4813 is a '" + Name(13) + "' with '30' channels, not configured.\n");
  EXPECT_NE(human.err.find("error: Z4731: unable to open file"), std::string::npos) << human.err;
  EXPECT_EQ(human.err.substr(human.err.size() - 34), "error: required option not found.\n") << human.err;
}

// No emulator: no board is found.
TEST_F(Console_, NoBoards) {
  EXPECT_EQ(Console("-l").out, "No boards found!\n");
  EXPECT_EQ(Console("-t").out, "No boards found!\n");
  EXPECT_EQ(Console("-c").out, "count=0\n");
  const Ran adjust = Console("-b 0 -p r2-digital");
  EXPECT_EQ(adjust.err, "error: no boards found!\n");
  EXPECT_EQ(adjust.status, 1);
}

// Adjustments of the two E1 boards and a one-link board (4713, its file a
// directory where a save must fail): each case from the example files.
TEST_F(Console_, Adjustments) {
  // 4713 on the second bridge chip: found after 4712.
  ASSERT_TRUE(StartEmulator(ReadFile(Example("two-e1.conf")) +
                            "[board]\nnode = zpex8311 1\nbus = 4\nslot = 1\ndevice = 0x86E1\nchip = 8311\n"
                            "serial = 4713\ntype = 0\nsubtype = 1\nchannels = 30\n"));
  const std::string e1 = E1Name();
  const std::string board0 = "Adjusting board '0', protocol(s) '";
  const struct Case {
    const char* arguments;
    int status;
    std::string out, err;
    const char* link0;  // Sinalizacao / HabilitaLinkComoRefer of 4711's links after it, "" unchanged
    const char* link1;
    const char* other;  // 4712's link 0 after it
  } cases[] = {
      {"-b 0 -p r2-digital,+cas-aberto", 0, board0 + "r2-digital,+cas-aberto'.\nSaving configuration for board '0'...\n",
       "", "R2 Digital/true", "CAS Aberto/false", ""},
      {"-b 0 -p 'r2-aberto;+r2-digital'", 0, "", "", "R2 Aberto/true", "R2 Digital/false", ""},
      {"-b 0 -p '+rdsi-user:rdsi-rede'", 0, "", "", "RDSI Usuario/false", "RDSI Rede/true", ""},
      {"-b 0 -p cas-dtmf,line-side", 0, "", "", "R2 DTMF/true", "Line Side/true", ""},
      {"-b 0 -p off,ccs-aberto", 0, "", "", "Desativado/true", "CCS Aberto/true", ""},
      {"-b 0 -p desabilitado", 0, "", "", "Desativado/true", "", ""},
      {"-b 0 -p r2-digital,,r2-aberto", 1, board0 + "r2-digital,,r2-aberto'.\n",
       "error: unknown protocol name: 'r2-digital,,r2-aberto'!\n", "", "", ""},
      {"-b 0 -p CAS-ABERTO", 1, board0 + "CAS-ABERTO'.\n", "error: unknown protocol name: 'CAS-ABERTO'!\n", "", "",
       ""},
      {"-p help", 0, kHelp, "", "", "", ""},
      {"-b 3 -p help", 0, kHelp, "", "", "", ""},
      {"-b 9 -p r2-digital", 1, "Adjusting board '9', protocol(s) 'r2-digital'.\n", "Invalid board specified!\n", "",
       "", ""},
      {"-b -1 -p r2-digital", 1, "Adjusting board '-1', protocol(s) 'r2-digital'.\n", "Invalid board specified!\n",
       "", "", ""},
      {"-b 0 -p +r2-digital -- -b 1 -p cas-aberto", 0,
       board0 + "+r2-digital'.\nSaving configuration for board '0'...\n"
                "Adjusting board '1', protocol(s) 'cas-aberto'.\nSaving configuration for board '1'...\n",
       "", "R2 Digital/false", "", "CAS Aberto/true"},
      // A failed group ends the line: board 1 is not adjusted.
      {"-b 0 -p x -- -b 1 -p cas-aberto", 1, board0 + "x'.\n", "error: unknown protocol name: 'x'!\n", "", "", ""},
      {"-b 2 -p r2-aberto,rdsi-user,rdsi-rede", 0,
       "Adjusting board '2', protocol(s) 'r2-aberto,rdsi-user,rdsi-rede'.\nSaving configuration for board '2'...\n",
       "error: Z4713: unable to open file '" + BoardPath(4713) + "': No such file or directory\n", "", "", ""},
      {"-b x", 1, "error: value 'x' not an integer.\n", "", "", "", ""},
      {"-v", 1, "error: option '-v' is unknown.\n", "", "", "", ""},
  };
  auto link = [](const std::string& file, int n) {
    const Texts block = Block(file, "[Link" + std::to_string(n) + "]");
    std::string signalling, refer;
    for (const std::string& line : block) {
      if (line.rfind("Sinalizacao=", 0) == 0) signalling = line.substr(12);
      if (line.rfind("HabilitaLinkComoRefer=", 0) == 0) refer = line.substr(22);
    }
    return signalling + "/" + refer;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    BoardFile(4711, ReadFile(Example("4711.zsw")));
    BoardFile(4712, ReadFile(Example("4712.zsw")));
    const std::string before0 = ReadFile(BoardPath(4711)), before1 = ReadFile(BoardPath(4712));
    const Ran run = Console(c.arguments);
    EXPECT_EQ(run.status, c.status);
    if (!c.out.empty()) {
      EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(run.err, c.err);
    const std::string after0 = ReadFile(BoardPath(4711)), after1 = ReadFile(BoardPath(4712));
    if (*c.link0 || *c.link1) {
      EXPECT_EQ(link(after0, 0), *c.link0 ? c.link0 : link(before0, 0));
      EXPECT_EQ(link(after0, 1), *c.link1 ? c.link1 : link(before0, 1));
    } else {
      EXPECT_EQ(after0, before0) << "board 0's file untouched";
    }
    if (*c.other) {
      EXPECT_EQ(link(after1, 0), c.other);
    } else {
      EXPECT_EQ(after1, before1) << "board 1's file untouched";
    }
  }
  EXPECT_EQ(link(ReadFile(BoardPath(4713)), 0), "R2 Aberto/true") << "one link: the other entries ignored";
  // A board without a protocol, a protocol without a board: nothing.
  for (const char* arguments : {"-b 0", "-p r2-digital"}) {
    const Ran run = Console(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "") << arguments;
  }

  // The concise listing marks the link whose clock the board generates.
  EXPECT_EQ(Console("-b 0 -p r2-digital,+cas-aberto").status, 0);
  const Ran both = Console("-l -c");
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.out.rfind("Board 4711 is a '" + e1 +
                               "' with '60' channels, configured with 'R2 Digital' and 'CAS Aberto' [sync].\n",
                           0),
            0u)
      << both.out;
  EXPECT_NE(both.out.find("count=3\n4711:" + e1 + ":60:config_ok:R2 Digital:CAS Aberto [sync]\n"), std::string::npos)
      << both.out;

  // The host starts on the file: link 1's channels run open CAS.
  ASSERT_EQ(q9rStart(2, 1, 0), nullptr);
  Q9R_CHANNEL_CONFIG channel;
  ASSERT_EQ(q9rGetDeviceConfig(0, zsoChannel + 30, &channel, sizeof channel), zsSuccess);
  EXPECT_EQ(channel.Signaling, zsigOpenCAS);
  ASSERT_EQ(q9rGetDeviceConfig(0, zsoChannel + 0, &channel, sizeof channel), zsSuccess);
  EXPECT_EQ(channel.Signaling, zsigR2Digital);
  q9rStop();

  // A save that fails: the board file's message and status 1.
  unlink(BoardPath(4713).c_str());
  ASSERT_EQ(mkdir(BoardPath(4713).c_str(), 0755), 0);
  const Ran failed = Console("-b 2 -p r2-digital");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "Adjusting board '2', protocol(s) 'r2-digital'.\nSaving configuration for board '2'...\n");
  EXPECT_NE(failed.err.find("error: Z4713: unable to replace config file '" + BoardPath(4713) + "': "),
            std::string::npos)
      << failed.err;
}

TEST_F(Console_, UsageAndHelp) {
  const Ran none = Console("");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out.rfind("\nq9rboardsconsole -- boards query tool\n\n", 0), 0u) << none.out;
  EXPECT_NE(none.out.find("--board, -b <int>"), std::string::npos) << none.out;
  EXPECT_EQ(Console("-h").out, none.out);
}

// Channel usage on the emulated boards through the server library: the
// tool's stop leaves the boards running (no reset once they run).
TEST_F(Console_, ChannelUsageOnTheBoards) {
  ASSERT_TRUE(StartEmulator());
  const Ran concise = Console("-S");
  EXPECT_EQ(concise.status, 0) << concise.err;
  EXPECT_EQ(concise.out, "count=2\n4711:60:60:0:0\n4712:60:60:0:0\n");
  const std::string resets0 = Control("resets zpci9030_0"), resets1 = Control("resets zpex8311_0");
  const Ran table = Console("-s");
  EXPECT_EQ(table.status, 0) << table.err;
  const std::string rule = " ------------------------------------------------\n";
  EXPECT_EQ(table.out, rule + "| Numero |                 Canais                |\n"
                              "| Serial |  Total  |  Livre  | Ocupado |  Falha  |\n" +
                           rule + "|   4711 |      60 |      60 |       0 |       0 |\n"
                                  "|   4712 |      60 |      60 |       0 |       0 |\n" +
                           rule);
  EXPECT_EQ(Control("resets zpci9030_0"), resets0);
  EXPECT_EQ(Control("resets zpex8311_0"), resets1);
}

// The two counts of the E1 board with VoIP channels: the listings show its
// line channels, the channel usage every channel the API runs, the VoIP
// (SIP) ones left out while "no-voip" is readable.
TEST_F(Console_, ChannelCountsOfAVoipBoard) {
  BoardFile(4731, ReadFile(Example("4731.zsw")));
  ASSERT_TRUE(StartEmulator(ReadFile(Example("e1-voip.conf"))));
  const Ran listing = Console("-l");
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find("Board 4731 is a '" + E1Name() + "' with '60' channels, "), std::string::npos)
      << listing.out;
  EXPECT_NE(Console("-c").out.find("\n4731:" + E1Name() + ":60:config_ok:"), std::string::npos);
  const Ran usage = Console("-S");
  EXPECT_EQ(usage.status, 0) << usage.err;
  EXPECT_EQ(usage.out.rfind("count=1\n4731:64:", 0), 0u) << usage.out;
  WriteFile(RootPath("/etc/zserver/no-voip"), "");
  EXPECT_EQ(Console("-S").out.rfind("count=1\n4731:60:", 0), 0u);
  unlink(RootPath("/etc/zserver/no-voip").c_str());
}

// The scripted library in the server library's place: one device of six
// channels (open CAS free, a failed query, failed, state 3, SIP busy,
// inactive) and a seven-digit serial.
TEST_F(Console_, ChannelUsageCounts) {
  tarvo_test::PlaceLibrary("/usr/lib/libq9r-server.so", tarvo_test::FakeLibrary());
  std::vector<uint8_t> device = tarvo_test::FakeApi::Words({1, 6}, sizeof(Q9R_DEVICE_CONFIG));
  memcpy(&device[offsetof(Q9R_DEVICE_CONFIG, SerialNumber)], "1234567", 7);
  tarvo_test::FakeApi api;
  api.Start("").Count(1).Type(0, 0).Config(0, zsoDevice, 0, device);
  api.Config(0, 0, 0, tarvo_test::FakeApi::Words({}, sizeof(Q9R_LINK_CONFIG)));
  const int signalling[] = {zsigOpenCAS, zsigOpenCAS, zsigOpenCAS, zsigOpenCAS, zsigSIP, zsigInactive};
  const int states[] = {zcsFree, -1, zcsFail, 3, zcsOutgoing, zcsFree};
  for (int c = 0; c < 6; ++c) {
    api.Config(0, zsoChannel + c, 0, tarvo_test::FakeApi::Words({signalling[c]}, sizeof(Q9R_CHANNEL_CONFIG)));
    if (states[c] >= 0) api.Status(0, zsoChannel + c, 0, tarvo_test::FakeApi::Words({states[c]}, 16));
  }
  api.Write();
  const Ran table = Console("-s");
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("| 1234567 |       4 |       1 |       1 |       2 |\n"), std::string::npos) << table.out;
  // The server library is told to leave the boards running, before start.
  const std::vector<std::string> calls = tarvo_test::FakeApi::Calls();
  const auto global = std::find(calls.begin(), calls.end(), "q9rSetGlobalParam 2 0");
  EXPECT_TRUE(global != calls.end() && std::find(global, calls.end(), "q9rStart 2 1 0") != calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "q9rGetDeviceStatus 0 4101 16"), 0) << "inactive not asked";

  WriteFile(RootPath("/etc/zserver/no-voip"), "");
  EXPECT_EQ(Console("-S").out, "count=1\n1234567:3:1:0:2\n");
  unlink(RootPath("/etc/zserver/no-voip").c_str());

  tarvo_test::FakeApi().Start("").Count(0).Write();
  EXPECT_EQ(Console("-s").out, "Nenhuma placa detectada!\n");
  EXPECT_EQ(Console("-S").out, "count=0\n");

  tarvo_test::FakeApi().Start("no board answered").Write();
  const Ran failed = Console("-S");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "error: q9r start failed: no board answered\n");
}

// The board files the project ships: every "*.zsw" of the source tree (build
// trees aside), each with the emulator configuration of its board, which its
// heading comment names ("(two-e1-isdn.conf)", beside the file).
struct ShippedFile {
  std::string path, configuration;
  int serial;
};

std::vector<ShippedFile> ShippedBoardFiles() {
  namespace fs = std::filesystem;
  std::vector<ShippedFile> files;
  const fs::path source = tarvo_test::SourcePath("");
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name[0] == '.' || name.rfind("build", 0) == 0 ||
                               fs::exists(it->path() / "CMakeCache.txt"))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().extension() != ".zsw") continue;
    ShippedFile f{it->path().string(), "", atoi(it->path().stem().c_str())};
    const std::string text = ReadFile(f.path);
    const std::string heading = text.substr(0, text.find("\n["));
    const size_t end = heading.find(".conf)");
    const size_t open = end == std::string::npos ? end : heading.rfind('(', end);
    if (open != std::string::npos)
      f.configuration = (it->path().parent_path() / heading.substr(open + 1, end + 5 - open - 1)).string();
    files.push_back(f);
  }
  std::sort(files.begin(), files.end(), [](const ShippedFile& a, const ShippedFile& b) { return a.path < b.path; });
  return files;
}

// Every shipped board file, on the boards of its configuration as the
// tools discover them: the board-file model reads it with no message, and
// q9rboardsconsole lists its board as configured with no error line.
TEST_F(Console_, ShippedBoardFilesReadWithoutErrors) {
  const std::vector<ShippedFile> files = ShippedBoardFiles();
  ASSERT_GE(files.size(), 6u);
  std::map<std::string, std::vector<ShippedFile>> byConfiguration;
  for (const ShippedFile& f : files) {
    EXPECT_FALSE(f.configuration.empty()) << f.path << ": its heading names no emulator configuration";
    EXPECT_GT(f.serial, 0) << f.path;
    if (!f.configuration.empty()) byConfiguration[f.configuration].push_back(f);
  }
  for (const auto& [configuration, shipped] : byConfiguration) {
    SCOPED_TRACE(configuration);
    StopEmulator();
    std::filesystem::remove_all(RootPath("/dev/tarvo"));
    std::filesystem::remove_all(ConfigDir());
    for (const ShippedFile& f : shipped) BoardFile(f.serial, ReadFile(f.path));
    ASSERT_TRUE(StartEmulator(ReadFile(configuration)));
    // Discovery again, on these boards.
    BoardInfo::finalize();
    BoardInfo::_queried = false;
    ZPlxAPI::Reset();
    ASSERT_TRUE(BoardInfo::queryDevices());
    for (const ShippedFile& f : shipped) {
      SCOPED_TRACE(f.path);
      const BoardInfo* board = nullptr;
      for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i)
        if (BoardInfo::getDevice(i)->serial == f.serial) board = BoardInfo::getDevice(i);
      ASSERT_NE(board, nullptr) << "no board " << f.serial << " in the configuration";
      Boardfile file(static_cast<uint32_t>(f.serial), static_cast<uint32_t>(board->links),
                     std::vector<int32_t>(board->channels.begin(), board->channels.end()),
                     static_cast<ZDeviceType>(board->type));
      EXPECT_TRUE(file.loaded);
      std::string messages;
      for (const std::string& m : file.messages) messages += m + "\n";
      EXPECT_EQ(messages, "");
    }
    const Ran listed = Console("-l");
    EXPECT_EQ(listed.status, 0) << listed.err;
    for (const ShippedFile& f : shipped) {
      const std::string serial = std::to_string(f.serial);
      EXPECT_EQ(listed.err.find("error: Z" + serial + ":"), std::string::npos) << listed.err;
      // Its line names each link's signalling as the file has it, in order.
      const size_t at = listed.out.find("Board " + serial + " is a ");
      ASSERT_NE(at, std::string::npos) << listed.out;
      const std::string line = listed.out.substr(at, listed.out.find('\n', at) - at);
      size_t from = line.find(", configured with ");
      EXPECT_NE(from, std::string::npos) << line;
      std::istringstream text(ReadFile(f.path));
      for (std::string key; std::getline(text, key) && from != std::string::npos;)
        if (key.rfind("Sinalizacao=", 0) == 0) {
          from = line.find("'" + key.substr(12) + "'", from);
          EXPECT_NE(from, std::string::npos) << line << "\nlacks " << key;
        }
    }
  }
  BoardInfo::finalize();
}

// With zserver-daemon running the client library keeps the daemon's
// setting: no global parameter is set.
TEST_F(Console_, ChannelUsageThroughTheDaemon) {
  tarvo_test::FakeApi().Start("").Count(0).Write();
  tarvo_test::RunStateHolder daemon;
  EXPECT_EQ(Console("-S").out, "count=0\n");
  const std::vector<std::string> calls = tarvo_test::FakeApi::Calls();
  ASSERT_FALSE(calls.empty());
  for (const std::string& call : calls) EXPECT_EQ(call.find("q9rSetGlobalParam"), std::string::npos) << call;
}

}  // namespace
