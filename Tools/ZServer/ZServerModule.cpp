/*
 * Holds the daemon together: it starts the board API, accepts clients on three TCP ports and
 * passes them what the API reports. API callbacks enter through the free functions near the top,
 * which forward to the object in ServerModule, and from there go to RouteEvent, MonitorDispatcher
 * or ListenedAudio. Events go to the client recorded as owner of the channel or else to every
 * event connection; listened audio goes through per-device shared memory. The tables and audio
 * objects share the device number as index and must exist before callbacks are registered.
 * Shut-down goes the other way: callbacks off, listeners stopped, client threads waited for, then
 * audio and API.
 */
#include "ZServerModule.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "International.h"
#include "ZBaseException.h"
#include "ZBoardProbe.h"
#include "ZCmdThread.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZServerApi.h"
#include "ZServerAudio.h"
#include "ZServerSharedMem.h"
#include "ZSysLog.h"
#include "ZUserInterface.h"
#include "ZWire.h"
#include "q9rcodes.h"

// WaitForBoards sleeps on this event between two polls, so signalling it ends a daemon that is
// still waiting for boards.
void* FinishEvent = nullptr;
// Negative means there is no semaphore; ChangeGlobalState then succeeds without counting.
int GlobalStateSemaphore = -1;
int SavedArgc = 0;
char** SavedArgv = nullptr;
// Set by the constructor and cleared by the destructor; the API callbacks carry no module pointer
// and find the module here, doing nothing while it is null.
TServerModule* ServerModule = nullptr;

namespace {

// Global parameters the daemon sets.
enum {
  kFirmwareDebug = 0,
  kRebootAtStart = 1,
  kRebootAtFinish = 2,
  kVoipOff = 5,
  kCallControlDebug = 6,
};

const int kClientWait = 10000;  // ms for the client threads to end at shut-down
// A device reporting more channels than this, or none, gets no tables and a channel count of 0.
const int kMaxChannels = 4096;
const int kListenerWait = 3000;  // ms for a free listener slot
const int kProbePeriod = 5000;   // ms between two looks for boards while waiting
const int kProbeRetry = 15000;   // ms before a set the start did not take is tried again
// Compared by strcmp with the text the API's Start returns, so it must match to the last
// character, or the daemon reports an error and gives up instead of waiting.
const char kNoBoards[] = "No Tarvo boards found.";

// The position is the device type number, so the order is fixed and a new name goes at the end:
// type 0 is ZnE1 and type 11 is GSM.
const char* const kTypeNames[] = {"ZnE1",  "ZFXO",     "ZConf",    "ZPR",      "ZE1GW",   "ZFXVoIP",
                                  "ZE1IP", "ZnE1-HVX", "ZGWIP",    "ZFXS",     "ZFXS-HVX", "GSM",
                                  "GSM-HVX", "RESERVED", "GSM-USB", "GSM-USB-HVX", "ZE1FXSHvx"};

// Types outside the table, such as -1 or 17 with the present 17 names, get the fallback text
// instead of reading past the array.
const char* TypeName(int type) {
  return type >= 0 && type < static_cast<int>(sizeof kTypeNames / sizeof *kTypeNames) ? kTypeNames[type]
                                                                                      : "indeterminado";
}

std::string MarkerPath(const char* name) { return ZHostSystem::SystemPath("/etc/zserver/") + name; }

// access() judges by the real user and group of the process, not the effective ones, which matters
// if the daemon runs with changed ids.
bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

// Adds delta to the semaphore: one for the running daemon and one for each command client.
// SEM_UNDO makes the kernel take this process's changes back when it ends, so a killed daemon
// leaves no stale count. Without IPC_NOWAIT, a decrease that would go below zero blocks. On false,
// errno holds the reason.
bool ChangeGlobalState(int delta) {
  if (GlobalStateSemaphore < 0) return true;
  sembuf op;
  op.sem_num = 0;
  op.sem_op = static_cast<short>(delta);
  op.sem_flg = SEM_UNDO;
  return semop(GlobalStateSemaphore, &op, 1) == 0;
}

int E1EventHandler(int object, Q9R_EVENT* event) {
  if (TServerModule* module = ServerModule) module->RouteEvent(object, event);
  return 0;
}

// Kinds 1 and 2 carry messages that start with their own length byte, kind 3 a NUL-terminated
// text; MonitorDispatcher measures the data by this number, so handler and kind must stay matched.
void E1MonitorEventHandler(unsigned char* data, int device) {
  if (TServerModule* module = ServerModule) module->MonitorDispatcher(1, data, device);
}

void E1MonitorCommandHandler(unsigned char* data, int device) {
  if (TServerModule* module = ServerModule) module->MonitorDispatcher(2, data, device);
}

void E1MonitorBufferHandler(unsigned char* data, int device) {
  if (TServerModule* module = ServerModule) module->MonitorDispatcher(3, data, device);
}

void E1AudioHandler(int device, int mixer, const char* data, int size) {
  if (TServerModule* module = ServerModule) module->ListenedAudio(device, mixer, data, size);
}

// ---------------------------------------------------------------- construction

TServerModule::TServerModule(void* owner)
    : TDataModule(owner),
      mUserInterface(nullptr),
      mCommandListener(nullptr),
      mEventListener(nullptr),
      mMonitorListener(nullptr),
      mClients(nullptr),
      mDebugLog(false),
      mFiniBoot(false),
      mOneShot(false),
      mDeviceCount(0),
      mEventMutex(ZHostSystem::CreateLocalMutex()),
      mAudioActive(false),
      mRealtimeAudio(false),
      mAudioOwner(0),
      mAudioCalls(0),
      mAudioClosing(false),
      mStarted(false),
      mActive(false),
      mInitInProgress(false),
      mShmGroup(static_cast<gid_t>(-1)),
      mLogger(new ZLogger(zlsSystem, -1, "ZSERVER", "zserver", 8)),
      mThreads(0) {
  ServerModule = this;
  NotifyThreadInit();
  mUserInterface = ::GetUserInterface();
  mEventListener = new TServerSocket(ZWire::kEventPort, mLogger);
  mCommandListener = new TServerSocket(ZWire::kCommandPort, mLogger);
  mMonitorListener = new TServerSocket(ZWire::kMonitorPort, mLogger);
  mEventListener->SetConnectionCallback(NonBorlandCallbackEvt, this);
  mCommandListener->SetConnectionCallback(NonBorlandCallbackCmd, this);
  // Nobody reads the event and monitor connections: their listeners free
  // a connection whose peer closed.
  mEventListener->GetServer()->SetWatchPeers(true);
  mMonitorListener->GetServer()->SetWatchPeers(true);
  mClients = new ZList();
  mClients->ActivateSection(true);
}

TServerModule::~TServerModule() {
  // The buffered threads and the audio threads hold a pointer to this module, so they are stopped
  // before anything they may reach is deleted. After a full DataModuleDestroy the lists are
  // already empty.
  DestroyAudio();
  delete mCommandListener;
  delete mEventListener;
  delete mMonitorListener;
  delete mClients;
  ZHostSystem::DeleteLocalMutex(mEventMutex);
  delete mUserInterface;
  // The logger was handed to the three sockets and to the listener channels, so it outlives them
  // all.
  delete mLogger;
  if (ServerModule == this) ServerModule = nullptr;
}

void TServerModule::SetDebugLog(bool on) {
  // The API is told of changes only; asking for the state already held does nothing.
  if (on == mDebugLog) return;
  mDebugLog = on;
  Q9RCalls.SetGlobalParam(kFirmwareDebug, on ? 1 : 0);
}

// An option or marker file: its log text and what it sets.
struct ZSetting {
  const char* name;
  const char* text;
  // Two places because the debug setting switches two parameters; the place not needed holds -1,
  // which Apply skips.
  int params[2];  // global parameters set to 1 (-1: none)
  // Ends in mFiniBoot, which also keeps the start from disconnecting all channels of the boards.
  bool finiBoot;
  // Ends in mOneShot: the start stops the API again once it succeeded and does not wait for
  // boards.
  bool oneShot;
};

namespace {

const ZSetting kOptions[] = {
    {"-ib", "Argumento '-ib' detectado, ativando reboot do firmware ao iniciar...", {kRebootAtStart, -1}, false, false},
    {"-fb", "Argumento '-fb' detectado, ativando reboot do firmware ao finalizar...", {kRebootAtFinish, -1}, true,
     false},
    {"-js", "Argumento '-js' detectado, desativando reboot do firmware...", {kRebootAtStart, -1}, false, true},
    {"-novoip", "Argumento '-novoip' detectado, desativando stack VoIP...", {kVoipOff, -1}, false, false},
    {"-debug", "Argumento '-debug' detectado, ativando debug de firmware e call control...",
     {kFirmwareDebug, kCallControlDebug}, false, false},
};

// Each name is a file in the marker folder, and being readable is enough, as its content is not
// looked at. Both tables go through Apply, so an option and its marker file have the same effect.
const ZSetting kMarkers[] = {
    {"no-voip", "Arquivo 'no-voip' encontrado, desativando stack VoIP...", {kVoipOff, -1}, false, false},
    {"init-boot", "Arquivo 'init-boot' encontrado, ativando reboot do firmware ao iniciar...", {kRebootAtStart, -1},
     false, false},
    {"fini-boot", "Arquivo 'fini-boot' encontrado, ativando reboot do firmware ao finalizar...",
     {kRebootAtFinish, -1}, true, false},
    {"debug", "Arquivo 'debug' encontrado, ativando debug de firmware e call control...",
     {kFirmwareDebug, kCallControlDebug}, false, false},
};

}  // namespace

namespace {

// One line of the usage: the label, blanks up to column 28, the help.
void UsageLine(std::string* out, const char* label, const char* help) {
  char line[300];
  snprintf(line, sizeof line, "%-27s %s\n", label, ztxt(help));
  *out += line;
}

}  // namespace

// Returns 0 when all words are known, 1 when help is asked for, 2 at the first unknown word. The
// scan goes on after a help word, so "-h -ib" gives 1 but "-h -x" gives 2. A null or empty word
// counts as unknown. Nothing is applied here; ReadOptions does that later from the saved
// arguments.
int TServerModule::CheckCommandLine(int argc, char** argv) {
  int result = 0;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i] ? argv[i] : "";
    if (ZHostSystem::StriCmp(word, "-h") == 0 || ZHostSystem::StriCmp(word, "--help") == 0) {
      result = 1;
      continue;
    }
    bool known = false;
    for (const ZSetting& option : kOptions) known = known || ZHostSystem::StriCmp(word, option.name) == 0;
    if (!known) return 2;
  }
  return result;
}

