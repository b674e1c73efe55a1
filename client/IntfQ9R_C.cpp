// The q9r functions of the client library: each answers locally (tables,
// the cached device list, the configuration mirror, stored parameters) or
// makes one request of the daemon and runs the failure check on its
// result. Also the library's load and unload.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "International.h"
#include "TdmClient.h"
#include "ZAppMonitors.h"
#include "ZClientLib.h"
#include "ZClientThreads.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZProtocolDefs.h"
#include "ZSysLog.h"
#include "ZWire.h"
#include "q9rcodes.h"

extern "C" {
// Identifies this shared library to __cxa_atexit, so the handler registered with it runs when the
// library is unloaded with dlclose as well as at normal process exit.
extern void* __dso_handle;
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
}

char LanguageFile[256] = "/etc/tarvo/languages/Q9R-C.lang";
void* InterfaceSection = nullptr;
// q9rStart moves this to kClientStarted once the daemon accepts, and puts back the earlier value
// if a later step fails. q9rStop returns it to kClientIdle, except while a reconnection is in
// progress.
std::atomic<int> ClientState{kClientIdle};
// Created by the first q9rStart and kept through q9rStop, so later starts reuse the same object.
// Only the unload deletes it, which is why code that runs before a first start has to test it for
// null.
TdmClient* dmClient = nullptr;
// Values by index, where -1 means not set. They outlive a stop, and q9rStart sends the set ones to
// the daemon again.
std::atomic<int> GlobalParameters[8];
std::atomic<int> gDevCount{-1};
// Published only once fully filled and then kept until unload, so a reader sees either null or a
// complete list of gDevCount entries.
std::atomic<int*> gDevTypeList{nullptr};
std::atomic<bool> gUnloading{false};

