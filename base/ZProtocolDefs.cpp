/*
 * Builds, for each board type, a command and an event table that map a command or message code to
 * its reference code, length, DSP index, parameter size, scope and name. The manager's constructor
 * picks the table classes by family, gives commands a default handler and runs LoadDefinitions,
 * where a family loads the shared mixer rows first and its own after them, so later rows win.
 * DefineCmd also keeps a reverse index from reference code to the entry last defined with it,
 * which makes row order matter. ZHandlerSet copies the handlers out of a table for one device
 * class.
 */
#include "ZProtocolDefs.h"

#include <stdio.h>
#include <string.h>

ZProtocolDefsManager* ProtocolDefsManager = nullptr;

namespace {

enum { D = zcdDevice, C = zcdChannel, A = zcdAudio, M = zcdMixer, F = zcdFrame };

const int kStream = (int)sizeof(Q9R_STREAM_BUFFER);
const int kStreamEx = (int)sizeof(Q9R_STREAM_BUFFER_EX);
const int kInternal = (int)sizeof(Q9R_INTERNAL_PLAY);
const int kInternalEx = (int)sizeof(Q9R_INTERNAL_PLAY_EX);
const int kSipData = (int)sizeof(Q9R_SIP_DATA);

}  // namespace

// ---------------------------------------------------------------- ZProtocolDefs

ZProtocolDefs::ZProtocolDefs()
    : mReverse(new int[kEntries]()), mDefs(new Q9R_CMD_DEF[kEntries]()), mDefined(0) {
  // Both arrays start zeroed, so an entry that is never defined has reference code 0, an empty
  // name and a null handler. Reverse index 0 means "none" in GetDefByRef, so this entry is never
  // returned from there.
  DefineCmd(0, 0, 0, 0, 0, 0, "ZERO_UNDEFINED");
}

ZProtocolDefs::~ZProtocolDefs() {
  delete[] mDefs;
  delete[] mReverse;
}

void ZProtocolDefs::LoadDefinitions() {}

// An entry defined with reference code 0 fails as well: CM_DIAL_DTMF is defined at index 4, yet
// CheckItem(4) is false.
bool ZProtocolDefs::CheckItem(int index) {
  return index >= 1 && index <= 255 && mDefs[index].RefCode != 0;
}

// A handler set earlier survives a redefinition, which lets the manager install defaults before
// the rows are loaded. Index and code are unsigned chars, so entry 256 is out of reach from here.
void ZProtocolDefs::DefineCmd(unsigned char index, unsigned char code, unsigned int length,
                              unsigned int parameterSize, unsigned char dsp,
                              unsigned short scope, const char* name) {
  Q9R_CMD_DEF& d = mDefs[index];
  d.RefCode = code;
  d.Length = length;
  d.DspIndex = dsp;
  d.ParamSize = parameterSize;
  d.Scope = scope;
  memset(d.Name, 0, sizeof d.Name);
  if (name) snprintf(d.Name, sizeof d.Name, "%s", name);
  // The last definition with a code wins: E1 events 131 and 132 both carry reference code 3, and a
  // lookup of 3 ends at 132. Giving an index a new code does not clear the slot of its old code.
  mReverse[code] = index;
  // Counts calls, not distinct entries, so entry 0 and a second definition of 163 are both
  // included.
  ++mDefined;
}

void ZProtocolDefs::DefineRows(const Row* rows, size_t count) {
  for (size_t r = 0; r < count; ++r) {
    const Row& w = rows[r];
    // An int counter can pass 255; an unsigned char would wrap to 0 and never end a row that
    // reaches 255. The E1 event row 145..159 defines 15 entries, and reference code 5 then leads
    // to 159, the last of them.
    for (int i = w.From; i <= w.To; ++i)
      DefineCmd((unsigned char)i, (unsigned char)w.Ref, (unsigned)w.Length,
                (unsigned)w.ParamSize, (unsigned char)w.Dsp, (unsigned short)w.Scope, w.Name);
  }
}

// Covers all 257 entries, defined or not, and replaces the handlers already there, so it has to
// run before any specific handler is attached.
void ZProtocolDefs::SetDefaultCallback(void* handler) {
  for (int i = 0; i < kEntries; ++i) mDefs[i].Handler = handler;
}

int ZProtocolDefs::CmdNotAvailable(void*, Q9R_COMMAND*, Q9R_CMD_DEF*) { return zsNotAvailable; }

Q9R_CMD_DEF* ZProtocolDefs::Entry(int index) {
  // The unsigned cast turns a negative index into a huge value, so one comparison rejects both
  // ends; 256 is still accepted.
  if ((unsigned)index >= (unsigned)kEntries) return nullptr;
  return &mDefs[index];
}

// Reads the reverse index instead of searching. Code 256 passes the range test, but DefineCmd
// cannot write its slot, so the result is null.
Q9R_CMD_DEF* ZProtocolDefs::GetDefByRef(int code) {
  if ((unsigned)code >= (unsigned)kEntries) return nullptr;
  const int index = mReverse[code];
  if (index == 0) return nullptr;
  return &mDefs[index];
}

