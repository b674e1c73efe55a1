/*
 * Runs the cadence measurement on one board channel and moves the results through three places:
 * the measurement in current, the editable working list, and the registry that SaveListToFile
 * turns into "zcp.cfg". DoWizardDetection starts a thread; the library's events reach Q9RHandler,
 * which appends records to current and wakes the thread to validate them, while the caller polls
 * for the result. A found cadence then goes through AddCurrentCadencyToWorkingList,
 * CommitWorkingList and SaveListToFile, in that order. The mutex guards the state shared by
 * caller, thread and event handler.
 */
#include "ZPWizard.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <vector>

#include "ZHostSystem.h"
#include "q9rcodes.h"

// The static thread and event callbacks reach the object through this pointer, so the constructor
// refuses a second instance.
ZPWizard* ZPWizard::RecursiveMe = nullptr;

namespace {

const char* const kTimingKeys[] = {"TempoSilencioDesconexao", "TempoAtendimento", "NumeroRingsParaNotificao",
                                   "TempoVozAtendimento", "TempoParaOcupacaoSemTom"};

const char* const kDefaultFile =
    "Version=%i\r\n"
    "TempoSilencioDesconexao=40\r\n"
    "TempoAtendimento=90\r\n"
    "NumeroRingsParaNotificao=1\r\n"
    "TempoVozAtendimento=160\r\n"
    "TempoParaOcupacaoSemTom=2\r\n"
    "TempoCegoAposTransferencia=3000\r\n"
    "DetectarSilencioAtendimento=true\r\n";

ZCadency* CadencyOf(ZListNode* n) { return static_cast<ZCadency*>(n->Data); }

char FirstOf(const ZCadency* c) { return c->id.empty() ? 0 : c->id[0]; }

// The first letter from 'A' that no cadence of list starts with.
char FreeLetter(ZList* list) {
  char c = 'A';
  for (ZListNode* n = list ? list->Head() : nullptr; n;) {
    // The list may be in any order, so each taken letter restarts the scan: a list of B, A yields
    // C. The result can pass 'Z', which the callers check.
    if (FirstOf(CadencyOf(n)) == c) {
      ++c;
      n = list->Head();
    } else {
      n = n->Next;
    }
  }
  return c;
}

[[noreturn]] void NoLetter() { throw new ZBaseException("%s", "Erro, nenhum identificador dispon\355vel!"); }

}  // namespace

// ---------------------------------------------------------------- life

ZPWizard::ZPWizard() {
  // The work directory has to end with a separator, since "config" is appended directly.
  const std::string dir = std::string(ZHostSystem::GetWorkDirectory()) + "config";
  configPath = dir + "/zcp.cfg";
  // Not the umask's choice: other users must not replace what root's tools
  // and the library trust.
  mkdir(dir.c_str(), 0755);
  toneEvent = ZHostSystem::CreateSystemEvent(nullptr);
  dialDoneEvent = ZHostSystem::CreateSystemEvent(nullptr);
  mutex = ZHostSystem::CreateLocalMutex();
  if (RecursiveMe) {
    Release();
    throw new ZBaseException("%s", "ZPWizard n\343o pode ser duplicado");
  }
  RecursiveMe = this;
  working = new ZList;
  working->ActivateSection(true);
  settings = new ZList;
  settings->ActivateSection(true);
  modified = false;
  try {
    ConfigLoad();
    ZCadency::Init();
    LoadListFromConfig();
  } catch (ZBaseException*) {
    ReleaseLists();
    Release();
    throw;
  }
  const char* err = q9rStart(1, 6, 0);
  if (err && err[0]) {
    // Copied before q9rStop, so the message does not depend on the library's own buffer.
    std::string text = err;
    q9rStop();
    ReleaseLists();
    Release();
    throw new ZBaseException("%s", text.c_str());
  }
  libraryStarted = true;
  SetBoardChannel(0, 0);
  SetCallingNumber("");
  Init();
}