namespace {

using ZWire::PutI32;

const int kReplyWait = 120000;
const int kMaxParamSize = 1024;
// The raw command header takes 13 bytes: one for the opcode and four each for device, dsp and
// size. The data gets what is left of the frame.
const int kMaxRawData = ZWire::kMaxFrame - 13;
const int kMaxPath = 1023;
const int kMaxAudio = 8000;
const int kMaxListenParam = 1000;
const int kMonitorSettle = 200;
const int kTextSize = 1024;
const int kLingerWait = 2000;

// Texts q9rStart returned, valid until the library is unloaded.
std::mutex gTextsLock;
// Each text has its own heap block, so growth of the vector moves the owning pointers but not the
// characters a caller still holds.
std::vector<std::unique_ptr<char[]>> gTexts;

char* NewText() {
  std::lock_guard<std::mutex> l(gTextsLock);
  gTexts.emplace_back(new char[kTextSize]);
  return gTexts.back().get();
}

// Installed as the scheduling fallback hook at load and removed at unload. It opens and closes the
// system log around its single message.
void RealtimeRefused() {
  ZSysLog::Open("q9r-client", true, LOG_LOCAL5);
  ZSysLog::Write(LOG_WARNING, "%s", "AVISO: Inicializando threads da q9r-client SEM prioridade realtime!");
  ZSysLog::Close();
}

void q9rc_fini();
void FiniAtExit(void*) { q9rc_fini(); }

// The unload runs before the runtime base's own statics go: registered
// once they all exist, at the first start.
void RegisterFini() {
  // Exit handlers run in reverse order of registration, so registering late makes this one run
  // before the destructors of statics that already exist. The once flag keeps later starts from
  // adding a second handler.
  static std::once_flag once;
  std::call_once(once, [] { __cxa_atexit(FiniAtExit, nullptr, &__dso_handle); });
}

void q9rc_init() {
  InterfaceSection = ZHostSystem::CreateLocalMutex();
  for (std::atomic<int>& p : GlobalParameters) p.store(-1);
  ProtocolDefsManager = new ZProtocolDefsManager();
  SetMonitorDeviceTypeLookup(ClientDeviceType);
  ZHostSystem::SetSchedFallbackHook(RealtimeRefused);
}

// Full teardown, in dependency order: stop the session, wait for threads, free what they used, and
// delete the interface mutex last because q9rStop locks it. The exchange lets only the first call
// through.
void q9rc_fini() {
  if (gUnloading.exchange(true)) return;
  if (dmClient) q9rStop();
  // A thread the stop had to leave running still uses what follows.
  for (int waited = 0; ZClientThread::Live() > 0 && waited < kLingerWait; waited += 10) ZHostSystem::Delay(10);
  // With a thread still alive after the wait, the client, tables and mutex stay allocated, since
  // freeing them would take them away from under that thread.
  if (ZClientThread::Live() > 0) return;
  delete[] gDevTypeList.exchange(nullptr);
  delete dmClient;
  dmClient = nullptr;
  SetMonitorDeviceTypeLookup(nullptr);
  delete ProtocolDefsManager;
  ProtocolDefsManager = nullptr;
  ZHostSystem::SetSchedFallbackHook(nullptr);
  ZHostSystem::DeleteLocalMutex(InterfaceSection);
  InterfaceSection = nullptr;
}

// Load and, when no start registered the full unload, the unload of what
// the load made.
struct ClientLibrary {
  ClientLibrary() { q9rc_init(); }
  ~ClientLibrary() {
    // An existing client means that q9rStart registered the full unload, which then owns the
    // cleanup, including the case where it left things allocated for a running thread.
    if (dmClient || gUnloading.load()) return;
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
  }
};
// Defined after the globals and texts above, so within this file it is constructed after them and
// destroyed before them.
ClientLibrary gLibrary;

bool VersionAccepted(int major, int minor, int build) {
  if (major == 1) return minor >= 6;
  if (major == 2) return minor == 0 || (minor == 1 && build <= 0);
  return false;
}

// The absolute canonical form of a path; for a file still to be made its
// folder's, with its name; the text itself when neither resolves.
std::string AbsolutePath(const char* text) {
  // A relative path has its meaning only in this process's working directory, so it is resolved
  // here before it goes to the daemon. With /tmp as working directory, a not yet existing
  // "rec.wav" gives folder "." and name "rec.wav", hence "/tmp/rec.wav".
  char resolved[PATH_MAX];
  std::string out = text;
  if (realpath(text, resolved)) {
    out = resolved;
  } else {
    const size_t slash = out.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
    const std::string name = slash == std::string::npos ? out : out.substr(slash + 1);
    // An empty name means that the text ended in a slash; it is then left as given instead of
    // being reduced to its folder.
    if (!name.empty() && realpath(folder.c_str(), resolved)) {
      out = resolved;
      // Only the root folder resolves to a text ending in a slash, so this avoids "//x.wav" for a
      // file directly under it.
      if (out.back() != '/') out += '/';
      out += name;
    }
  }
  if (out.size() > kMaxPath) out.resize(kMaxPath);
  return out;
}

// A record holding pointers in its 32-bit wire layout.
int EncodeRecord(int code, const void* params, int size, uint8_t* out) {
  // The return value is the number of bytes written, which for the play records is fixed by the
  // wire layout and not by size. In a 64-bit process the pointer makes the memory layout differ,
  // so the fields are placed one by one: process id at 0, buffer at 8, size at 12, codec at 16.
  switch (code) {
    case CM_INTERNAL_PLAY:
    case CM_INTERNAL_PLAY_EX: {
      const Q9R_INTERNAL_PLAY_EX* r = static_cast<const Q9R_INTERNAL_PLAY_EX*>(params);
      ZWire::PutI64(out, static_cast<int64_t>(r->ProcessId));
      ZWire::PutU32(out + 8, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->Buffer)));
      ZWire::PutU32(out + 12, r->Size);
      // The plain form ends at 16 bytes, so Codec is read from the caller's record only for the
      // extended code.
      if (code == CM_INTERNAL_PLAY) return 16;
      PutI32(out + 16, r->Codec);
      return 20;
    }
    default:
      memcpy(out, params, static_cast<size_t>(size));
      return size;
  }
}

// Turns the "unknown" answer of -1 into type 0, so the command definition lookup gets a
// non-negative type even before the list exists.
int DeviceTypeOf(int device) {
  const int type = ClientDeviceType(device);
  return type < 0 ? 0 : type;
}

// The null test matters because q9rSendCommand also traces commands refused before the first
// start.
void TraceCommand(int device, Q9R_COMMAND* command, int result) {
  if (dmClient) dmClient->GetCmdTrace()->LogCommand(device, command, result);
}

// 36 and 37: [opcode][i32 device][i32 object].
void RecordRequest(uint8_t* frame, int opcode, int device, int object) {
  frame[0] = static_cast<uint8_t>(opcode);
  PutI32(frame + 1, device);
  PutI32(frame + 5, object);
}

}  // namespace

// Gives -1 for an index out of range or while no list is published. The pointer is loaded once, so
// the test and the access use the same list. It also serves as the monitors' device type lookup.
int ClientDeviceType(int device) {
  const int* list = gDevTypeList.load();
  return list && device >= 0 && device < gDevCount.load() ? list[device] : -1;
}

// ---------------------------------------------------------------- start and stop