// ---------------------------------------------------------------- common part

void ZMixerCmdDefs::LoadDefinitions() {
  // Columns follow Row: From, To, Ref, Length, Dsp, ParamSize, Scope, Name. CM_MIXER thus has
  // reference code 63, length 6, DSP index 1 and parameter size 12. DefineCmd takes the parameter
  // size before the DSP index, the other way round, and as the numeric columns are all ints, a
  // swapped pair compiles without a warning. Commands may share a reference code: 50 to 53, 55 and
  // 56 all have 49, and only the index tells them apart.
  static const Row rows[] = {
      {4, 4, 0, 0, 1, 0, C, "CM_DIAL_DTMF"},
      {48, 48, 54, 4, 1, 0, C, "CM_ENABLE_DTMF_SUPPRESSION"},
      {49, 49, 54, 4, 1, 0, C, "CM_DISABLE_DTMF_SUPPRESSION"},
      {50, 50, 49, 4, 1, 0, C, "CM_ENABLE_AUDIO_EVENTS"},
      {51, 51, 49, 4, 1, 0, C, "CM_DISABLE_AUDIO_EVENTS"},
      {52, 52, 49, 4, 1, 0, C, "CM_ENABLE_CALL_PROGRESS"},
      {53, 53, 49, 4, 1, 0, C, "CM_DISABLE_CALL_PROGRESS"},
      {55, 55, 49, 4, 1, 0, C, "CM_ENABLE_PULSE_DETECTION"},
      {56, 56, 49, 4, 1, 0, C, "CM_DISABLE_PULSE_DETECTION"},
      {57, 57, 67, 2, 1, 0, C, "CM_ENABLE_ECHO_CANCELLER"},
      {58, 58, 23, 2, 1, 0, C, "CM_DISABLE_ECHO_CANCELLER"},
      {59, 59, 59, 3, 1, 0, C, "CM_ENABLE_AGC"},
      {60, 60, 59, 3, 1, 0, C, "CM_DISABLE_AGC"},
      {64, 64, 0, 2, 1, 0, C, "CM_ENABLE_CALL_ANSWER_INFO"},
      {65, 65, 0, 2, 1, 0, C, "CM_DISABLE_CALL_ANSWER_INFO"},
      {80, 80, 0, 0, 0, 0, C, "CM_START_FAX_TX"},
      {81, 81, 0, 0, 0, 0, C, "CM_STOP_FAX_TX"},
      {82, 82, 0, 0, 0, 0, C, "CM_ADD_FAX_FILE"},
      {83, 83, 0, 0, 0, 0, C, "CM_ADD_FAX_PAGE_BREAK"},
      {84, 84, 0, 0, 0, 0, C, "CM_START_FAX_RX"},
      {85, 85, 0, 0, 0, 0, C, "CM_STOP_FAX_RX"},
      {96, 96, 63, 6, 1, 12, M, "CM_MIXER"},
      {97, 97, 63, 6, 1, 0, M, "CM_CLEAR_MIXER"},
      {98, 98, 0, 1, 1, 0, A, "CM_PLAY_FROM_FILE"},
      {99, 99, 0, 1, 1, 0, A, "CM_RECORD_TO_FILE"},
      {100, 100, 0, 10, 1, kStream, A, "CM_PLAY_FROM_STREAM"},
      {101, 101, 0, 18, 1, kInternal, A, "CM_INTERNAL_PLAY"},
      {102, 102, 0, 2, 1, 0, A, "CM_STOP_PLAY"},
      {103, 103, 0, 2, 1, 0, A, "CM_STOP_RECORD"},
      {104, 104, 0, 2, 1, 0, A, "CM_PAUSE_PLAY"},
      {105, 105, 0, 2, 1, 0, A, "CM_PAUSE_RECORD"},
      {106, 106, 0, 2, 1, 0, A, "CM_RESUME_PLAY"},
      {107, 107, 0, 2, 1, 0, A, "CM_RESUME_RECORD"},
      {108, 108, 56, 4, 1, 0, M, "CM_INCREASE_VOLUME"},
      {109, 109, 56, 4, 1, 0, M, "CM_DECREASE_VOLUME"},
      {110, 110, 0, 6, 1, 4, A, "CM_LISTEN"},
      {111, 111, 0, 2, 1, 0, A, "CM_STOP_LISTEN"},
      {112, 112, 0, 6, 1, 4, A, "CM_PREPARE_FOR_LISTEN"},
      {113, 113, 0, 2, 1, 0, A, "CM_PLAY_SOUND_CARD"},
      {114, 114, 0, 2, 1, 0, A, "CM_STOP_SOUND_CARD"},
      {116, 116, 0, 14, 1, kStreamEx, A, "CM_PLAY_FROM_STREAM_EX"},
      {117, 117, 0, 22, 1, kInternalEx, A, "CM_INTERNAL_PLAY_EX"},
      {118, 118, 59, 3, 1, 0, C, "CM_ENABLE_PLAYER_AGC"},
      {119, 119, 59, 3, 1, 0, C, "CM_DISABLE_PLAYER_AGC"},
      {120, 120, 0, 2, 1, 0, A, "CM_START_STREAM_BUFFER"},
      {121, 121, 0, 10, 1, kStream, A, "CM_ADD_STREAM_BUFFER"},
      {122, 122, 0, 2, 1, 0, A, "CM_STOP_STREAM_BUFFER"},
      {123, 123, 70, 6, 1, 0, M, "CM_SEND_BEEP"},
      {124, 124, 70, 6, 1, 0, M, "CM_SEND_BEEP_CONF"},
      {127, 127, 0, 0, 1, 0, A, "CM_RECORD_TO_FILE_EX"},
      {160, 160, 56, 4, 1, 0, M, "CM_SET_VOLUME"},
      {161, 161, 0, 0, 1, 0, C, "CM_START_CADENCE"},
      {162, 162, 0, 0, 1, 0, C, "CM_STOP_CADENCE"},
      {163, 163, 0, 0, 1, 0, C, ""},  // listening mode
      {209, 209, 50, 3, 1, 1, C, "CM_SEND_DTMF"},
      {210, 210, 0, 3, 1, 1, A, "CM_STOP_AUDIO"},
  };
  DefineRows(rows, sizeof rows / sizeof rows[0]);
}