ZPWizard::~ZPWizard() {
  Lock();
  // The detection loop ends when it sees running cleared. The mutex is given back before the join,
  // because the thread needs it to finish.
  running = false;
  Unlock();
  if (thread) ZHostSystem::JoinThread(thread);
  if (libraryStarted) {
    // Taken off before current and the mutex, which the handler uses, are freed.
    q9rRegisterEventHandler(nullptr);
    q9rStop();
  }
  delete current;
  ReleaseLists();
  Release();
}

void ZPWizard::Release() {
  ZHostSystem::CloseSystemEvent(toneEvent);
  ZHostSystem::CloseSystemEvent(dialDoneEvent);
  ZHostSystem::DeleteLocalMutex(mutex);
  toneEvent = dialDoneEvent = mutex = nullptr;
}

void ZPWizard::ReleaseLists() {
  if (working) {
    for (ZListNode* n = working->Head(); n; n = n->Next) delete CadencyOf(n);
    delete working;
  }
  if (settings) {
    for (ZListNode* n = settings->Head(); n; n = n->Next) delete static_cast<ZConfigItem*>(n->Data);
    delete settings;
  }
  working = settings = nullptr;
}

// Methods that hold the mutex call others that take it, as DoWizardDetection does with
// ClearCurrentCadency, so it has to be re-entrant.
void ZPWizard::Lock() { ZHostSystem::EnterLocalMutex(mutex); }
void ZPWizard::Unlock() { ZHostSystem::LeaveLocalMutex(mutex); }

void ZPWizard::Init() { q9rRegisterEventHandler(Q9R_HandlerRouter); }

int ZPWizard::Send(int code, const char* params) {
  // The command takes a writable pointer, so the text is passed as a copy that lives until the
  // call returns.
  std::string copy = params ? params : "";
  Q9R_COMMAND c = {channel, code, params ? &copy[0] : nullptr};
  return q9rSendCommand(device, &c);
}

// ---------------------------------------------------------------- settings

bool ZPWizard::SetBoardChannel(int device_, int channel_) {
  const int d = device_ == -1 ? device : device_, c = channel_ == -1 ? channel : channel_;
  Q9R_DEVICE_CONFIG config_;
  if (d < 0 || d >= q9rGetDeviceCount() || q9rGetDeviceConfig(d, 256 + d, &config_, sizeof config_) != 0 ||
      c < 0 || c >= config_.ChannelCount)
    return false;
  Lock();
  device = d;
  channel = c;
  Unlock();
  return true;
}

bool ZPWizard::SetCallingNumber(const char* text) {
  if (!text || !text[0]) return false;
  number = text;
  return true;
}

ZConfigItem* ZPWizard::GetConfig(const char* name) {
  settings->Lock();
  ZConfigItem* found = nullptr;
  for (ZListNode* n = settings->Head(); n && !found; n = n->Next)
    if (strcasecmp(static_cast<ZConfigItem*>(n->Data)->Key, name) == 0) found = static_cast<ZConfigItem*>(n->Data);
  settings->Unlock();
  return found;
}

ZPWizard& ZPWizard::SetConfig(const char* name, const char* value) {
  settings->Lock();
  ZConfigItem* item = GetConfig(name);
  if (!item) {
    item = new ZConfigItem;
    settings->Add(item);
  }
  memset(item, 0, sizeof *item);
  strncpy(item->Key, name, 99);
  strncpy(item->Value, value, 99);
  settings->Unlock();
  modified = true;
  return *this;
}

void ZPWizard::DeleteConfig(int index) {
  settings->Lock();
  if (index >= 0 && index < settings->Count()) {
    delete static_cast<ZConfigItem*>(settings->Get(index)->Data);
    settings->Remove(index);
  }
  settings->Unlock();
}

// No operation adds observers: the notifications reach nobody.
void ZPWizard::NotifyObservers() { modified = false; }
void ZPWizard::NotifyObservers(int) {}

// ---------------------------------------------------------------- detection