std::string TServerModule::Usage() {
  std::string out = "\n";
  out += ztxt("Uso: zserver-daemon [-ib] [-fb] [-js] [-novoip] [-debug]");
  out += "\n";
  out += ztxt("Servidor das placas Tarvo: atende as aplica\347\365es que usam a biblioteca cliente.");
  out += "\n\n";
  UsageLine(&out, "-ib", "reinicia o firmware das placas ao iniciar");
  UsageLine(&out, "-fb", "reinicia o firmware das placas ao finalizar");
  UsageLine(&out, "-js", "inicia o sistema uma vez e termina, sem atender clientes");
  UsageLine(&out, "-novoip", "desativa a pilha VoIP");
  UsageLine(&out, "-debug", "ativa o debug de firmware e de call control");
  UsageLine(&out, "--help, -h", "esta mensagem");
  return out + "\n";
}

// Settings are only ever switched on here, so neither the order of options and markers nor a
// repeated one changes the outcome; a repeat just logs again.
void TServerModule::Apply(const ZSetting& setting) {
  mLogger->Info("%s", ztxt(setting.text));
  for (int index : setting.params)
    if (index >= 0) Q9RCalls.SetGlobalParam(index, 1);
  if (setting.finiBoot) mFiniBoot = true;
  if (setting.oneShot) mOneShot = true;
}

// Every argument against every option, case ignored.
void TServerModule::ReadOptions() {
  // Words matching no option are passed over silently, including the program name at index 0;
  // refusing them is the work of CheckCommandLine.
  for (int i = 0; i < SavedArgc; ++i)
    for (const ZSetting& option : kOptions)
      if (SavedArgv[i] && ZHostSystem::StriCmp(SavedArgv[i], option.name) == 0) Apply(option);
}

void TServerModule::ReadMarkers() {
  for (const ZSetting& marker : kMarkers)
    if (Readable(MarkerPath(marker.name))) Apply(marker);
  const std::string group = MarkerPath("shm-group");
  if (Readable(group)) ReadShmGroup(group.c_str());
  if (Readable(MarkerPath("coredump"))) {
    mLogger->Info("%s", ztxt("Arquivo 'coredump' encontrado, configurando para gerar coredumps..."));
    SetUpCoreDumps();
  }
}