void ZMixerEvtDefs::LoadDefinitions() {
  // The family event tables use none of these indexes, so the mixer entries stay as defined here
  // in each of them.
  static const Row rows[] = {
      {5, 5, 36, 0, 1, 0, C, "EV_END_OF_STREAM"},
      {13, 13, 34, 0, 1, 0, C, "EV_AUDIO_STATUS"},
      {14, 14, 39, 0, 1, 0, C, "EV_CALL_ANSWER_INFO"},
      {15, 15, 40, 0, 1, 0, C, "EV_CALL_START_INFO"},
      {203, 203, 0, 2, 0, 0, C, "EV_END_OF_FLASH"},
      {204, 204, 0, 3, 0, 0, M, "EV_END_OF_BEEP"},
      {206, 206, 0, 1, 1, 0, D, "EV_BUFFER_UNDERRUN"},
  };
  DefineRows(rows, sizeof rows / sizeof rows[0]);
}

// The set-input-mode command of the mixer channels has no name of its own
// and acts on a channel.
static void DefineSetInputMode(ZProtocolDefs* defs) { defs->DefineCmd(163, 0, 0, 0, 0, C, ""); }

// ---------------------------------------------------------------- E1 family

void ZE1CommandDefs::LoadDefinitions() {
  // The mixer rows go in first, so that a family row for the same index would replace the mixer
  // one.
  ZMixerCmdDefs::LoadDefinitions();
  static const Row rows[] = {
      {1, 1, 1, 13, 0, 21, C, "CM_SEIZE"},
      {2, 2, 1, 13, 0, 21, C, "CM_SYNC_SEIZE"},
      {5, 5, 3, 2, 0, 0, C, "CM_DISCONNECT"},
      {6, 6, 5, 2, 0, 0, C, "CM_CONNECT"},
      {7, 7, 6, 2, 0, 0, C, "CM_PRE_CONNECT"},
      {8, 8, 24, 3, 0, 1, C, "CM_CAS_CHANGE_LINE_STT"},
      {9, 9, 24, 3, 0, 1, C, "CM_CAS_SEND_MFC"},
      {10, 10, 0, 0, 0, 8, C, "CM_SET_FORWARD_CHANNEL"},
      {11, 11, 24, 3, 0, 1, C, "CM_CAS_SET_MFC_DETECT_MODE"},
      {12, 12, 3, 2, 0, 0, C, "CM_DROP_COLLECT_CALL"},
      {13, 13, 0, 0, 0, 0, C, "CM_MAKE_CALL"},
      {14, 14, 0, 0, 0, 0, C, "CM_RINGBACK"},
      {15, 15, 0, 0, 0, 40, C, "CM_USER_INFORMATION"},
      {16, 16, 16, 2, 0, 0, C, "CM_LOCK_INCOMING"},
      {17, 17, 17, 2, 0, 0, C, "CM_UNLOCK_INCOMING"},
      {18, 18, 18, 2, 0, 0, C, "CM_LOCK_OUTGOING"},
      {19, 19, 19, 2, 0, 0, C, "CM_UNLOCK_OUTGOING"},
      {20, 20, 20, 2, 0, 0, C, "CM_START_SEND_FAIL"},
      {21, 21, 21, 2, 0, 0, C, "CM_STOP_SEND_FAIL"},
      {22, 22, 10, 2, 0, 0, C, "CM_FIM_DE_NUMERO"},
      {23, 23, 0, 0, 0, kSipData, C, "CM_SEND_SIP_DATA"},
      {24, 24, 0, 0, 0, 0, C, "CM_SS_TRANSFER"},
      {30, 30, 0, 0, 0, 64, C, "CM_ISDN_SEND_SUBADDRESSES"},
      {31, 31, 0, 0, 0, 0, C, "CM_CT_TRANSFER"},
      {35, 35, 0, 0, 0, 183, C, "CM_VOIP_SEIZE"},
      {43, 43, 0, 0, 0, 264, C, "CM_USER_INFORMATION_EX"},
      {54, 54, 57, 3, 0, 0, C, "CM_FLASH"},
      {115, 115, 63, 5, 1, 12, M, "CM_MIXER_CTBUS"},
      {128, 128, 4, 3, 0, 1, C, "CM_SET_LINE_CONDITION"},
      {129, 129, 4, 3, 0, 1, C, "CM_SEND_LINE_CONDITION"},
      {130, 130, 1, 0, 0, 1, C, "CM_SET_CALLER_CATEGORY"},
      {131, 131, 0, 0, 0, 21, C, "CM_DIAL_MFC"},
      {144, 144, 64, 6, 0, 12, D, "CM_SEND_TO_CTBUS"},
      {145, 145, 64, 6, 0, 12, D, "CM_RECV_FROM_CTBUS"},
      {146, 146, 0, 0, 0, 0, D, "CM_SEND_RANGE_TO_CTBUS"},
      {147, 147, 80, 3, 0, 1, D, "CM_SETUP_H100"},
      {241, 241, 36, 2, 0, 0, D, "CM_RESET_LINK"},
      {242, 242, 46, 2, 0, 0, D, "CM_CLEAR_LINK_ERROR_COUNTER"},
      {245, 245, 0, 0, 0, 0, D, "CM_ISDN_DISABLE_LINK"},
      {246, 246, 0, 0, 0, 0, D, "CM_ISDN_ENABLE_LINK"},
  };
  DefineRows(rows, sizeof rows / sizeof rows[0]);
  DefineSetInputMode(this);
}

