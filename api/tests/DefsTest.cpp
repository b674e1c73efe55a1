// The definition tables through the exported lookups.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ZBaseException.h"
#include "ZProtocolDefs.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

namespace {

// Builds a new manager before each TEST_F and clears the global afterwards, so no test sees tables
// changed by another. The plain TEST cases further down run without it.
class DefsTest : public ::testing::Test {
 protected:
  void SetUp() override { ProtocolDefsManager = new ZProtocolDefsManager; }
  void TearDown() override {
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
  }
};

// Handler is compared as an untyped pointer, so the function's address is cast once here.
void* const kDefault = (void*)&ZProtocolDefs::CmdNotAvailable;

// The first three fields are the lookup key, the rest the expected entry. For events, code is the
// message number and ref the API event it raises: message 129 gives EV_SEIZURE on zdtE1 but
// EV_CONNECT on zdtFXO.
struct Row {
  int type, isEvent, code;
  unsigned ref, length, dsp, paramSize, scope;
  const char* name;
};

// Representative rows of every family and of the common part.
const Row kRows[] = {
    // E1 commands (any E1-family type)
    {zdtE1, 0, CM_SEIZE, 1, 13, 0, 21, zcdChannel, "CM_SEIZE"},
    {zdtE1Hvx, 0, CM_SEIZE, 1, 13, 0, 21, zcdChannel, "CM_SEIZE"},
    {zdtFXS, 0, CM_END_OF_NUMBER, 10, 2, 0, 0, zcdChannel, "CM_FIM_DE_NUMERO"},
    {zdtE1, 0, CM_SEND_SIP_DATA, 0, 0, 0, 252, zcdChannel, "CM_SEND_SIP_DATA"},
    {zdtPR, 0, CM_USER_INFORMATION_EX, 0, 0, 0, 264, zcdChannel, "CM_USER_INFORMATION_EX"},
    {zdtE1GW, 0, CM_RECV_FROM_CTBUS, 64, 6, 0, 12, zcdDevice, "CM_RECV_FROM_CTBUS"},
    {zdtE1FXSHvx, 0, CM_ISDN_ENABLE_LINK, 0, 0, 0, 0, zcdDevice, "CM_ISDN_ENABLE_LINK"},
    {zdtGWIP, 0, CM_MIXER_CTBUS, 63, 5, 1, 12, zcdMixer, "CM_MIXER_CTBUS"},
    // command 163: no name, channel scope
    {zdtE1, 0, 163, 0, 0, 0, 0, zcdChannel, ""},
    {zdtFXO, 0, 163, 0, 0, 0, 0, zcdChannel, ""},
    // E1 events
    {zdtE1, 1, 129, EV_SEIZURE, 23, 0, 44, zcdChannel, "EV_SEIZURE"},
    {zdtE1IP, 1, 132, EV_CONNECT, 2, 0, 0, zcdChannel, "EV_CONNECT_REQUEST"},
    {zdtE1, 1, 150, EV_CALL_SUCCESS, 2, 0, 0, zcdChannel, "EV_CALL_SUCCESS"},
    {zdtE1, 1, 230, 230, 0, 0, 0, zcdFrame, "HDLC_DATA_IND"},
    {zdtE1, 1, 212, 212, 34, 0, 0, zcdDevice, "CLH_CONTADORES_ERRO"},
    // FX family
    {zdtFXO, 0, CM_SEIZE, 1, 2, 0, 21, zcdChannel, "CM_SEIZE"},
    {zdtFXOVoIP, 0, CM_DISABLE_HIGH_IMP_EVENTS, 58, 2, 0, 0, zcdChannel, "CM_DISABLE_HIGH_IMP_EVENTS"},
    {zdtFXO, 1, 129, EV_CONNECT, 2, 0, 0, zcdChannel, "EV_CONNECT"},
    {zdtFXO, 1, 202, EV_SEIZURE, 3, 0, 44, zcdChannel, "EV_SEIZURE"},
    {zdtFXO, 1, 16, EV_SIP_REGISTER_INFO, 0, 0, 0, zcdDevice, "EV_SIP_REGISTER_INFO"},
    // GSM family
    {zdtGSM, 0, CM_RECV_FROM_CTBUS, 89, 6, 0, 12, zcdDevice, "CM_RECV_FROM_CTBUS"},
    {zdtGSMUSBHvx, 0, CM_SIM_CARD_SELECT, 0, 0, 0, 0, zcdChannel, "CM_SIM_CARD_SELECT"},
    {zdtGSMHvx, 1, 189, EV_RECV_FROM_MODEM, 0, 0, 0, zcdChannel, "RECV_BLK_FROM_MODEM"},
    {zdtGSMUSB, 1, 186, 0, 3, 1, 0, zcdDevice, "CLH_ID_PLACA_ANA"},
    // conference family
    {zdtConf, 0, CM_RECV_FROM_CTBUS, 64, 6, 0, 12, zcdDevice, "CM_RECV_FROM_CTBUS"},
    {zdtConf, 0, CM_ADD_TO_CONF, 73, 4, 1, 1, zcdMixer, "CM_ADD_TO_CONF"},
    {zdtConf, 1, 227, EV_HARDWARE_FAIL, 3, 0, 1, zcdDevice, "EV_HARDWARE_FAIL"},
    // common part, in every family
    {zdtE1, 0, CM_MIXER, 63, 6, 1, 12, zcdMixer, "CM_MIXER"},
    {zdtConf, 0, CM_SEND_DTMF, 50, 3, 1, 1, zcdChannel, "CM_SEND_DTMF"},
    {zdtGSM, 0, CM_PLAY_FROM_STREAM, 0, 10, 1, (unsigned)sizeof(Q9R_STREAM_BUFFER), zcdAudio,
     "CM_PLAY_FROM_STREAM"},
    {zdtFXO, 0, CM_INTERNAL_PLAY, 0, 18, 1, (unsigned)sizeof(Q9R_INTERNAL_PLAY), zcdAudio,
     "CM_INTERNAL_PLAY"},
    {zdtE1, 0, CM_PLAY_FROM_STREAM_EX, 0, 14, 1, (unsigned)sizeof(Q9R_STREAM_BUFFER_EX), zcdAudio,
     "CM_PLAY_FROM_STREAM_EX"},
    {zdtE1, 0, CM_INTERNAL_PLAY_EX, 0, 22, 1, (unsigned)sizeof(Q9R_INTERNAL_PLAY_EX), zcdAudio,
     "CM_INTERNAL_PLAY_EX"},
    {zdtE1, 0, CM_ADD_STREAM_BUFFER, 0, 10, 1, (unsigned)sizeof(Q9R_STREAM_BUFFER), zcdAudio,
     "CM_ADD_STREAM_BUFFER"},
    {zdtFXO, 1, 204, 0, 3, 0, 0, zcdMixer, "EV_END_OF_BEEP"},
    {zdtConf, 1, 206, 0, 1, 1, 0, zcdDevice, "EV_BUFFER_UNDERRUN"},
    // never defined: code 0 and an empty name
    {zdtE1, 0, 3, 0, 0, 0, 0, 0, ""},
    {zdtConf, 0, CM_SEIZE, 0, 0, 0, 0, 0, ""},
    {13, 0, CM_SEIZE, 0, 0, 0, 0, 0, ""},
    {13, 1, 129, 0, 0, 0, 0, 0, ""},
    // entry 0
    {zdtE1, 0, 0, 0, 0, 0, 0, 0, "ZERO_UNDEFINED"},
};

// The type is part of the key because one code can differ between families: CM_SEIZE has Length 13
// for zdtE1 and 2 for zdtFXO.
TEST_F(DefsTest, RowsOfEveryFamily) {
  for (const Row& r : kRows) {
    // All rows fail at the same source lines, so the trace is what tells which row it was.
    SCOPED_TRACE("type " + std::to_string(r.type) + " event " + std::to_string(r.isEvent) +
                 " code " + std::to_string(r.code));
    const Q9R_CMD_DEF* d = q9rGetCmdDef(r.type, r.isEvent, r.code);
    // An undefined code within range still yields an entry, never null. The assertion guards the
    // dereferences below and ends the whole test, leaving later rows unchecked.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->RefCode, r.ref);
    EXPECT_EQ(d->Length, r.length);
    EXPECT_EQ(d->DspIndex, r.dsp);
    EXPECT_EQ(d->ParamSize, r.paramSize);
    EXPECT_EQ(d->Scope, r.scope);
    // EXPECT_STREQ tells null from "", so an entry without a name must still point to an empty
    // string.
    EXPECT_STREQ(d->Name, r.name);
    // Commands carry the default handler even where nothing is defined, as for type 13; event
    // entries carry none.
    if (!r.isEvent) {
      EXPECT_EQ(d->Handler, kDefault);
    } else {
      EXPECT_EQ(d->Handler, nullptr);
    }
  }
}

// The stream and play rows in kRows take ParamSize from sizeof and would follow any layout change.
// The absolute sizes are pinned here.
TEST_F(DefsTest, NativeRecordSizes) {
  // Pointer-bearing records follow the build; the inline SIP data does not.
  EXPECT_EQ(sizeof(void*) == 8 ? 16u : 8u, sizeof(Q9R_STREAM_BUFFER));
  EXPECT_EQ(sizeof(void*) == 8 ? 24u : 16u, sizeof(Q9R_INTERNAL_PLAY));
  EXPECT_EQ(sizeof(void*) == 8 ? 16u : 12u, sizeof(Q9R_STREAM_BUFFER_EX));
  EXPECT_EQ(sizeof(void*) == 8 ? 24u : 20u, sizeof(Q9R_INTERNAL_PLAY_EX));
  // Looked up through a GSM type, while kRows checks the same command for zdtE1: the size of 252
  // is shared by both families.
  EXPECT_EQ(q9rGetCmdDescr(zdtGSM, CM_SEND_SIP_DATA)->ParamSize, 252u);
}

// Valid types run from 0 to 16 and codes from 0 to 255. Anything outside gives null, unlike an
// undefined code inside the range, which gives an empty entry.
TEST_F(DefsTest, NullAndOutOfRange) {
  EXPECT_EQ(q9rGetCmdDef(0, 0, 256), nullptr);
  EXPECT_EQ(q9rGetCmdDef(17, 0, 1), nullptr);
  EXPECT_EQ(q9rGetCmdDef(-1, 0, 1), nullptr);
  EXPECT_EQ(q9rGetCmdDef(0, 0, -1), nullptr);
  // Narrowed to a byte, -129 would become 127 and hit a real entry, so the range test has to see
  // the full int.
  EXPECT_EQ(q9rGetCmdDef(0, 1, -129), nullptr);
  EXPECT_EQ(q9rGetCmdDescr(0, 1000), nullptr);
  EXPECT_EQ(q9rGetEvtDescr(-5, 5), nullptr);
  EXPECT_EQ(q9rGetEvtDescr(17, 5), nullptr);
  EXPECT_EQ(q9rGetEvtDescr(0, -1), nullptr);
  // The smallest int is written as a subtraction because 2147483648 itself does not fit an int.
  EXPECT_EQ(q9rGetEvtDescr(0, -2147483647 - 1), nullptr);
  EXPECT_EQ(q9rGetEvtDescr(0, 257), nullptr);
  EXPECT_EQ(q9rGetEvtDescr(0, 256), nullptr);
  // A non-zero isEvent selects the event table.
  EXPECT_STREQ(q9rGetCmdDef(zdtE1, 7, 129)->Name, "EV_SEIZURE");
  // Equal pointers, not just equal contents: both lookups return the same table entry.
  EXPECT_EQ(q9rGetCmdDescr(zdtE1, CM_SEIZE), q9rGetCmdDef(zdtE1, 0, CM_SEIZE));
}

// q9rGetEvtDescr goes from an API event back to the message that raises it. Where several messages
// share one event, the highest message number wins.
TEST_F(DefsTest, ReverseIndex) {
  struct {
    int type, event, message;
  } cases[] = {
      {zdtE1, EV_CALL_SUCCESS, 159},  // defined at 145..159: the last one
      {zdtE1, 0, 195},                // last entry without API event
      {zdtE1, EV_CONNECT, 132},
      {zdtE1, EV_SEIZE_FAIL, 172},
      {zdtE1, EV_CALL_FAIL, 191},
      {zdtE1, EV_CHANNEL_FAIL, 165},
      {zdtFXO, EV_SEIZURE, 202},
      {zdtFXO, EV_CONNECT, 129},
      {zdtFXO, 0, 208},
      {zdtGSM, EV_RECV_FROM_MODEM, 189},
      {zdtConf, 0, 208},
      {zdtConf, EV_END_OF_STREAM, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.event));
    const Q9R_CMD_DEF* d = q9rGetEvtDescr(c.type, c.event);
    ASSERT_NE(d, nullptr);
    // Comparing addresses proves it is the very entry of that message, so its fields need no
    // second check.
    EXPECT_EQ(d, q9rGetCmdDef(c.type, 1, c.message));
  }
  // No entry raises these.
  EXPECT_EQ(q9rGetEvtDescr(zdtE1, EV_SMS_DATA), nullptr);
  EXPECT_EQ(q9rGetEvtDescr(zdtConf, EV_SEIZURE), nullptr);
  // Type 13 is within range and its entries have RefCode 0, yet event 0 finds nothing: undefined
  // entries stay out of the reverse index.
  EXPECT_EQ(q9rGetEvtDescr(13, 0), nullptr);
}

