// The exported q9r functions of the server library: start-up and shut-down,
// commands, callbacks, queries and the global parameters.
#include <stdio.h>
#include <string.h>

#include <string>

#include "Q9RGlobals.h"
#include "TimerManager.h"
#include "ZAppMonitors.h"
#include "ZBaseException.h"
#include "ZBridge.h"
#include "ZChannel.h"
#include "ZDevice.h"
#include "ZDeviceKinds.h"
#include "ZDeviceList.h"
#include "ZDynamicLibrary.h"
#include "ZVoIPHandler.h"
#include "ZException.h"
#include "ZH100.h"
#include "ZHostSystem.h"
#include "ZISDNManager.h"
#include "ZList.h"
#include "ZMonitor.h"
#include "ZPlxBridge.h"
#include "ZProtocolDefs.h"
#include "ZUsbBridge.h"
#include "ZWDHandler.h"
#include "q9rapi.h"
#include "q9rcodes.h"

extern "C" {
// The C++ runtime's handle for this shared object. Passing it to __cxa_atexit ties the handler to
// the library, so it runs when the library is unloaded as well as at process exit.
extern void* __dso_handle;
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
}

namespace {

// Reported by q9rGetDeviceConfig and in the version error text. InWindow holds its own limits, so
// a change of version has to be made in both places.
const int kMajor = 2, kMinor = 1, kBuild = 0, kRevision = 11331;

// q9rStart hands out this very pointer, so the caller's text lasts until a later start or the stop
// frees it. While it is set, q9rRegisterEventHandler does nothing.
char* gStartError = nullptr;  // kept from a failed start until the stop
// Static, so the returned text outlives the call. A version refusal leaves gStartError alone and
// has nothing to free.
char gVersionError[200];

// Also true after a start that failed once the Monitor was made, so callers still have to check
// for a missing device.
bool Started() { return Monitor && !Q9R::Finished.load(); }

ZDevice* DeviceAt(int index) {
  // The pointer is loaded once, so the null check and the use see the same value even when q9rStop
  // exchanges it in between.
  ZDeviceList* list = Q9R::DeviceList.load();
  return list ? list->Get(index) : nullptr;
}

int DeviceCount() {
  ZDeviceList* list = Q9R::DeviceList.load();
  return list ? list->Count() : 0;
}

// Accepts 1.6 and later 1.x, every 2.0 build, and 2.1 with build 0 alone: 1.5.9 and 2.1.1 are
// refused, 1.99.0 passes.
bool InWindow(int major, int minor, int build) {
  if (major == 1) return minor >= 6;
  if (major == 2) return minor == 0 || (minor == 1 && build == 0);
  return false;
}

// Start gives this to the monitor as its device type lookup, and q9rStop takes it back before the
// Monitor is deleted. A device that cannot be found gives -1.
int MonitorTypeLookup(int device) {
  ZDevice* d = Started() ? DeviceAt(device) : nullptr;
  return d ? d->GetDeviceType() : -1;
}

bool TypeIn(int type, std::initializer_list<int> types) {
  for (int t : types)
    if (t == type) return true;
  return false;
}

bool IsE1Family(int type) { return TypeIn(type, {0, 3, 4, 6, 7, 9, 10, 16}); }

// A text cut to its field, always terminated.
void CopyText(char* field, size_t size, const char* text) {
  // A text of 20 characters in a 16-byte field keeps 15 and ends with the zero at index 15; a null
  // text gives an empty field. size must be at least 1, since size - 1 would wrap at 0.
  const size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) memcpy(field, text, n);
  field[n] = 0;
}

const char* DspChipName(int dspType) {
  switch (dspType) {
    case 0:
      return "2186n";
    case 1:
      return "2185n";
    case 2:
      return "AT91S7S";
    default:
      return "";
  }
}