const char* q9rStart(int major, int minor, int build) {
  // The interface mutex is held through the whole start, so a start and a stop from different
  // threads cannot interleave. The function returns null on success and otherwise a text: either a
  // refusal that touches nothing already running, or an error after which the connections are torn
  // down.
  ZHostSystem::EnterLocalMutex(InterfaceSection);
  if (InitConfigs()) InitList(ZHostSystem::SystemPath(LanguageFile));
  if (!dmClient) {
    dmClient = new TdmClient(nullptr);
    RegisterFini();
  }
  TdmClient* c = dmClient;
  c->Lock();
  if (c->EnsureDispatcher()) c->Info("%s", ztxt("Criado novo EventDispatcher"));
  c->Info("q9rStart( %d, %d, %d )", major, minor, build);

  // Numbers out of range become 1.0.0, which VersionAccepted refuses. A call with -1, 0, 0
  // therefore ends in the incompatibility text, showing 1.0.0 as the requested version.
  if (major < 0 || minor < 0 || build < 0 || major > 50 || minor > 99999 || build > 99999) {
    major = 1;
    minor = 0;
    build = 0;
  }
  const char* refused = nullptr;
  if (!VersionAccepted(major, minor, build)) {
    char* text = NewText();
    snprintf(text, kTextSize,
             ztxt("Incompatibilidade na vers\343o da API Q9R. Requerida pelo aplicativo: %d.%d.%d, Vers\343o "
                  "m\355nima/m\341xima poss\355vel: %d.%d.%d/%d.%d.%d"),
             major, minor, build, 1, 6, 0, ZWire::kMajor, ZWire::kMinor, ZWire::kBuild);
    refused = text;
  } else if (c->CommandConnected() && c->EventConnected()) {
    // Only a client with both connections up counts as started. If either one is down, the call
    // goes on and connects again.
    char* text = NewText();
    snprintf(text, kTextSize, "%s", ztxt("API j\341 foi iniciada."));
    refused = text;
  }
  if (refused) {
    // This return skips the teardown used for failed starts, so refusing a second start leaves the
    // running session connected.
    c->Unlock();
    ZHostSystem::LeaveLocalMutex(InterfaceSection);
    c->Error("%s", refused);
    return refused;
  }

  // Started here rather than first: a refused start leaves a running
  // thread alone instead of starting a second one.
  ZLogManager::EarlyStartReloadConfigThread();
  // Remembered so that a failed start can restore it. During a reconnection the event handler is
  // kept; a fresh start clears it, so an application has to register its handler after q9rStart
  // returns.
  const int found = ClientState.load();
  if (found != kClientReconnecting) c->SetEventHandler(nullptr);
  const char* error = nullptr;
  if (!c->Connect()) {
    error = c->LastError();
  } else {
    c->StartEventThread();
    bool accepted = false;
    try {
      // Thirteen bytes: the opcode and three 32-bit numbers. They carry the library's own protocol
      // version, not the version the application passed in.
      uint8_t request[13];
      request[0] = ZWire::opLibStartCheckVer;
      PutI32(request + 1, ZWire::kMajor);
      PutI32(request + 5, ZWire::kMinor);
      PutI32(request + 9, ZWire::kBuild);
      bool ok = false;
      std::unique_ptr<TWinSocketStream> stream(c->GenericWrite(request, sizeof request, &ok));
      char refusal[kMaxRefusal + 1];
      if (!stream) {
        c->SetLastError(ztxt("N\343o foi poss\355vel conectar ao servidor."));
      } else if (!stream->GetSocket()->WaitForData(kReplyWait)) {
        c->SetLastError(ztxt("Servidor n\343o responde."));
      } else {
        switch (ReadStartReply(stream->GetSocket(), c->GetLog(), refusal)) {
          case 0:
            // Stored before the parameter replay and device queries further down, which do no
            // daemon request unless q9rInitialized() holds.
            ClientState.store(kClientStarted);
            c->Info("%s", "Initialization success");
            accepted = true;
            break;
          case 1: {
            // The daemon refused this user before it could read the request.
            const char* group = nullptr;
            // A refusal that decodes yields a group, from which the message is built; other
            // refusal text is shown as received.
            if (ZWire::DecodeRefusal(refusal, &group)) c->SetLastError(RefusalText(group).c_str());
            else c->SetLastError(refusal);
            c->Error("q9rStart error %s", c->LastError());
            break;
          }
          default:
            c->SetLastError(ztxt("Erro na requisi\347\343o de servi\347os."));
            break;
        }
      }
    } catch (ZBaseException* e) {
      // These exceptions are thrown as pointers to heap objects, so the handler that catches one
      // has to delete it.
      delete e;
      c->SetLastError(ztxt("Erro na requisi\347\343o de servi\347os."));
    }
    if (!accepted) {
      error = c->LastError();
    } else {
      // Passes on values set before this start or during an earlier session. An entry of -1 is
      // skipped, so storing -1 amounts to having nothing to replay.
      for (int i = 0; i < 8; ++i)
        if (GlobalParameters[i].load() != -1) q9rSetGlobalParam(i, GlobalParameters[i].load());
      // After an earlier successful start the cached count answers this without a request. Zero
      // also stands for a failed query, so it is treated as a connection error.
      const int count = q9rGetDeviceCount();
      if (count <= 0) {
        c->SetLastError(ztxt("Erro durante conex\343o, verifique configura\347\343o de firewall."));
        error = c->LastError();
      } else {
        // Has to come before the loop below: q9rGetDeviceType returns 0 for an index at or above
        // gDevCount, so with the initial -1 the whole list would be filled with zeros.
        gDevCount.store(count);
        if (!gDevTypeList.load()) {
          int* list = new int[count];
          // The list is not published yet, so these calls ask the daemon, one request per device.
          for (int d = 0; d < count; ++d) list[d] = q9rGetDeviceType(d);
          gDevTypeList.store(list);
        }
        // q9rStop drops the mirror, so a start after a stop fetches it again.
        if (!ConfigMirrorReady.load()) ConfigMirrorReady.store(q9rConfigMirror());
        // A failure check during the sequence stopped the client.
        if (ClientState.load() != kClientStarted) {
          c->SetLastError(ztxt("Erro na requisi\347\343o de servi\347os."));
          error = c->LastError();
        }
      }
    }
    if (!error) {
      try {
        c->CreateTXHandler(gDevCount.load());
      } catch (ZBaseException* e) {
        c->SetLastError(e->GetMessage());
        error = c->LastError();
        delete e;
      }
    }
  }
  // Released before the threads are finalized on the error path, as q9rStop also does, so the
  // client lock is not held while they are being ended.
  c->Unlock();
  if (error) {
    // A failed start keeps nothing open and leaves the state as it was.
    _FinalizeThreads(c);
    c->StopMonThread();
    c->CloseConnections();
    ClientState.store(found);
    ZHostSystem::LeaveLocalMutex(InterfaceSection);
    c->Error("q9rStart returns %s", error);
    return error;
  }
  ZHostSystem::LeaveLocalMutex(InterfaceSection);
  ZLogManager::StartReloadConfigThread();
  return nullptr;
}

