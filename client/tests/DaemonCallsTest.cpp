// Calls of every kind through zserver-daemon and libq9r-client, each
// against the same application (q9rcalls) on libq9r-server in process, on
// the same emulated boards: the same command results, the same events per
// channel and the same measures, and what each kind must show (the played
// file in the recording, the message as gammu reads it, sipp's call).
#include <arpa/inet.h>
#include <poll.h>

#include <functional>
#include <map>
#include <sstream>

#include "../../lines/gsm/tests/GsmPeers.h"
#include "ClientSupport.h"
#include "DaemonFixture.h"

namespace {

using client_test::Hex;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;

struct Case;
// googletest finds this overload through Case's namespace when it prints a parameter; without it a
// failing test would show the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os);

// One run of q9rcalls: results and values in order, events per channel.
struct Transcript {
  std::string output;
  std::vector<std::string> lines;
  // Keyed by channel, so the order within a channel is kept and the interleaving between channels
  // is lost. Two runs whose channels merely interleave differently still compare equal.
  std::map<std::string, std::vector<std::string>> events;
  // Stays empty when the program stops before printing its end line, which then fails the test's
  // comparison with "end ok".
  std::string end;
  // The events of a channel ("1/0") joined by new lines.
  std::string Of(const std::string& channel) const {
    std::string out;
    // A channel without events gives an empty string, in which a check's search finds nothing.
    auto e = events.find(channel);
    if (e != events.end())
      for (const std::string& line : e->second) out += line + "\n";
    return out;
  }
};

// Sorts lines by prefix: "event 1/0: EV_CONNECT" has its colon at 9, so the key is the 3
// characters from 6, "1/0", and the rest is the event. Lines with other prefixes remain only in
// the output, for failure messages.
Transcript Parse(const std::string& output) {
  Transcript r;
  r.output = output;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 6, "event ") == 0) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) r.events[line.substr(6, colon - 6)].push_back(line.substr(colon + 2));
    } else if (line.compare(0, 7, "result ") == 0 || line.compare(0, 6, "value ") == 0) {
      r.lines.push_back(line);
    } else if (line.compare(0, 4, "end ") == 0) {
      r.end = line;
    }
  }
  return r;
}

// Declared ahead because Case's functions take it by reference while its own base is parameterised
// by Case.
class DaemonCalls;