int ZPWizard::DoWizardDetection(int type, bool fillWorkingList, bool playSoundCard_) {
  Init();
  Lock();
  if (result == kRunning) {
    Unlock();
    return kBusy;
  }
  // Kept so that a refused start can put the earlier outcome back; a result left at kRunning would
  // make later calls return kBusy.
  const int before = result;
  progress = 0;
  result = kRunning;
  if (running) {
    result = before;
    Unlock();
    return kRefused;
  }
  if (current) ClearCurrentCadency();
  Unlock();
  if (fillWorkingList) FillWorkingList();
  ZHostSystem::WaitEvent(toneEvent, 1);
  ZHostSystem::WaitEvent(dialDoneEvent, 1);

  Lock();
  bool recording = false;
  if (recordAudio) {
    ZSystemTime t;
    ZHostSystem::GetTime(&t);
    char when[32];
    snprintf(when, sizeof when, "%02i_%02i_%02i-%02i_%02i", t.Hour, t.Minute, t.Second, t.Day, t.Month);
    const std::string path = std::string(ZHostSystem::GetWorkDirectory()) + "ZPC-" + std::to_string(type) + "-" +
                             when + ".wav";
    Send(CM_RECORD_TO_FILE, path.c_str());
    recording = true;
  }
  if (playSoundCard_ || playSoundCard) Send(CM_PLAY_SOUND_CARD);
  bool started = Send(CM_ENABLE_AUDIO_EVENTS) == 0;
  if (started) {
    // The previous detection thread has ended (running is false).
    if (thread) ZHostSystem::JoinThread(thread);
    // WizardThreadStarter frees the parameters when the detection ends.
    thread = ZHostSystem::StartJoinableThread(
        [](void* p) -> void* { WizardThreadStarter(p); return nullptr; }, new WizardParams{type, recording});
    started = thread != nullptr;
  }
  if (!started) {
    Send(CM_DISABLE_AUDIO_EVENTS);
    if (recording) Send(CM_STOP_RECORD);
    result = before;
    Unlock();
    return kRefused;
  }
  Unlock();
  return kRunning;
}

int ZPWizard::PoolWizardResult(int* progress_) {
  Lock();
  if (progress_) *progress_ = progress;
  const int r = result;
  Unlock();
  return r;
}

// Clearing running ends the loop, and a non-null cancelEvent marks the end as a cancellation. The
// mutex is released during the wait, since the thread needs it to leave its loop; this method
// waits at most 2000 ms.
void ZPWizard::CancelWizardDetection() {
  Lock();
  if (running) {
    running = false;
    cancelEvent = ZHostSystem::CreateSystemEvent(nullptr);
    Unlock();
    ZHostSystem::WaitEvent(cancelEvent, 2000);
    Lock();
    ZHostSystem::CloseSystemEvent(cancelEvent);
    cancelEvent = nullptr;
  }
  Unlock();
}

int ZPWizard::GetLastRepeatedType() {
  Lock();
  const int t = repeated ? repeated->type : -1;
  Unlock();
  return t;
}

int ZPWizard::WizardThreadStarter(void* params) {
  WizardParams* p = static_cast<WizardParams*>(params);
  if (!p) return 0;
  if (RecursiveMe) RecursiveMe->WizardDetection(p->type, p->recording);
  delete p;
  return 0;
}

int ZPWizard::ResetChannelState() {
  Send(CM_DISABLE_AUDIO_EVENTS);
  NotifyObservers(0);
  return Send(CM_DISCONNECT);
}