TEST_F(DefsTest, UndefinedCommandDispatchesToDefault) {
  const Q9R_CMD_DEF* d = q9rGetCmdDef(13, 0, 1);
  ASSERT_NE(d, nullptr);
  // Handler is stored as void*, so it must be cast back to the exact function type before the
  // call.
  ZCmdHandler h = (ZCmdHandler)d->Handler;
  Q9R_COMMAND cmd = {0, 1, nullptr};
  // The null first argument works only as long as the default handler does not dereference it. The
  // const_cast is needed because handlers take a non-const definition.
  EXPECT_EQ(h(nullptr, &cmd, const_cast<Q9R_CMD_DEF*>(d)), zsNotAvailable);
  // Every command entry of every type carries the default handler.
  for (int type = 0; type < 17; ++type)
    for (int code = 0; code < 256; ++code)
      ASSERT_EQ(q9rGetCmdDef(type, 0, code)->Handler, kDefault) << type << " " << code;
}

// Loads the common tables alone as a reference, then each family's full table, and compares them
// index by index. A family that redefines a common index would change that command or event for
// its own types only.
TEST_F(DefsTest, FamiliesKeepOffCommonIndexes) {
  ZMixerCmdDefs commonCmd;
  commonCmd.LoadDefinitions();
  ZMixerEvtDefs commonEvt;
  commonEvt.LoadDefinitions();
  struct Family {
    int type;
    ZProtocolDefs* cmd;
    ZProtocolDefs* evt;
  };
  ZE1CommandDefs e1c;
  ZE1EventDefs e1e;
  ZFXCommandDefs fxc;
  ZFXEventDefs fxe;
  ZGsmCommandDefs gc;
  ZGsmEventDefs ge;
  ZConfCommandDefs cc;
  ZConfEventDefs ce;
  ZMixerCmdDefs nothingC;
  ZMixerEvtDefs nothingE;
  // Baseline for the count checks below: each family must define at least one entry beyond the
  // common ones.
  const int commonCmdCount = commonCmd.DefinedCount();
  const int commonEvtCount = commonEvt.DefinedCount();
  // The casts to the base class give the initializer list a single element type; without them it
  // would not compile.
  for (ZProtocolDefs* t : {(ZProtocolDefs*)&e1c, (ZProtocolDefs*)&fxc, (ZProtocolDefs*)&gc,
                           (ZProtocolDefs*)&cc}) {
    t->LoadDefinitions();
    // Every family index that the common part defines is untouched.
    for (int i = 1; i < 256; ++i) {
      // Skips what the common part leaves undefined. The length is tested as well, so a common
      // command without a name is still compared if it has a length.
      if (commonCmd[i].Name[0] == 0 && commonCmd[i].Length == 0) continue;
      // Compares raw bytes, so the handler and any padding must match too, not just the fields
      // listed in kRows. EXPECT lets the loop go on and report each differing index.
      EXPECT_EQ(0, memcmp(&(*t)[i], &commonCmd[i], sizeof(Q9R_CMD_DEF))) << i;
    }
    EXPECT_GT(t->DefinedCount(), commonCmdCount);
  }
  for (ZProtocolDefs* t : {(ZProtocolDefs*)&e1e, (ZProtocolDefs*)&fxe, (ZProtocolDefs*)&ge,
                           (ZProtocolDefs*)&ce}) {
    t->LoadDefinitions();
    for (int i = 1; i < 256; ++i) {
      if (commonEvt[i].Name[0] == 0) continue;
      EXPECT_EQ(0, memcmp(&(*t)[i], &commonEvt[i], sizeof(Q9R_CMD_DEF))) << i;
    }
    EXPECT_GT(t->DefinedCount(), commonEvtCount);
  }
}