// Ends the session but keeps the client object, the device count and the type list for a later
// start. The event handler is removed first, then the daemon is told, then threads and connections
// go.
void q9rStop() {
  ZHostSystem::EnterLocalMutex(InterfaceSection);
  if (TdmClient* c = dmClient) {
    // Tells the catch block whether the client lock is still held, so that it is released exactly
    // once whichever step throws.
    bool locked = true;
    c->Lock();
    try {
      c->SetEventHandler(nullptr);
      // While reconnecting, no stop message is sent and the state is left alone at the end, so the
      // reconnection can go on after this cleanup.
      if (c->CommandConnected() && ClientState.load() != kClientReconnecting) {
        c->Info("%s", "Sending q9rStop message");
        c->EndingEvents();
        uint8_t request[9];
        request[0] = ZWire::opStop;
        ZWire::PutI64(request + 1, static_cast<int64_t>(ZHostSystem::GetCurrentProcId()));
        try {
          if (c->Command()->GetSocket()->Write(request, sizeof request) != sizeof request)
            throw new ESocketError("ESocketError write");
        } catch (ZBaseException* e) {
          // A failed write is only logged, because the connection is closed below in any case.
          c->Warning("q9rStop fails: %s", e->GetMessage() ? e->GetMessage() : "");
          delete e;
        }
      }
      c->SetReceiveListener(nullptr);
      c->StopAudioThread();
      DeleteConfigMirror();
      c->Unlock();
      locked = false;
      _FinalizeThreads(c);
      c->StopMonThread();
      c->CloseConnections();
    } catch (...) {
      c->Warning("%s", "Exception in q9rStop!");
      if (locked) c->Unlock();
    }
    if (ClientState.load() == kClientReconnecting) {
      c->Info("%s", "Waiting for reconnection...");
    } else {
      c->Info("%s", "Reseting client state");
      ClientState.store(kClientIdle);
    }
  }
  ZHostSystem::LeaveLocalMutex(InterfaceSection);
}

// ---------------------------------------------------------------- commands

