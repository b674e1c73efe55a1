// q9rcpwizard on the real dialog in tmux, on emulated boards whose central
// office plays the cadences (emu/examples/analog.conf: board 0 an FXO board
// of four channels); the file written, then read by call progress.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EmuBoards.h"
#include "Tmux.h"
#include "ToolsKit.h"

namespace {

using tarvo_test::ReadFile;
using tarvo_test::TmuxPane;

const int kScreenMs = 60000;
const char* const kDefaults =
    "Version=2\r\nTempoSilencioDesconexao=40\r\nTempoAtendimento=90\r\nNumeroRingsParaNotificao=1\r\n"
    "TempoVozAtendimento=160\r\nTempoParaOcupacaoSemTom=2\r\nTempoCegoAposTransferencia=3000\r\n"
    "DetectarSilencioAtendimento=true\r\n";

class CpWizardScreen : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
    tarvo_test::WriteFile(ConfigDir() + "language.cfg", "PT\n");
    BoardFile(4731, "TempoFlash=150\n");
    BoardFile(4741, "FlashThresholdTime=100\n");
    remove(Zcp().c_str());
  }
  static std::string Zcp() { return ConfigDir() + "zcp.cfg"; }
  bool Analog(const std::vector<std::string>& office) {
    if (!StartEmulator(ReadFile(Example("analog.conf")))) return false;
    // The example cables channel 1 to an FXS line: the office serves it unpaired.
    EXPECT_EQ(Control("analog_unpair 0 1"), "ok");
    for (const std::string& line : office) EXPECT_EQ(Control(line), "ok") << line;
    return true;
  }
  void Launch(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {tarvo_test::BuildProgram("q9rcpwizard")};
    argv.insert(argv.end(), args.begin(), args.end());
    TmuxPane::Options options;
    options.env = env;
    mPane.reset(new TmuxPane(argv, options));
  }
  void Answer(const std::string& text, const std::vector<std::string>& keys) {
    ASSERT_TRUE(mPane->WaitFor(text, kScreenMs)) << text << "\n" << mPane->Screen();
    mPane->Keys(keys);
  }
  // Waits until the screen holds text and lacks gone.
  bool Shows(const std::string& text, const std::string& gone) {
    return mPane->WaitScreen(
        [&](const std::string& s) { return s.find(text) != std::string::npos && s.find(gone) == std::string::npos; },
        kScreenMs);
  }
  int End() {
    EXPECT_TRUE(mPane->WaitExit(kScreenMs)) << mPane->Screen();
    return mPane->Status();
  }
  // Welcome, board 4731, channel 01, the three numbers.
  void UpToTheNumbers(const std::string& first, const std::string& second, const std::string& third) {
    Answer(" Bem-vindo! ", {"Enter"});
    Answer("4731", {"Enter"});
    Answer(" Escolha o canal da placa. ", {"Down", "Enter"});
    Answer(" Informe os números a discar. ", {});
    mPane->Type(first);
    mPane->Keys({"Down"});
    mPane->Type(second);
    mPane->Keys({"Down"});
    mPane->Type(third);
    mPane->Keys({"Enter"});
  }
  // One kind measured: its gauge detecting, then its success line or the
  // next step. The success line stays half a second, which a loaded host's
  // screen polls can miss; the file written at the end says what was found.
  void Measured(const std::string& description) {
    const std::string caption = "Cadência '" + description + "':";
    Answer(caption, {});
    ASSERT_TRUE(Shows("Detectando...", "Detectada com sucesso!")) << mPane->Screen();
    ASSERT_TRUE(mPane->WaitScreen(
        [&](const std::string& s) {
          return s.find("Detectada com sucesso!") != std::string::npos || s.find(caption) == std::string::npos;
        },
        kScreenMs))
        << description << "\n"
        << mPane->Screen();
  }
  static std::string Run(const std::string& args, int* status, const std::string& env = "") {
    tarvo_test::Child child({"/bin/sh", "-c",
                             "LANG=C.UTF-8 " + env + " exec '" + tarvo_test::BuildProgram("q9rcpwizard") + "' " + args +
                                 " 2>&1"});
    EXPECT_TRUE(child.WaitForEnd(kScreenMs));
    *status = child.Wait();
    return child.Output();
  }

  // Channel 1 of the FXO board reports its line present.
  void LineReady() {
    Q9R_CHANNEL_STATUS s = {};
    for (int i = 0; i < 1500 && s.AddInfo != 1; ++i) {
      q9rGetDeviceStatus(0, 4096 + 1, &s, sizeof s);
      if (s.AddInfo != 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(s.AddInfo, 1);
  }

  std::unique_ptr<TmuxPane> mPane;
};

TEST_F(CpWizardScreen, CommandLine) {
  int status = -1;
  EXPECT_EQ(Run("-v", &status), "q9rcpwizard v2.1\n");
  EXPECT_EQ(status, 0);
  const std::string usage = Run("-h -v", &status);
  EXPECT_NE(usage.find("q9rcpwizard -- cadences configuration program."), std::string::npos) << usage;
  EXPECT_NE(usage.find("--global, -g"), std::string::npos) << usage;
  EXPECT_EQ(usage.find("v2.1"), std::string::npos) << usage;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Run("--bogus", &status).find("q9rcpwizard: arguments error: "), 0u);
  EXPECT_EQ(status, 1);
}