void ZE1EventDefs::LoadDefinitions() {
  // Row order decides what GetEvtDefByRef returns for a repeated reference code. Code 6 is carried
  // by 173 and 177..191 and leads to 191; code 10 is carried by 166, 167 and 170..172 and leads to
  // 172. Adding or moving such a row can change the result.
  ZMixerEvtDefs::LoadDefinitions();
  // 207 and 208 are defined before 193..195 so that the reverse index of
  // reference code 0 names message 195.
  static const Row rows[] = {
      {1, 1, 22, 2, 0, 0, C, "EV_CALL_HOLD_START"},
      {2, 2, 23, 2, 0, 0, C, "EV_CALL_HOLD_STOP"},
      {3, 3, 64, 3, 0, 183, C, "EV_VOIP_SEIZURE"},
      {4, 4, 14, 0, 0, 0, C, "EV_NEW_CALL"},
      {16, 16, 17, 0, 0, 0, C, "EV_SIP_REGISTER_INFO"},
      {17, 17, 41, 0, 1, 0, C, "EV_SIP_DTMF_DETECTED"},
      {129, 129, 65, 23, 0, 44, C, "EV_SEIZURE"},
      {130, 130, 9, 2, 0, 0, C, "EV_SEIZE_SUCCESS"},
      {131, 131, 3, 2, 0, 0, C, "EV_CONNECT"},
      {132, 132, 3, 2, 0, 0, C, "EV_CONNECT_REQUEST"},
      {133, 133, 8, 2, 0, 0, C, "EV_BILLING_PULSE"},
      {134, 134, 11, 2, 0, 0, C, "EV_SEIZURE_START"},
      {135, 135, 12, 3, 0, 0, C, "EV_CAS_LINE_STT_CHANGED"},
      {145, 159, 5, 2, 0, 0, C, "EV_CALL_SUCCESS"},
      {160, 160, 1, 2, 0, 0, C, "EV_CHANNEL_FREE"},
      {161, 165, 48, 2, 0, 0, C, "EV_CHANNEL_FAIL"},
      {166, 166, 10, 2, 0, 0, C, "EV_SEIZE_FAIL"},
      {167, 167, 10, 2, 0, 0, C, "EV_SEIZE_FAIL"},
      {168, 168, 7, 2, 0, 0, C, "EV_NO_ANSWER"},
      {169, 169, 4, 2, 0, 0, C, "EV_DISCONNECT"},
      {170, 172, 10, 2, 0, 0, C, "EV_SEIZE_FAIL"},
      {173, 173, 6, 2, 0, 0, C, "EV_CALL_FAIL"},
      {177, 191, 6, 2, 0, 0, C, "EV_CALL_FAIL"},
      {192, 192, 192, 1, 0, 0, D, "Identidade Firmware"},
      {207, 207, 0, 1, 0, 0, D, "EV_BUFFER_PROCESS"},
      {208, 208, 0, 1, 0, 0, D, "EV_BUFFER_OVERFLOW"},
      {193, 193, 0, 2, 0, 0, D, "EV_INVALID_COMMAND"},
      {194, 194, 0, 3, 0, 0, D, "CLH_RESP_PED_DADO"},
      {195, 195, 0, 2, 0, 0, D, "CLH_RESP_PED_LEITURA_E1"},
      {196, 196, 32, 3, 1, 0, C, "EV_DTMF_DETECTED"},
      {197, 197, 33, 2, 1, 0, C, "EV_DTMF_SEND_FINISH"},
      {198, 198, 198, 3, 0, 1, D, "CONFIG_H100"},
      {199, 199, 199, 3, 1, 0, D, "CLH_ATUALIZAR_BUF_VOZ"},
      {200, 200, 200, 1, 0, 0, D, "CLH_IGMFC_LIVRE"},
      {201, 201, 37, 3, 1, 0, C, "EV_PULSO_DETECTED"},
      {212, 212, 212, 34, 0, 0, D, "CLH_CONTADORES_ERRO"},
      {213, 213, 213, 3, 0, 0, D, "STATUS_ECO"},
      {225, 225, 225, 6, 0, 0, D, "CLH_RESP_REG_IND_MATRIZ"},
      {226, 226, 226, 4, 0, 0, D, "CLH_RESP_REG_DIR_MATRIZ"},
      {227, 227, 51, 3, 0, 1, D, "EV_HARDWARE_FAIL"},
      {228, 228, 49, 2, 0, 0, D, "EV_REFERENCE_FAIL"},
      {229, 229, 229, 0, 0, 0, F, "HDLC_DATA_CONF"},
      {230, 230, 230, 0, 0, 0, F, "HDLC_DATA_IND"},
      {231, 231, 231, 0, 0, 0, F, "HDLC_LINK_ACTIVATE_IND"},
      {232, 232, 232, 0, 0, 0, F, "HDLC_LINK_DEACTIVATE_IND"},
      {233, 233, 233, 0, 0, 0, F, "HDLC_ERROR_IND"},
      {240, 240, 240, 3, 0, 0, D, "PUT_WORD"},
      {241, 241, 241, 2, 0, 0, D, "PUT_CHAR"},
  };
  DefineRows(rows, sizeof rows / sizeof rows[0]);
}