void ZPWizard::WizardDetection(int type, bool recording) {
  enum { none, validated, continuous, timedOut } outcome = none;
  // Called with the mutex held, and releases it. The result and the running flag change in the
  // same locked stretch, so a caller that polls the final result can start again.
  auto finish = [&](int code) {
    if (recording) Send(CM_STOP_RECORD);
    result = code;
    running = false;
    Unlock();
  };
  ZHostSystem::Delay(1200);
  Lock();
  if (Send(CM_SEIZE) != 0) return finish(kSeizeFailed);
  ZHostSystem::Delay(200);
  // Dial tone is measured right after the seizure; the other kinds need a call, so a number has to
  // be set and dialled.
  if (type != zctDialTone) {
    if (number.empty()) {
      ResetChannelState();
      return finish(kNoNumber);
    }
    ZHostSystem::Delay(2500);
    // Set before dialling, because Q9RHandler passes on the end of dialling only while running is
    // true. The mutex is released for the same reason: the handler needs it.
    running = true;
    const std::string digits = number;
    Unlock();
    const bool sent = Send(CM_DIAL_DTMF, digits.c_str()) == 0;
    const bool done = sent && ZHostSystem::WaitEvent(dialDoneEvent, 1200) == 0;
    Lock();
    if (!done) {
      ResetChannelState();
      return finish(kDialFailed);
    }
  }
  running = true;
  unsigned base = ZHostSystem::GetTick();
  // Created only after dialling: until then the handler sees no current and records nothing, so
  // tones from the dialling stage stay out of the measurement.
  current = new ZCadency(false);
  ZCadency* measuring = current;
  for (;;) {
    if (!running) break;
    Unlock();
    const int w = ZHostSystem::WaitEvent(toneEvent, 1000);
    int heard = 0, r = -1;
    if (w == 0) {
      r = measuring->TryValidate(type, 0, heard, false);
    } else if (w == 2) {
      // base is reset by each undecided validation, so this is the time without news. After 13 s a
      // pattern with a whole period gets its final validation; without one the run times out.
      const unsigned elapsed = ZHostSystem::GetTick() - base;
      if (elapsed >= 13000) {
        if (measuring->periodSeen)
          outcome = measuring->TryValidate(type, 0, heard, true) == 0 ? validated : none;
        else
          outcome = timedOut;
      } else if (type == zctDialTone && elapsed >= 6000 && measuring->TestContinuousTone()) {
        // Six seconds without a new record, with a single dial record in the list, is taken as a
        // tone without a cadence.
        outcome = continuous;
      }
    }
    Lock();
    if (w == 0) {
      progress = heard;
      if (r == 0) {
        outcome = validated;
        break;
      }
      if (r != 1) break;
      base = ZHostSystem::GetTick();
      continue;
    }
    if (w != 2 || outcome != none) break;
  }
  if (outcome == validated) progress = 100;
  ResetChannelState();
  int code = kInvalid;
  // A cancellation wins even over a pattern validated at the same moment.
  if (cancelEvent) {
    code = kCancelled;
  } else if (outcome == validated) {
    code = CadAlreadyExists(current) ? kRepeated : kNew;
  } else if (outcome == continuous) {
    code = kContinuous;
  } else {
    code = outcome == timedOut ? kTimeOut : kInvalid;
  }
  // With these three codes current survives for AddCurrentCadencyToWorkingList; otherwise the
  // measurement is dropped.
  if (code != kNew && code != kRepeated && code != kContinuous) {
    delete current;
    current = nullptr;
  }
  // Pulsed with the mutex still held: the canceller must take it again before it closes the event,
  // and so waits until finish has set the result.
  if (cancelEvent) ZHostSystem::PulseSystemEvent(cancelEvent);
  finish(code);
}

void ZPWizard::Q9RHandler(int object, Q9R_EVENT* event) {
  if (!event) return;
  Lock();
  if (running && event->DeviceId == device && object == channel) {
    if (event->Code == EV_DTMF_SEND_FINISH) ZHostSystem::PulseSystemEvent(dialDoneEvent);
    if (current && event->Code == EV_AUDIO_STATUS) {
      NotifyObservers(event->AddInfo);
      // The record is appended before the pulse, so the woken thread finds it. AddInfo carries the
      // tone, and the tick is taken on arrival.
      current->AddTickValue(static_cast<ZMixerTone>(event->AddInfo), static_cast<int>(ZHostSystem::GetTick()));
      ZHostSystem::PulseSystemEvent(toneEvent);
    }
  }
  Unlock();
}

int ZPWizard::Q9R_HandlerRouter(int object, Q9R_EVENT* event) {
  if (RecursiveMe) RecursiveMe->Q9RHandler(object, event);
  return 0;
}

// ---------------------------------------------------------------- working list

void ZPWizard::ClearCurrentCadency() {
  Lock();
  delete current;
  current = nullptr;
  Unlock();
}

// Each measured interval is checked against a working cadence, which may itself be longer. The
// first match is remembered for GetLastRepeatedType.
bool ZPWizard::CadAlreadyExists(ZCadency* cadence) {
  working->Lock();
  bool found = false;
  for (ZListNode* n = working->Head(); n && !found; n = n->Next)
    if (CadencyOf(n)->Compare(cadence)) {
      Lock();
      repeated = CadencyOf(n);
      Unlock();
      found = true;
    }
  working->Unlock();
  return found;
}

