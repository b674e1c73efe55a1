/*
 * Loads shared libraries and fills plain pointer members with the addresses of their functions.
 * The base constructor obtains the handle first; each derived constructor then lists the addresses
 * of its members and has BindAll resolve the matching names through GetFunc. A name table and its
 * slot list are tied together only by position, so they must change together. Any failure throws
 * out of the constructor, so no partly bound object reaches a caller.
 */
#include "ZDynamicLibrary.h"

#include "ZBaseException.h"
#include "ZHostSystem.h"

ZDynamicLibrary::ZDynamicLibrary(const char* name) : mHandle(nullptr) {
  char* error = nullptr;
  mHandle = ZHostSystem::LoadDllLibrary(name, &error);
  if (!mHandle)
    throw new ZBaseException("Cannot load dynamic library: %s: %s", name ? name : "",
                             error ? error : "");
}

// A loaded library stays loaded: its functions may still be in use.
ZDynamicLibrary::~ZDynamicLibrary() {}

// A null address counts as missing, so the result is never null. It is untyped: the caller must
// cast it to the function's real signature before calling.
void* ZDynamicLibrary::GetFunc(const char* name) {
  void* f = ZHostSystem::GetDllProcAddress(mHandle, name);
  if (!f) throw new ZBaseException("Cannot load dynamic function: %s", name);
  return f;
}

// Each slot holds the address of a pointer member, so the assignment writes straight into the
// object being built. Both arrays must have at least count entries.
void ZDynamicLibrary::BindAll(const char* const* names, void** const* slots, int count) {
  for (int i = 0; i < count; ++i) *slots[i] = GetFunc(names[i]);
}

// Entry i names the function stored through slots[i] in the constructor below: entry 4,
// "gwRegisterEventHandler", goes with &gwRegisterEventHandler.
const char* const ZGWLib::kNames[9] = {
    "gwStart",
    "gwStop",
    "gwConfigure",
    "gwSendCommand",
    "gwRegisterEventHandler",
    "gwDumpStat",
    "gwStartDebug",
    "gwStopDebug",
    "gwListener",
};

// If a name is missing, the exception leaves this constructor and the object never exists, but the
// library remains loaded because the base destructor does not release it.
ZGWLib::ZGWLib(const char* name) : ZDynamicLibrary(name) {
  void** const slots[] = {
      &gwStart,
      &gwStop,
      &gwConfigure,
      &gwSendCommand,
      &gwRegisterEventHandler,
      &gwDumpStat,
      &gwStartDebug,
      &gwStopDebug,
      &gwListener,
  };
  // Compares only the counts. A new function needs a member, a larger bound in the header, a name
  // and a slot; adding the slot without raising the bound stops the build here.
  static_assert(sizeof slots / sizeof slots[0] == sizeof kNames / sizeof kNames[0], "one slot per name");
  BindAll(kNames, slots, (int)(sizeof slots / sizeof slots[0]));
}

const char* const ZVALib::kNames[13] = {
    "zva2GetCheck",
    "zva2GetVer",
    "zva2GetBoardType",
    "zva2GetBoardSubType",
    "zva2GetBoardVersion",
    "zva2GetChannelCount",
    "zva2GetYear",
    "zva2GetSerial",
    "zva2GetResources",
    "zva2GetLinkCount",
    "zva2MaskResources",
    "zva2GetInternalSize",
    "zva2GetDiffExtraSize",
};

ZVALib::ZVALib(const char* name) : ZDynamicLibrary(name) {
  // All members are void*, so the compiler accepts two swapped entries and each would then hold
  // the other's function. Entry 10, for example, must be zva2MaskResources in both lists.
  void** const slots[] = {
      &zva2GetCheck,
      &zva2GetVer,
      &zva2GetBoardType,
      &zva2GetBoardSubType,
      &zva2GetBoardVersion,
      &zva2GetChannelCount,
      &zva2GetYear,
      &zva2GetSerial,
      &zva2GetResources,
      &zva2GetLinkCount,
      &zva2MaskResources,
      &zva2GetInternalSize,
      &zva2GetDiffExtraSize,
  };
  static_assert(sizeof slots / sizeof slots[0] == sizeof kNames / sizeof kNames[0], "one slot per name");
  BindAll(kNames, slots, (int)(sizeof slots / sizeof slots[0]));
}