// Checks the mapping twice: what FamilyOf answers, and what the loaded tables really contain. Note
// that zdtFXS and zdtFXSHvx belong to the E1 family, not to FX.
TEST_F(DefsTest, EveryTypeMapsToItsFamily) {
  struct {
    int type;
    ZDefsFamily family;
  } map[] = {
      {zdtE1, zdfE1},   {zdtFXO, zdfFX},       {zdtConf, zdfConf},      {zdtPR, zdfE1},
      {zdtE1GW, zdfE1}, {zdtFXOVoIP, zdfFX},   {zdtE1IP, zdfE1},        {zdtE1Hvx, zdfE1},
      {zdtGWIP, zdfE1}, {zdtFXS, zdfE1},       {zdtFXSHvx, zdfE1},      {zdtGSM, zdfGsm},
      {zdtGSMHvx, zdfGsm}, {13, zdfNone},      {zdtGSMUSB, zdfGsm},     {zdtGSMUSBHvx, zdfGsm},
      {zdtE1FXSHvx, zdfE1},
  };
  // A marker row of each family: what the family's tables hold at 145 and 202.
  auto familyOf = [](int type) {
    const Q9R_CMD_DEF* c145 = q9rGetCmdDescr(type, CM_RECV_FROM_CTBUS);
    const Q9R_CMD_DEF* e202 = q9rGetCmdDef(type, 1, 202);
    // The order of these tests matters. CM_SEIZE has RefCode 1 in both FX and E1, so FX must be
    // ruled out first; CM_RECV_FROM_CTBUS has 64 in both E1 and conference, so E1 must go before
    // conference. Type 13 holds 0 everywhere and falls through to zdfNone.
    if (c145->RefCode == 89) return zdfGsm;
    if (e202->RefCode == EV_SEIZURE) return zdfFX;
    if (q9rGetCmdDescr(type, CM_SEIZE)->RefCode == 1) return zdfE1;
    if (c145->RefCode == 64) return zdfConf;
    return zdfNone;
  };
  // Starts out null, so two types missing from the map would compare equal below and fail. The map
  // must therefore name all 17 types.
  ZProtocolDefs* seen[17][2] = {};
  for (auto& m : map) {
    EXPECT_EQ(ZProtocolDefsManager::FamilyOf(m.type), m.family) << m.type;
    EXPECT_EQ(familyOf(m.type), m.family) << m.type;
    seen[m.type][0] = ProtocolDefsManager->GetTable(m.type, zctCommand);
    seen[m.type][1] = ProtocolDefsManager->GetTable(m.type, zctEvent);
  }
  // Every type has its own two tables.
  for (int a = 0; a < 17; ++a)
    for (int b = a + 1; b < 17; ++b) {
      EXPECT_NE(seen[a][0], seen[b][0]);
      EXPECT_NE(seen[a][1], seen[b][1]);
    }
}