void FillDeviceConfig(ZDevice* d, Q9R_DEVICE_CONFIG* c) {
  const int type = d->GetDeviceType();
  // Clearing first gives the fields skipped below a defined value: a device type in neither link
  // list reports LinkCount 0.
  memset(c, 0, sizeof *c);
  if (TypeIn(type, {0, 4, 6, 7, 8}))
    c->LinkCount = d->GetLinkCount();
  else if (type == 3 || type == 16)
    c->LinkCount = 1;
  // Type 3 is reported as one link with 30 channels, whatever the device object counts.
  c->ChannelCount = type == 3 ? 30 : d->GetChannelCount();
  c->EnabledChannels = d->GetEnabledChannels();
  c->MixerCount = d->GetDescriptor()->GetHexDef("MixerCount", 0);
  c->MixerCapacity = d->GetDescriptor()->GetHexDef("MixerCapacity", 0);
  c->Started = d->IsConfigSent() ? 1 : 0;
  c->DeviceModel = d->GetSubType();
  ZH100* h = static_cast<ZH100*>(d->GetH100());
  // The whole && chain is the condition of the ?:, so the role is read only for a bus member of a
  // listed type that has an H100 object. In the other cases the value is 4.
  c->CTbusFunction = h && d->IsCtBusMember() && TypeIn(type, {0, 2, 3, 4, 6, 8, 9, 11}) ? h->GetRole() : 4;
  c->PciBus = d->GetBus();
  c->PciSlot = d->GetSlot();
  c->BaseChannelCount = d->GetBaseChannelCount();
  c->VoIPChannelCount = d->GetVoIPChannelCount();
  c->H100ChannelCount = d->GetH100ChannelCount();
  c->EchoConfig = d->GetEchoConfig();
  c->EchoLocation = d->GetEchoLocation();
  CopyText(c->SerialNumber, sizeof c->SerialNumber, d->GetName());
}

// Gives the name and type of one interface together. Without an interface at that index the type
// is -1, which DspChipName turns into an empty chip name.
const char* DspName(ZDevice* d, int dsp, int* dspType) {
  ZBaseInterface* intf = d->GetIntf(dsp);
  *dspType = intf ? intf->GetDspType() : -1;
  return intf ? intf->ReadIntfName() : "";
}

void FillAudioDspConfig(ZDevice* d, int dsp, Q9R_AUDIO_DSP_CONFIG* c) {
  // The sizes and counts come from the device's descriptor and are the same for each DSP; the dsp
  // index affects just the two names.
  ZConfigReader* desc = d->GetDescriptor();
  c->AudioBufferSize = desc->GetHexDef("AudioBufferSize", 0);
  c->AudioChannelCount = desc->GetHexDef("AudioChannelCount", 0);
  c->MixerCount = desc->GetHexDef("MixerCount", 0);
  c->MixerCapacity = desc->GetHexDef("MixerCapacity", 0);
  int dspType = -1;
  CopyText(c->FirmwareName, sizeof c->FirmwareName, DspName(d, dsp, &dspType));
  CopyText(c->DspName, sizeof c->DspName, DspChipName(dspType));
}

// Objects 128..143: the DSPs. 5 for a wrong size, 11 for a DSP the
// device does not have.
int DspConfig(ZDevice* d, int object, void* record, int size) {
  const int type = d->GetDeviceType();
  // The two lists do not overlap, and a type may be in neither: type 13 gets zsNotFound for
  // objects 128 and 129 but zsInvalidParams for 130 to 132. Size is tested before the type for 128
  // and 129, so a wrong size decides the result there.
  const bool withDspB = TypeIn(type, {0, 2, 3, 4, 6, 7, 8, 9, 10, 16});
  const bool singleDsp = TypeIn(type, {1, 5, 11, 12, 14, 15});
  if (object == 128) {
    if (size != (int)sizeof(Q9R_DSP_CONFIG)) return zsInvalidParams;
    if (!withDspB) return zsNotFound;
    Q9R_DSP_CONFIG* c = static_cast<Q9R_DSP_CONFIG*>(record);
    int dspType = -1;
    const char* name = DspName(d, 0, &dspType);
    const int sub = d->GetSubType();
    // With subtype 0 the device type decides the value; with 1 or 2 the DSP type does, so a
    // missing interface, type -1, gives 0.
    if (sub == 0)
      c->MonitorInfo = type == zdtE1Hvx ? 60 : 28;
    else if (sub == 1 || sub == 2)
      c->MonitorInfo = dspType == 0 ? 44 : dspType == 1 ? 60 : 0;
    c->MonitorBufferSize = d->GetDescriptor()->GetHexDef("MonitorBufferSize", 0);
    CopyText(c->FirmwareName, sizeof c->FirmwareName, name);
    CopyText(c->DspName, sizeof c->DspName, DspChipName(dspType));
    return zsSuccess;
  }
  if (object == 129) {
    if (size != (int)sizeof(Q9R_AUDIO_DSP_CONFIG)) return zsInvalidParams;
    if (!withDspB) return zsNotFound;
    FillAudioDspConfig(d, 1, static_cast<Q9R_AUDIO_DSP_CONFIG*>(record));
    return zsSuccess;
  }
  // 128 and 129 have returned above, so this is 130 to 132. All three describe interface 0, the
  // one DSP of these devices.
  if (object <= 132) {
    if (size != (int)sizeof(Q9R_AUDIO_DSP_CONFIG) || !singleDsp) return zsInvalidParams;
    FillAudioDspConfig(d, 0, static_cast<Q9R_AUDIO_DSP_CONFIG*>(record));
    return zsSuccess;
  }
  // What is left is 133 to 143: even with the right size there is no such DSP to describe.
  if (size != (int)sizeof(Q9R_AUDIO_DSP_CONFIG)) return zsInvalidParams;
  return zsNotFound;
}

