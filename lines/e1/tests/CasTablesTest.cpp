// The three machines' transition strings decoded back into rows (state,
// input, conditions, actions, next state) and compared with their written
// tables; "ze1ls.cfg" for each kind.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "ZConfigReader.h"
#include "ZE1LCChannel.h"
#include "ZE1LSConfig.h"
#include "ZEL7Channel.h"
#include "ZLineSideChannel.h"

namespace {

// One expected transition. The five texts are compared as exact strings with a decoded row, so
// conditions and actions must be written the way Join writes them, separated by a comma and one
// space.
struct Row {
  const char* state;
  const char* input;
  // An empty text stands for a transition without conditions, since Join of nothing is the empty
  // string; the same goes for actions.
  const char* conditions;
  // The order counts. In the E1 LC table Ring's Ab00 row has "OnChanRelease, DisableCallProg",
  // while ClearingOut's has the two the other way round, and swapping either fails the test.
  const char* actions;
  // A state's name, or "stay" when the string holds 63 in place of a state number.
  const char* next;
};

// What is needed to read one machine's strings: the names behind the numbers, and the strings
// themselves.
struct Machine {
  // A name's position is its number in the strings, so the order is part of the encoding.
  // Inserting or removing a name renames the ones after it in the decoded rows.
  std::vector<std::string> states, inputs, conditions, actions;
  // One string for each entry of states, in the same order; ExpectTable indexes both with the same
  // i, so there must be at least as many strings as state names. The struct only points at the
  // tables and does not own them.
  const uint8_t* const* strings;
  const uint8_t* defaults;
};

// The separator is added only once s holds text, so {"A", "B"} gives "A, B" and an empty list
// gives "".
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// A number outside the list becomes text such as "?25" instead of an access past the vector's end,
// so a wrong byte shows up as a readable difference in the failing row.
std::string Name(const std::vector<std::string>& names, int i) {
  return i >= 0 && i < static_cast<int>(names.size()) ? names[i] : "?" + std::to_string(i);
}

// One string's transitions as rows of text.
std::vector<std::vector<std::string>> Decode(const Machine& m, const std::string& state, const uint8_t* s) {
  std::vector<std::vector<std::string>> rows;
  // Position of the next unread byte. Each step below moves it past exactly what it used; one byte
  // too many or too few would misread the rest of the string.
  int p = 0;
  // A transition is an input byte, any condition bytes (64 to 127), any actions (128 and up) and a
  // next-state byte. 0xFF ends the string where an input byte would stand. The guard stops after
  // 256 transitions if that mark does not come. With the EL7 names, the bytes 13, 142, 241, 0, 3
  // read as CmSeize, no condition, "SetLineOffHook, StartT 0", OffHook.
  for (int guard = 0; s[p] != 0xFF && guard < 256; ++guard) {
    const std::string input = Name(m.inputs, s[p++]);
    std::vector<std::string> conds, acts;
    while (s[p] >= 64 && s[p] < 128) conds.push_back(Name(m.conditions, s[p++] - 64));
    // Runs until a byte below 128, which is left unread because it is the next state. Conditions
    // have to come before the actions: a byte such as 70 after an action would end this loop and
    // be shown as next state "?70".
    for (;;) {
      const uint8_t b = s[p];
      // Tested before the plain actions because these codes are above 128 too. Taken as a plain
      // action, 241 would become "?113" and the timer number behind it would be read as the next
      // state.
      if (b >= 241) {
        // Codes from 243 up also take a number byte and are shown as "?P", a text that none of the
        // written tables contains, so such a code makes the comparison fail.
        acts.push_back((b == 241 ? "StartT " : b == 242 ? "StopT " : "?P ") + std::to_string(s[p + 1]));
        p += 2;
      } else if (b >= 128) {
        acts.push_back(Name(m.actions, b - 128));
        ++p;
      } else {
        break;
      }
    }
    const uint8_t next = s[p++];
    // 63 is handled before the name lookup, which would give "?63", as none of the machines has
    // that many states. The five columns follow the order of Row's fields.
    rows.push_back({state, input, Join(conds), Join(acts), next == 63 ? "stay" : Name(m.states, next)});
  }
  return rows;
}

// Puts the rows of all states, in state order, and then the default rows into one list and
// compares it with the table by position. Order is therefore checked as well: where an input has a
// row with a condition and one without, as LocalBlock's CmUnblock has, the two must stand in the
// string as they do in the table.
void ExpectTable(const Machine& m, const std::vector<Row>& table) {
  std::vector<std::vector<std::string>> decoded;
  for (size_t i = 0; i < m.states.size(); ++i) {
    auto rows = Decode(m, m.states[i], m.strings[i]);
    decoded.insert(decoded.end(), rows.begin(), rows.end());
  }
  // "default" is only a label for the first column. It is not in m.states, so these rows have to
  // be the last ones of the written table.
  auto rows = Decode(m, "default", m.defaults);
  decoded.insert(decoded.end(), rows.begin(), rows.end());
  // A fatal check, because the loop below indexes decoded with the table's size. It leaves only
  // this helper, which is enough since the tests do nothing after calling it.
  ASSERT_EQ(table.size(), decoded.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& r = table[i];
    // Non-fatal, so one run reports each row that differs, numbered from 1 over the whole table
    // with the default rows included. The inner parentheses are needed: braces do not keep the
    // preprocessor from splitting the macro's arguments at the commas.
    EXPECT_EQ((std::vector<std::string>{r.state, r.input, r.conditions, r.actions, r.next}), decoded[i])
        << "row " << i + 1;
  }
}

TEST(CasTables, EL7) {
  // OnDtmfSent has no row in this table but must keep its place as input 9. Without it byte 10
  // would be read as OnLinkRelease instead of OnFail, and the inputs after it would shift too.
  const Machine m{{"OnHook", "InternalRing", "ExternalRing", "OffHook", "Dialing", "Connected", "Flashing",
                   "RemoteBlock", "LocalBlock", "BothBlock", "Fail"},
                  {"Abcd0001", "Abcd0100", "Abcd0011", "Abcd0010", "Abcd0111", "Abcd0101", "AbcdInvalid",
                   "TOSeizeConfirm", "TOFlash", "OnDtmfSent", "OnFail", "OnLinkRelease", "CPConnect", "CmSeize",
                   "CmConnect", "CmDisconnect", "CmFlash", "CmBlock", "CmUnblock", "CmReset"},
                  {"ifLineFree", "ifChanNOTFail"},
                  {"OnSeizureStart", "EnableCallProgr", "DisableCallProg", "ResetCallProgr", "WaitingDialTone",
                   "WaitingConnect", "OnChanRelease", "OnSeizeResult", "OnConnect", "OnDisconnect", "OnRemoteBlock",
                   "OnLineSigFail", "OnSeizeFail", "SetLineOnHook", "SetLineOffHook", "SetLineBlock"},
                  ZEL7Fsm::kStateStrings,
                  ZEL7Fsm::kDefaults};
  // BothBlock's idle pattern keeps the line blocked.
  ExpectTable(m, {
      {"OnHook", "Abcd0001", "", "OnChanRelease", "stay"},
      {"OnHook", "Abcd0100", "", "OnSeizureStart", "InternalRing"},
      {"OnHook", "Abcd0011", "", "OnSeizureStart", "ExternalRing"},
      {"OnHook", "CmSeize", "", "SetLineOffHook, StartT 0", "OffHook"},
      {"InternalRing", "Abcd0011", "", "", "ExternalRing"},
      {"InternalRing", "Abcd0001", "", "OnChanRelease", "OnHook"},
      {"InternalRing", "CmDisconnect", "", "", "stay"},
      {"InternalRing", "CmConnect", "", "SetLineOffHook, OnConnect", "Connected"},
      {"ExternalRing", "Abcd0001", "", "OnChanRelease", "OnHook"},
      {"ExternalRing", "CmDisconnect", "", "", "stay"},
      {"ExternalRing", "CmConnect", "", "SetLineOffHook, OnConnect", "Connected"},
      {"OffHook", "Abcd0010", "", "StopT 0, OnSeizeResult, EnableCallProgr, WaitingConnect", "Dialing"},
      {"OffHook", "CPConnect", "", "StopT 0, DisableCallProg", "Connected"},
      {"OffHook", "CmFlash", "", "StopT 0, EnableCallProgr, WaitingDialTone, SetLineOnHook, StartT 1", "Flashing"},
      {"OffHook", "TOSeizeConfirm", "", "OnSeizeFail", "stay"},
      {"Dialing", "CPConnect", "", "DisableCallProg", "Connected"},
      {"Dialing", "CmFlash", "", "EnableCallProgr, WaitingDialTone, SetLineOnHook, StartT 1", "Flashing"},
      {"Connected", "CmFlash", "", "EnableCallProgr, WaitingDialTone, SetLineOnHook, StartT 1", "Flashing"},
      {"Flashing", "TOFlash", "", "SetLineOffHook", "OffHook"},
      {"RemoteBlock", "Abcd0001", "ifChanNOTFail", "OnChanRelease", "OnHook"},
      {"RemoteBlock", "CmBlock", "", "", "BothBlock"},
      {"RemoteBlock", "CmDisconnect", "", "DisableCallProg, SetLineOnHook", "stay"},
      {"LocalBlock", "CmUnblock", "ifLineFree", "SetLineOnHook, OnChanRelease", "OnHook"},
      {"LocalBlock", "CmUnblock", "", "SetLineOnHook", "OnHook"},
      {"LocalBlock", "Abcd0101", "", "OnRemoteBlock", "BothBlock"},
      {"LocalBlock", "CmDisconnect", "", "DisableCallProg, SetLineOnHook", "stay"},
      {"BothBlock", "Abcd0001", "", "SetLineBlock", "LocalBlock"},
      {"BothBlock", "CmUnblock", "", "", "RemoteBlock"},
      {"BothBlock", "CmDisconnect", "", "DisableCallProg, SetLineOnHook", "stay"},
      {"Fail", "Abcd0001", "", "OnChanRelease", "OnHook"},
      {"Fail", "OnLinkRelease", "ifLineFree", "OnChanRelease", "OnHook"},
      {"Fail", "OnLinkRelease", "", "SetLineOnHook", "stay"},
      {"Fail", "CmDisconnect", "", "ResetCallProgr, SetLineOnHook", "stay"},
      {"default", "Abcd0001", "", "DisableCallProg, OnDisconnect", "stay"},
      {"default", "Abcd0111", "", "DisableCallProg, OnDisconnect", "stay"},
      {"default", "Abcd0101", "", "DisableCallProg, SetLineOnHook, OnRemoteBlock", "RemoteBlock"},
      {"default", "AbcdInvalid", "", "ResetCallProgr, SetLineOnHook, OnLineSigFail", "Fail"},
      {"default", "OnFail", "", "ResetCallProgr, SetLineOnHook", "Fail"},
      {"default", "CmBlock", "ifLineFree", "DisableCallProg, SetLineBlock", "LocalBlock"},
      {"default", "CmDisconnect", "ifLineFree", "DisableCallProg, SetLineOnHook, OnChanRelease", "OnHook"},
      {"default", "CmDisconnect", "", "DisableCallProg, SetLineOnHook", "OnHook"},
      {"default", "CmReset", "", "SetLineOnHook", "Fail"},
  });
}

// Three timers appear here: 0 starts on going from RingMake to RingBreak, 1 on each way into
// Flashing, and 2 in the default CmDisconnect row. That row has no OnChanRelease; it comes in
// OnHook's TORelease row.
TEST(CasTables, LineSide) {
  const Machine m{{"OnHook", "RingMake", "RingBreak", "OffHook", "Dialing", "Connected", "Flashing", "Fail"},
                  {"Ab_00", "Ab_01", "Ab_11", "Ab_Invalid", "B_Pulse", "A_Pulse", "OnDtmfSent", "OnRelease", "OnFail",
                   "TOAbandon", "TOFlash", "TORelease", "CPSeizeSuccess", "CPConnect", "CPDisconnect", "CmSeize",
                   "CmConnect", "CmDisconnect", "CmFlash", "CmReset"},
                  {"ifAddrSignaling", "ifAnswerSupervis", "ifFarEndDiscon", "ifLineFree"},
                  {"OnSeizureStart", "OnRing", "EnableCallProgr", "DisableCallProg", "ResetCallProgr",
                   "WaitingDialTone", "OnChanRelease", "OnSeizeResult", "OnConnect", "OnDisconnect", "OnLineSigFail",
                   "SetLineOnHook", "SetLineOffHook"},
                  ZLineSideFsm::kStateStrings,
                  ZLineSideFsm::kDefaults};
  // B_Pulse depends on state and condition: in OffHook with ifAddrSignaling it gives
  // OnSeizeResult, in Dialing with ifAnswerSupervis it gives OnConnect. The first is encoded as 4,
  // 64, 135, 4.
  ExpectTable(m, {
      {"OnHook", "Ab_00", "", "OnSeizureStart, OnRing", "RingMake"},
      {"OnHook", "Ab_11", "", "SetLineOnHook", "stay"},
      {"OnHook", "CmSeize", "", "SetLineOffHook, EnableCallProgr, WaitingDialTone", "OffHook"},
      {"OnHook", "TORelease", "", "OnChanRelease", "stay"},
      {"RingMake", "Ab_01", "", "StartT 0", "RingBreak"},
      {"RingMake", "CmSeize", "", "SetLineOffHook, EnableCallProgr, OnConnect", "Connected"},
      {"RingMake", "CmConnect", "", "SetLineOffHook, EnableCallProgr, OnConnect", "Connected"},
      {"RingBreak", "Ab_00", "", "StopT 0, OnRing", "RingMake"},
      {"RingBreak", "CmSeize", "", "SetLineOffHook, EnableCallProgr, OnConnect", "Connected"},
      {"RingBreak", "CmConnect", "", "StopT 0, SetLineOffHook, EnableCallProgr, OnConnect", "Connected"},
      {"RingBreak", "TOAbandon", "", "OnChanRelease", "OnHook"},
      {"OffHook", "CPSeizeSuccess", "", "", "Dialing"},
      {"OffHook", "CPConnect", "", "", "Connected"},
      {"OffHook", "CmFlash", "", "SetLineOnHook, StartT 1", "Flashing"},
      {"OffHook", "B_Pulse", "ifAddrSignaling", "OnSeizeResult", "Dialing"},
      {"Dialing", "CPConnect", "", "", "Connected"},
      {"Dialing", "B_Pulse", "ifAnswerSupervis", "OnConnect", "Connected"},
      {"Dialing", "CmFlash", "", "SetLineOnHook, StartT 1", "Flashing"},
      {"Connected", "CmFlash", "", "SetLineOnHook, StartT 1", "Flashing"},
      {"Flashing", "TOFlash", "", "SetLineOffHook", "OffHook"},
      {"Fail", "Ab_01", "", "OnChanRelease", "OnHook"},
      {"Fail", "OnRelease", "ifLineFree", "OnChanRelease", "OnHook"},
      {"Fail", "OnRelease", "", "SetLineOnHook", "stay"},
      {"Fail", "CmDisconnect", "", "SetLineOnHook", "stay"},
      {"default", "Ab_Invalid", "", "ResetCallProgr, SetLineOnHook, OnLineSigFail", "Fail"},
      {"default", "OnFail", "", "ResetCallProgr, SetLineOnHook", "Fail"},
      {"default", "Ab_11", "ifFarEndDiscon", "DisableCallProg, OnDisconnect", "stay"},
      {"default", "CmDisconnect", "", "SetLineOnHook, StartT 2", "OnHook"},
      {"default", "CmReset", "", "SetLineOnHook", "Fail"},
  });
}

// Release takes two routes here. A default Ab00 with ifDisconnectConfirm goes to ClearingIn
// without OnChanRelease, which then comes with CmDisconnect; without the condition the channel is
// released at once. A CmDisconnect without ifLineFree passes through ClearingOut until Ab00
// arrives.
TEST(CasTables, E1LC) {
  // The lists cannot be shared between the machines: action byte 140 is SetLineOnHook here,
  // SetLineOffHook for the line side and OnSeizeFail for EL7. ResetCallProgr has no row but holds
  // number 4; without it 133 would read as OnChanRelease instead of WaitingDialTone.
  const Machine m{{"Idle", "Ring", "Seizure", "Dialing", "RingIntern", "Connected", "Flashing", "ClearingIn",
                   "ClearingOut", "RemoteBlock", "LocalBlock", "BothBlock", "Fail"},
                  {"Ab00", "Ab01", "Ab11", "AbInvalid", "TOFlash", "OnFail", "OnLinkRelease", "CPSeizeSuccess",
                   "CPCallSuccess", "CPCallFail", "CmSeize", "CmConnect", "CmDisconnect", "CmFlash", "CmBlock",
                   "CmUnblock", "CmReset"},
                  {"ifLineFree", "ifDisconnectConfirm"},
                  {"OnSeizureStart", "OnRing", "EnableCallProgr", "DisableCallProg", "ResetCallProgr",
                   "WaitingDialTone", "OnChanRelease", "OnSeizeResult", "OnConnect", "OnDisconnect", "OnRemoteBlock",
                   "OnLineSigFail", "SetLineOnHook", "SetLineOffHook", "SetLineBlock"},
                  ZE1LCFsm::kStateStrings,
                  ZE1LCFsm::kDefaults};
  // BothBlock's idle pattern keeps the line blocked.
  ExpectTable(m, {
      {"Idle", "Ab00", "", "OnChanRelease", "stay"},
      {"Idle", "CmDisconnect", "", "", "stay"},
      {"Idle", "Ab01", "", "EnableCallProgr, OnSeizureStart, OnRing", "Ring"},
      {"Idle", "CmSeize", "", "SetLineOffHook, EnableCallProgr, WaitingDialTone", "Seizure"},
      {"Ring", "Ab00", "", "OnChanRelease, DisableCallProg", "Idle"},
      {"Ring", "CmConnect", "", "SetLineOffHook, DisableCallProg, OnConnect", "Connected"},
      {"Seizure", "CPSeizeSuccess", "", "OnSeizeResult", "Dialing"},
      {"Seizure", "CmFlash", "", "SetLineOnHook, StartT 0", "Flashing"},
      {"Dialing", "Ab01", "", "DisableCallProg, OnConnect", "Connected"},
      {"Dialing", "CPCallSuccess", "", "DisableCallProg", "RingIntern"},
      {"Dialing", "CPCallFail", "", "DisableCallProg", "ClearingIn"},
      {"Dialing", "CmFlash", "", "SetLineOnHook, StartT 0", "Flashing"},
      {"RingIntern", "Ab01", "", "OnConnect", "Connected"},
      {"Connected", "CmFlash", "", "SetLineOnHook, StartT 0", "Flashing"},
      {"Flashing", "TOFlash", "", "SetLineOffHook, EnableCallProgr, WaitingDialTone", "Seizure"},
      {"ClearingIn", "CmDisconnect", "ifLineFree", "DisableCallProg, SetLineOnHook, OnChanRelease", "Idle"},
      {"ClearingIn", "CmDisconnect", "", "DisableCallProg, SetLineOnHook", "ClearingOut"},
      {"ClearingOut", "Ab00", "", "DisableCallProg, OnChanRelease", "Idle"},
      {"ClearingOut", "CmDisconnect", "", "", "stay"},
      {"RemoteBlock", "Ab00", "", "OnChanRelease", "Idle"},
      {"RemoteBlock", "CmBlock", "", "", "BothBlock"},
      {"LocalBlock", "CmUnblock", "ifLineFree", "SetLineOnHook, OnChanRelease", "Idle"},
      {"LocalBlock", "CmUnblock", "", "SetLineOnHook", "Idle"},
      {"LocalBlock", "Ab11", "", "OnRemoteBlock", "BothBlock"},
      {"LocalBlock", "CmDisconnect", "", "DisableCallProg, SetLineOnHook", "stay"},
      {"BothBlock", "Ab00", "", "SetLineBlock", "LocalBlock"},
      {"BothBlock", "CmUnblock", "", "", "RemoteBlock"},
      {"BothBlock", "CmDisconnect", "", "DisableCallProg, SetLineOnHook", "stay"},
      {"Fail", "Ab00", "", "OnChanRelease, DisableCallProg", "Idle"},
      {"Fail", "OnLinkRelease", "ifLineFree", "OnChanRelease, DisableCallProg", "Idle"},
      {"Fail", "OnLinkRelease", "", "SetLineOnHook", "stay"},
      {"Fail", "CmDisconnect", "", "SetLineOnHook", "stay"},
      {"Fail", "AbInvalid", "", "", "stay"},
      {"default", "Ab00", "ifDisconnectConfirm", "DisableCallProg, OnDisconnect", "ClearingIn"},
      {"default", "Ab00", "", "DisableCallProg, OnDisconnect, SetLineOnHook, OnChanRelease", "Idle"},
      {"default", "CPCallFail", "ifLineFree", "DisableCallProg, SetLineOnHook, OnChanRelease", "Idle"},
      {"default", "CPCallFail", "", "DisableCallProg, SetLineOnHook", "ClearingOut"},
      {"default", "Ab11", "", "DisableCallProg, SetLineOnHook, OnRemoteBlock", "RemoteBlock"},
      {"default", "AbInvalid", "", "DisableCallProg, SetLineOnHook, OnLineSigFail", "Fail"},
      {"default", "OnFail", "", "DisableCallProg, SetLineOnHook", "Fail"},
      {"default", "CmBlock", "ifLineFree", "DisableCallProg, SetLineBlock", "LocalBlock"},
      {"default", "CmDisconnect", "ifLineFree", "DisableCallProg, SetLineOnHook, OnChanRelease", "Idle"},
      {"default", "CmDisconnect", "", "DisableCallProg, SetLineOnHook", "ClearingOut"},
      {"default", "OnLinkRelease", "", "DisableCallProg, SetLineOnHook, OnChanRelease", "Idle"},
      {"default", "CmReset", "", "DisableCallProg, SetLineOnHook", "Fail"},
  });
}

}  // namespace