// The first line of the file names the group whose id goes to the audio channels and the
// listeners. If the file cannot be read or its first line is blank, or the group is not found,
// mShmGroup keeps its value, which the constructor set to -1.
void TServerModule::ReadShmGroup(const char* path) {
  int fd;
  do fd = open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char text[256];
  ssize_t n;
  // One byte is left out of the read so that the terminator at text[n] still fits when the file
  // fills the buffer.
  do n = read(fd, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return;
  text[n] = 0;
  // Cutting at the line feed and then at the carriage return also takes files with DOS line ends:
  // "audio\r\n" becomes "audio".
  text[strcspn(text, "\n")] = 0;
  text[strcspn(text, "\r")] = 0;
  if (!text[0]) return;
  std::vector<char> buffer(16384);
  group entry;
  group* found = nullptr;
  // ERANGE means the group's member list did not fit, so the buffer doubles from 16384 bytes and
  // the call is repeated, up to one try with 1 MiB. The strings of entry point into buffer; only
  // the numeric id is kept beyond this function.
  while (getgrnam_r(text, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found) {
    mShmGroup = found->gr_gid;
    ZSysLog::Write(LOG_WARNING, ztxt("AVISO: Utilizando grupo '%s' para canais de dados."), text);
  } else {
    ZSysLog::Write(LOG_WARNING, ztxt("ERRO: Grupo '%s' inexistente, ignorando valor de 'shm-group'!"), text);
  }
}

// Core files go to a folder of this process's user that nobody else can
// write; anything else there (a link, a foreign or open folder) is refused.
void TServerModule::SetUpCoreDumps() {
  const std::string path = ZHostSystem::SystemPath("/var/tmp/zserver");
  // A folder that exists already is no error here, because the checks below decide whether it can
  // be used.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    ZSysLog::Write(LOG_WARNING, "ERRO: mkdir(%s): %s", path.c_str(), strerror(errno));
    return;
  }
  // The folder is opened once, and both the checks and the change of directory go through this
  // descriptor. Testing the path and then using the path again could hit two different folders if
  // it were swapped in between.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    ZSysLog::Write(LOG_WARNING,
                   ztxt("ERRO: %s recusado: deve ser um diret\363rio do usu\341rio do processo sem escrita para "
                        "grupo e outros"),
                   path.c_str());
    if (fd >= 0) close(fd);
    return;
  }
  // This changes the working directory of the whole process, so relative paths used later resolve
  // inside the core folder. A failure is logged and the limit below is raised all the same.
  if (fchdir(fd) != 0) ZSysLog::Write(LOG_WARNING, "ERRO: chdir(%s): %s", path.c_str(), strerror(errno));
  close(fd);
  // Raising the hard limit needs privilege; when it is refused the old limits stay and the start
  // goes on.
  rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &unlimited) != 0) ZSysLog::Write(LOG_WARNING, "ERRO: setrlimit(): %s", strerror(errno));
}

// Builds the owner and record-debug tables, one array per device with one slot per channel.
// RouteEvent reads them without a lock, so this must be finished before the event handler is
// registered.
void TServerModule::CreateTables() {
  const int count = Q9RCalls.GetDeviceCount();
  mOwners.clear();
  mRecDebug.clear();
  mChannelCounts.assign(count > 0 ? count : 0, 0);
  for (int d = 0; d < count; ++d) {
    Q9R_DEVICE_CONFIG config;
    memset(&config, 0, sizeof config);
    const int channels =
        Q9RCalls.GetDeviceConfig(d, zsoDevice, &config, sizeof config) == zsSuccess ? config.ChannelCount : 0;
    if (channels > 0 && channels <= kMaxChannels) {
      mChannelCounts[d] = channels;
      // The trailing parentheses zero the array: owner 0 stands for no owner, and a null thread
      // for no record-debug holder.
      mOwners.emplace_back(new std::atomic<uint32_t>[channels]());
      mRecDebug.emplace_back(new std::atomic<ZCmdThread*>[channels]());
    } else {
      // An empty entry is still added for a device without usable channels, so that index d means
      // the same device in all the tables. Lookups test for the empty entry.
      mOwners.emplace_back();
      mRecDebug.emplace_back();
    }
  }
  mDeviceCount = count > 0 ? count : 0;
}

// The three ports, bound before anything else is done (nobody can take
// one from a starting daemon); connections wait in their queues until the
// listeners run. False, with the reason reported, when one cannot be bound.
bool TServerModule::PrepareListeners() {
  for (TServerSocket* listener : {mCommandListener, mEventListener, mMonitorListener}) {
    try {
      listener->GetServer()->Prepare();
    } catch (ZBaseException* e) {
      char text[1200];
      snprintf(text, sizeof text, ztxt("N\343o foi poss\355vel escutar na porta TCP %d: %s"),
               listener->GetServer()->GetPort(), e->GetMessage() ? e->GetMessage() : "");
      // The exception is thrown as a pointer and belongs to the catcher; its message is already
      // formatted into text when it is deleted.
      delete e;
      // Also releases the ports bound before the one that failed.
      StopListeners();
      mUserInterface->OnInitError(text);
      return false;
    }
  }
  return true;
}

void TServerModule::StopListeners() {
  for (TServerSocket* l : {mCommandListener, mEventListener, mMonitorListener}) l->GetServer()->Stop();
}

// The boards' owner is asked before the API starts: a daemon that would
// be refused says by whom, in its own words, and touches nothing.
bool TServerModule::BoardsFree() {
  // Runs after PrepareListeners, so a refusal has to release the ports. A holder without a
  // positive pid is reported as an unnamed process.
  ZHostSystem::Holder holder;
  if (!ZHostSystem::RunOnceHolder(&holder)) return true;
  char text[600];
  if (holder.pid > 0)
    snprintf(text, sizeof text, ztxt("As placas Tarvo est\343o em uso pelo processo %d (%s)"), holder.pid,
             holder.name.empty() ? "?" : holder.name.c_str());
  else
    snprintf(text, sizeof text, "%s", ztxt("As placas Tarvo est\343o em uso por outro processo"));
  StopListeners();
  mUserInterface->OnInitError(text);
  return false;
}