// A kind of call: its boards and files, q9rcalls' arguments (a run's
// recording named by %RUN%), the far end of each run and what both runs
// must show.
struct Case {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Called once per test, before the emulator starts; both runs then share what it wrote.
  std::function<std::string(DaemonCalls&)> prepare;  // the boards' configuration text
  std::vector<std::string> args;
  bool sipp;
  // Called after each run, with run "server" and then "client". A fatal assertion inside leaves
  // only this function, not the test.
  std::function<void(DaemonCalls&, const Transcript&, const std::string& run)> check;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Case's functions are not members, so the helpers they call are made public here; the steps of a
// run stay protected.
class DaemonCalls : public zserver_test::DaemonTest, public ::testing::WithParamInterface<Case> {
 public:
  // A SIM's SUBMITs as the emulated network took them, one a line.
  std::vector<std::string> Submits(const std::string& number) {
    std::istringstream in(Control("gsm_net " + number + " submits"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  using EmuBoards::BoardFile;
  using EmuBoards::ConfigDir;
  using EmuBoards::Example;

 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    const char* old = getenv("TSAN_OPTIONS");
    // Options are joined with a colon so that those already set survive: "a=1" becomes
    // "a=1:suppressions=...". The old value is copied before setenv, which may invalidate the
    // pointer from getenv.
    const std::string value = std::string(old ? old : "") + (old && *old ? ":" : "") + "suppressions=" +
                              tarvo_test::SourcePath("client/tests/tsan-calls.supp");
    setenv("TSAN_OPTIONS", value.c_str(), 1);
  }
  // Runs the program once with the given library path, which alone decides the library it loads,
  // and parses what it prints. The timeout ends a hung run, which then lacks its end line.
  Transcript Calls(const std::string& libraries, const std::string& run) {
    std::string command = "LD_LIBRARY_PATH=" + libraries + " timeout 280 " + tarvo_test::BuildProgram("q9rcalls");
    for (std::string a : GetParam().args) {
      // Each search restarts at the beginning, so the inserted text must not contain the
      // placeholder or the loop would never end. In the "client" run "rec-%RUN%.wav" becomes
      // "rec-client.wav".
      for (size_t at; (at = a.find("%RUN%")) != std::string::npos;) a.replace(at, 5, run);
      for (size_t at; (at = a.find("%ROOT%")) != std::string::npos;) a.replace(at, 6, RootPath(""));
      // Single quotes keep the shell from splitting or expanding an argument, which therefore must
      // not contain one itself.
      command += " '" + a + "'";
    }
    std::unique_ptr<tarvo_test::Child> sipp;
    // Started before the program, as the call needs a far end already listening.
    if (GetParam().sipp) sipp = StartSipp();
    Transcript r = Parse(zserver_test::Output(command + " 2>&1"));
    if (sipp) {
      EXPECT_EQ(0, sipp->Wait(90000)) << "sipp, " << run << ":\n" << ReadFile(RootPath("/sipp.err"));
    }
    return r;
  }
  // sipp answering the gateway's call at 127.0.0.2:5060 (its audio echoed),
  // once its socket is bound.
  static std::unique_ptr<tarvo_test::Child> StartSipp() {
    // exec puts sipp in the shell's place, so the child's exit status is sipp's own. With -m 1 it
    // exits after one call.
    const std::string command = "exec sipp -sf " + tarvo_test::SourcePath("ZVoIP/ZGw/tests/scenarios/outgoing.xml") +
                                " 127.0.0.1:5060 -i 127.0.0.2 -p 5060 -mp 6000 -rtp_echo -m 1 -nostdin -timeout 60"
                                " -timeout_error -trace_err -error_file " +
                                RootPath("/sipp.err") + " >/dev/null 2>&1";
    std::unique_ptr<tarvo_test::Child> sipp(new tarvo_test::Child({"/bin/sh", "-c", command}));
    in_addr a = {};
    inet_pton(AF_INET, "127.0.0.2", &a);
    char key[32];
    // The kernel lists a socket's address as the hexadecimal of its in-memory word: on a
    // little-endian machine " 0200007F:13C4 ", 13C4 being 5060. The spaces make the whole field
    // match.
    snprintf(key, sizeof key, " %08X:%04X ", static_cast<unsigned>(a.s_addr), 5060);
    bool bound = false;
    // poll without descriptors is just a 10 ms sleep, so this waits for about a minute at most.
    for (int waited = 0; waited < 60000 && !bound; waited += 10, poll(nullptr, 0, 10))
      bound = ReadFile("/proc/net/udp").find(key) != std::string::npos;
    EXPECT_TRUE(bound) << "sipp did not start";
    return sipp;
  }
};

// The A-law samples of a recording (behind its 58-byte header) hold the
// reference's, sample for sample, and nothing but silence after them.
void HoldsTheFile(const std::string& recording, const std::string& reference) {
  ASSERT_TRUE(tarvo_test::FileExists(recording)) << recording;
  const std::string rec = ReadFile(recording);
  ASSERT_GT(rec.size(), 58u);
  const std::string data = rec.substr(58);
  const std::string ref = ReadFile(reference);
  ASSERT_GT(ref.size(), 1024u);
  const size_t mid = ref.size() / 2;
  // The middle slice gives the alignment, whatever precedes the file in the recording. With 8000
  // samples the slice starts at 4000; found at 4600, the file starts at 600. The size check above
  // keeps all 256 samples inside the reference.
  const size_t found = data.find(ref.substr(mid, 256));
  ASSERT_NE(std::string::npos, found) << "the middle of the file is not in " << recording;
  // Without this the unsigned subtraction below would wrap when the recording misses the file's
  // start.
  ASSERT_GE(found, mid);
  const size_t at = found - mid;
  // Keeps the tail's length below from wrapping when the recording ends early.
  ASSERT_LE(at + ref.size(), data.size());
  EXPECT_EQ(Hex(ref), Hex(data.substr(at, ref.size())));
  EXPECT_EQ(std::string(data.size() - at - ref.size(), '\xD5'), data.substr(at + ref.size()));
}

const char kSmsText[] = "Ola pelo servidor";
const char kGsm00[] = "+5511990000100", kGsm10[] = "+5511990000200", kGsm11[] = "+5511990000201";

const Case kCases[] = {
    {"isdn",
     [](DaemonCalls& t) {
       t.BoardFile(4721, ReadFile(t.Example("4721.zsw")));
       t.BoardFile(4722, ReadFile(t.Example("4722.zsw")));
       return ReadFile(t.Example("two-e1-isdn.conf"));
     },
     {"isdn", "%RUN%"}, false,
     [](DaemonCalls&, const Transcript& r, const std::string&) {
       EXPECT_NE(std::string::npos, r.Of("0/0").find("EV_CONNECT")) << r.output;
       // The call may arrive on any channel of board 1, so all of them are searched for an event
       // beginning with this text.
       bool called = false;
       for (const auto& channel : r.events)
         if (channel.first.compare(0, 2, "1/") == 0)
           for (const std::string& e : channel.second)
             called |= e.find("EV_NEW_CALL (AddInfo 0) dest_addr=\"1234\"") == 0;
       EXPECT_TRUE(called) << r.output;
     }},
    {"r2_play_and_record",
     [](DaemonCalls& t) {
       const std::string file = RootPath("/played.wav");
       // A one-second sweep keeps changing pitch, so the slice HoldsTheFile looks for does not
       // recur as it would in a steady tone.
       zserver_test::Output("sox -n -r 8000 -c 1 -e a-law " + file + " synth 1 sine 300-3400");
       // The same samples without a header, for comparing byte by byte.
       zserver_test::Output("sox " + file + " -t al " + RootPath("/played.al"));
       return ReadFile(t.Example("two-e1.conf"));
     },
     {"r2audio", "%ROOT%/played.wav", "%ROOT%/played.al", "%ROOT%/rec-%RUN%.wav"}, false,
     [](DaemonCalls&, const Transcript& r, const std::string& run) {
       EXPECT_NE(std::string::npos, r.output.find("value heard the file's end: yes")) << r.output;
       EXPECT_NE(std::string::npos, r.Of("0/0").find("EV_END_OF_STREAM (AddInfo 0)")) << r.output;
       HoldsTheFile(RootPath("/rec-" + run + ".wav"), RootPath("/played.al"));
     }},
    {"gsm_call_and_sms",
     [](DaemonCalls& t) {
       t.BoardFile(4751, "PIN0=1234\n");
       t.BoardFile(4752, "EnableCallHold=true\n");
       // gsm.conf's PCI boards only.
       std::string conf = ReadFile(t.Example("gsm.conf"));
       const size_t usb = conf.find("\n[usb]"), gsm = conf.find("\n[gsm]");
       EXPECT_LT(usb, gsm);
       // EXPECT_LT does not stop the function, so the guard keeps the unsigned length from
       // wrapping when the sections are out of order.
       if (usb < gsm) conf.erase(usb, gsm - usb);
       std::string out;
       std::istringstream in(conf);
       // Drops the remaining lines that mention the removed section's device.
       for (std::string line; std::getline(in, line);)
         if (line.find("usb0") == std::string::npos) out += line + "\n";
       return out;
     },
     {"gsm", kGsm11, kGsm10}, false,
     [](DaemonCalls& t, const Transcript& r, const std::string& run) {
       EXPECT_NE(std::string::npos, r.Of("1/1").find("EV_SMS_DATA (AddInfo 0) record " + Hex(kSmsText) + "00"))
           << r.output;
       EXPECT_NE(std::string::npos, r.Of("1/0").find(std::string("orig_addr=\"") + kGsm00 + "\"")) << r.output;
       // The network took one SUBMIT per run: gammu reads the last.
       const std::vector<std::string> pdus = t.Submits("+5511990000101");
       // The emulator outlives both runs, so its list grows from one to two. The assertion also
       // protects back() from an empty list.
       ASSERT_EQ(run == "server" ? 1u : 2u, pdus.size());
       EXPECT_EQ(std::string(kGsm11) + "|" + kSmsText + "|Default_No_Compression|-1|0|-1|0",
                 gsm_test::Gammu(pdus.back(), gsm_test::ScratchDir()));
     }},
    {"fxs_calls_fxo",
     [](DaemonCalls& t) {
       t.BoardFile(4731, "TempoFlash=150\n");
       t.BoardFile(4741, "FlashThresholdTime=100\n");
       WriteFile(t.ConfigDir() + "zcp.cfg", ReadFile(t.Example("zcp.cfg")) + "NumeroRingsParaNotificao=1\n");
       return ReadFile(t.Example("analog.conf"));
     },
     {"analog"}, false,
     [](DaemonCalls&, const Transcript& r, const std::string&) {
       // Position 0 means the channel's very first event is the seizure.
       EXPECT_EQ(0u, r.Of("0/1").find("EV_SEIZURE_START")) << r.output;
       EXPECT_NE(std::string::npos, r.Of("0/1").find("EV_NEW_CALL")) << r.output;
       EXPECT_NE(std::string::npos, r.Of("1/7").find("EV_CONNECT")) << r.output;
     }},
    {"sip_call_to_sipp",
     [](DaemonCalls& t) {
       t.BoardFile(4741, ReadFile(t.Example("4741.zsw")));
       WriteFile(t.ConfigDir() + "zvoip.cfg", ReadFile(t.Example("zvoip.cfg")));
       return ReadFile(t.Example("e1gw-sip.conf"));
     },
     {"sip"}, true,
     [](DaemonCalls&, const Transcript& r, const std::string&) {
       EXPECT_NE(std::string::npos, r.Of("0/30").find("EV_CONNECT")) << r.output;
     }},
};

}  // namespace

// The in-process run comes first and ends before the daemon starts; both use the one emulator.
// Each run must pass its own check, and then the two transcripts must match.
TEST_P(DaemonCalls, SameAsInProcess) {
  const Case& c = GetParam();
  ASSERT_TRUE(StartEmulator(c.prepare(*this)));
  const Transcript inProcess = Calls(tarvo_test::PluginDir(), "server");
  ASSERT_EQ("end ok", inProcess.end) << inProcess.output;
  {
    SCOPED_TRACE("in process");
    c.check(*this, inProcess, "server");
  }
  ASSERT_TRUE(StartDaemon());
  // The loader takes the first match, so the client directory must precede the common one, which
  // serves the remaining libraries.
  const Transcript throughDaemon = Calls(tarvo_test::PluginDir() + "/client:" + tarvo_test::PluginDir(), "client");
  ASSERT_EQ("end ok", throughDaemon.end) << throughDaemon.output;
  {
    SCOPED_TRACE("through the daemon");
    c.check(*this, throughDaemon, "client");
  }
  EXPECT_EQ(inProcess.lines, throughDaemon.lines) << inProcess.output << "----\n" << throughDaemon.output;
  EXPECT_EQ(inProcess.events, throughDaemon.events) << inProcess.output << "----\n" << throughDaemon.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DaemonCalls, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