const char* const ZWDLib::kNames[9] = {
    "zwdDevCount",
    "zwdDevLinks",
    "zwdDevSerial",
    "zwdConfigure",
    "zwdStatus",
    "zwdStartWatch",
    "zwdStopWatch",
    "zwdPingWatch",
    "zwdDebugLog",
};

ZWDLib::ZWDLib(const char* name) : ZDynamicLibrary(name) {
  // The array is needed only during construction; the addresses in it refer to members of this
  // object, which keep the bound functions afterwards.
  void** const slots[] = {
      &zwdDevCount,
      &zwdDevLinks,
      &zwdDevSerial,
      &zwdConfigure,
      &zwdStatus,
      &zwdStartWatch,
      &zwdStopWatch,
      &zwdPingWatch,
      &zwdDebugLog,
  };
  static_assert(sizeof slots / sizeof slots[0] == sizeof kNames / sizeof kNames[0], "one slot per name");
  BindAll(kNames, slots, (int)(sizeof slots / sizeof slots[0]));
}

const char* const ZISDNLib::kNames[21] = {
    "zIsdnInit",
    "zIsdnShutDown",
    "zIsdnIsLocalFree",
    "zIsdnIsLinkUp",
    "zIsdnIsRemoteFree",
    "zIsdnLinkDeactivateInd",
    "zIsdnLinkActivateInd",
    "zIsdnLinkDeactivateReq",
    "zIsdnLinkActivateReq",
    "zIsdnSetDDRDigitCount",
    "zIsdnLinkEnabledInd",
    "zIsdnHostFreeInd",
    "zIsdnHostBusyInd",
    "zIsdnServerEntry",
    "zIsdnCreateCall",
    "zIsdnMessageInit",
    "zIsdnPhyDataInd",
    "zIsdnPhyDataConf",
    "zIsdnRegisterInterfaceCallbacks",
    "zIsdnSetMonitoringFlags",
    "zIsdnSetConfig",
};

ZISDNLib::ZISDNLib(const char* name) : ZDynamicLibrary(name) {
  // Follows the name table, not any calling order. With 21 entries of similar names, check the
  // position when inserting: zIsdnServerEntry is entry 13 in both lists.
  void** const slots[] = {
      &zIsdnInit,
      &zIsdnShutDown,
      &zIsdnIsLocalFree,
      &zIsdnIsLinkUp,
      &zIsdnIsRemoteFree,
      &zIsdnLinkDeactivateInd,
      &zIsdnLinkActivateInd,
      &zIsdnLinkDeactivateReq,
      &zIsdnLinkActivateReq,
      &zIsdnSetDDRDigitCount,
      &zIsdnLinkEnabledInd,
      &zIsdnHostFreeInd,
      &zIsdnHostBusyInd,
      &zIsdnServerEntry,
      &zIsdnCreateCall,
      &zIsdnMessageInit,
      &zIsdnPhyDataInd,
      &zIsdnPhyDataConf,
      &zIsdnRegisterInterfaceCallbacks,
      &zIsdnSetMonitoringFlags,
      &zIsdnSetConfig,
  };
  static_assert(sizeof slots / sizeof slots[0] == sizeof kNames / sizeof kNames[0], "one slot per name");
  BindAll(kNames, slots, (int)(sizeof slots / sizeof slots[0]));
}

const char* const ZWaveLib::kNames[5] = {
    "zwlStop",
    "zwlStart",
    "zwlPlay",
    "zwlStopPlay",
    "zwlAddToBuffer",
};

ZWaveLib::ZWaveLib(const char* name) : ZDynamicLibrary(name) {
  // The stop function comes before the start function here because the name table has them in that
  // order.
  void** const slots[] = {
      &zwlStop,
      &zwlStart,
      &zwlPlay,
      &zwlStopPlay,
      &zwlAddToBuffer,
  };
  static_assert(sizeof slots / sizeof slots[0] == sizeof kNames / sizeof kNames[0], "one slot per name");
  BindAll(kNames, slots, (int)(sizeof slots / sizeof slots[0]));
}
