/*
 * Holds measured tone intervals, recognises the repeating pattern in them and keeps the process's
 * registry of known cadences. A live measurement fills the list through AddTickValue, and
 * TryValidate searches it for up to three tone and interval pairs that recur. Once the pattern is
 * recognised, one averaged period replaces the list and no further records are accepted. Tic is a
 * separate way to measure, driven by tickState. The registry stores pointers, and a registered
 * cadence's destructor unlinks it and moves the later letters down.
 */
#include "ZCadency.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "International.h"
#include "ZHostSystem.h"

ZList* ZCadency::Cadencies = nullptr;
bool ZCadency::Initialized = false;

namespace {

// The letter after the last registered cadence's, 'A' for none.
std::string NextLetter() {
  const unsigned n = ZCadency::Count();
  ZCadency* last = n ? ZCadency::GetCadency(n - 1) : nullptr;
  if (!last || last->id.empty()) return "A";
  return std::string(1, static_cast<char>(last->id[0] + 1));
}

bool Within(int reference, int value, int t) { return value >= reference - t && value <= reference + t; }

// The tolerance cap of the shorter interval of a pair; a long one also
// halves the weight.
int Cap(int d, int& weight) {
  // An interval of 250 gives a cap of 40; one of 800 gives 160 and sets weight to 2, which
  // TryValidate then keeps for the rest of its pass.
  if (d <= 99) return 25;
  if (d <= 299) return 40;
  if (d <= 799) return 80;
  weight = 2;
  return 160;
}

// The decimal number at the start of text, 0 without digits.
int Leading(const std::string& text) { return atoi(text.c_str()); }

}  // namespace

// ---------------------------------------------------------------- registry

void ZCadency::Init() {
  if (Initialized) return;
  Cadencies = new ZList;
  Initialized = true;
}

void ZCadency::Finalize() {
  if (!Initialized) return;
  Initialized = false;
  Cadencies->Clear();
  delete Cadencies;
  Cadencies = nullptr;
}

unsigned ZCadency::Count() { return Cadencies ? static_cast<unsigned>(Cadencies->Count()) : 0; }

ZCadency* ZCadency::GetCadency(unsigned index) {
  if (index >= Count()) return nullptr;
  return static_cast<ZCadency*>(Cadencies->Get(static_cast<int>(index))->Data);
}

ZCadency* ZCadency::GetCadency(char letter) {
  if (!Cadencies) return nullptr;
  for (ZListNode* n = Cadencies->Head(); n; n = n->Next) {
    ZCadency* c = static_cast<ZCadency*>(n->Data);
    if (c->id.size() == 1 && c->id[0] == letter) return c;
  }
  return nullptr;
}

int ZCadency::FindCadencyIndex(const ZCadency* cadence) {
  if (!Cadencies) return -1;
  int i = 0;
  for (ZListNode* n = Cadencies->Head(); n; n = n->Next, ++i)
    if (n->Data == cadence) return i;
  return -1;
}

void ZCadency::AddCadency(ZCadency* cadence) {
  Init();
  Cadencies->Add(cadence);
  cadence->registered = true;
}

void ZCadency::RemoveCadency(int index) {
  if (index < 0 || index >= static_cast<int>(Count())) return;
  delete GetCadency(static_cast<unsigned>(index));
}

// Drops the entries without freeing the cadences, so a caller that wants them freed collects the
// pointers beforehand.
void ZCadency::RemoveAll() {
  if (Cadencies) Cadencies->Clear();
}

// ---------------------------------------------------------------- one cadence

ZCadency::ZCadency(bool registerIt)
    : repeats(2),
      tolerance(50),
      tickState(-2),
      type(zctUnknown),
      lastTick(ZHostSystem::GetTick()),
      registered(registerIt),
      accepting(true),
      periodSeen(false),
      values(new ZList) {
  Init();
  values->ActivateSection(true);
  id = NextLetter();
  if (registerIt) Cadencies->Add(this);
}

