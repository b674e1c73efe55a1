// q9rcpwizard's menus as the recording dialog sees them, on boards the
// scripted API library describes (installed as the client library while a
// run state says the daemon runs); the daemon's run state trusted only from
// root or the caller.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ToolsKit.h"
#include "Verbose.h"

namespace {

using tarvo_test::FakeApi;
using tarvo_test::RecordingDialog;

std::string At(const std::vector<std::string>& call, const std::string& option) {
  const auto i = std::find(call.begin(), call.end(), option);
  return i == call.end() || i + 1 == call.end() ? "<none>" : i[1];
}

struct Outcome {
  int status;
  std::string output;
};

Outcome RunWizard() {
  tarvo_test::Child child({"/bin/sh", "-c",
                           "LANG=C.UTF-8 exec '" + tarvo_test::BuildProgram("q9rcpwizard") + "' 2>&1"});
  EXPECT_TRUE(child.WaitForEnd(60000));
  return {child.Wait(), child.Output()};
}

class CpWizardArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo_test::InstallToolLibraries();
    tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/config/language.cfg"), "PT\n");
  }
  // One board of type with channels of which voip are VoIP channels.
  static void Board(int type, int channels, int voip) {
    std::vector<uint8_t> device = FakeApi::Words({0, channels, channels, 0, 0, 1, 2, 0, 0, 0, channels - voip, voip}, 72);
    const char serial[] = "4780";
    std::copy(serial, serial + 4, device.begin() + 60);
    FakeApi api;
    api.Start("").Count(1).Type(0, type).Config(0, 256, 0, device);
    for (int c = 0; c < channels; ++c) api.Config(0, 4096 + c, 0, FakeApi::Words({1}, 12));
    api.Write();
  }
};

// (type, channels, VoIP channels): the channel menu, or none.
TEST_F(CpWizardArgs, ChannelMenus) {
  struct Case {
    int type, channels, voip;
    std::vector<std::string> tags;  // none: no channel menu
    const char* listHeight;
    const char* height;
  } cases[] = {
      {5, 8, 4, {"00", "01", "02", "03"}, "4", "15"},
      {5, 8, 8, {}, "", ""},
      {1, 24, 0, {}, "8", "19"},
  };
  tarvo_test::RunStateHolder daemon;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + "/" + std::to_string(c.voip));
    Board(c.type, c.channels, c.voip);
    RecordingDialog dialog;
    dialog.Clear();
    // The start-up box is not waited for: its call may come after the
    // welcome's or the board menu's on a loaded host, so the first three
    // calls take the same answer and the menus are found by their option.
    dialog.Answer(0, "4780");  // start-up box, welcome, board
    dialog.Answer(0, "4780");
    dialog.Answer(0, "4780");
    dialog.Answer(255);  // channel: Escape
    const Outcome end = RunWizard();
    EXPECT_EQ(end.status, 3) << end.output;
    EXPECT_TRUE(dialog.WaitCalls(c.channels == c.voip ? 3 : 4));  // the start-up box's too
    std::vector<std::vector<std::string>> menus;
    for (int k = 0; k < dialog.Calls(); ++k) {
      const std::vector<std::string> call = dialog.Call(k);
      if (std::find(call.begin(), call.end(), "--menu") != call.end()) menus.push_back(call);
    }
    ASSERT_GE(menus.size(), 1u);
    const std::vector<std::string> board = menus[0];
    const auto menu0 = std::find(board.begin(), board.end(), "--menu");
    ASSERT_EQ(board.end() - menu0, 7);
    EXPECT_EQ(std::vector<std::string>(menu0 + 2, menu0 + 6), (std::vector<std::string>{"12", "50", "1", "4780"}));
    EXPECT_EQ(menu0[6], Verbose::deviceName(c.type, 2, Verbose::HUMAN));
    EXPECT_EQ(At(board, "--help-label"), "Sair");
    EXPECT_EQ(At(board, "--cancel-label"), "Retornar");
    if (c.channels == c.voip) {
      EXPECT_EQ(dialog.Calls(), 3) << "no channel menu";
      continue;
    }
    ASSERT_EQ(dialog.Calls(), 4);
    ASSERT_EQ(menus.size(), 2u);
    const std::vector<std::string> menu = menus[1];
    const auto at = std::find(menu.begin(), menu.end(), "--menu");
    ASSERT_GE(menu.end() - at, 5);
    EXPECT_NE(at[1].find("placa '00'"), std::string::npos) << at[1];
    EXPECT_EQ(at[2], c.height);
    EXPECT_EQ(at[3], "50");
    EXPECT_EQ(at[4], c.listHeight);
    std::vector<std::string> tags;
    for (auto i = at + 5; i < menu.end(); i += 2) tags.push_back(*i);
    if (!c.tags.empty()) {
      EXPECT_EQ(tags, c.tags);
    }
    EXPECT_EQ(tags.size(), static_cast<size_t>(c.channels - c.voip));
  }
}

}  // namespace

namespace {

// A run-state set another local user created first, "running": not
// believed; no set: the server library, silently (the other tests).
TEST_F(CpWizardArgs, AnotherUsersRunStateRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a set as another user";
  const key_t key = tarvo_test::RunStateOfAnotherUser();
  ASSERT_NE(-1, key);
  RecordingDialog dialog;
  dialog.Clear();
  const Outcome end = RunWizard();
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.output.find("Unable to open ZServer semaphone: "), 0u) << end.output;
  EXPECT_NE(end.output.find("another user"), std::string::npos) << end.output;
  EXPECT_EQ(dialog.Calls(), 1) << "the start-up box only";
  EXPECT_TRUE(FakeApi::Calls().empty());
  semctl(semget(key, 1, 0), 0, IPC_RMID);
}

}  // namespace