// Two handler sets over one table: setting a handler in one must reach neither the other set nor
// the table, which still supplies the default.
TEST_F(DefsTest, HandlerSetsAreApart) {
  ZProtocolDefs* table = ProtocolDefsManager->GetTable(zdtE1Hvx, zctCommand);
  ZHandlerSet hvx(table), ipsx(table);
  // Any function address other than the default will do; it is only compared, never called.
  void* mine = (void*)&DefsTest::SetUpTestSuite;
  hvx.Set(163, mine);
  EXPECT_EQ(hvx.Get(163), mine);
  EXPECT_EQ(ipsx.Get(163), kDefault);
  EXPECT_EQ((*table)[163].Handler, kDefault);
  // Out of range reads as null, whereas a code in range that was never set reads as the default
  // handler.
  EXPECT_EQ(hvx.Get(-1), nullptr);
  EXPECT_EQ(hvx.Get(257), nullptr);
  hvx.Set(1000, mine);  // ignored
}

// Probes both ends of each object range; 0 means no structure. With status 0, for instance,
// objects 129 and 132 give 104 and 133 gives 0. The row with status 7 shows that any non-zero
// status behaves like 1.
TEST(StructSize, ObjectRanges) {
  struct {
    int status, object, size;
  } cases[] = {
      {1, 0, 32},      {0, 0, 44},      {1, 7, 32},     {0, 7, 44},     {1, 8, 0},
      {0, 8, 0},       {1, 32, 60},     {1, 33, 60},    {0, 33, 0},     {1, 34, 0},
      {1, 128, 0},     {0, 128, 96},    {0, 129, 104},  {0, 132, 104},  {0, 133, 0},
      {0, 256, 72},    {0, 300, 72},    {0, 324, 72},   {0, 325, 0},    {1, 256, 0},
      {0, 336, 104},   {1, 336, 0},     {1, 512, 40},   {0, 512, 4},    {0, 767, 4},
      {0, 768, 0},     {1, 4096, 16},   {0, 4096, 12},  {0, 4351, 12},  {1, 4352, 0},
      {1, 8192, 272},  {0, 8192, 0},    {1, 8447, 272}, {1, 8448, 0},   {1, -1, 0},
      {7, 33, 60},
  };
  for (auto& c : cases)
    EXPECT_EQ(q9rGetStructSize(c.status, c.object), c.size) << c.status << " " << c.object;
}