void ZPWizard::AddCurrentCadencyToWorkingList(const char* name) {
  Lock();
  working->Lock();
  try {
    if (current) {
      // Deleting the same type first frees its letters: with A and B in the list and B of the new
      // type, the new cadence becomes B again. This has to precede GetFirstFreeIdInWorkList.
      if (!allowSameType) DeleteAllWorkingCadencyOfType(static_cast<ZCandenceType>(current->type));
      idText[0] = GetFirstFreeIdInWorkList();
      current->id = idText;
      if (name && name[0]) current->name = name;
      working->Add(current);
      // The list owns the cadence from here on, and clearing current prevents a second delete. If
      // no letter is free, the exception comes before this point and the cadence stays in current.
      current = nullptr;
    }
  } catch (ZBaseException*) {
    working->Unlock();
    Unlock();
    throw;
  }
  working->Unlock();
  Unlock();
}

int ZPWizard::GetWorkingCadencyCount() {
  working->Lock();
  const int n = working->Count();
  working->Unlock();
  return n;
}

ZCadency* ZPWizard::GetWorkingCadency(int index) {
  working->Lock();
  ZCadency* c = index >= 0 && index < working->Count() ? CadencyOf(working->Get(index)) : nullptr;
  working->Unlock();
  return c;
}

void ZPWizard::DeleteWorkingCadency(int index) {
  working->Lock();
  if (index >= 0 && index < working->Count()) working->Remove(index);
  working->Unlock();
}

void ZPWizard::ClearWorkingList() {
  working->Lock();
  working->Clear();
  working->Unlock();
}

void ZPWizard::DeleteAllWorkingCadencyOfType(ZCandenceType type) {
  Lock();
  working->Lock();
  for (ZListNode* n = working->Head(); n;) {
    ZListNode* next = n->Next;
    ZCadency* c = CadencyOf(n);
    if (c->type == type) {
      working->Remove(n);
      // repeated may point to this cadence and would dangle after the delete.
      if (repeated == c) repeated = nullptr;
      delete c;
    }
    n = next;
  }
  working->Unlock();
  Unlock();
}

void ZPWizard::FillWorkingList() {
  working->Lock();
  working->Clear();
  for (unsigned i = 0; i < ZCadency::Count(); ++i) {
    // The copies are unregistered but keep their letters, so editing them leaves the registry
    // alone until CommitWorkingList.
    ZCadency* copy = new ZCadency(false);
    copy->Copy(ZCadency::GetCadency(i));
    working->Add(copy);
  }
  working->Unlock();
}

char ZPWizard::GetFirstFreeIdInWorkList() {
  working->Lock();
  const char c = FreeLetter(working);
  working->Unlock();
  if (c > 'Z') NoLetter();
  return c;
}

char ZPWizard::GetFirstFreeId() {
  const char c = FreeLetter(ZCadency::Cadencies);
  if (c > 'Z') NoLetter();
  return c;
}

void ZPWizard::CommitWorkingList(bool clearRegistry) {
  if (clearRegistry) {
    // The registry's cadences are referenced by nothing else once removed.
    std::vector<ZCadency*> old;
    // Collected first because RemoveAll drops the entries. Deleting after it also keeps the
    // destructor from re-lettering, as it no longer finds the cadence listed.
    for (unsigned i = 0; i < ZCadency::Count(); ++i) old.push_back(ZCadency::GetCadency(i));
    ZCadency::RemoveAll();
    for (ZCadency* c : old) delete c;
  }
  working->Lock();
  try {
    HeapSortOpt(working);
  } catch (ZBaseException*) {
    working->Unlock();
    throw;
  }
  working->Unlock();
}

// Moves entry i up until its parent's letter is not smaller, which keeps the largest letter at
// index 0.
void ZPWizard::FilterUp(ZCadency** a, int i) {
  while (i > 0) {
    const int parent = (i - 1) / 2;
    if (static_cast<signed char>(FirstOf(a[parent])) >= static_cast<signed char>(FirstOf(a[i]))) break;
    std::swap(a[parent], a[i]);
    i = parent;
  }
}