int H100Value(ZDevice* d, int index) {
  switch (index) {
    // These three ids are static members of ZH100, shared by the boards, so they are answered even
    // for a device without an H100 object. The other indexes need that object and give -1 without
    // it.
    case zhciMasterDevId:
      return ZH100::MasterDevice;
    case zhciSecMasterDevId:
      return ZH100::SecMasterDevice;
    case zhciCtNetrefDevId:
      return ZH100::NetRefDevice;
    default:
      break;
  }
  ZH100* h = static_cast<ZH100*>(d->GetH100());
  return h && index <= zhciMax ? h->GetConfig(index) : -1;
}

void ReleaseStartError() {
  delete[] gStartError;
  gStartError = nullptr;
}

// Why the boards are not ours: who has them and, when that is the server
// daemon, how an application reaches them through it.
std::string HeldText(const ZHostSystem::Holder& holder) {
  char text[600];
  // No usable process id means the holder could not be named, so the text stays general.
  if (holder.pid <= 0)
    snprintf(text, sizeof text, "The Tarvo boards are in use by another process.");
  else if (holder.name == "zserver-daemon")
    snprintf(text, sizeof text,
             "The Tarvo boards are in use by zserver-daemon (process %d): applications reach them through it "
             "with the client library in %s (first in the library path).",
             holder.pid, ZHostSystem::SystemPath("/usr/lib/tarvo/client").c_str());
  else
    snprintf(text, sizeof text, "The Tarvo boards are in use by process %d (%s).", holder.pid,
             holder.name.empty() ? "?" : holder.name.c_str());
  return text;
}

// The library's load and unload.
struct LibraryLifetime {
  LibraryLifetime() {
    Q9R::ResetState();
    ReleaseStartError();
  }
  ~LibraryLifetime() {
    // Normally StopAtExit has already run, being registered later and therefore called earlier.
    // The test keeps a finished stop from being repeated, and deleting a null Monitor afterwards
    // does nothing.
    if (!Q9R::Finished.load()) q9rStop();
    delete Monitor;
    Monitor = nullptr;
  }
};
LibraryLifetime gLifetime;

// A process that exits (or unloads the library) without q9rStop: the stop
// runs first, while the threads still find everything they use. Exit
// handlers run in the reverse order of their registration, so this one is
// registered after the start has built (and registered) what it needs.
void StopAtExit(void*) {
  if (!Q9R::Finished.load()) q9rStop();
}
// One registration serves the whole process, however often it starts and stops, since StopAtExit
// checks Finished when it runs.
bool gStopAtExitRegistered = false;

const char* Start(int major, int minor, int build);

}  // namespace

const char* q9rStart(int major, int minor, int build) {
  const char* text = Start(major, minor, build);
  // Monitor exists once Start has passed the version check and the guard, even if it failed later.
  // Such a start still holds the guard and perhaps open boards, so it needs the stop at exit too.
  if (Monitor && !gStopAtExitRegistered) {
    gStopAtExitRegistered = true;
    __cxa_atexit(StopAtExit, nullptr, &__dso_handle);
  }
  return text;
}