// An event block built the way the device's event factory builds it.
struct EventBlock {
  // Holds the header and, right behind it, the parameters. Params points into this buffer, so a
  // copied block would still point into the original's memory.
  std::vector<char> bytes;
  Q9R_EVENT* ev() { return reinterpret_cast<Q9R_EVENT*>(bytes.data()); }
  // The vector zero-fills its bytes, so header fields not set below read as 0.
  EventBlock(int code, const void* params, int size) : bytes(sizeof(Q9R_EVENT) + size) {
    Q9R_EVENT* e = ev();
    e->Code = code;
    e->ParamSize = size;
    e->Params = size ? bytes.data() + sizeof(Q9R_EVENT) : nullptr;
    // Without parameters both pointers are null, and memcpy must not be given null even for 0
    // bytes.
    if (size) memcpy(e->Params, params, size);
  }
};

// Pins the return codes: 0 found, 5 name not present, 1 event without parameters. Surrounding
// quotes are not part of the value.
TEST(EventParam, TextParameters) {
  const char text[] = "dest_addr=\"1234\" orig_addr=5678 cause=16";
  EventBlock b(EV_NEW_CALL, text, sizeof text);
  char buf[32];
  EXPECT_EQ(GetEventParam(b.ev(), "dest_addr", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1234");
  EXPECT_EQ(GetEventParam(b.ev(), "orig_addr", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "5678");
  EXPECT_EQ(GetEventParam(b.ev(), "missing", buf, sizeof buf), 5);
  // Cut to size - 1 and always terminated.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(GetEventParam(b.ev(), "orig_addr", buf, 3), 0);
  EXPECT_STREQ(buf, "56");
  // First byte past the size passed in; the 'x' fill would reveal a write beyond it.
  EXPECT_EQ(buf[3], 'x');
  // Nothing written for a null buffer or a size of 0 or below.
  EXPECT_EQ(GetEventParam(b.ev(), "orig_addr", nullptr, 10), 0);
  // The result stays 0 in these cases because the name was found; only the copy is skipped.
  buf[0] = 'x';
  EXPECT_EQ(GetEventParam(b.ev(), "orig_addr", buf, 0), 0);
  EXPECT_EQ(GetEventParam(b.ev(), "orig_addr", buf, -4), 0);
  EXPECT_EQ(buf[0], 'x');
  // No parameters at all.
  EventBlock none(EV_CONNECT, nullptr, 0);
  EXPECT_EQ(GetEventParam(none.ev(), "dest_addr", buf, sizeof buf), 1);
  // Even a seizure, which has a fixed record to fall back on, reports 1 and not 5 when it carries
  // no parameters.
  EventBlock seizeNone(EV_SEIZURE, nullptr, 0);
  EXPECT_EQ(GetEventParam(seizeNone.ev(), "orig_addr", buf, sizeof buf), 1);
}

TEST(EventParam, UnterminatedTextIsReadWithinItsSize) {
  // ParamSize covers "a=1 b=22" without its terminator; what follows in
  // memory must not be read.
  std::vector<char> block(sizeof(Q9R_EVENT) + 8 + 8, 'Z');
  Q9R_EVENT* e = reinterpret_cast<Q9R_EVENT*>(block.data());
  // Clears the 'Z' fill from the header only; the fill behind the text stays as a marker.
  memset(e, 0, sizeof *e);
  e->Code = EV_SMS_DATA;
  e->ParamSize = 8;
  e->Params = block.data() + sizeof(Q9R_EVENT);
  memcpy(e->Params, "a=1 b=22", 8);
  char buf[16];
  EXPECT_EQ(GetEventParam(e, "b", buf, sizeof buf), 0);
  // Reading past ParamSize would pick up the fill and give "22ZZ..." instead.
  EXPECT_STREQ(buf, "22");
}

// A quote that is opened but never closed is an error, not a value running to the end of the text.
TEST(EventParam, MalformedTextRaises) {
  const char text[] = "dest_addr=\"12";
  EventBlock b(EV_NEW_CALL, text, sizeof text);
  char buf[8];
  try {
    GetEventParam(b.ev(), "dest_addr", buf, sizeof buf);
    FAIL() << "no exception";
  } catch (ZBaseException* e) {
    EXPECT_NE(e->GetMessage(), nullptr);
    // The exception is thrown as a pointer, so whoever catches it has to delete it.
    delete e;
  }
}

// Seizure events carry a fixed record instead of text, and dest_addr and orig_addr are read from
// set offsets in it: 0 and 21 here, 0 and 61 for EV_VOIP_SEIZURE. Other names, such as cause, give
// 5.
TEST(EventParam, SeizureRecordFallbacks) {
  char rec65[44] = {};
  strcpy(rec65, "2000");       // called (B) number
  strcpy(rec65 + 21, "3000");  // calling (A) number
  EventBlock s(EV_SEIZURE, rec65, sizeof rec65);
  char buf[64];
  EXPECT_EQ(GetEventParam(s.ev(), "orig_addr", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "3000");
  EXPECT_EQ(GetEventParam(s.ev(), "dest_addr", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "2000");
  EXPECT_EQ(GetEventParam(s.ev(), "cause", buf, sizeof buf), 5);

  // Three fields of 61 bytes each, at 0, 61 and 122.
  char rec64[183] = {};
  strcpy(rec64, "sip:to@b");
  strcpy(rec64 + 61, "sip:from@a");
  strcpy(rec64 + 122, "10.0.0.1");
  EventBlock v(EV_VOIP_SEIZURE, rec64, sizeof rec64);
  EXPECT_EQ(GetEventParam(v.ev(), "orig_addr", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "sip:from@a");
  EXPECT_EQ(GetEventParam(v.ev(), "dest_addr", buf, 4), 0);
  EXPECT_STREQ(buf, "sip");

  // A field without terminator stops at its width; a record too short for
  // the field has no value.
  char full[44];
  // With no terminator anywhere, only the field width of 21 keeps the called number from running
  // into the calling one.
  memset(full, '7', sizeof full);
  EventBlock f(EV_SEIZURE, full, sizeof full);
  EXPECT_EQ(GetEventParam(f.ev(), "dest_addr", buf, sizeof buf), 0);
  EXPECT_EQ(strlen(buf), 21u);
  // Three bytes, "12" and its terminator: offset 21 lies beyond them, so orig_addr has no value,
  // while dest_addr is still readable.
  EventBlock shortRec(EV_SEIZURE, "12", 3);
  EXPECT_EQ(GetEventParam(shortRec.ev(), "orig_addr", buf, sizeof buf), 5);
  EXPECT_EQ(GetEventParam(shortRec.ev(), "dest_addr", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "12");
}

// The shared library exports the lookups under their plain names, and they
// answer null until the tables exist.
TEST(ServerLibrary, ExportsLookups) {
  // RTLD_NOW resolves every function at load, so a missing one fails here and not at its first
  // call.
  void* lib = dlopen("libq9r-server.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  typedef const Q9R_CMD_DEF* (*GetDef)(int, int, int);
  typedef int (*Size)(int, int);
  // Finding the plain name also proves C linkage; a mangled C++ name would not match.
  GetDef getDef = (GetDef)dlsym(lib, "q9rGetCmdDef");
  Size size = (Size)dlsym(lib, "q9rGetStructSize");
  ASSERT_NE(getDef, nullptr);
  ASSERT_NE(size, nullptr);
  EXPECT_NE(dlsym(lib, "q9rGetCmdDescr"), nullptr);
  EXPECT_NE(dlsym(lib, "q9rGetEvtDescr"), nullptr);
  EXPECT_NE(dlsym(lib, "GetEventParam"), nullptr);
  EXPECT_EQ(getDef(0, 0, 1), nullptr);
  // Structure sizes need no tables, so this answers although the lookup above gives null.
  EXPECT_EQ(size(0, 336), 104);
  // Internal names stay hidden.
  EXPECT_EQ(dlsym(lib, "ProtocolDefsManager"), nullptr);
  // getDef and size point into the library and must not be called after this.
  dlclose(lib);
}

}  // namespace