// Waits, the ports released, until the boards' driver nodes or USB boards
// change and then hold still for a poll (a driver loaded, boards plugged,
// the emulator started); a set that was there at the failed start gets one
// more try of its own. False when the daemon is asked to end meanwhile.
bool TServerModule::WaitForBoards() {
  // What the failed start saw: the set it was tried for, or (after the
  // first start) what is there now.
  const std::string tried = mProbeRetried ? mProbeStarted : ZBoardProbe::Signature();
  // True when boards were present at the failed start and this same set has not had its retry yet.
  // Storing the set in mProbeTried just below makes the second failure with it yield false, which
  // leaves only a change of boards to end the wait.
  const bool again = !tried.empty() && tried != mProbeTried;
  mProbeTried = tried;
  std::string previous = tried;
  // With no boards at first, a set appearing at the 5 s poll differs from the previous look and is
  // not steady; if unchanged at 10 s it ends the wait. With an unchanged set that is due its
  // retry, the polls at 5 and 10 s pass and the one at 15 s ends the wait.
  for (int waited = 0;;) {
    if (ZHostSystem::WaitEvent(FinishEvent, kProbePeriod) == 0) return false;
    waited += kProbePeriod;
    const std::string now = ZBoardProbe::Signature();
    const bool steady = now == previous;
    previous = now;
    if (now.empty() || !steady) continue;
    if (now != tried || (again && waited >= kProbeRetry)) {
      // Remembers the set the coming start is tried with, so that if it fails the next wait
      // compares against that set and not against whatever is plugged by then.
      mProbeRetried = true;
      mProbeStarted = now;
      return true;
    }
  }
}

// Brings the daemon up and reports through flags, not a result: mStarted after a full or one-shot
// start, mActive once clients are served, mEndedWaiting when the daemon was asked to end while
// waiting for boards. Each early return after a failure has already undone what it began.
void TServerModule::DataModuleCreate() {
  mStarted = false;
  mActive = false;
  mEndedWaiting = false;
  SetDebugLog(false);
  Q9RCalls.SetGlobalParam(kRebootAtFinish, 0);
  ReadOptions();
  ReadMarkers();

  // Stays true on the early returns before the tables are made, including the one-shot start;
  // DataModuleDestroy then skips its release work, since those paths stop the API and the
  // listeners themselves.
  mInitInProgress = true;
  for (bool first = true;; first = false) {
    // Both checks run on every pass, because the wait for boards gave the ports back and another
    // process may have taken ports or boards meanwhile.
    if (!PrepareListeners() || !BoardsFree()) return;
    // A start after a wait for boards is said once it succeeded.
    if (first) mUserInterface->OnInitialize(this);
    // What a daemon killed before its shut-down left in /dev/shm goes now,
    // whether or not this start succeeds.
    if (first) ZServerSharedMem::RemoveStale(mLogger);
    // A null or empty answer means success; anything else is the reason of the failure as text.
    const char* error = Q9RCalls.Start(ZWire::kMajor, ZWire::kMinor, ZWire::kBuild);
    if (!error || !error[0]) {
      if (!first) mUserInterface->OnInitialize(this);
      break;
    }
    // Without boards the daemon waits for them (the one-shot start ends):
    // its failure is said once, and nothing is logged or written while
    // it waits.
    if (strcmp(error, kNoBoards) == 0 && !mOneShot) {
      // Copied because the API that supplied the text is stopped before the text is reported.
      const std::string text = error;
      // The API is stopped after a failed start too: left to the
      // library's unloading, its stop would run on a runtime base
      // already torn down.
      Q9RCalls.Stop();
      StopListeners();
      if (first)
        mUserInterface->OnInitWait(text.c_str());
      else
        mLogger->Info("%s", text.c_str());
      if (WaitForBoards()) continue;
      mEndedWaiting = true;
      return;
    }
    // This failure is recognised by its length of 31 and a '1' at index 6, and gets its own
    // wording; other texts are passed on as they came. A change in the API's wording would
    // silently end the match.
    if (strlen(error) == 31 && error[6] == '1')
      mUserInterface->OnInitError(ztxt("Outro software esta utilizando as placas Tarvo.\n"));
    else
      mUserInterface->OnInitError(error);
    Q9RCalls.Stop();
    StopListeners();
    return;
  }
  // The daemon's own count, taken once per run. DataModuleDestroy does not lower it; it goes back
  // through SEM_UNDO when the process ends.
  if (!ChangeGlobalState(1)) {
    char text[1025];
    snprintf(text, sizeof text, ztxt("Erro ao escrever no sem\341foro global: %s."), strerror(errno));
    mUserInterface->OnInitError(text);
    Q9RCalls.Stop();
    StopListeners();
    return;
  }
  if (mOneShot) {
    Q9RCalls.Stop();
    StopListeners();
    mStarted = true;
    mUserInterface->OnInitInfo(ztxt("Sistema iniciado com sucesso"));
    return;
  }

  mInitInProgress = false;
  CreateTables();
  mBoards.assign(mDeviceCount, ZBoardStatus());
  for (int d = 0; d < mDeviceCount; ++d) {
    mBoards[d].Initialize(d);
    if (!mFiniBoot) mBoards[d].DisconnectAllChannels();
  }

  mUserInterface->OnInitSuccess();
  // From here on events may arrive, so the owner tables and board states are complete by now.
  // RouteEvent drops events until the event listener listens.
  Q9RCalls.RegisterEventHandler(E1EventHandler);
  mLogger->Info("%s", "*** ZServer iniciado ***");
  mLogger->Info("q9rVersion: %d.%d.%d", ZWire::kMajor, ZWire::kMinor, ZWire::kBuild);
  for (int d = 0; d < mDeviceCount; ++d)
    mLogger->Info("%s %02i: %i - %s", ztxt("Placa"), d, mBoards[d].GetSerial(), TypeName(mBoards[d].GetDeviceType()));

  try {
    CreateAudio();
  } catch (ZBaseException* e) {
    // Logged where it failed; the daemon exits with 1, so a service
    // manager restarts it.
    Q9RCalls.RegisterEventHandler(nullptr);
    // CreateAudio may have stopped part way; its vectors hold just what was made, and this frees
    // exactly that.
    DestroyAudio();
    mUserInterface->OnInitError(e->GetMessage());
    delete e;
    Q9RCalls.Stop();
    StopListeners();
    return;
  }

  // The group is set before the listeners run, so the first connection taken from a queue already
  // meets it.
  mCommandListener->GetServer()->SetPeerGroup(mShmGroup);
  mEventListener->GetServer()->SetPeerGroup(mShmGroup);
  mMonitorListener->GetServer()->SetPeerGroup(mShmGroup);
  mCommandListener->Activate();
  mEventListener->Activate();
  mMonitorListener->Activate();
  mActive = true;

  // Has to follow CreateAudio, since SetListenerBuffer walks the buffered listeners made there and
  // would find none earlier.
  if (Readable(MarkerPath("listener-buffer"))) SetListenerBuffer(5);

  mUserInterface->OnInitFinish();
  mStarted = true;
}

// ---------------------------------------------------------------- destruction

bool TServerModule::CloseClients() {
  // Shutting the command connections makes their threads end; each reports through ThreadDeleted.
  // The wait tests mThreads under the lock, so an end before the wait begins is not missed. False
  // when some thread still runs after 10 s.
  mCommandListener->GetServer()->ShutdownAll();
  std::unique_lock<std::mutex> l(mThreadsLock);
  return mThreadsGone.wait_for(l, std::chrono::milliseconds(kClientWait), [this] { return mThreads == 0; });
}