int q9rSendCommand(int device, Q9R_COMMAND* command) {
  if (!q9rInitialized()) {
    if (!command) return zsServerCommFail;
    TraceCommand(device, command, zsServerCommFail);
    return zsServerCommFail;
  }
  if (!command) return zsInvalidParams;
  // Only the upper bound is tested here. A negative device passes, but gets no definition lookup,
  // so its size stays 0.
  if (device >= gDevCount.load()) {
    TraceCommand(device, command, zsInvalidParams);
    return zsInvalidParams;
  }
  TdmClient* c = dmClient;
  const int code = command->Cmd;
  int size = 0;
  if (code == Q9R_CMD_TEST_EVENT) {
    // This one does write into the caller's command: Object is replaced by the process id and
    // keeps that value after the call.
    command->Object = static_cast<int32_t>(ZHostSystem::GetCurrentProcId());
  } else if (device >= 0) {
    // A code without a definition leaves size at 0, and then no parameter record is sent unless it
    // is a text command.
    if (const Q9R_CMD_DEF* def = q9rGetCmdDef(DeviceTypeOf(device), 0, code)) size = static_cast<int>(def->ParamSize);
  }
  if (size > kMaxParamSize) {
    c->Error("Command (%i) registered with invalid parameter size %u", code, static_cast<unsigned>(size));
    TraceCommand(device, command, zsInvalidParams);
    return zsInvalidParams;
  }

  // Stand-ins for missing parameters and absolute paths; the caller's
  // record stays as it was.
  const void* params = command->Params;
  // Both holders are declared outside the branches because params may point into them until the
  // frame has been built.
  std::vector<uint8_t> standIn;
  std::string path;
  const bool text = ZWire::IsTextCommand(code);
  if (!params && code == CM_SEIZE) {
    standIn.assign(size, 0);
    params = standIn.data();
  } else if (!params && code == CM_SET_FORWARD_CHANNEL && size >= 4) {
    standIn.assign(size, 0);
    // The first field becomes -1 and the rest stays zero. The size test above guarantees room for
    // these four bytes.
    PutI32(standIn.data(), -1);
    params = standIn.data();
  } else if (params && (code == CM_PLAY_FROM_FILE || code == CM_RECORD_TO_FILE || code == 8000)) {
    path = AbsolutePath(static_cast<const char*>(params));
    params = path.c_str();
  }
  // Refused here, neither sent nor traced.
  if (code == CM_PLAY_FROM_STREAM || code == CM_PLAY_FROM_STREAM_EX) return zsFail;
  if (code == CM_LISTEN || code == CM_PREPARE_FOR_LISTEN) {
    // A first field of 1000 passes and 1001 is refused. If the registered size is below 4 the
    // field is not read and counts as 0, while missing parameters are refused outright.
    int32_t first = 0;
    if (params && size >= 4) memcpy(&first, params, sizeof first);
    if (!params || first > kMaxListenParam) return zsFail;
  }
  if (size > 0 && !params) {
    TraceCommand(device, command, zsInvalidParams);
    return zsInvalidParams;
  }
  const int textLength = text && params ? static_cast<int>(strlen(static_cast<const char*>(params))) : 0;
  // The fixed part is 17 bytes: opcode 1, device 4, command record 12. Text adds a 4-byte length
  // and the characters with their terminator, so "abc" with size 0 gives 17 + 4 + 3 + 1 = 25. The
  // wide type keeps the sum from overflowing.
  long long length = 17 + size;
  if (text) length += params ? 4 + textLength + 1 : 4;
  if (code == CM_PLAY_FROM_STREAM || code == CM_PLAY_FROM_STREAM_EX) length += 8;

  int result;
  if (length > ZWire::kMaxFrame) {
    result = zsInvalidParams;
  } else if (code == CM_ADD_STREAM_BUFFER) {
    const Q9R_STREAM_BUFFER* stream = static_cast<const Q9R_STREAM_BUFFER*>(params);
    if (stream->Size < 1 || stream->Size > kMaxAudio) {
      result = zsInvalidParams;
    } else {
      // The frame carries only the descriptor, with the low 32 bits of the buffer address at 17
      // and the size at 21. The audio itself is handed over separately with its own length.
      uint8_t frame[17 + ZWire::kStreamRecordSize];
      frame[0] = ZWire::opSendCommand;
      PutI32(frame + 1, device);
      ZWire::EncodeCommandRecord({command->Object, code, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(params))},
                                 frame + 5);
      ZWire::PutU32(frame + 17, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stream->Buffer)));
      ZWire::PutU32(frame + 21, stream->Size);
      result = c->SendAudioCommand(device, command->Object, frame, sizeof frame, static_cast<int>(stream->Size),
                                   stream->Buffer);
    }
  } else {
    try {
      uint8_t frame[ZWire::kMaxFrame];
      frame[0] = ZWire::opSendCommand;
      PutI32(frame + 1, device);
      ZWire::EncodeCommandRecord(
          {command->Object, code, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(command->Params))}, frame + 5);
      int at = 17;
      if (text) {
        // The length includes the terminator, so missing text is sent as 0 and empty text as 1,
        // which keeps the two apart.
        PutI32(frame + at, params ? textLength + 1 : 0);
        at += 4;
        if (params) {
          memcpy(frame + at, params, static_cast<size_t>(textLength) + 1);
          at += textLength + 1;
        }
      } else if (size > 0) {
        // Advances by the encoded length, which for the play records can differ from the
        // registered size.
        at += EncodeRecord(code, params, size, frame + at);
      }
      result = c->SendSocketCommand(frame, at, zsServerCommFail);
    } catch (...) {
      result = zsFail;
      c->Error(ztxt("Excecao desconhecida no q9rSendCommand Dev: %d, Obj: %d, Cmd %02x, Par: %p"), device,
               command->Object, static_cast<unsigned>(code), command->Params);
    }
  }
  // The check can end in stopping the client, but a stop keeps the client object, so the warning
  // and trace after it can still use it.
  _CheckResult(result, kSiteSendCommand);
  if (result == zsServerCommFail)
    c->Warning("SendCmd Fail Dev=%d Cmd=%02x Obj=%d Par=%p", device, static_cast<unsigned>(code), command->Object,
               command->Params);
  TraceCommand(device, command, result);
  return result;
}

