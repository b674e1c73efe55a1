// Loaders of the plug-in libraries. Each binder loads its library and binds
// its functions by name, in a fixed order, in its constructor: an object
// that exists is a fully bound library. A missing library or function
// raises ZBaseException*; a library once loaded is never unloaded.
#pragma once

class ZDynamicLibrary {
 public:
  // "Cannot load dynamic library: %s: %s" (name, loader's text) on failure.
  explicit ZDynamicLibrary(const char* name);
  virtual ~ZDynamicLibrary();

  ZDynamicLibrary(const ZDynamicLibrary&) = delete;
  ZDynamicLibrary& operator=(const ZDynamicLibrary&) = delete;

  // The named function; "Cannot load dynamic function: %s" when missing.
  void* GetFunc(const char* name);

 protected:
  // Binds names[i] into slots[i] in order; the first missing one raises.
  void BindAll(const char* const* names, void** const* slots, int count);

  void* mHandle;
};

// The SIP gateway plug-in ("zgw.so").
class ZGWLib : public ZDynamicLibrary {
 public:
  explicit ZGWLib(const char* name);
  static const char* const kNames[9];
  void* gwStart;
  void* gwStop;
  void* gwConfigure;
  void* gwSendCommand;
  void* gwRegisterEventHandler;
  void* gwDumpStat;
  void* gwStartDebug;
  void* gwStopDebug;
  void* gwListener;
};

// The board-identification library ("zva.so" or "/usr/lib/libzva.so").
class ZVALib : public ZDynamicLibrary {
 public:
  explicit ZVALib(const char* name);
  static const char* const kNames[13];
  void* zva2GetCheck;
  void* zva2GetVer;
  void* zva2GetBoardType;
  void* zva2GetBoardSubType;
  void* zva2GetBoardVersion;
  void* zva2GetChannelCount;
  void* zva2GetYear;
  void* zva2GetSerial;
  void* zva2GetResources;
  void* zva2GetLinkCount;
  void* zva2MaskResources;
  void* zva2GetInternalSize;
  void* zva2GetDiffExtraSize;
};

// The watchdog library outside the system ("libzwd.so").
class ZWDLib : public ZDynamicLibrary {
 public:
  explicit ZWDLib(const char* name);
  static const char* const kNames[9];
  void* zwdDevCount;
  void* zwdDevLinks;
  void* zwdDevSerial;
  void* zwdConfigure;
  void* zwdStatus;
  void* zwdStartWatch;
  void* zwdStopWatch;
  void* zwdPingWatch;
  void* zwdDebugLog;
};

// The ISDN stack ("libzisdn.so").
class ZISDNLib : public ZDynamicLibrary {
 public:
  explicit ZISDNLib(const char* name);
  static const char* const kNames[21];
  void* zIsdnInit;
  void* zIsdnShutDown;
  void* zIsdnIsLocalFree;
  void* zIsdnIsLinkUp;
  void* zIsdnIsRemoteFree;
  void* zIsdnLinkDeactivateInd;
  void* zIsdnLinkActivateInd;
  void* zIsdnLinkDeactivateReq;
  void* zIsdnLinkActivateReq;
  void* zIsdnSetDDRDigitCount;
  void* zIsdnLinkEnabledInd;
  void* zIsdnHostFreeInd;
  void* zIsdnHostBusyInd;
  void* zIsdnServerEntry;
  void* zIsdnCreateCall;
  void* zIsdnMessageInit;
  void* zIsdnPhyDataInd;
  void* zIsdnPhyDataConf;
  void* zIsdnRegisterInterfaceCallbacks;
  void* zIsdnSetMonitoringFlags;
  void* zIsdnSetConfig;
};

// The sound-card playback library outside the system ("ZWaveLib.dll").
class ZWaveLib : public ZDynamicLibrary {
 public:
  explicit ZWaveLib(const char* name);
  static const char* const kNames[5];
  void* zwlStop;
  void* zwlStart;
  void* zwlPlay;
  void* zwlStopPlay;
  void* zwlAddToBuffer;
};