// ---------------------------------------------------------------- FX family

void ZFXCommandDefs::LoadDefinitions() {
  ZMixerCmdDefs::LoadDefinitions();
  // Lengths differ between families: CM_SEIZE has length 2 here and 13 in the E1 table, so a
  // length must come from the table of the board's own type.
  static const Row rows[] = {
      {1, 1, 1, 2, 0, 21, C, "CM_SEIZE"},
      {2, 2, 1, 2, 0, 21, C, "CM_SYNC_SEIZE"},
      {5, 5, 3, 2, 0, 0, C, "CM_DISCONNECT"},
      {6, 6, 5, 2, 0, 0, C, "CM_CONNECT"},
      {12, 12, 3, 2, 0, 0, C, "CM_DROP_COLLECT_CALL"},
      {13, 13, 0, 0, 0, 0, C, "CM_MAKE_CALL"},
      {14, 14, 0, 0, 0, 0, C, "CM_RINGBACK"},
      {16, 16, 16, 2, 0, 0, C, "CM_LOCK_INCOMING"},
      {17, 17, 17, 2, 0, 0, C, "CM_UNLOCK_INCOMING"},
      {18, 18, 18, 2, 0, 0, C, "CM_LOCK_OUTGOING"},
      {19, 19, 19, 2, 0, 0, C, "CM_UNLOCK_OUTGOING"},
      {23, 23, 0, 0, 0, kSipData, C, "CM_SEND_SIP_DATA"},
      {35, 35, 0, 0, 0, 183, C, "CM_VOIP_SEIZE"},
      {54, 54, 57, 3, 0, 0, C, "CM_FLASH"},
      {61, 61, 58, 2, 0, 0, C, "CM_ENABLE_HIGH_IMP_EVENTS"},
      {62, 62, 58, 2, 0, 0, C, "CM_DISABLE_HIGH_IMP_EVENTS"},
  };
  DefineRows(rows, sizeof rows / sizeof rows[0]);
  DefineSetInputMode(this);
}