// Takes the running daemon down, callbacks first and the API last. False means client threads
// outlived the wait and may still use this module; true is also the answer when there was nothing
// to release.
bool TServerModule::DataModuleDestroy() {
  bool quiet = true;
  const bool needed = mUserInterface && mUserInterface->IsFinalizationNeeded();
  if (needed && !mInitInProgress) {
    mLogger->Info("%s", ztxt("Liberando recursos..."));
    mActive = false;
    mRealtimeAudio = false;
    Q9RCalls.RegisterAudioListener(nullptr, nullptr);
    Q9RCalls.RegisterEventHandler(nullptr);
    // Unregistering does not recall a callback already under way, so it gets a moment to finish
    // before the listeners it writes to are stopped.
    ZHostSystem::Delay(100);
    mCommandListener->GetServer()->Stop();
    mEventListener->GetServer()->Stop();
    mMonitorListener->GetServer()->Stop();
    quiet = CloseClients();
    if (!quiet) mLogger->Warning("%s", "Client threads still running at shut-down: their tables are kept");
    mBoards.clear();
    DestroyAudio();
    Q9RCalls.Stop();
    // OwnerSlot hands out plain pointers into these arrays, so they can be freed only when no
    // client thread is left to follow one.
    if (quiet) {
      mOwners.clear();
      mRecDebug.clear();
      mChannelCounts.clear();
      mDeviceCount = 0;
    }
  }
  if (needed) mLogger->Info("%s", ztxt("Finaliza\347\343o executada com sucesso."));
  return quiet;
}

// ---------------------------------------------------------------- client tables

std::atomic<uint32_t>* TServerModule::OwnerSlot(int device, int object) {
  // Null for a device or channel out of range and for a device without tables. mChannelCounts is
  // as long as mOwners, so the device check covers both. RouteEvent treats null as a channel
  // without owner and sends to all.
  if (device < 0 || device >= static_cast<int>(mOwners.size()) || !mOwners[device]) return nullptr;
  if (object < 0 || object >= mChannelCounts[device]) return nullptr;
  return &mOwners[device][object];
}

bool TServerModule::GetChannelRecDebugMode(int device, int channel) {
  if (device < 0 || device >= static_cast<int>(mRecDebug.size()) || !mRecDebug[device]) return false;
  return channel >= 0 && channel < mChannelCounts[device] && mRecDebug[device][channel].load() != nullptr;
}

// With a thread, claims the channel: 1 when it was free, 0 when anybody holds it, even the same
// thread asking again. With null, frees the channel whoever holds it. A device or channel that
// does not exist gives 1 and changes nothing.
int TServerModule::SetChannelRecDebugMode(int device, int channel, ZCmdThread* thread) {
  if (device < 0 || device >= static_cast<int>(mRecDebug.size()) || !mRecDebug[device]) return 1;
  if (channel < 0 || channel >= mChannelCounts[device]) return 1;
  std::atomic<ZCmdThread*>& slot = mRecDebug[device][channel];
  if (thread) {
    ZCmdThread* none = nullptr;
    return slot.compare_exchange_strong(none, thread) ? 1 : 0;
  }
  slot.store(nullptr);
  return 1;
}

void TServerModule::RemoveChannelRecDebugMode(ZCmdThread* thread) {
  for (size_t d = 0; d < mRecDebug.size(); ++d) {
    if (!mRecDebug[d]) continue;
    for (int c = 0; c < mChannelCounts[d]; ++c) {
      // A failed exchange overwrites held with the slot's real content, so it is set anew for each
      // channel; otherwise the next exchange could clear another thread's claim.
      ZCmdThread* held = thread;
      mRecDebug[d][c].compare_exchange_strong(held, nullptr);
    }
  }
}

// The returned node is what RemoveClient needs later, so the caller keeps it for the life of the
// connection.
ZListNode* TServerModule::AddClient(ZCmdThread* thread) {
  mClients->Lock();
  ZListNode* n = mClients->Add(thread);
  mClients->Unlock();
  return n;
}

void TServerModule::RemoveClient(ZListNode* node) {
  if (!node) return;
  mClients->Lock();
  mClients->Remove(node);
  mClients->Unlock();
}

void TServerModule::ThreadCreated() {
  std::lock_guard<std::mutex> l(mThreadsLock);
  ++mThreads;
}

void TServerModule::ThreadDeleted() {
  std::lock_guard<std::mutex> l(mThreadsLock);
  --mThreads;
  // Notified with the lock still held: CloseClients cannot go on, and the module cannot be torn
  // down, before this thread has finished with the condition variable.
  mThreadsGone.notify_all();
}

void TServerModule::NonBorlandCallbackCmd(void* module, TServerSocket*, TServerClientWinSocket* connection) {
  TServerModule* m = static_cast<TServerModule*>(module);
  // Logged and counted before the thread starts, so that the matching disconnect cannot come
  // first.
  m->ServerCmdAccept(connection);
  (new ZCmdThread(m, connection))->Start();
}

void TServerModule::ServerCmdAccept(TServerClientWinSocket* connection) {
  mUserInterface->OnAcceptConnection();
  mLogger->Info("Cliente conectou: %08X(CMD)", static_cast<unsigned>(connection->GetSocket()));
  ChangeGlobalState(1);
}

// Counterpart of ServerCmdAccept: one call for each accepted connection, while the object still
// exists, or the global count drifts.
void TServerModule::ServerCmdClientDisconnect(TServerClientWinSocket* connection) {
  mUserInterface->OnConnectionDropped();
  mLogger->Info("Cliente desconectou: %08X(CMD)", static_cast<unsigned>(connection->GetSocket()));
  ChangeGlobalState(-1);
}

void TServerModule::NonBorlandCallbackEvt(void* module, TServerSocket* listener, TServerClientWinSocket* connection) {
  TServerModule* m = static_cast<TServerModule*>(module);
  // The frame gives the client the token of its event connection; LinkSockets later finds this
  // connection by the same token. A client that cannot be told would never be linked, so its
  // connection is dropped.
  uint8_t frame[ZWire::kLinkFrameSize];
  ZWire::EncodeLinkFrame(connection->GetToken(), frame);
  if (!connection->WriteFrame(frame, sizeof frame)) {
    m->mLogger->Error("%s", "Falha no handshake dos sockets");
    listener->GetServer()->Drop(connection);
  }
}