TEST_F(CpWizardScreen, DialogMissing) {
  ASSERT_TRUE(Analog({}));
  const std::string line = "Error: 'dialog' not found! Have you read the installation instructions?\n";
  int status = -1;
  EXPECT_EQ(Run("", &status, "PATH=/nonexistent"), line);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Run("--global", &status, "PATH=/nonexistent"), line);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(ReadFile(Zcp()), kDefaults);
}

TEST_F(CpWizardScreen, OnlyE1Boards) {
  ASSERT_TRUE(StartEmulator());
  Launch();
  Answer(" Sem placas analógicas. ", {"Enter"});
  EXPECT_EQ(End(), 1);
  Launch({"--global"});
  EXPECT_EQ(End(), 0);
  EXPECT_NE(mPane->Screen().find(" Inicializando... "), std::string::npos) << mPane->Screen();
  EXPECT_EQ(mPane->Screen().find("analógicas"), std::string::npos) << mPane->Screen();
}

// Back from the board menu to the welcome box; an empty first number shows
// the form again with the values it had (not those just typed).
TEST_F(CpWizardScreen, BackAndTheNumbersForm) {
  ASSERT_TRUE(Analog({}));
  Launch();
  Answer(" Bem-vindo! ", {"Enter"});
  Answer(" Escolha a placa. ", {"Tab", "Enter"});
  Answer(" Bem-vindo! ", {"Enter"});
  Answer(" Escolha a placa. ", {"Enter"});
  Answer(" Escolha o canal da placa. ", {"Enter"});
  Answer(" Informe os números a discar. ", {"Down"});
  mPane->Type("98765");
  ASSERT_TRUE(mPane->WaitFor("98765", kScreenMs));
  mPane->Keys({"Enter"});
  ASSERT_TRUE(Shows(" Informe os números a discar. ", "98765")) << mPane->Screen();
  mPane->Keys({"Escape"});
  EXPECT_EQ(End(), 3);
  EXPECT_EQ(ReadFile(Zcp()), kDefaults);
}