void ZFXEventDefs::LoadDefinitions() {
  // Message codes do not carry over between families: 129 is EV_CONNECT here but EV_SEIZURE in the
  // E1 table, where EV_CONNECT is 131. The reference code is what stays the same, 3 for EV_CONNECT
  // and 65 for EV_SEIZURE, which sits at 202 here.
  ZMixerEvtDefs::LoadDefinitions();
  // Events 196, 197 and 201 have DSP index 0 here and 1 in the E1 and GSM tables. Reference code 0
  // leads to 208, the last row that carries it.
  static const Row rows[] = {
      {1, 1, 22, 2, 0, 0, C, "EV_CALL_HOLD_START"},
      {2, 2, 23, 2, 0, 0, C, "EV_CALL_HOLD_STOP"},
      {3, 3, 64, 3, 0, 183, C, "EV_VOIP_SEIZURE"},
      {4, 4, 14, 0, 0, 0, C, "EV_NEW_CALL"},
      {6, 6, 9, 0, 0, 0, C, "EV_SEIZE_SUCCESS"},
      {7, 7, 10, 0, 0, 0, C, "EV_SEIZE_FAIL"},
      {8, 8, 4, 0, 0, 0, C, "EV_DISCONNECT"},
      {9, 9, 5, 0, 0, 0, C, "EV_CALL_SUCCESS"},
      {10, 10, 6, 0, 0, 0, C, "EV_CALL_FAIL"},
      {11, 11, 35, 0, 0, 0, C, "EV_CADENCE_RECOGNIZED"},
      {12, 12, 11, 0, 0, 0, C, "EV_SEIZURE_START"},
      {16, 16, 17, 0, 0, 0, D, "EV_SIP_REGISTER_INFO"},
      {17, 17, 41, 0, 0, 0, C, "EV_SIP_DTMF_DETECTED"},
      {129, 129, 3, 2, 0, 0, C, "EV_CONNECT"},
      {160, 160, 1, 2, 0, 0, C, "EV_CHANNEL_FREE"},
      {186, 186, 0, 3, 0, 0, D, "CLH_ID_PLACA_ANA"},
      {192, 192, 192, 1, 0, 0, D, "Identidade Firmware"},
      {193, 193, 0, 2, 0, 0, D, "EV_INVALID_COMMAND"},
      {194, 194, 0, 3, 0, 0, D, "CLH_RESP_PED_DADO"},
      {195, 195, 0, 2, 0, 0, D, "CLH_RESP_PED_LEITURA_E1"},
      {196, 196, 32, 3, 0, 0, C, "EV_DTMF_DETECTED"},
      {197, 197, 33, 2, 0, 0, C, "EV_DTMF_SEND_FINISH"},
      {199, 199, 199, 3, 0, 0, D, "CLH_ENDERECO_BUF_VOZ"},
      {201, 201, 37, 3, 0, 0, C, "EV_PULSO_DETECTED"},
      {202, 202, 65, 3, 0, 44, C, "EV_SEIZURE"},
      {205, 205, 38, 2, 0, 0, C, "EV_POLARITY_REVERSAL"},
      {207, 207, 0, 1, 0, 0, D, "EV_BUFFER_PROCESS"},
      {208, 208, 0, 1, 0, 0, D, "EV_BUFFER_OVERFLOW"},
      {213, 213, 213, 3, 0, 0, D, "STATUS_ECO"},
      {217, 217, 217, 3, 0, 0, C, "CLH_ESTADO_DA_LINHA"},
  };
  DefineRows(rows, sizeof rows / sizeof rows[0]);
}

// ---------------------------------------------------------------- GSM family

void ZGsmCommandDefs::LoadDefinitions() {
  ZMixerCmdDefs::LoadDefinitions();
  // CM_RECV_FROM_CTBUS at 145 has reference code 89 here but 64 in the E1 and conference tables,
  // with the same length and parameter size.
  static const Row rows[] = {
      {5, 5, 3, 2, 0, 0, C, "CM_DISCONNECT"},
      {6, 6, 5, 2, 0, 0, C, "CM_CONNECT"},
      {13, 13, 0, 0, 0, 0, C, "CM_MAKE_CALL"},
      {14, 14, 0, 0, 0, 0, C, "CM_RINGBACK"},
      {16, 16, 16, 2, 0, 0, C, "CM_LOCK_INCOMING"},
      {17, 17, 17, 2, 0, 0, C, "CM_UNLOCK_INCOMING"},
      {18, 18, 18, 2, 0, 0, C, "CM_LOCK_OUTGOING"},
      {19, 19, 19, 2, 0, 0, C, "CM_UNLOCK_OUTGOING"},
      {23, 23, 0, 0, 0, kSipData, C, "CM_SEND_SIP_DATA"},
      {25, 25, 0, 0, 0, 0, C, "CM_GET_SMS"},
      {26, 26, 0, 0, 0, 0, C, "CM_PREPARE_SMS"},
      {27, 27, 0, 0, 0, 0, C, "CM_SEND_SMS"},
      {28, 28, 0, 0, 0, 0, C, "CM_SEND_TO_MODEM"},
      {29, 29, 0, 0, 0, 0, C, "CM_CHECK_NEW_SMS"},
      {35, 35, 0, 0, 0, 183, C, "CM_VOIP_SEIZE"},
      {74, 74, 0, 0, 0, 0, C, "CM_HOLD_SWITCH"},
      {75, 75, 0, 0, 0, 0, C, "CM_MPTY_CONF"},
      {76, 76, 0, 0, 0, 0, C, "CM_MPTY_SPLIT"},
      {77, 77, 0, 0, 0, 0, C, "CM_SIM_CARD_SELECT"},
      {115, 115, 63, 5, 1, 12, M, "CM_MIXER_CTBUS"},
      {145, 145, 89, 6, 0, 12, D, "CM_RECV_FROM_CTBUS"},
      {146, 146, 0, 0, 0, 0, D, "CM_SEND_RANGE_TO_CTBUS"},
      {244, 244, 0, 0, 0, 0, C, "CM_RESET_MODEM"},
  };
  DefineRows(rows, sizeof rows / sizeof rows[0]);
  DefineSetInputMode(this);
}