ZCadency::~ZCadency() {
  values->Lock();
  FreeValues();
  values->Unlock();
  delete values;
  if (!registered) return;
  const int p = FindCadencyIndex(this);
  // After RemoveAll the cadence is no longer listed, and no letters may be shifted.
  if (p < 0) return;
  Cadencies->Remove(p);
  // The follower now sits at p: removing B from A, B, C, D turns C into B and D into C.
  for (unsigned i = static_cast<unsigned>(p); i < Count(); ++i) {
    ZCadency* later = GetCadency(i);
    if (!later->id.empty()) later->id = std::string(1, static_cast<char>(later->id[0] - 1));
  }
}

ZCadencyValue* ZCadency::At(int index) {
  if (index < 0 || index >= values->Count()) return nullptr;
  return static_cast<ZCadencyValue*>(values->Get(index)->Data);
}

void ZCadency::FreeValues() {
  for (ZListNode* n = values->Head(); n; n = n->Next) delete static_cast<ZCadencyValue*>(n->Data);
  values->Clear();
}

void ZCadency::Append(int tone, int value) { values->Add(new ZCadencyValue{tone, value}); }

ZCadencyValue* ZCadency::GetValue(int index) {
  values->Lock();
  ZCadencyValue* v = At(index);
  values->Unlock();
  return v;
}

int ZCadency::ValueCount() {
  values->Lock();
  const int n = values->Count();
  values->Unlock();
  return n;
}

bool ZCadency::RemoveValue(int index) {
  values->Lock();
  ZCadencyValue* v = At(index);
  if (v) {
    values->Remove(index);
    delete v;
  }
  values->Unlock();
  return v != nullptr;
}

void ZCadency::RemoveItem(int index) {
  values->Lock();
  if (At(index)) values->Remove(index);
  values->Unlock();
}

void ZCadency::Clear() { FreeValues(); }

void ZCadency::Reset() {
  values->Lock();
  FreeValues();
  values->Unlock();
  tickState = -2;
  lastTick = ZHostSystem::GetTick();
}

void ZCadency::AddValue(ZMixerTone tone, int value) {
  values->Lock();
  if (accepting) Append(tone, value);
  values->Unlock();
}

void ZCadency::AddTickValue(ZMixerTone tone, int tick) {
  values->Lock();
  if (accepting) {
    // The previous record held its start tick and now gets its duration. Tones at ticks 1000, 1250
    // and 1500 leave 250, 250 and the open start tick 1500.
    if (ZListNode* last = values->Tail()) {
      ZCadencyValue* v = static_cast<ZCadencyValue*>(last->Data);
      v->value = tick - v->value;
    }
    Append(tone, tick);
  }
  values->Unlock();
}

std::string ZCadency::Tic(ZMixerTone tone) {
  if (tickState < 0) {
    // Two zmtDial events are needed to start: the first raises tickState from -2 to -1, the second
    // to 0. Other tones are ignored and do not undo the first.
    if (tone != zmtDial || ++tickState < 0) return "";
    tickState = 1;
    lastTick = ZHostSystem::GetTick();
    return ztxt("Inicio");
  }
  if (tone != zmtDial && tone != zmtEndOf425) return "";
  const int event = tone == zmtEndOf425 ? zmtSilence : zmtDial;
  const unsigned now = ZHostSystem::GetTick();
  // The unsigned difference stays right when the tick counter wraps.
  const int elapsed = static_cast<int>(now - lastTick);
  lastTick = now;
  values->Lock();
  ZCadencyValue* found = nullptr;
  for (ZListNode* n = values->Head(); n && !found; n = n->Next) {
    ZCadencyValue* v = static_cast<ZCadencyValue*>(n->Data);
    // tickState names the interval that has just ended. With a tolerance of 50, a stored 250
    // followed by 270 becomes 270, while 320 is added as a new record.
    if (v->tone == tickState && Within(elapsed, v->value, tolerance)) found = v;
  }
  if (found)
    found->value = elapsed;
  else
    Append(tickState, elapsed);
  values->Unlock();
  tickState = event;
  return "";
}