// last is exclusive: entries from there on are already sorted and must not move. The larger child
// is chosen so that it can stand above the other.
void ZPWizard::FilterDown(ZCadency** a, int i, int last) {
  for (;;) {
    const int left = 2 * i + 1, right = left + 1;
    if (left >= last) return;
    int child = left;
    if (right < last && static_cast<signed char>(FirstOf(a[right])) > static_cast<signed char>(FirstOf(a[left])))
      child = right;
    if (static_cast<signed char>(FirstOf(a[i])) >= static_cast<signed char>(FirstOf(a[child]))) return;
    std::swap(a[i], a[child]);
    i = child;
  }
}

void ZPWizard::HeapSortOpt(ZList* list) {
  const int n = list->Count();
  if (n < 1) return;
  std::vector<ZCadency*> a;
  for (ZListNode* node = list->Head(); node; node = node->Next) a.push_back(CadencyOf(node));
  // The pointers now live in a alone; each one ends in the registry or, on failure, back in the
  // list.
  list->Clear();
  for (int i = 1; i < n; ++i) FilterUp(a.data(), i);
  for (int last = n - 1; last >= 1; --last) {
    std::swap(a[0], a[static_cast<size_t>(last)]);
    FilterDown(a.data(), 0, last);
  }
  for (size_t i = 0; i < a.size(); ++i) {
    try {
      // Letters are given anew in sorted order: A, C, D going into an empty registry become A, B,
      // C. Each cadence is registered before the next search, which would otherwise find the same
      // letter free.
      idText[0] = GetFirstFreeId();
    } catch (ZBaseException*) {
      // The rest stay with the working list, not lost.
      for (size_t j = i; j < a.size(); ++j) list->Add(a[j]);
      throw;
    }
    a[i]->id = idText;
    ZCadency::AddCadency(a[i]);
  }
}

// ---------------------------------------------------------------- "zcp.cfg"

int ZPWizard::ConfigLoad() {
  const char* path = configPath.c_str();
  struct stat st;
  // An empty file would open and hide the defaults, so it is removed and the last branch writes a
  // new one.
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ZHostSystem::RemoveFile(path);
  if (FILE* f = fopen(path, "r")) {
    fclose(f);
    config.LoadFile(path, false);
    version = config.GetIntDef("Version", 2);
    // A missing or negative value is written to the file as 2. The image is then cleared, because
    // the file is loaded afresh below.
    if (config.GetIntDef("TempoParaOcupacaoSemTom", -1) < 0) {
      config.AddConfig("TempoParaOcupacaoSemTom", "2");
      config.SaveToFile(path);
    }
    config.Clear();
  } else {
    version = 2;
    char text[512];
    snprintf(text, sizeof text, kDefaultFile, 2);
    config.SaveText(path, text);
  }
  config.LoadFile(path, false);
  // A second image that the edits do not touch, kept for SavePreviousList.
  previous.LoadFile(path, false);
  version = config.GetIntDef("Version", 2);
  return version;
}

void ZPWizard::LoadListFromConfig() {
  auto copy = [this](ZConfigItem* found) {
    // settings owns its own copies, which SaveListToFile deletes independently of the image.
    ZConfigItem* item = new ZConfigItem(*found);
    settings->Lock();
    settings->Add(item);
    settings->Unlock();
  };
  for (const char* key : kTimingKeys) copy(config.Search(key));
  if (ZListNode* n = config.RawSearch("TempoCegoAposTransferencia")) {
    copy(ZConfigReader::Item(n));
  } else {
    ZConfigItem fallback = {};
    strcpy(fallback.Key, "TempoCegoAposTransferencia");
    strcpy(fallback.Value, "3000");
    copy(&fallback);
  }
  copy(config.Search("DetectarSilencioAtendimento"));

  for (char c = 'A'; c <= 'Z'; ++c) {
    const std::string letter(1, c);
    ZListNode* text = config.RawSearch(("Cadence" + letter).c_str());
    // A gap ends the loading: with items for A, B and D, only A and B are read. A letter without a
    // type item does the same.
    if (!text) break;
    ZListNode* type = config.RawSearch(("CadenceType" + letter).c_str());
    if (!type) break;
    ZListNode* name = config.RawSearch(("CadenceName" + letter).c_str());
    ZCadency* cadence = new ZCadency(true);
    cadence->id = letter;
    cadence->type = atoi(ZConfigReader::Item(type)->Value);
    if (cadence->type > zctUnknown) cadence->type = zctUnknown;
    char value[100];
    // strtok_r cuts its input, so the parser gets a copy and the image stays whole.
    memcpy(value, ZConfigReader::Item(text)->Value, sizeof value);
    if (ParseFromString(value, cadence))
      cadence->name = name ? ZConfigReader::Item(name)->Value : "- sem nome -";
    else
      ZCadency::RemoveCadency(ZCadency::FindCadencyIndex(cadence));
  }
}