void ZGsmEventDefs::LoadDefinitions() {
  ZMixerEvtDefs::LoadDefinitions();
  // 187 and 189 share reference code 66, so the reverse lookup of 66 gives 189, the later one.
  // Reference code 0 leads to 214.
  static const Row rows[] = {
      {1, 1, 22, 2, 0, 0, C, "EV_CALL_HOLD_START"},
      {2, 2, 23, 2, 0, 0, C, "EV_CALL_HOLD_STOP"},
      {3, 3, 64, 3, 0, 183, C, "EV_VOIP_SEIZURE"},
      {4, 4, 14, 0, 0, 0, C, "EV_NEW_CALL"},
      {6, 6, 9, 0, 0, 0, C, "EV_SEIZE_SUCCESS"},
      {7, 7, 10, 0, 0, 0, C, "EV_SEIZE_FAIL"},
      {8, 8, 4, 0, 0, 0, C, "EV_DISCONNECT"},
      {9, 9, 5, 0, 0, 0, C, "EV_CALL_SUCCESS"},
      {10, 10, 6, 0, 0, 0, C, "EV_CALL_FAIL"},
      {11, 11, 35, 0, 0, 0, C, "EV_CADENCE_RECOGNIZED"},
      {12, 12, 11, 0, 0, 0, C, "EV_SEIZURE_START"},
      {16, 16, 17, 0, 0, 0, D, "EV_SIP_REGISTER_INFO"},
      {17, 17, 41, 0, 1, 0, C, "EV_SIP_DTMF_DETECTED"},
      {186, 186, 0, 3, 1, 0, D, "CLH_ID_PLACA_ANA"},
      {187, 187, 66, 3, 0, 0, C, "EV_RECV_FROM_MODEM"},
      {188, 188, 0, 3, 0, 0, C, "EV_MODEM_STATUS"},
      {189, 189, 66, 0, 0, 0, C, "RECV_BLK_FROM_MODEM"},
      {192, 192, 192, 1, 0, 0, D, "Identidade Firmware"},
      {193, 193, 0, 2, 0, 0, D, "EV_INVALID_COMMAND"},
      {196, 196, 32, 3, 1, 0, C, "EV_DTMF_DETECTED"},
      {197, 197, 33, 2, 1, 0, C, "EV_DTMF_SEND_FINISH"},
      {199, 199, 199, 3, 1, 0, D, "CLH_ENDERECO_BUF_VOZ"},
      {201, 201, 37, 3, 1, 0, C, "EV_PULSO_DETECTED"},
      {207, 207, 0, 1, 0, 0, D, "EV_BUFFER_PROCESS"},
      {208, 208, 0, 1, 0, 0, D, "EV_BUFFER_OVERFLOW"},
      {214, 214, 0, 2, 0, 0, D, "EV_GSM_H100_STATUS"},
      {228, 228, 49, 2, 0, 0, D, "EV_REFERENCE_FAIL"},
  };
  DefineRows(rows, sizeof rows / sizeof rows[0]);
}

// ---------------------------------------------------------------- conference family

void ZConfCommandDefs::LoadDefinitions() {
  ZMixerCmdDefs::LoadDefinitions();
  // Rows 144 to 147 repeat the E1 rows value for value, since the two classes share only the mixer
  // base; weigh a change to one table for the other too.
  static const Row rows[] = {
      {125, 125, 73, 4, 1, 1, M, "CM_ADD_TO_CONF"},
      {126, 126, 73, 4, 1, 0, M, "CM_REMOVE_FROM_CONF"},
      {144, 144, 64, 6, 0, 12, D, "CM_SEND_TO_CTBUS"},
      {145, 145, 64, 6, 0, 12, D, "CM_RECV_FROM_CTBUS"},
      {146, 146, 0, 0, 0, 0, D, "CM_SEND_RANGE_TO_CTBUS"},
      {147, 147, 80, 3, 0, 1, D, "CM_SETUP_H100"},
  };
  DefineRows(rows, sizeof rows / sizeof rows[0]);
}

void ZConfEventDefs::LoadDefinitions() {
  ZMixerEvtDefs::LoadDefinitions();
  // Neither these rows nor the mixer ones carry reference code 3, so GetEvtDefByRef gives null for
  // it on a conference board. Callers have to expect that.
  static const Row rows[] = {
      {193, 193, 0, 2, 0, 0, D, "EV_INVALID_COMMAND"},
      {207, 207, 0, 1, 0, 0, D, "EV_BUFFER_PROCESS"},
      {208, 208, 0, 1, 0, 0, D, "EV_BUFFER_OVERFLOW"},
      {213, 213, 213, 3, 0, 0, D, "STATUS_ECO"},
      {227, 227, 51, 3, 0, 1, D, "EV_HARDWARE_FAIL"},
      {228, 228, 49, 2, 0, 0, D, "EV_REFERENCE_FAIL"},
  };
  DefineRows(rows, sizeof rows / sizeof rows[0]);
}

// ---------------------------------------------------------------- ZHandlerSet