// First collects pairs until one resembles the first pair, then compares the following records
// with the stored pairs in turn. Each call starts again from the oldest record, but periodSeen and
// the averaged values carry over.
int ZCadency::TryValidate(int type_, int tolerance_, int& progress, bool final) {
  values->Lock();
  const int n = values->Count();
  if (n == 0) {
    values->Unlock();
    return 2;
  }
  // Dial tone skips its first record and so needs three records before a pattern is sought; the
  // other types need two.
  const int s = type_ == zctDialTone ? 1 : 0;
  if (n <= s + 1) {
    values->Unlock();
    return 1;
  }
  // The records in order, for positional access.
  std::vector<ZCadencyValue*> rec;
  rec.reserve(static_cast<size_t>(n));
  for (ZListNode* node = values->Head(); node; node = node->Next) rec.push_back(static_cast<ZCadencyValue*>(node->Data));

  int t = tolerance_, w = 4;
  ZCadencyValue* pairs[3][2] = {};
  int count = 0;  // stored pairs
  ZCadencyValue* pending = nullptr;
  int pendingAt = 0;
  int r = 0, m = 0;
  bool repeating = false;
  enum { undecided, success, failure } outcome = undecided;

  // The newest record is left out because it still holds a start tick rather than a duration.
  for (int pos = s; pos < n - 1 && outcome == undecided; ++pos) {
    ZCadencyValue* R = rec[static_cast<size_t>(pos)];
    if (R->tone == zmtEndOf425) continue;
    if (!repeating) {
      if (!pending) {
        if (R->tone == zmtSilence || R->tone == zmtVoice) continue;
        pending = R;
        pendingAt = pos;
        progress = 2 * count;
        continue;
      }
      const int d = pending->value < R->value ? pending->value : R->value;
      const int cap = Cap(d, w);
      // A tolerance of 0 asks for the cap itself; a larger one is cut to it, so a later, shorter
      // pair can tighten it again.
      if (t == 0 || t > cap) t = cap;
      if (count >= 1 && pairs[0][0]->tone == pending->tone && Within(pairs[0][0]->value, pending->value, t) &&
          pairs[0][1]->tone == R->tone && Within(pairs[0][1]->value, R->value, t)) {
        // The pattern starts again: the pending record is the first of the
        // repetition.
        repeating = true;
        pending = nullptr;
        // The loop's ++pos then lands on the pending record, which is compared as m = 0.
        pos = pendingAt - 1;
        continue;
      }
      if (count == 3) {
        outcome = failure;
        break;
      }
      pairs[count][0] = pending;
      pairs[count][1] = R;
      ++count;
      pending = nullptr;
      progress = 2 * count;
      continue;
    }
    // m counts the compared records, so m % 2 picks the tone or the interval after it, and r picks
    // the stored pair.
    ZCadencyValue* ref = pairs[r][m % 2];
    if (R->tone != ref->tone || !Within(ref->value, R->value, t)) {
      // Once a whole period has matched, in this call or an earlier one, a deviation ends the
      // measurement successfully instead of spoiling it.
      outcome = periodSeen ? success : failure;
      break;
    }
    const int k = m / 2;
    // Drift beyond half the tolerance widens it by a fifth: at 40, a deviation of 25 makes it 48.
    if (abs(ref->value - R->value) > t / 2) t += t / 5;
    // The first repetition (k = 0) replaces the reference, and the next ones give the old value
    // more weight. With w = 4 and k = 1, a reference of 250 and a record of 270 give 265. The
    // reference is a live record, so the stored measurement changes too.
    ref->value = (k * ref->value + (w - k) * R->value) / w;
    if (m % 2 == 0) {
      ++m;
    } else {
      r = (r + 1) % count;
      if (r == 0) periodSeen = true;
      // With one stored pair, w = 4 succeeds on the fifth matching repetition and w = 2 on the
      // third.
      if (k / (r + 1) >= w)
        outcome = success;
      else
        ++m;
    }
    progress = (m + 2 * count) * 100 / (2 * count + 2 * w + 4);
  }

  bool commit = false;
  int result;
  if (outcome == success) {
    accepting = false;
    commit = true;
    result = 0;
  } else if (outcome == failure) {
    accepting = false;
    commit = final && periodSeen;
    result = commit ? 0 : 2;
  } else {
    // A final call settles for one whole period seen; an ordinary call keeps waiting for more
    // records.
    commit = final && periodSeen;
    result = commit ? 0 : 1;
  }
  if (commit) {
    // A committed cadence measures no more (a final validation too: a late
    // record would otherwise rewrite its last interval).
    accepting = false;
    progress = 100;
    // Copied by value, since FreeValues deletes the records that pairs points to.
    std::vector<ZCadencyValue> kept;
    for (int i = 0; i < count; ++i) {
      kept.push_back(*pairs[i][0]);
      kept.push_back(*pairs[i][1]);
    }
    FreeValues();
    for (const ZCadencyValue& v : kept) Append(v.tone, v.value);
    type = type_ > zctUnknown ? zctUnknown : type_;
    tolerance = t;
    repeats = 2;
  }
  values->Unlock();
  return result;
}