bool TServerModule::LinkSockets(TServerClientWinSocket* command, uint32_t token) {
  ZServerSocket* events = mEventListener->GetServer();
  // The lock spans the search and the last use of the event connection, because its listener may
  // free a connection whose peer closed.
  events->Lock();
  TServerClientWinSocket* event = token ? events->Find(token) : nullptr;
  // Knowing a token is not enough: both connections must belong to the same user. Token 0 stands
  // for no connection and is refused without a search.
  const bool linked = event && event->GetPeerUser() == command->GetPeerUser();
  if (linked) {
    command->SetLinked(token);
    mLogger->Info("Cliente conectou: CMD=%08X, EVT=%08X", static_cast<unsigned>(command->GetSocket()),
                  static_cast<unsigned>(event->GetSocket()));
  } else if (event) {
    mLogger->Warning("Link refused: event connection %08X belongs to another user",
                     static_cast<unsigned>(event->GetSocket()));
  }
  events->Unlock();
  return linked;
}

int TServerModule::ReleaseEventConnection(uint32_t token) {
  ZServerSocket* events = mEventListener->GetServer();
  events->Lock();
  TServerClientWinSocket* event = token ? events->Find(token) : nullptr;
  // Read before the drop, after which the connection must not be touched. The result is -1 when
  // the token is 0 or matches no connection.
  const int descriptor = event ? event->GetSocket() : -1;
  if (event) events->Drop(event);
  events->Unlock();
  return descriptor;
}

// ---------------------------------------------------------------- routing