ZHandlerSet::ZHandlerSet(ZProtocolDefs* table) {
  // Takes a snapshot: handlers put into the table later do not reach this set, and Set does not
  // touch the table that devices of the type share. A null table gives a set of nulls.
  for (int i = 0; i < ZProtocolDefs::kEntries; ++i)
    mHandlers[i] = table ? table->GetDefs()[i].Handler : nullptr;
}

void ZHandlerSet::Set(int code, void* handler) {
  if ((unsigned)code < (unsigned)ZProtocolDefs::kEntries) mHandlers[code] = handler;
}

// Null can also mean a code in range without a handler, which is how event entries start out.
void* ZHandlerSet::Get(int code) const {
  if ((unsigned)code >= (unsigned)ZProtocolDefs::kEntries) return nullptr;
  return mHandlers[code];
}

// ---------------------------------------------------------------- ZProtocolDefsManager

ZDefsFamily ZProtocolDefsManager::FamilyOf(int deviceType) {
  // The FXS types load the E1 tables; only the two FXO types use the FX ones. A type not listed,
  // negative ones included, gets zdfNone, so a new board type has empty tables until it is added
  // here.
  switch (deviceType) {
    case zdtFXO:
    case zdtFXOVoIP:
      return zdfFX;
    case zdtConf:
      return zdfConf;
    case zdtGSM:
    case zdtGSMHvx:
    case zdtGSMUSB:
    case zdtGSMUSBHvx:
      return zdfGsm;
    case zdtE1:
    case zdtPR:
    case zdtE1GW:
    case zdtE1IP:
    case zdtE1Hvx:
    case zdtGWIP:
    case zdtFXS:
    case zdtFXSHvx:
    case zdtE1FXSHvx:
      return zdfE1;
    default:
      return zdfNone;
  }
}

// Each type gets its own pair of tables even within one family, so a handler put into one type's
// table does not show in another's. LoadDefinitions is virtual and is called from here because a
// call in the ZProtocolDefs constructor would reach only the empty base version.
ZProtocolDefsManager::ZProtocolDefsManager()
    : mCommands(new ZProtocolDefs*[kDeviceTypes]()), mEvents(new ZProtocolDefs*[kDeviceTypes]()) {
  for (int type = 0; type < kDeviceTypes; ++type) {
    ZProtocolDefs* cmd;
    ZProtocolDefs* evt;
    switch (FamilyOf(type)) {
      case zdfFX:
        cmd = new ZFXCommandDefs;
        evt = new ZFXEventDefs;
        break;
      case zdfConf:
        cmd = new ZConfCommandDefs;
        evt = new ZConfEventDefs;
        break;
      case zdfGsm:
        cmd = new ZGsmCommandDefs;
        evt = new ZGsmEventDefs;
        break;
      case zdfE1:
        cmd = new ZE1CommandDefs;
        evt = new ZE1EventDefs;
        break;
      default:
        // The empty pair still fills the slots, so GetTable gives a table for every type in range,
        // and the command entries of such a type hold CmdNotAvailable.
        cmd = new ZNoneCommandDefs;
        evt = new ZNoneEventDefs;
        break;
    }
    mCommands[type] = cmd;
    mEvents[type] = evt;
    // Only commands get a default. Event handlers stay null until attached, so a dispatcher must
    // test them. The address is stored as void* and has to be cast back to ZCmdHandler before a
    // call.
    cmd->SetDefaultCallback((void*)&ZProtocolDefs::CmdNotAvailable);
    cmd->LoadDefinitions();
    evt->LoadDefinitions();
  }
}

// Pointers obtained from GetTable, GetDef or GetEvtDefByRef lead into these tables and end here,
// so their users must be gone first.
ZProtocolDefsManager::~ZProtocolDefsManager() {
  for (int type = 0; type < kDeviceTypes; ++type) {
    delete mCommands[type];
    delete mEvents[type];
  }
  delete[] mCommands;
  delete[] mEvents;
}

ZProtocolDefs* ZProtocolDefsManager::GetTable(int deviceType, ZCmdType kind) {
  if ((unsigned)deviceType >= (unsigned)kDeviceTypes) return nullptr;
  return kind == zctEvent ? mEvents[deviceType] : mCommands[deviceType];
}

Q9R_CMD_DEF* ZProtocolDefsManager::GetDef(int deviceType, ZCmdType kind, int code) {
  ZProtocolDefs* table = GetTable(deviceType, kind);
  // The limit is 255 here although Entry accepts 256. A code that no row defines still yields an
  // entry, with an empty name and reference code 0, so a non-null result does not mean that the
  // code is known.
  if (!table || (unsigned)code > 255u) return nullptr;
  return table->Entry(code);
}

// Maps an API event back to one firmware message: 3 gives entry 132 for an E1 type and 129 for an
// FXO type. Event 0 is not rejected; it yields the last entry defined with reference code 0, which
// is 195 for E1.
Q9R_CMD_DEF* ZProtocolDefsManager::GetEvtDefByRef(int deviceType, int apiEvent) {
  ZProtocolDefs* table = GetTable(deviceType, zctEvent);
  if (!table) return nullptr;
  return table->GetDefByRef(apiEvent);
}