bool ZCadency::TestContinuousTone() {
  values->Lock();
  int dials = 0;
  for (ZListNode* node = values->Head(); node; node = node->Next)
    if (static_cast<ZCadencyValue*>(node->Data)->tone == zmtDial) ++dials;
  values->Unlock();
  return dials == 1;
}

// Walks only the other cadence's records: extra ones in this cadence do not prevent a match, and
// an empty other matches anything. The direction of the call therefore matters.
bool ZCadency::Compare(ZCadency* other) {
  const int t = tolerance < other->tolerance ? tolerance : other->tolerance;
  const int n = other->ValueCount();
  for (int i = 0; i < n; ++i) {
    ZCadencyValue* theirs = other->GetValue(i);
    ZCadencyValue* mine = GetValue(i);
    if (!theirs || !mine || mine->tone != theirs->tone || !Within(theirs->value, mine->value, t)) return false;
  }
  return true;
}

void ZCadency::Copy(ZCadency* source) {
  Reset();
  name = source->name;
  repeats = source->repeats;
  tolerance = source->tolerance;
  id = source->id;
  type = source->type;
  values->Lock();
  const int n = source->ValueCount();
  for (int i = 0; i < n; ++i)
    if (ZCadencyValue* v = source->GetValue(i)) Append(v->tone, v->value);
  values->Unlock();
}

// Writes durations without tones, which FromString restores from the position. No lock is taken,
// so ToString holds it around the call.
void ZCadency::GetStringOfValues(std::string* out) {
  if (!out) return;
  out->clear();
  for (ZListNode* node = values->Head(); node; node = node->Next) {
    if (!out->empty()) *out += ",";
    *out += std::to_string(static_cast<ZCadencyValue*>(node->Data)->value);
  }
}

std::string ZCadency::ToString() {
  values->Lock();
  std::string text;
  GetStringOfValues(&text);
  values->Unlock();
  return text.empty() ? "----" : text;
}

// Empty fields are dropped, and text with fewer than two fields changes nothing. "2,50,400,200"
// sets repeats 2 and tolerance 50, then appends a dial of 400 and a silence of 200 to the records
// already there.
void ZCadency::FromString(const std::string& text) {
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  if (fields.size() < 2) return;
  repeats = Leading(fields[0]);
  tolerance = Leading(fields[1]);
  values->Lock();
  for (size_t i = 2; i < fields.size(); ++i) Append(i % 2 == 0 ? zmtDial : zmtSilence, Leading(fields[i]));
  values->Unlock();
}