// Sends 13 header bytes followed by the data. A size of 0 is valid, and only then may data be
// null.
int q9rSendRawCommand(int device, int dsp, void* data, int size) {
  if (!q9rInitialized()) return zsServerCommFail;
  // The request must stay within one frame.
  if (size < 0 || size > kMaxRawData || (size > 0 && !data)) return zsInvalidParams;
  uint8_t frame[ZWire::kMaxFrame];
  frame[0] = ZWire::opSendRawCommand;
  PutI32(frame + 1, device);
  PutI32(frame + 5, dsp);
  PutI32(frame + 9, size);
  if (size > 0) memcpy(frame + 13, data, static_cast<size_t>(size));
  const int result = dmClient->SendSocketCommand(frame, 13 + size, zsServerCommFail);
  _CheckResult(result, kSiteSendRawCommand);
  return result;
}

// ---------------------------------------------------------------- callbacks

void q9rRegisterEventHandler(Q9R_EVENT_HANDLER handler) {
  // Before the first q9rStart there is no client and the handler is dropped. The saved copy is
  // separate from the active one, which both q9rStop and a fresh start clear.
  if (TdmClient* c = dmClient) {
    c->SetEventHandler(handler);
    c->SetSavedEventHandler(handler);
  }
}

int q9rRegisterMonitor(Q9R_MONITOR_CALLBACK events, Q9R_MONITOR_CALLBACK commands, Q9R_MONITOR_CALLBACK buffers) {
  if (!q9rInitialized()) return zsServerCommFail;
  TdmClient* c = dmClient;
  c->SetMonitors(events, commands, buffers);
  // One bit per callback given: events 1, commands 2, buffers 4. Events and buffers together give
  // 5, and no callback gives 0, which turns monitoring off.
  const uint8_t mask = static_cast<uint8_t>((events ? 1 : 0) | (commands ? 2 : 0) | (buffers ? 4 : 0));
  // Done before the connection test, so the monitor thread ends even if the daemon cannot be told.
  if (!mask) c->StopMonThread();
  if (!c->CommandConnected()) {
    _CheckResult(zsServerCommFail, kSiteRegisterMonitorDown);
    return zsServerCommFail;
  }
  const uint8_t request[2] = {ZWire::opRegisterMonitor, mask};
  const int result = c->SendSocketCommand(request, sizeof request, zsServerCommFail);
  if (result != zsSuccess) {
    _CheckResult(result, kSiteRegisterMonitorResult);
    return result;
  }
  ZHostSystem::Delay(kMonitorSettle);
  if (!mask) {
    c->StopMonThread();
    return zsSuccess;
  }
  return c->OpenMonitor() ? zsSuccess : zsFail;
}

// The first argument is ignored; only the receive listener is used. Both the active and the saved
// copy are set before the connection is tested, so the saved one remains even when this request
// fails.
void q9rRegisterAudioListener(Q9R_AUDIO_LISTENER, Q9R_AUDIO_LISTENER receive) {
  if (!q9rInitialized()) return;
  TdmClient* c = dmClient;
  c->SetReceiveListener(receive);
  c->SetSavedReceiveListener(receive);
  if (!c->CommandConnected()) {
    c->StopAudioThread();
    _CheckResult(zsServerCommFail, kSiteAudioListenerDown);
    return;
  }
  const uint8_t request[2] = {ZWire::opRegisterAudioHandler, static_cast<uint8_t>(receive ? 2 : 0)};
  const int result = c->SendSocketCommand(request, sizeof request, zsServerCommFail);
  if (result != zsSuccess) {
    _CheckResult(result, kSiteAudioListenerResult);
    return;
  }
  if (!receive) {
    c->StopAudioThread();
  } else if (!c->StartAudioThread()) {
    // No receive channel: the daemon's listener is released again.
    const uint8_t off[2] = {ZWire::opRegisterAudioHandler, 0};
    _CheckResult(c->SendSocketCommand(off, sizeof off, zsServerCommFail), kSiteAudioListenerResult);
  }
}

// ---------------------------------------------------------------- queries

int q9rGetDeviceCount() {
  // A positive cached count answers without a request. The result 0 covers both an unstarted
  // client and a failed query.
  if (!q9rInitialized()) return 0;
  if (gDevCount.load() > 0) return gDevCount.load();
  const uint8_t request = ZWire::opGetDeviceCount;
  return dmClient->SendSocketCommand(&request, 1, 0);
}