namespace {

// "ze1ls.cfg" read for each kind: defaults, the short limit dropped when
// not below the long one, booleans in any case, E1 LC's clamped flash.
TEST(Ze1lsConfig, ValuesOfEachKind) {
  // Each row is a file's text, the kind it is parsed for and the four values expected. "yes"
  // counts as false even though the default is true, and a FlashTime of -5 gives the default 500.
  // E1 LC keeps the flash within 200 to 600, so 150 becomes 200 and 900 becomes 600, while EL7
  // takes 700 as it is.
  const struct {
    const char* text;
    ZE1LSConfig::Kind kind;
    uint32_t shortMs, longMs, flash;
    bool address;
  } rows[] = {
      {"", ZE1LSConfig::kLineSide, 0, 300, 500, true},
      {"ShortSignalingTime=400\nLongSignalingTime=300\n", ZE1LSConfig::kLineSide, 0, 300, 500, true},
      {"ShortSignalingTime=100\nLongSignalingTime=300\nUseAddressSignaling=FALSE\n", ZE1LSConfig::kLineSide, 100,
       300, 500, false},
      {"UseAddressSignaling=yes\nFlashTime=-5\n", ZE1LSConfig::kLineSide, 0, 300, 500, false},
      {"FlashTime=700\n", ZE1LSConfig::kEL7, 0, 300, 700, true},
      {"", ZE1LSConfig::kE1LC, 0, 300, 400, true},
      {"FlashTime=150\n", ZE1LSConfig::kE1LC, 0, 300, 200, true},
      {"FlashTime=900\n", ZE1LSConfig::kE1LC, 0, 300, 600, true},
      {"FlashTime=250\n", ZE1LSConfig::kE1LC, 0, 300, 250, true},
  };
  // Numbers the files, so that each row reads one of its own and no keys of an earlier row.
  int n = 0;
  for (const auto& r : rows) {
    const std::string path = ::testing::TempDir() + "ze1ls" + std::to_string(n++) + ".cfg";
    FILE* f = fopen(path.c_str(), "w");
    // Fatal, since fputs must not be given a null stream.
    ASSERT_NE(nullptr, f);
    // For an empty text this leaves an empty file, so those rows check the defaults with a file
    // that exists but has no keys.
    fputs(r.text, f);
    // The text may still be in the stream's buffer; closing writes it out before the reader opens
    // the file.
    fclose(f);
    ZConfigReader reader;
    reader.LoadFile(path.c_str(), false);
    // The kind matters even without keys: the same empty text gives a flash of 500 for the line
    // side and 400 for E1 LC.
    const ZE1LSConfig c = ZE1LSConfig::Parse(reader, r.kind);
    EXPECT_EQ(r.shortMs, c.ShortSignalingTime) << r.text;
    EXPECT_EQ(r.longMs, c.LongSignalingTime) << r.text;
    EXPECT_EQ(r.flash, c.FlashTime) << r.text;
    EXPECT_EQ(r.address, c.UseAddressSignaling) << r.text;
  }
}

}  // namespace