bool ZPWizard::ParseFromString(char* text, ZCadency* cadence) {
  if (!text) return false;
  std::vector<const char*> fields;
  char* save = nullptr;
  // Adjacent separators count as one. "2,50,400,200" gives repeats 2, tolerance 50, a dial of 400
  // and a silence of 200.
  for (char* f = strtok_r(text, ",;", &save); f; f = strtok_r(nullptr, ",;", &save)) fields.push_back(f);
  if (fields.empty()) return false;
  cadence->repeats = atoi(fields[0]);
  if (fields.size() < 2) return false;
  cadence->tolerance = atoi(fields[1]);
  if (cadence->repeats == 0 && cadence->tolerance == 0) return false;
  for (size_t i = 2; i < fields.size(); ++i)
    cadence->AddValue(i % 2 == 0 ? zmtDial : zmtSilence, atoi(fields[i]));
  return fields.size() > 2;
}

// Moves the settings and the registry into the image and frees them, so both are empty afterwards.
void ZPWizard::SaveListToFile() {
  config.ClearConfigItems();
  config.AddConfig("Version", std::to_string(version).c_str());
  settings->Lock();
  for (ZListNode* n = settings->Head(); n; n = n->Next) {
    ZConfigItem* item = static_cast<ZConfigItem*>(n->Data);
    config.AddConfig(item->Key, item->Value);
    delete item;
  }
  settings->Clear();
  settings->Unlock();
  // The old event items go too, or AddAssociation would append the new letters to them.
  config.ClearCadencyItems();
  for (unsigned i = 0; i < ZCadency::Count(); ++i) config.AddCadency(ZCadency::GetCadency(i));
  // Indexed by cadence type. Two busy cadences B and C make EV_CALL_FAIL, EV_SEIZE_FAIL and
  // EV_DISCONNECT each read "B,C"; unused places are null and skipped.
  static const char* const kEvents[][3] = {{"EV_SEIZE_SUCCESS"}, {"EV_CALL_SUCCESS"},
                                           {"EV_CALL_FAIL", "EV_SEIZE_FAIL", "EV_DISCONNECT"},
                                           {"EV_CALL_FAIL", "EV_SEIZE_FAIL", "EV_DISCONNECT"}};
  for (unsigned i = 0; i < ZCadency::Count(); ++i) {
    ZCadency* c = ZCadency::GetCadency(i);
    if (c->type < 0 || c->type > 3) continue;
    for (const char* key : kEvents[c->type])
      if (key) config.AddAssociation(key, c->id.c_str());
  }
  // The registry's cadences are referenced by nothing else once removed.
  std::vector<ZCadency*> old;
  for (unsigned i = 0; i < ZCadency::Count(); ++i) old.push_back(ZCadency::GetCadency(i));
  ZCadency::RemoveAll();
  Lock();
  // CommitWorkingList moves working cadences into the registry, so repeated may point to one of
  // these.
  for (ZCadency* c : old)
    if (repeated == c) repeated = nullptr;
  Unlock();
  for (ZCadency* c : old) delete c;
  config.SaveToFile(configPath.c_str());
}

void ZPWizard::SavePreviousList(const char* path) { previous.SaveToFile(path); }