// The cached list is consulted before the client state, so known types can still be read after a
// stop. Before the count is stored, the answer is 0.
int q9rGetDeviceType(int device) {
  if (device < 0 || device >= gDevCount.load()) return 0;
  if (const int* list = gDevTypeList.load()) return list[device];
  if (!q9rInitialized()) return 0;
  uint8_t request[5];
  request[0] = ZWire::opGetDeviceType;
  PutI32(request + 1, device);
  return dmClient->SendSocketCommand(request, sizeof request, 0);
}

// Looks in the configuration mirror first and asks the daemon only if that gives no result. The
// client lock spans request and reply, so that another thread's command cannot come between them.
int q9rGetDeviceConfig(int device, int object, void* record, int size) {
  if (!q9rInitialized()) return zsServerCommFail;
  TdmClient* c = dmClient;
  c->Lock();
  // The first argument selects the record family: 0 for configuration here, 1 for status in
  // q9rGetDeviceStatus. An exact match is required, so the size used for reading and copying is
  // that of the real record.
  const int expected = q9rGetStructSize(0, object);
  if (size == 0 || size != expected || !record) {
    c->Warning(ztxt("GetStructSize( %d, %d ) retornou %d em GetDeviceConfig, mas foi passado %d."), device, object,
               expected, size);
    c->Unlock();
    return zsInvalidParams;
  }
  if (ConfigMirrorReady.load() && q9rGetMirroredDeviceConfig(device, object, record, size) == zsSuccess) {
    c->Unlock();
    return zsSuccess;
  }
  int result = zsServerCommFail;
  int site = kSiteGetDeviceConfig;
  uint8_t request[9];
  RecordRequest(request, ZWire::opGetDeviceConfig, device, object);
  bool ok = false;
  std::unique_ptr<TWinSocketStream> stream(c->GenericWrite(request, sizeof request, &ok));
  if (!stream) {
    c->Error("q9rGetDeviceConfig(): GenericWrite() returned NULL - Dev: %d, Obj: %d", device, object);
    site = kSiteGetDeviceConfigWrite;
  } else {
    try {
      uint8_t copy[ZWire::kMaxRecord];
      int reply = 0;
      if (!stream->GetSocket()->WaitForData(kReplyWait)) {
        c->Warning("%s", "q9rGetDeviceConfig: WaitForData() returned false");
        // After a timeout or partial read, leftover bytes could be taken for the answer to the
        // next request, so the connection is reported as broken.
        c->CommandBroken();
      } else if (!ReadRecordReply(stream->GetSocket(), c->GetLog(), size, &reply, copy)) {
        c->Warning("Failed to read q9rGetDeviceConfig reply dev:%d obj:%d size:%d", device, object, size);
        c->CommandBroken();
      } else if (static_cast<unsigned>(reply) > 100) {
        // The unsigned comparison catches negative replies too, since -1 becomes 4294967295. The
        // reply was read completely, so the connection is kept and the result stays
        // zsServerCommFail.
        c->Error("q9rGetDeviceConfig: invalid reply %u", static_cast<unsigned>(reply));
      } else if (reply != zsSuccess) {
        c->Warning(ztxt("q9rGetDeviceConfig retornou %d para Q9R-C"), reply);
        result = reply;
      } else {
        // The reply was read into a local copy first, so the caller's record changes only on
        // success.
        memcpy(record, copy, static_cast<size_t>(size));
        result = zsSuccess;
      }
    } catch (ZBaseException* e) {
      delete e;
      c->Error(ztxt("Excecao desconhecida no q9rGetDeviceConfig Dev: %d, Obj: %d"), device, object);
      c->CommandBroken();
    }
  }
  // Unlocked before the failure check, which may end in stopping the client; q9rStart and q9rStop
  // take the interface mutex before this lock.
  c->Unlock();
  _CheckResult(result, site);
  return result;
}

