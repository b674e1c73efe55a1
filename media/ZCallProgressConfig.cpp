/*
 * Turns the cadence file into what call analysis works with: a null-terminated list of cadences,
 * the event of each in the four dial stages, and a set of time limits in milliseconds. LoadFile
 * runs in a fixed order: the base class reads the keys, ReadCadences builds the list, events are
 * assigned by letter lists (version below 2) or by cadence type, and DeriveTimes measures the
 * finished list. The list owns its ZCadence objects; Clear or the next ReadCadences deletes them.
 */
#include "ZCallProgressConfig.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "Q9RGlobals.h"
#include "ZCadence.h"
#include "ZDeviceList.h"

namespace {

const int kEvCallSuccess = 5;
const int kEvCallFail = 6;
const int kEvSeizeSuccess = 9;
const int kEvSeizeFail = 10;
const int kEvDisconnect = 4;
const int kEvCadenceRecognized = 35;

// Events of a cadence type by dial stage (Idle, WaitDialTone, WaitConnect,
// Connected); any other type raises EV_CALL_FAIL everywhere.
void TypeEvents(int type, int* events) {
  static const int kTable[5][4] = {
      {kEvCallFail, kEvSeizeSuccess, kEvCadenceRecognized, kEvCallFail},
      {kEvCallFail, kEvCallSuccess, kEvCallSuccess, kEvCadenceRecognized},
      {kEvCallFail, kEvSeizeFail, kEvCallFail, kEvDisconnect},
      {kEvCallFail, kEvSeizeFail, kEvCallFail, kEvDisconnect},
      {kEvCadenceRecognized, kEvCadenceRecognized, kEvCadenceRecognized, kEvCadenceRecognized},
  };
  for (int s = 0; s < ZCadence::kStages; ++s) events[s] = type >= 0 && type <= 4 ? kTable[type][s] : kEvCallFail;
}

}  // namespace

// The same times DeriveTimes gives for an empty list with none of its keys set, so an object that
// was never loaded already holds working values.
ZCallProgressConfig::ZCallProgressConfig()
    : mVersion(1),
      mSilenceAnswer(5000),
      mDisconnectSilence(90000),
      mLongestTone(1000),
      mSeizeWithoutTone(2000),
      mBlindTime(3000),
      mCadences{},
      mCadenceCount(0) {}

ZCallProgressConfig::~ZCallProgressConfig() { Clear(); }

void ZCallProgressConfig::Clear() {
  for (int i = 0; i < mCadenceCount; ++i) delete mCadences[i];
  // Zeroing the whole array, one slot longer than kMaxCadences, keeps the list null-terminated and
  // drops the deleted pointers.
  memset(mCadences, 0, sizeof mCadences);
  mCadenceCount = 0;
  Q9RConfigReader::Clear();
}

ZCallProgressConfig* ZCallProgressConfig::Current() {
  ZDeviceList* list = Q9R::DeviceList.load();
  if (list && list->GetSysCfg()) return &list->GetSysCfg()->CallProgress();
  static ZCallProgressConfig defaults;
  return &defaults;
}

void ZCallProgressConfig::LoadFile(const char* path, bool create) {
  Q9RConfigReader::LoadFile(path, create);
  mVersion = GetIntDef("Version", 1);
  ReadCadences();
  if (mVersion < 2) {
    // Each cadence starts as merely recognised, then the calls below overwrite by letter and the
    // later call wins. A letter listed only in EV_CALL_SUCCESS and EV_DISCONNECT ends with
    // disconnect in Connected and success in the other three stages.
    for (int i = 0; i < mCadenceCount; ++i)
      for (int s = 0; s < ZCadence::kStages; ++s) mCadences[i]->Events[s] = kEvCadenceRecognized;
    SetEvents(0xF, kEvSeizeSuccess, "EV_SEIZE_SUCCESS");
    SetEvents(0x1, kEvSeizeFail, "EV_SEIZE_FAIL");
    SetEvents(0xF, kEvCallSuccess, "EV_CALL_SUCCESS");
    SetEvents(0x6, kEvCallFail, "EV_CALL_FAIL");
    SetEvents(0x8, kEvDisconnect, "EV_DISCONNECT");
  } else {
    for (int i = 0; i < mCadenceCount; ++i) TypeEvents(mCadences[i]->Type, mCadences[i]->Events);
  }
  DeriveTimes();
}

// The cadences from 'A' up to the first letter without a key; a letter's
// first "Cadence X" or "CadenceX" line counts.
void ZCallProgressConfig::ReadCadences() {
  for (int i = 0; i < mCadenceCount; ++i) delete mCadences[i];
  memset(mCadences, 0, sizeof mCadences);
  mCadenceCount = 0;
  for (int letter = 'A'; letter < 'A' + kMaxCadences; ++letter) {
    char spaced[16], joined[16];
    snprintf(spaced, sizeof spaced, "Cadence %c", letter);
    snprintf(joined, sizeof joined, "Cadence%c", letter);
    const char* text = nullptr;
    for (ZListNode* n = Head(); n && !text; n = n->Next) {
      const ZConfigItem* item = Item(n);
      if (strcasecmp(item->Key, spaced) == 0 || strcasecmp(item->Key, joined) == 0) text = item->Value;
    }
    if (!text) break;
    ZCadence* c = new ZCadence(text, letter, ConfigLogger());
    // An empty cadence is skipped without ending the scan, so positions need not follow letters:
    // with B empty, C lands at index 1. SetEvents therefore compares Letter, not the index.
    if (c->IsEmpty()) {
      delete c;
      continue;
    }
    char key[16];
    snprintf(key, sizeof key, "CadenceType%c", letter);
    c->Type = GetIntDef(key, 4);
    mCadences[mCadenceCount++] = c;
  }
}

void ZCallProgressConfig::SetEvents(int stageMask, int event, const char* key) {
  if (!ValueExists(key)) return;
  const char* value = GetString(key);
  const char* p = value;
  // Only the first character of each piece counts, case-sensitively. "A,,C" yields A, an empty
  // piece that is skipped, and C.
  while (*p) {
    const size_t n = strcspn(p, ",;");
    if (n > 0)
      for (int i = 0; i < mCadenceCount; ++i)
        if (mCadences[i]->Letter == static_cast<unsigned char>(p[0]))
          for (int s = 0; s < ZCadence::kStages; ++s)
            if (stageMask & (1 << s)) mCadences[i]->Events[s] = event;
    p += n;
    if (*p) ++p;
  }
}

void ZCallProgressConfig::DeriveTimes() {
  int tone = 0, silence = 0;
  for (int i = 0; i < mCadenceCount; ++i)
    for (int k = 0; k < mCadences[i]->Count; ++k) {
      // Intervals alternate tone and silence, tone first. Intervals 1000 and 4000 alone give a
      // longest tone of 2000 and a silence answer time of 6000; silences up to 3000 all give 5000.
      int& longest = k % 2 == 0 ? tone : silence;
      if (mCadences[i]->Intervals[k] > longest) longest = mCadences[i]->Intervals[k];
    }
  mLongestTone = tone + 1000;
  if (GetBoolDef("DetectarSilencioAtendimento", true))
    mSilenceAnswer = silence > 2999 ? silence + 2000 : 5000;
  else
    mSilenceAnswer = 0;
  mDisconnectSilence = GetIntDef("TempoSilencioDesconexao", 90) * 1000;
  mSeizeWithoutTone = GetIntDef("TempoParaOcupacaoSemTom", 2) * 1000;
  mBlindTime = GetIntDef("TempoCegoAposTransferencia", 3000);
}