namespace {

const char* Start(int major, int minor, int build) {
  // Numbers out of range are replaced by 1.0.0, which InWindow refuses, so they end in the version
  // error with 1.0.0 shown as the required version.
  if (major < 0 || minor < 0 || build < 0 || major > 50 || minor > 99999 || build > 99999) {
    major = 1;
    minor = 0;
    build = 0;
  }
  if (!InWindow(major, minor, build)) {
    snprintf(gVersionError, sizeof gVersionError,
             "Q9R version incompatibility. Required by application: %d.%d.%d, Minimum/maximum possible "
             "version:: %d.%d.%d/%d.%d.%d",
             major, minor, build, 1, 6, 0, kMajor, kMinor, kBuild);
    return gVersionError;
  }
  // One process drives the boards: nothing is made, logged or sent to a
  // board before the run-once guard is ours.
  ZHostSystem::Holder holder;
  std::string holdError;
  // 1 means the guard is ours and 0 that another process has it; other values are failures
  // described in holdError.
  const int hold = ZHostSystem::CreateRunOnce(&holder, &holdError);
  if (hold != 1) {
    const std::string text = hold == 0 ? HeldText(holder) : "Cannot take hold of the Tarvo boards: " + holdError;
    // Frees the text of an earlier refused start, so repeated attempts do not pile up; the pointer
    // returned for that one is invalid from here.
    ReleaseStartError();
    gStartError = new char[text.size() + 1];
    memcpy(gStartError, text.c_str(), text.size() + 1);
    return gStartError;
  }
  // Both objects are reused if present, because a second start without a stop gets this far before
  // the bridges show that the API is in use.
  if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
  if (!Monitor) Monitor = new ZMonitor();
  Monitor->GetLogger()->Info("%s", Monitor->GetVersionText());
  // A failed start leaves its bridges in place, so it also ends here when repeated before q9rStop.
  // The literal is not stored in gStartError, and a running API goes on undisturbed.
  if (Q9R::PciBridge || Q9R::UsbBridge) return "API already initialized";
  // A start after q9rStop: the API answers again.
  Q9R::Finished.store(false);

  Q9R::UsbBridge = CreateUsbBridge();
  Q9R::PciBridge = new ZPlxBridge();
  ReleaseStartError();
  SetMonitorDeviceTypeLookup(MonitorTypeLookup);
  // The gateway is optional: if it does not load, GatewayLib stays null, no VoIPHandler is made,
  // the device list is told so by its second argument, and the start goes on.
  try {
    Q9R::GatewayLib = new ZGWLib("zgw.so");
  } catch (ZBaseException* e) {
    Monitor->Warning("%s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    Q9R::GatewayLib = nullptr;
  } catch (...) {
    Q9R::GatewayLib = nullptr;
  }
  if (Q9R::GatewayLib) VoIPHandler = new ZVoIPHandler(Q9R::GatewayLib);

  try {
    // A ZBaseException from this load is not caught here as the gateway's is; it goes to the outer
    // catch and ends the start.
    Q9R::IdentificationLib = new ZVALib("zva.so");
    ZPlxBridge::SetVpdLibrary(Q9R::IdentificationLib);
    // The watchdog is optional as well, and its failure is not even logged. The handler can be
    // missing while the library is loaded, which is why q9rSendCommand tests both pointers.
    try {
      Q9R::WatchdogLib = new ZWDLib("libzwd.so");
      Q9R::WatchdogHandler = new ZWDHandler(Q9R::WatchdogLib);
    } catch (ZBaseException* e) {
      delete e;
    } catch (...) {
    }

    Q9R::Bridges = new ZList();
    Q9R::Bridges->Add(Q9R::PciBridge);
    Q9R::Bridges->Add(Q9R::UsbBridge);

    ZDeviceKinds::RegisterBuiltIn();
    ZDeviceList* list = new ZDeviceList(Q9R::Bridges, Q9R::GatewayLib != nullptr);
    // Published before the bridges start, so lookups through DeviceAt, MonitorTypeLookup included,
    // can find devices while the start is still going on.
    Q9R::DeviceList.store(list);
    Monitor->Initialize(list->GetSysCfg());

    for (ZBridge* b : {Q9R::PciBridge, Q9R::UsbBridge}) {
      // Old errors are cleared before the work begins, so the checks below see just what this
      // start has caused.
      b->ClearPendingException();
      b->SetErrorStr("");
      b->StartInitialization();
    }
    // Tested before the error strings: when neither bridge finds a board, this message wins over
    // any text a bridge has set. One bridge without boards is no error.
    if (Q9R::PciBridge->GetFoundCount() == 0 && Q9R::UsbBridge->GetFoundCount() == 0)
      throw new ZException(6, "No Tarvo boards found.");
    for (ZBridge* b : {Q9R::PciBridge, Q9R::UsbBridge})
      if (b->GetErrorStr()[0]) throw new ZException(6, b->GetErrorStr());

    list->AddDevices();
    Q9R::PciBridge->FinishInitialization();
    Q9R::UsbBridge->FinishInitialization();
    // Exceptions that a bridge has kept during initialization are thrown here, on the starting
    // thread. The PCI bridge is asked first, and the catch below takes over the exception object.
    for (ZBridge* b : {Q9R::PciBridge, Q9R::UsbBridge})
      if (ZException* pending = b->TakePendingException()) throw pending;

    ZDevice* first = DeviceAt(0);
    ZBaseInterface* dspA = first ? first->GetIntf(0) : nullptr;
    const char* id = dspA ? dspA->ReadIntfName() : "";
    // A null or empty name fails the start, and so does a missing first device or interface,
    // because id is then the empty string.
    if (!id || !id[0]) throw new ZException(6, "Can not read board firmware identification");

    Monitor->SaveSystemInfo();
    Monitor->SetDevicesReady();
    Monitor->UpdateLogConfig();
    // Null is the one sign of success; the other returns of this function are texts.
    return nullptr;
  } catch (ZBaseException* e) {
    // The message has to be copied now, because e no longer exists after the Monitor call.
    // gStartError was released earlier in this start, so the new text overwrites no older one.
    const std::string text = e->GetMessage() ? e->GetMessage() : "";
    Monitor->Error(e);  // reports (wrapping a plain one) and deletes it
    gStartError = new char[text.size() + 1];
    memcpy(gStartError, text.c_str(), text.size() + 1);
    // The guard stays until q9rStop: boards may be open, devices running.
    return gStartError;
  }
}

}  // namespace

void q9rStop() {
  // Set before anything is torn down: Started() turns false, and the calls that test it are
  // refused while the objects disappear.
  Q9R::Finished.store(true);
  if (!Monitor) ReleaseStartError();  // a start refused before it made anything
  // A second stop returns here, whether it comes after the first has finished or while that one is
  // still running.
  if (!Monitor || Monitor->IsStopping()) return;
  Monitor->SetStopping();
  // A reload of the log configuration touches the devices: none may run
  // once they are being deleted.
  Monitor->StopLogConfigCallback();
  // Timers end while the devices still exist, so none is left to fire during their deletion.
  if (TimerManager* t = TimerManager::instance()) t->stop();
  ZISDNManager::Terminate();
  if (VoIPHandler) VoIPHandler->SetStopping();

  // New lookups get null before the first device is deleted; the list is deleted through the local
  // pointer.
  ZDeviceList* list = Q9R::DeviceList.exchange(nullptr);
  delete list;
  // The callback stays set until the devices are gone, so it is still there for events raised
  // during their deletion.
  Monitor->SetEventCallback(nullptr);

  delete Q9R::PciBridge;
  Q9R::PciBridge = nullptr;
  // The board table of this run goes: the next start looks for the boards
  // again (none may have been there at this one).
  ZPlxAPI::Reset();
  delete Q9R::UsbBridge;
  Q9R::UsbBridge = nullptr;
  if (Q9R::Bridges) {
    // Both bridges have been deleted by now, so the list is emptied of their pointers before it
    // goes itself.
    Q9R::Bridges->Clear();
    delete Q9R::Bridges;
    Q9R::Bridges = nullptr;
  }

  // From here on the text returned by a failed start must not be read any more.
  ReleaseStartError();
  SetMonitorDeviceTypeLookup(nullptr);
  delete Monitor;
  Monitor = nullptr;
  // Released after the devices and both bridges are gone, so another process that takes the guard
  // does not meet boards still open here.
  ZHostSystem::ReleaseRunOnce();

  // The bridge class drops its pointer before the library behind it is deleted.
  ZPlxBridge::SetVpdLibrary(nullptr);
  delete Q9R::IdentificationLib;
  Q9R::IdentificationLib = nullptr;
  // The handler was built on WatchdogLib, so it goes before the library; VoIPHandler and
  // GatewayLib below follow the same order.
  delete Q9R::WatchdogHandler;
  Q9R::WatchdogHandler = nullptr;
  // The gateway stops after the devices.
  delete VoIPHandler;
  VoIPHandler = nullptr;
  delete Q9R::GatewayLib;
  Q9R::GatewayLib = nullptr;
  delete Q9R::WatchdogLib;
  Q9R::WatchdogLib = nullptr;

  ZISDNManager::DeleteInstance();
  delete ProtocolDefsManager;
  ProtocolDefsManager = nullptr;
}

// Handles API-wide commands itself and passes the rest to the addressed device. A case that ends
// in break is logged and checked for a warning at the bottom; one that returns directly skips
// both.
int q9rSendCommand(int device, Q9R_COMMAND* command) {
  if (!command) return zsInvalidParams;
  int result = zsFail;
  try {
    switch (command->Cmd) {
      case Q9R_CMD_RELOAD_LOG:
        if (!Started()) return zsFail;
        ZLogger::ReloadConfig();
        Monitor->UpdateLogConfig();
        result = zsSuccess;
        break;
      case Q9R_CMD_TEST_EVENT: {
        // The test event goes through device 0 whatever device the caller named, so it needs at
        // least one board.
        ZDevice* d0 = Started() ? DeviceAt(0) : nullptr;
        if (!d0) return zsFail;
        Q9R_EVENT* e = d0->MakeEvent(Q9R_EVT_TEST, static_cast<int>(ZHostSystem::GetTick()), 0);
        e->ObjectKind = zeokApi;
        e->ObjectInfo = command->Object;
        d0->PutEvent(-1, e);
        return zsSuccess;
      }
      case CM_SIP_REGISTER:
        if (!Started()) return zsFail;
        // Registration belongs to the VoIP handler, present only with the
        // gateway binding; without it, or with VoIP off, the command is not
        // available.
        result = Q9R::GatewayLib && VoIPHandler && Q9R::GetGlobalParam(zgpNoVoIP) == 0
                     ? VoIPHandler->CmdSipRegister(command)
                     : zsNotAvailable;
        break;
      case CM_START_WATCHDOG:
      case CM_STOP_WATCHDOG:
      case CM_NOTIFY_WATCHDOG:
      case CM_WATCHDOG_COUNT:
        if (!Started()) return zsFail;
        result = Q9R::WatchdogLib && Q9R::WatchdogHandler
                     ? Q9R::WatchdogHandler->APICommand(command->Object, command, DeviceAt(0))
                     : zsNotAvailable;
        break;
      default: {
        if (!Started()) return zsFail;
        ZDevice* d = DeviceAt(device);
        if (!d) return zsInvalidParams;
        result = d->SendCommand(command);
        break;
      }
    }
    Monitor->GetCmdMonitor()->LogCommand(device, command, result);
    // zsNotAvailable itself stays quiet; codes above it are written as warnings.
    if (result > zsNotAvailable)
      Monitor->Warning(device, 0, "SendCommand returns %d Cmd: %02X Obj: %03d", result, command->Cmd, command->Object);
    return result;
  } catch (ZBaseException* e) {
    // Monitor is tested because an exception may arrive when none exists. The library throws
    // pointers, so the handler has to delete what it caught, and no exception may cross into a C
    // caller.
    if (Monitor)
      Monitor->Warning("SendCommand error, Cmd: %02X Obj: %03d (%s)", command->Cmd, command->Object,
                       e->GetMessage() ? e->GetMessage() : "");
    delete e;
  } catch (...) {
    if (Monitor) Monitor->Warning("SendCommand error, Cmd: %02X Obj: %03d", command->Cmd, command->Object);
  }
  return zsFail;
}

int q9rSendRawCommand(int device, int dsp, void* data, int size) {
  if (!Started()) return zsFail;
  ZDevice* d = DeviceAt(device);
  // A firmware message carries a one-byte length.
  if (!d || !data || size < 1 || size > 255 || dsp < 0 || dsp >= d->GetIntfCount()) return zsInvalidParams;
  try {
    // The range checks make both casts lossless; a size of 256 would otherwise become 0.
    return d->SendRawCommand(static_cast<unsigned char>(dsp), data, static_cast<unsigned char>(size));
  } catch (ZBaseException* e) {
    delete e;
    return zsFail;
  }
}

void q9rRegisterEventHandler(Q9R_EVENT_HANDLER handler) {
  // After a failed start Monitor exists but gStartError is set, so no handler is installed until a
  // stop and a new start.
  if (!Monitor || gStartError) return;
  Monitor->SetEventCallback(handler);
  // Events queued until now go out in arrival order.
  if (handler)
    for (int i = 0; i < DeviceCount(); ++i)
      if (ZDevice* d = DeviceAt(i))
        if (ZBaseInterface* intf = d->GetIntf(0)) intf->PulseDispatchHandle();
}

int q9rRegisterMonitor(Q9R_MONITOR_CALLBACK events, Q9R_MONITOR_CALLBACK commands, Q9R_MONITOR_CALLBACK r2) {
  if (!Started()) return zsFail;
  Monitor->SetMonitorCallbacks(events, commands, r2);
  return zsSuccess;
}

void q9rRegisterAudioListener(Q9R_AUDIO_LISTENER tx, Q9R_AUDIO_LISTENER rx) {
  if (!Started()) return;
  for (int i = 0; i < DeviceCount(); ++i)
    if (ZDevice* d = DeviceAt(i)) d->SetAudioListeners(tx, rx);
}

// 0 can mean no devices or an API that is not running.
int q9rGetDeviceCount() { return Started() ? DeviceCount() : 0; }

int q9rGetDeviceType(int device) {
  if (!Started()) return zsFail;
  ZDevice* d = DeviceAt(device);
  return d ? d->GetDeviceType() : zsInvalidParams;
}

// The object number selects the record type, and size must match that record exactly, because
// record is untyped and nothing else would catch a mismatch. An object outside the tested ranges
// falls through to zsInvalidParams.
int q9rGetDeviceConfig(int device, int object, void* record, int size) {
  if (!Started()) return zsFail;
  if (!record) return zsInvalidParams;
  try {
    // Answered before the device lookup, so the device argument is ignored and need not be valid.
    if (object == zsoAPI) {
      if (size != (int)sizeof(Q9R_API_CONFIG)) return zsInvalidParams;
      Q9R_API_CONFIG* c = static_cast<Q9R_API_CONFIG*>(record);
      memset(c, 0, sizeof *c);
      c->Major = kMajor;
      c->Minor = kMinor;
      c->Build = kBuild;
      c->Revision = kRevision;
      c->FirmwareDebug = Q9R::GetGlobalParam(zgpDebugState);
      c->Fixed = 1;
      CopyText(c->VersionText, sizeof c->VersionText, Monitor->GetVersionText());
      return zsSuccess;
    }
    ZDevice* d = DeviceAt(device);
    if (!d) return zsInvalidParams;
    const int type = d->GetDeviceType();
    if (object >= 256 && object <= 325) {
      if (size != (int)sizeof(Q9R_DEVICE_CONFIG)) return zsInvalidParams;
      FillDeviceConfig(d, static_cast<Q9R_DEVICE_CONFIG*>(record));
      return zsSuccess;
    }
    if (object >= 0 && object <= 7) {
      if (size != (int)sizeof(Q9R_LINK_CONFIG) || !IsE1Family(type)) return zsInvalidParams;
      // Filled locally first, so a failing GetLinkConfig leaves the caller's record as it was.
      Q9R_LINK_CONFIG c;
      memset(&c, 0, sizeof c);
      if (!d->GetLinkConfig(object, &c)) return zsInvalidParams;
      memcpy(record, &c, sizeof c);
      return zsSuccess;
    }
    if (object >= 4096 && object <= 4351) {
      // Objects count channels from 4096: 4100 is channel 4. An index past the channel count
      // becomes null and is refused together with a wrong size.
      ZChannel* ch = object - 4096 < d->GetChannelCount() ? d->GetChannel(object - 4096) : nullptr;
      if (size != (int)sizeof(Q9R_CHANNEL_CONFIG) || !ch) return zsInvalidParams;
      Q9R_CHANNEL_CONFIG* c = static_cast<Q9R_CHANNEL_CONFIG*>(record);
      c->Signaling = ch->GetSignaling();
      c->AutoEnabledFeatures = ch->GetAutoEnableFeatures();
      c->Reserved = 0;
      return zsSuccess;
    }
    if (object >= 128 && object <= 143) return DspConfig(d, object, record, size);
    if (object >= 512 && object <= 534) {
      if (size != 4 || !TypeIn(type, {0, 2, 3, 4, 6, 7, 8, 9, 10, 16})) return zsInvalidParams;
      // Objects 512 to 534 become indexes 0 to 22. The memcpy puts no alignment demand on the
      // caller's buffer.
      const int32_t v = H100Value(d, object - 512);
      memcpy(record, &v, sizeof v);
      return zsSuccess;
    }
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("GetDeviceConfig error (%s)", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsFail;
  }
  return zsInvalidParams;
}

int q9rGetDeviceStatus(int device, int object, void* record, int size) {
  if (!Started()) return zsFail;
  ZDevice* d = DeviceAt(device);
  if (!d || !record) return zsInvalidParams;
  try {
    if (object >= 0 && object <= 3) {
      if (size != (int)sizeof(Q9R_LINK_STATUS)) return zsInvalidParams;
      Q9R_LINK_STATUS* s = static_cast<Q9R_LINK_STATUS*>(record);
      if (object < d->GetLinkCount() && d->GetLinkStatus(object, s)) return zsSuccess;
      // A failed link query leaves a zeroed record, unlike the link configuration, which leaves
      // the caller's bytes alone.
      memset(s, 0, sizeof *s);
      return zsInvalidParams;
    }
    if (object >= 32 && object <= 33) {
      if (size != (int)sizeof(Q9R_LINK_ERROR_COUNTERS)) return zsInvalidParams;
      Q9R_LINK_ERROR_COUNTERS* s = static_cast<Q9R_LINK_ERROR_COUNTERS*>(record);
      memset(s, 0, sizeof *s);
      // Objects 32 and 33 are links 0 and 1. The record has already been cleared, so a refusal
      // here returns zeros.
      if (!IsE1Family(d->GetDeviceType()) || object - 32 >= d->GetLinkCount()) return zsInvalidParams;
      return d->GetLinkErrorCounters(object - 32, s) ? zsSuccess : zsInvalidParams;
    }
    if (object >= 4096 && object <= 4352) {
      if (size != (int)sizeof(Q9R_CHANNEL_STATUS)) return zsInvalidParams;
      // GetChannelStatus gives a result code of its own, which is passed on unchanged; the GSM
      // query below returns a truth value that has to be translated.
      return d->GetChannelStatus(object - 4096, static_cast<Q9R_CHANNEL_STATUS*>(record));
    }
    if (object == 512) {
      ZH100* h = static_cast<ZH100*>(d->GetH100());
      if (!h || size != (int)sizeof(Q9R_H100_STATUS)) return zsInvalidParams;
      h->GetH100Status(static_cast<Q9R_H100_STATUS*>(record));
      return zsSuccess;
    }
    if (object >= 8192 && object <= 8448) {
      if (size != (int)sizeof(Q9R_GSM_CHANNEL_STATUS)) return zsInvalidParams;
      return d->GetGsmChannelStatus(object - 8192, static_cast<Q9R_GSM_CHANNEL_STATUS*>(record)) ? zsSuccess
                                                                                                  : zsInvalidParams;
    }
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("GetDeviceStatus error (%s)", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsFail;
  }
  return zsInvalidParams;
}

int q9rGetChannelStats(int device, int channel, int index, int* value) {
  if (!Started()) return zsFail;
  ZDevice* d = DeviceAt(device);
  if (!d || !value || index < 0 || index > 14) return zsInvalidParams;
  // Null stands for an index out of range as well as for a missing channel object. This case is
  // logged, while the bad arguments above are refused silently.
  ZChannel* c = channel >= 0 && channel < d->GetChannelCount() ? d->GetChannel(channel) : nullptr;
  if (!c) {
    Monitor->Warning("%s", "Invalid channel id on GetStats");
    return zsInvalidParams;
  }
  *value = c->GetStat(index);
  return zsSuccess;
}

int q9rGetEventParam(Q9R_EVENT* event, const char* name, char* buffer, int size) {
  if (!Started()) return zsFail;
  if (!event) return zsInvalidParams;
  // The parameters are expected directly behind the event structure in the same block. A different
  // pointer causes a warning, and the request still goes on.
  char* behind = reinterpret_cast<char*>(event) + sizeof(Q9R_EVENT);
  if (event->Params != behind)
    Monitor->Warning("Q9R_EVENT->Params(%p) differs from Q9R_EVENT + sizeof(%p) [%x].",
                     static_cast<void*>(event->Params), static_cast<void*>(behind), event->Code);
  try {
    return GetEventParam(event, name, buffer, size);
  } catch (ZBaseException* e) {
    Monitor->Warning("%s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsInvalidParams;
  }
}

int q9rSetGlobalParam(int index, int value) {
  // There is no Started() test, so parameters can be set before the first start. The debug state
  // is also passed to the Monitor when one exists.
  if (!Q9R::SetGlobalParam(index, value)) return zsInvalidParams;
  if (index == zgpDebugState && Monitor) Monitor->SetDebugFirmware(value);
  return zsSuccess;
}