// Status is not mirrored, so a valid call goes to the daemon. The reply is a 4-byte result
// followed by the record, which is read straight into the caller's memory; its contents count only
// when the return value is zsSuccess.
int q9rGetDeviceStatus(int device, int object, void* record, int size) {
  if (!q9rInitialized()) return zsServerCommFail;
  TdmClient* c = dmClient;
  c->Lock();
  const int expected = q9rGetStructSize(1, object);
  if (size == 0 || size != expected || !record) {
    c->Warning(ztxt("GetStructSize( %d, %d ) retornou %d em GetDeviceStatus, mas foi passado %d."), device, object,
               expected, size);
    c->Unlock();
    return zsInvalidParams;
  }
  int result = zsServerCommFail;
  uint8_t request[9];
  RecordRequest(request, ZWire::opGetDeviceStatus, device, object);
  bool ok = false;
  std::unique_ptr<TWinSocketStream> stream(c->GenericWrite(request, sizeof request, &ok));
  if (!stream) {
    c->Error("%s", "GenericRead returns NULL in GetDeviceStatus");
  } else {
    try {
      ZBaseSocket* s = stream->GetSocket();
      uint8_t b[4];
      if (!s->WaitForData(kReplyWait)) {
        c->Warning("q9rGetDeviceStatus() WaitForData() failed, dev:%d ch:%d size:%d", device, object, size);
        c->CommandBroken();
      } else if (!GenericRead(s, b, sizeof b, c->GetLog())) {
        c->Warning("%s", "Failed to read q9rGetDeviceStatus result");
        c->CommandBroken();
      } else if (!GenericRead(s, record, size, c->GetLog())) {
        c->Warning("Failed to read q9rGetDeviceStatus parameters dev:%d ch:%d size:%d", device, object, size);
        c->CommandBroken();
      } else {
        // Replies fall into three ranges: up to zsServerCommFail they are returned as they are,
        // from there up to 100 they become zsFail, and above 100 the result remains
        // zsServerCommFail.
        const unsigned reply = ZWire::GetU32(b);
        if (reply > 100) {
          c->Error("q9rGetDeviceStatus: invalid reply %u", reply);
        } else if (reply > zsServerCommFail) {
          c->Warning("q9rGetDeviceStatus() failed, dev:%d ch:%d size:%d errorCode= %08x!", device, object, size,
                     reply);
          result = zsFail;
        } else {
          result = static_cast<int>(reply);
        }
      }
    } catch (ZBaseException* e) {
      c->Error(ztxt("Excecao desconhecida no q9rGetDeviceStatus Dev: %d, Obj: %d [%s]"), device, object,
               e->GetMessage() ? e->GetMessage() : "");
      delete e;
      c->CommandBroken();
    }
  }
  c->Unlock();
  _CheckResult(result, kSiteGetDeviceStatus);
  return result;
}

// Needs only an existing client, not a started one, and does not run the failure check, so a
// failed statistics query is simply returned to the caller. The value is written only on
// zsSuccess.
int q9rGetChannelStats(int device, int channel, int index, int* value) {
  TdmClient* c = dmClient;
  if (!c) return zsServerCommFail;
  if (!value) return zsInvalidParams;
  int result = zsServerCommFail;
  c->Lock();
  uint8_t request[13];
  request[0] = ZWire::opGetChannelStats;
  PutI32(request + 1, device);
  PutI32(request + 5, channel);
  PutI32(request + 9, index);
  bool ok = false;
  std::unique_ptr<TWinSocketStream> stream(c->GenericWrite(request, sizeof request, &ok));
  if (stream) {
    try {
      int reply = 0, counter = 0;
      if (!ReadStatsReply(stream->GetSocket(), c->GetLog(), &reply, &counter)) {
        c->CommandBroken();
      } else if (static_cast<unsigned>(reply) > zsServerCommFail) {
        c->Warning("q9rGetChannelStats() failed, dev:%d ch:%d stat:%d errorCode= %08x!", device, channel, index,
                   static_cast<unsigned>(reply));
      } else {
        result = reply;
        if (reply == zsSuccess) *value = counter;
      }
    } catch (ZBaseException* e) {
      c->Error("q9rGetDeviceStats got an exception dev=%d ch=%d msg=%s", device, channel,
               e->GetMessage() ? e->GetMessage() : "");
      delete e;
      c->CommandBroken();
    }
  }
  c->Unlock();
  return result;
}

// Turns a thrown ZBaseException into zsInvalidParams, so that it does not cross into the calling
// application. It works without a client, in which case nothing is logged.
int q9rGetEventParam(Q9R_EVENT* event, const char* name, char* buffer, int size) {
  try {
    return GetEventParam(event, name, buffer, size);
  } catch (ZBaseException* e) {
    if (dmClient) dmClient->Warning("%s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsInvalidParams;
  }
}

int q9rSetGlobalParam(int index, int value) {
  if (index < 0 || index > 7) return zsInvalidParams;
  // Stored before the client state is looked at, so a value set before q9rStart is kept and sent
  // by its replay loop.
  GlobalParameters[index].store(value);
  // The client's own trace switch.
  if (index == 7) {
    // Handled locally and not sent to the daemon: 1 overrides the logger option, and other values,
    // including 0, release the override.
    if (value == 1)
      ZLogger::OverwriteOption(zlsIntfQ9R_C, 0);
    else
      ZLogger::ReleaseOverwrittenOption(zlsIntfQ9R_C);
    return zsSuccess;
  }
  // Counts as success because the stored value goes to the daemon at the next start.
  if (!q9rInitialized()) return zsSuccess;
  uint8_t request[9];
  request[0] = ZWire::opSetGlobalParam;
  PutI32(request + 1, index);
  PutI32(request + 5, value);
  return dmClient->SendSocketCommand(request, sizeof request, zsServerCommFail);
}