// The four kinds measured and stored; an application then places calls on
// the same line with call progress reading the file.
TEST_F(CpWizardScreen, FullRunAndCallProgress) {
  // Intervals of 800 ms or more: a tolerance of 160 ms, for a loaded machine.
  ASSERT_TRUE(Analog({"analog_dialtone 0 1000,1000", "analog_number 0 1234 tone 1000,4000",
                      "analog_number 0 22 tone 1500,1500", "analog_number 0 33 tone 800,2000"}));
  Launch();
  UpToTheNumbers("1234", "22", "33");
  Measured("Ocupação (dial tone)");
  Measured("Chamando (ringback)");
  Measured("Ocupado (busy)");
  Measured("Ocupado rápido (fast busy)");
  Answer(" Parabéns! ", {"Enter"});
  EXPECT_EQ(End(), 0);
  EXPECT_EQ(mPane->Stderr(), "");
  const std::string zcp = ReadFile(Zcp());
  for (const char* line : {"CadenceNameA=Ocupa\347\343o\n", "CadenceTypeA=0\n", "CadenceNameB=Chamando\n",
                           "CadenceTypeB=1\n", "CadenceNameC=Ocupado\n", "CadenceTypeC=2\n",
                           "CadenceNameD=Ocupado r\341pido\n", "CadenceTypeD=3\n", "EV_CALL_SUCCESS=B\n",
                           "EV_CALL_FAIL=C,D\n"})
    EXPECT_NE(zcp.find(line), std::string::npos) << line << zcp;
  // The ringback's intervals are long: the tolerance starts at 160 ms and
  // grows by a fifth at each interval that strays more than half of it (the
  // events' host times jitter on a loaded machine).
  int repeats = 0, tolerance = 0, on = 0, off = 0;
  const size_t at = zcp.find("CadenceB=");
  ASSERT_NE(at, std::string::npos) << zcp;
  ASSERT_EQ(sscanf(zcp.c_str() + at, "CadenceB=%d,%d,%d,%d\n", &repeats, &tolerance, &on, &off), 4) << zcp;
  EXPECT_EQ(repeats, 2) << zcp;
  int grown = 160;
  while (grown < tolerance) grown += grown / 5;
  EXPECT_EQ(tolerance, grown) << zcp;
  EXPECT_LE(abs(on - 1000), tolerance) << zcp;
  EXPECT_LE(abs(off - 4000), tolerance) << zcp;

  // Call progress on the measured cadences: ringback succeeds, busy fails.
  BoardFile(4731, "TempoFlash=150\nHabilitaEventosDeCadencia=true\n");
  ASSERT_EQ(EmuBoards::Start(), "");
  LineReady();
  struct {
    const char* number;
    int event;
    int letter;
  } calls[] = {{"1234", EV_CALL_SUCCESS, 'B'}, {"22", EV_CALL_FAIL, 'C'}};
  for (const auto& call : calls) {
    SCOPED_TRACE(call.number);
    const size_t mark = tarvo_test::Received().Mark();
    ASSERT_EQ(Send(0, 1, CM_MAKE_CALL, (std::string("dest_addr=\"") + call.number + "\"").c_str()), 0);
    auto at = [&](int code) {
      return tarvo_test::Received().WaitFor(
          [&](const tarvo_test::Event& e) { return e.device == 0 && e.object == 1 && e.code == code; },
          tarvo_test::kWaitMs, mark);
    };
    // The seizure (by the dial tone, or by time: "TempoParaOcupacaoSemTom"),
    // then the call's cadence gives its event, named by the cadence event.
    EXPECT_EQ(at(EV_SEIZE_SUCCESS).code, EV_SEIZE_SUCCESS);
    EXPECT_EQ(at(call.event).code, call.event);
    for (int letter : {call.letter}) {
      const tarvo_test::Event recognised = tarvo_test::Received().WaitFor(
          [&](const tarvo_test::Event& e) {
            return e.device == 0 && e.object == 1 && e.code == EV_CADENCE_RECOGNIZED && e.addInfo == letter;
          },
          tarvo_test::kWaitMs, mark);
      EXPECT_EQ(recognised.code, EV_CADENCE_RECOGNIZED) << static_cast<char>(letter);
    }
    const size_t end = tarvo_test::Received().Mark();
    ASSERT_EQ(Send(0, 1, CM_DISCONNECT), 0);
    EXPECT_EQ(tarvo_test::Received()
                  .WaitFor([&](const tarvo_test::Event& e) { return e.object == 1 && e.code == EV_CHANNEL_FREE; },
                           tarvo_test::kWaitMs, end)
                  .code,
              EV_CHANNEL_FREE);
  }
}

// An empty third number: the fast busy dials the busy number again, is the
// busy cadence and adds nothing.
TEST_F(CpWizardScreen, EmptyThirdNumber) {
  ASSERT_TRUE(Analog({"analog_dialtone 0 1000,1000", "analog_number 0 1234 tone 2000,1000",
                      "analog_number 0 22 tone 1500,1500"}));
  Launch();
  UpToTheNumbers("1234", "22", "");
  Measured("Ocupado (busy)");
  Answer("Ocupado rápido (fast busy)", {});
  Answer(" Parabéns! ", {"Enter"});
  EXPECT_EQ(End(), 0);
  const std::string zcp = ReadFile(Zcp());
  EXPECT_NE(zcp.find("CadenceTypeC=2\n"), std::string::npos) << zcp;
  EXPECT_EQ(zcp.find("CadenceD"), std::string::npos) << zcp;
  EXPECT_NE(zcp.find("EV_CALL_FAIL=C\n"), std::string::npos) << zcp;
}

// A busy tone equal to the ringback: the repeated-cadence box, then the
// numbers form again; nothing written.
TEST_F(CpWizardScreen, BusyEqualToRingback) {
  ASSERT_TRUE(Analog({"analog_dialtone 0 1000,1000", "analog_number 0 1 tone 1500,1500",
                      "analog_number 0 2 tone 1500,1500"}));
  Launch();
  UpToTheNumbers("1", "2", "3");
  Answer("foram detectadas como sendo uma mesma", {"Enter"});
  Answer(" Informe os números a discar. ", {"Escape"});
  EXPECT_EQ(End(), 3);
  EXPECT_EQ(ReadFile(Zcp()), kDefaults);
}

}  // namespace