void TServerModule::SendBuf(TServerClientWinSocket* connection, const uint8_t* frame, int size, ZServerSocket* server) {
  // A null server means the event listener. Any failure, whether a refused frame or an exception,
  // ends in dropping the connection, so one stuck client does not hold up the others. The caller
  // must hold the server's lock and must not use the connection afterwards.
  if (!server) server = mEventListener->GetServer();
  if (!server->IsListening() || !connection->IsConnected()) return;
  try {
    if (connection->WriteFrame(frame, size)) return;
    mLogger->Warning("Connection %08X closed: no room for a frame of %d bytes",
                     static_cast<unsigned>(connection->GetSocket()), size);
  } catch (ZBaseException* e) {
    mLogger->Warning("%s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
  } catch (...) {
    mLogger->Error("%s", "Unknown exception in SendBuf");
  }
  server->Drop(connection);
}

// The module's SendBuf skips connections that are not connected.
void ZBroadcaster::SendBuf(TServerModule* module, const uint8_t* frame, int size) {
  ZServerSocket* server = mListener->GetServer();
  server->Lock();
  for (ZListNode* n = server->GetList()->Head(); n;) {
    ZListNode* next = n->Next;  // SendBuf may drop this connection
    module->SendBuf(static_cast<TServerClientWinSocket*>(n->Data), frame, size, server);
    n = next;
  }
  server->Unlock();
}

// Just a glance that spares building a frame for nobody; connections may come or go as soon as the
// lock is released, and SendBuf copes with that.
bool ZBroadcaster::Any() {
  ZServerSocket* server = mListener->GetServer();
  server->Lock();
  const bool any = server->IsListening() && server->GetList()->Head();
  server->Unlock();
  return any;
}

void TServerModule::ClearPlayMarks(int device, int object) {
  // RemoveClient needs the same lock, so a thread cannot leave the list while its mark is being
  // cleared.
  mClients->Lock();
  for (ZListNode* n = mClients->Head(); n; n = n->Next) static_cast<ZCmdThread*>(n->Data)->ClearPlayMark(device, object);
  mClients->Unlock();
}

void TServerModule::RouteEvent(int object, Q9R_EVENT* event) {
  if (!event || !mEventListener->GetServer()->IsListening()) return;
  if (event->Code == EV_INTERNAL_FAIL) {
    mLogger->Error("Recebido ERRO FATAL da API %02X AddInfo: %02X", EV_INTERNAL_FAIL, event->AddInfo);
    if (event->Params && event->ParamSize > 0) mLogger->Error("%.*s", event->ParamSize, event->Params);
  }
  // Lets one event through at a time, so clients get events in the order they entered here. The
  // client list and event listener locks are taken inside this one; code holding either must not
  // call RouteEvent, or two threads may wait for each other.
  ZHostSystem::EnterLocalMutex(mEventMutex);
  // Added in 64 bits, because a ParamSize near the int maximum plus the head would overflow an int
  // and slip past the limit below.
  const long long size = static_cast<long long>(event->ParamSize) + ZWire::kEventFrameHead;
  if (event->ParamSize < 0 || size > ZWire::kMaxFrame) {
    mLogger->Error("Excess\343o no despacho de eventos por canal [%d,%d] - buffer q9r > max payload size [%i,%i]",
                   event->DeviceId, object, static_cast<int>(size), event->ParamSize);
    ZHostSystem::LeaveLocalMutex(mEventMutex);
    return;
  }
  uint8_t frame[ZWire::kMaxFrame];
  ZWire::EncodeEventFrame(object, *event, frame);
  const int code = event->Code;
  // These codes end a playback; the marks are cleared before the frame goes out, so a client
  // reacting to the event already finds the channel unmarked.
  if (code == EV_CHANNEL_FREE || code == EV_END_OF_STREAM || code == EV_CHANNEL_FAIL)
    ClearPlayMarks(event->DeviceId, object);

  bool toAll = true;
  // Owners exist for object kind 1 only; other kinds leave the pointer null and go to all clients.
  std::atomic<uint32_t>* owner = event->ObjectKind == 1 ? OwnerSlot(event->DeviceId, object) : nullptr;
  if (owner) {
    // These codes start a new round for the channel: the old owner is forgotten and, with toAll
    // still true, every client hears of it.
    if (code == EV_CHANNEL_FREE || code == EV_SEIZURE_START || code == EV_NEW_CALL || code == EV_CHANNEL_FAIL) {
      owner->store(0);
    } else if (const uint32_t token = owner->load()) {
      // An owner whose event connection is gone counts as not connected.
      ZServerSocket* events = mEventListener->GetServer();
      events->Lock();
      TServerClientWinSocket* connection = events->Find(token);
      if (connection && connection->IsConnected()) {
        SendBuf(connection, frame, static_cast<int>(size));
        toAll = false;
      }
      events->Unlock();
      // The owner is told of the failed seizure first and then loses the channel. The exchange
      // clears the slot only if it still holds the token read above, so a client that took the
      // channel meanwhile keeps it.
      if (code == EV_SEIZE_FAIL) {
        uint32_t mine = token;
        owner->compare_exchange_strong(mine, 0);
      }
    }
  }
  if (toAll) ZBroadcaster(mEventListener).SendBuf(this, frame, static_cast<int>(size));
  ZHostSystem::LeaveLocalMutex(mEventMutex);
  // Called after the mutex is left, so a slow user interface does not hold up other events.
  mUserInterface->OnQ9R_Event(object, event);
  if (code == EV_INTERNAL_FAIL)
    mLogger->Error("Recebido e enviado erro fatal da API %02X AddInfo: %02X", EV_INTERNAL_FAIL, event->AddInfo);
}

// ---------------------------------------------------------------- monitoring

int TServerModule::ActivateMonitor(bool on, const void* client) {
  // Keeps the set of clients that want monitoring. The API handlers are registered while the set
  // has members and removed with the last one; asking twice for the same client changes nothing,
  // since a set holds it once.
  std::lock_guard<std::mutex> l(mMonitorMutex);
  if (!on) {
    mMonitoring.erase(client);
    // Another client's monitoring goes on; the listener stays either way.
    if (mMonitoring.empty()) Q9RCalls.RegisterMonitor(nullptr, nullptr, nullptr);
    return zsSuccess;
  }
  try {
    mMonitorListener->Activate();
  } catch (ZBaseException* e) {
    mLogger->Warning("%s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    // A failed activation also withdraws an earlier request of this client, so the set and the
    // API's registration still agree.
    mMonitoring.erase(client);
    if (mMonitoring.empty()) Q9RCalls.RegisterMonitor(nullptr, nullptr, nullptr);
    return zsFail;
  }
  mMonitoring.insert(client);
  Q9RCalls.RegisterMonitor(E1MonitorEventHandler, E1MonitorCommandHandler, E1MonitorBufferHandler);
  return zsSuccess;
}

void TServerModule::MonitorDispatcher(int kind, const unsigned char* data, int device) {
  // Packs one monitor message and sends it to all monitor connections. A message with length byte
  // 3 copies 4 bytes, the length byte included; the text "abc" has n = 3 and also takes 4 bytes
  // with its NUL. In both cases the length field says 4 and the frame is 10 bytes long.
  if (!data) return;
  ZBroadcaster monitor(mMonitorListener);
  if (!monitor.Any()) return;
  // [kind][device][i32 n][n bytes]: a message with its length byte, or a
  // text with its NUL, cut to the frame's 506 data bytes.
  int n = kind == 3 ? static_cast<int>(strnlen(reinterpret_cast<const char*>(data), ZWire::kMaxMonitorData - 1))
                    : data[0];
  uint8_t frame[6 + ZWire::kMaxMonitorData];
  frame[0] = static_cast<uint8_t>(kind);
  frame[1] = static_cast<uint8_t>(device);
  ZWire::PutI32(frame + 2, n + 1);
  memcpy(frame + 6, data, static_cast<size_t>(kind == 3 ? n : n + 1));
  if (kind == 3) frame[6 + n] = 0;
  std::lock_guard<std::mutex> l(mMonitorMutex);
  // An exception ends here, so none leaves through the API callback that led to this point; the
  // message is then simply lost.
  try {
    monitor.SendBuf(this, frame, 6 + n + 1);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- audio

void TServerModule::CreateAudio() {
  // Makes three objects per device in device order, so position d in each vector belongs to device
  // d, as Listened expects. A constructor that throws leaves the vectors part filled for
  // DestroyAudio to clear.
  mAudioOwner = 0;
  for (int d = 0; d < mDeviceCount; ++d) {
    mAudioThreads.push_back(new ZAudioThread(this, d, mShmGroup));
    mBuffered.push_back(new ZNRTAudioTXThread(this, d, GetChannelCount(d)));
    mListenerChannels.push_back(new ZServerSharedMem(d, ZShm::kListener, mShmGroup, mLogger));
  }
}

// The buffered listeners write the listener channels: they stop first.
void TServerModule::DestroyAudio() {
  mRealtimeAudio = false;
  mAudioActive = false;
  // A listened-audio callback may still run on the API's thread: none is
  // let in any more, and those inside are waited for (their waits woken).
  mAudioClosing = true;
  for (ZServerSharedMem* channel : mListenerChannels) channel->PostToTerminate();
  // At most 500 rounds of 10 ms, so 5 s, which is longer than the 3 s a listened block may wait
  // for its slot.
  for (int i = 0; i < 500 && mAudioCalls.load() > 0; ++i) ZHostSystem::Delay(10);
  for (ZNRTAudioTXThread* thread : mBuffered) {
    thread->Stop();
    delete thread;
  }
  mBuffered.clear();
  if (!mListenerChannels.empty()) ZHostSystem::Delay(100);
  for (ZServerSharedMem* channel : mListenerChannels) delete channel;
  mListenerChannels.clear();
  for (ZAudioThread* thread : mAudioThreads) {
    thread->Stop();
    delete thread;
  }
  mAudioThreads.clear();
}

// Tells whether the recorded audio owner is still a connected client. Token 0 matches nobody,
// since clients without audio could share that value.
bool TServerModule::IsClientAudioToken(uint32_t token) {
  bool found = false;
  mClients->Lock();
  for (ZListNode* n = mClients->Head(); n && !found; n = n->Next)
    found = token && static_cast<ZCmdThread*>(n->Data)->GetAudioToken() == token;
  mClients->Unlock();
  return found;
}

int TServerModule::ActivateAudioHandler(bool on, uint32_t token) {
  std::lock_guard<std::mutex> l(mAudioMutex);
  mClients->Lock();
  const int clients = mClients->Count();
  mClients->Unlock();
  // Refused only while the recorded owner is still connected and other clients exist. If token 7
  // owns the audio and a second client has token 9, then on or off from 9 fails, while off from 7
  // passes. Once the client of 7 is gone its token is no longer found and 9 can take over.
  if (mAudioActive && clients > 1 && (on || token != mAudioOwner.load()) && IsClientAudioToken(mAudioOwner.load())) {
    mLogger->Warning(ztxt("AudioHandler j\341 esta ocupada -> %i"), on ? 1 : 0);
    return zsFail;
  }
  // The listener is taken off before the state changes, and put back as the last step, when owner,
  // semaphores and flags are set.
  Q9RCalls.RegisterAudioListener(nullptr, nullptr);
  mRealtimeAudio = false;
  if (!on) {
    mAudioOwner = 0;
    mAudioActive = false;
    return zsSuccess;
  }
  if (mListenerChannels.empty()) {
    mAudioOwner = 0;
    mAudioActive = false;
    return zsFail;
  }
  mAudioOwner = token;
  for (ZServerSharedMem* channel : mListenerChannels) {
    // The reset drops what an earlier owner left in the semaphores; the post then marks the single
    // slot free. Without it the first block would wait for a client that has nothing to read yet.
    channel->ResetSemaphores();
    channel->StartUpPost();
  }
  mRealtimeAudio = true;
  mAudioActive = true;
  Q9RCalls.RegisterAudioListener(nullptr, E1AudioHandler);
  return zsSuccess;
}

void TServerModule::ReleaseClientAudio(uint32_t audioToken, const void* client) {
  {
    // The inner block ends the hold on mAudioMutex before ActivateMonitor takes mMonitorMutex, so
    // the two are not held together here.
    std::lock_guard<std::mutex> l(mAudioMutex);
    if (audioToken && mAudioOwner.load() == audioToken) {
      mAudioOwner = 0;
      mAudioActive = false;
      mRealtimeAudio = false;
      Q9RCalls.RegisterAudioListener(nullptr, nullptr);
    }
  }
  // Runs for every leaving client; for one that never monitored, the erase finds nothing to
  // remove.
  ActivateMonitor(false, client);
}

void TServerModule::SetListenerBuffer(int n) {
  std::lock_guard<std::mutex> l(mAudioMutex);
  // Each block looks at IsBufferedOff, so the switch takes effect with the next one. For a
  // positive n the limit is set before Start, so buffering begins with it in force; zero or less
  // sends blocks back to the direct path.
  for (ZNRTAudioTXThread* thread : mBuffered) {
    if (n > 0) {
      thread->SetMaxBufferCount(n);
      thread->Start();
    } else {
      thread->SetBufferedOff();
    }
  }
}

void TServerModule::MakeEvent(int code, int device, int kind, Q9R_EVENT* event) {
  // Zeroing leaves no parameters and a ParamSize of 0, so RouteEvent sends the event head alone.
  memset(event, 0, sizeof *event);
  event->Code = code;
  event->DeviceId = device;
  event->ObjectKind = kind;
}

void TServerModule::WriteListened(ZServerSharedMem* channel, int mixer, int size, const char* data) {
  // The caller must already have taken the slot with ServerWait. The block is laid out as mixer at
  // offset 0, size at offset 4 and the audio after the head; Listened has checked that the size
  // fits.
  uint8_t* block = channel->GetPointerTo(0);
  bool lost = false;
  // A region somebody shrank is brought back before the block goes in; one
  // shrunk during the copy loses the block, the slot stays free.
  if (!channel->Ensure(&lost) || !ZShm::Guarded([&] {
        ZWire::PutI32(block, mixer);
        ZWire::PutI32(block + 4, size);
        memcpy(block + ZShm::kListenerHead, data, static_cast<size_t>(size));
      })) {
    mLogger->Warning("Listened block of mixer=%d dev=%d lost: the listener region was shrunk under its mapping", mixer,
                     channel->GetDevice());
    // Gives back the slot the caller took. Without this post the next block would wait its full 3
    // s for a client that was told of nothing.
    channel->StartUpPost();
    return;
  }
  // Posted after the whole block is in place, so the client does not read one half written.
  channel->ClientPost();
}

void TServerModule::ListenedAudio(int device, int mixer, const char* data, int size) {
  // Counted before the flag is tested. DestroyAudio sets the flag first and reads the count after,
  // so either this call sees the flag and turns back or DestroyAudio sees the call and waits for
  // it. Testing first would leave a gap.
  ++mAudioCalls;
  if (!mAudioClosing.load()) Listened(device, mixer, data, size);
  --mAudioCalls;
}

void TServerModule::Listened(int device, int mixer, const char* data, int size) {
  ZServerSharedMem* channel = ListenerChannel(device);
  if (!channel || !data) return;
  // Subtracting the head from the region size, and not adding it to the block size, keeps a huge
  // size from overflowing the comparison.
  if (size < 0 || size > channel->GetSize() - ZShm::kListenerHead) {
    mLogger->Warning("Listened block of %d bytes does not fit the listener channel mixer=%d dev=%d: dropped", size,
                     mixer, device);
    return;
  }
  ZNRTAudioTXThread* buffered = device < static_cast<int>(mBuffered.size()) ? mBuffered[device] : nullptr;
  // Buffered mode goes first and returns in every case, so a block is either queued or written
  // directly, never both.
  if (buffered && !buffered->IsBufferedOff()) {
    if (buffered->Add(mixer, size, data)) {
      // Ends a run of refusals, so the next one is reported again: for added, refused, refused,
      // added, refused the event goes out at the second and fifth block.
      buffered->mOverflowReported = false;
    } else if (!buffered->mOverflowReported.load()) {
      mLogger->Warning("Ocorreu overflow na listener assincrona mixer=%d dev%d", mixer, device);
      Q9R_EVENT event;
      MakeEvent(EV_CLIENT_BUFFERED_AUDIOLISTENER_OVERFLOW, device, mixer, &event);
      RouteEvent(device, &event);
      buffered->mOverflowReported = true;
    }
    return;
  }
  if (!mRealtimeAudio.load()) return;
  // Blocks the API's thread that delivers the audio, so a client that stops reading delays it by
  // up to 3 s per block.
  const int r = channel->ServerWait(kListenerWait);
  if (r == 0) {
    // Looked at again because the handler may have been switched off during the wait, or
    // DestroyAudio may have posted just to wake this call; then nothing is written.
    if (mRealtimeAudio.load()) {
      // Timeouts count only in a row: one block delivered in time starts the count over.
      channel->ClearTimeouts();
      WriteListened(channel, mixer, size, data);
    } else {
      channel->StartUpPost();  // the slot stays free
    }
    return;
  }
  if (!mRealtimeAudio.load()) return;
  mLogger->Warning("Timeout no semaforo da Audio Handler mixer=%d dev=%d", mixer, device);
  bool off = false;
  {
    std::lock_guard<std::mutex> l(mAudioMutex);
    // The first timeout is merely logged; when the count reaches 2 the direct path is switched off
    // for all devices. With mAudioActive false the next client asking for audio is not refused.
    // The flag is tested again under the lock, so two devices timing out together report once.
    if (channel->AddTimeout() >= 2 && mRealtimeAudio.load()) {
      mRealtimeAudio = false;
      mAudioActive = false;
      Q9RCalls.RegisterAudioListener(nullptr, nullptr);
      off = true;
    }
  }
  // Sent after mAudioMutex is released, because RouteEvent takes the event and client locks.
  // Object kind -1 has no owner, so every client receives the event.
  if (off) {
    Q9R_EVENT event;
    MakeEvent(EV_CLIENT_AUDIOLISTENER_TIMEOUT, -1, -1, &event);
    RouteEvent(-1, &event);
  }
}
