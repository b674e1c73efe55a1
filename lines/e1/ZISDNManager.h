// ISDN side of the E1 devices: the one object between the ISDN channels and
// the ISDN stack (libzisdn). It loads the stack, registers the host's eight
// callbacks, keeps one record per ISDN link (an NAI, 0 to 15 in the order
// the links were added) and the tables that tie the stack's call ids to
// channels and B-channel timeslots, queues the channels' requests for its
// message thread, routes the stack's indications to the channel of each
// call and turns its link and queue reports into channel and device events.
//
// Locks: the manager's recursive mutex guards its tables and is held while
// an indication or callback works on a channel; a channel's own mutex is
// taken after it (ZISDNChannel::Lock takes both in that order). The request
// queue has its own lock. Entry points from the board threads (link state,
// D-channel frames) take neither.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "ZIsdnTypes.h"
#include "q9r.h"

class ZDevice;
class ZISDNChannel;
class ZISDNLib;
class ZList;

// One ISDN link as the E1 device registers it.
struct ZISDN_NAI {
  uint8_t Device;
  uint8_t Link;
  uint8_t SignalingChannel;  // always 16
  uint8_t DDRDigitCount;
  int32_t Signaling;  // zsigPRI_EndPoint, zsigPRI_Network or zsigPRI_Passive
  int32_t BearerCapability;
  int32_t HighLayerCompatibility;  // 0: none
  int32_t TimeslotOffsetOption;    // 0 or 1
  uint8_t ActivationRequested;
  uint8_t LinkDown;
};

// The API's subaddress record of CM_ISDN_SEND_SUBADDRESSES and
// EV_ISDN_SUBADDRESSES: called subaddress, then calling subaddress.
struct ZISDNSubaddress {
  int32_t Type;
  int32_t OddEven;  // low byte used
  int32_t Length;   // 0 to 20
  uint8_t Data[20];
};
struct ZISDNSubaddresses {
  ZISDNSubaddress Called;
  ZISDNSubaddress Calling;
};
static_assert(sizeof(ZISDNSubaddresses) == 64, "ZISDNSubaddresses layout");

class ZISDNManager {
 public:
  static const int kMaxNai = 16;
  static const int kLinkChannels = 30;
  static const uint8_t kNoChannel = 255;
  static const uint32_t kNoCall = 0xFFFFFFFF;

  // The singleton, created on the first call (loading the stack); the
  // loader's exception passes to the caller after the warning "Unable to
  // load ISDN library: %s".
  static ZISDNManager* GetInstance();
  // The singleton when it exists, else null (never creates it).
  static ZISDNManager* Existing();
  static bool DeleteInstance();
  // From here on every callback and entry point returns at once; waits
  // for a callback that is working on a channel.
  static void Terminate();
  static bool Terminated() { return IsTerminated.load(); }
  // The stack's library name ("libzisdn.so"); null binds the program's own
  // zIsdn functions (test programs that stand in for the stack).
  static const char* LibraryName;

  static bool IsISDNSignaling(int signaling) {
    return signaling == zsigPRI_EndPoint || signaling == zsigPRI_Network || signaling == zsigPRI_Passive;
  }
  static int ZSigToISDNSig(int signaling);
  static int IntToTypeOfNumber(int v);
  static int IntToNumberingPlan(int v);
  static int IntToPresentationIndicator(int v);

  // Links. AddNai refuses a link beyond the sixteenth (false, warning).
  bool AddNai(const ZISDN_NAI& record, const ISDNInterfaceConfig& config);
  int GetNai(int device, int channel);
  int GetNaiIndexFromDeviceNai(int device, int link, bool exact);
  // Copy of a link's record; false for an NAI that is not a link.
  bool GetNaiRecord(int nai, ZISDN_NAI* out);
  bool IsLinkDown(int nai);
  int GetLinkCount() const { return mLinkCount.load(); }

  // Board side (no manager lock: called on the board's threads).
  static void LinkActivateInd(ZDevice* device, int link);
  static void LinkDeactivateInd(ZDevice* device, int link);
  // frame: malloc'ed, length bytes plus the origin-link byte; always taken.
  static void PhyDataInd(ZDevice* device, int link, uint8_t* frame, int length);
  static void PhyDataConf(ZDevice* device, int link, int status);
  // Slot 6, also called by the E1 device's link reset; 0 when the board
  // was asked (or needs not be).
  int LinkActivateRequest(int nai);

  static int CmdEnableLink(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdDisableLink(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF* def);

  // Calls and channels.
  uint32_t CreateCall(ZISDNChannel* channel);
  ZISDNChannel* GetChannelFromCallId(uint32_t callId);
  bool SetChannelToCallId(uint32_t callId, ZISDNChannel* channel);
  void ReleaseCallId(uint32_t callId, ZISDNChannel* channel);
  // Records the call on a B channel of the link; false (warning, tables
  // untouched) for an NAI or index outside the links.
  bool UpdateTimeslotInformation(uint32_t callId, int nai, int index);
  // The B-channel index of a timeslot from the stack (0 to 29); -1 with a
  // warning for a timeslot the link cannot carry.
  int TimeslotToIndex(int nai, int timeslot);
  int IndexToTimeslot(int nai, int index);

  // Requests (the records belong to the stack from QueueMessage on).
  void SetupRequest(uint32_t callId, const char* callingDigits, int callingType, int callingPlan, int presentation,
                    const char* calledDigits, int calledType, int calledPlan, const ZUserInformationEx* userInfo,
                    const ZISDNSubaddresses* subaddresses);
  void InfoRequest(uint32_t callId, const char* digits);
  void CallProceedingRequest(uint32_t callId);
  void AlertingRequest(uint32_t callId, bool inBand);
  void SetupResponse(uint32_t callId);
  void DisconnectRequest(uint32_t callId, uint8_t cause);
  void ReleaseRequest(uint32_t callId, uint8_t cause);
  void SingleStepTransferRequest(uint32_t callId, const char* number, bool awaitConnect);
  void UserInformationRequest(uint32_t callId, const ZUserInformationEx* info);
  void ProgressIndicationRequest(uint32_t callId, int description);
  void CallTransferRequest(uint32_t callId, uint32_t secondaryCallId, bool rerouteing, bool join);
  void QueueMessage(ZISDNChannel* channel, Q931ServerMsg* request);

  // Monitoring.
  void SetMonitoringFlags(const ZIsdnMonitoringFlags* flags);
  void SetDefaultMonitoringFlags();
  int DebugCmd(int bits);
  const ZIsdnMonitoringFlags& GetMonitoringFlags() const { return mFlags; }
  static void MessageDecoder(const IsdnEvent* message, std::string& out);
  void LogIsdnMessage(int level, const char* text, const IsdnEvent* message);

  // The manager's mutex (the first of the two locks of a channel's work).
  std::recursive_mutex& Mutex() { return mMutex; }

 private:
  ZISDNManager();
  ~ZISDNManager();
  ZISDNManager(const ZISDNManager&) = delete;
  ZISDNManager& operator=(const ZISDNManager&) = delete;

  // The eight callbacks of the stack.
  static int32_t ClientEntry(Q931ClientMsg* message);
  static void ManagementEntry(IsdnEvent* event);
  static uint8_t GetFreeChannel(int32_t nai, uint32_t callId, uint8_t originLink);
  static uint8_t GetTimeSlot(uint32_t callId);
  static int32_t GetCallId(int32_t nai, uint8_t timeslot);
  static void SetCallId(int32_t nai, uint8_t timeslot, uint32_t callId);
  static void LinkActivateRequestEntry(int32_t nai);
  static void PhyDataReq(int32_t nai, uint8_t* header, uint8_t* payload);

  class Entry;
  static void Terminate(ZISDNManager* m);
  static void* MessageThread(void* self);
  void RunMessages();
  // The device of a link record; null when gone or not an E1 device.
  ZDevice* DeviceOf(int nai);
  bool ValidNai(int nai) const { return nai >= 0 && nai < mLinkCount.load(); }
  bool ValidTimeslot(int nai, int timeslot);
  // The channel of a call for a request builder; null with the error line.
  ZISDNChannel* RequestChannel(uint32_t callId, const char* what);
  template <class T>
  T* NewRequest(uint32_t callId, uint8_t id, ZISDNChannel* channel);

  struct CallEntry {
    uint32_t CallId;
    ZISDNChannel* Channel;
  };

  static std::atomic<ZISDNManager*> Instance;
  static std::atomic<bool> IsTerminated;
  static std::atomic<bool> MessageThreadTerminated;

  ZISDNLib* IsdnApi = nullptr;
  std::recursive_mutex mMutex;
  CallEntry mCalls[kMaxNai][kLinkChannels];
  int32_t mTimeslots[kMaxNai][kLinkChannels];
  ZISDN_NAI mNais[kMaxNai];
  std::atomic<int> mLinkCount{0};
  ZList* mQueue = nullptr;
  void* mMessageEvent = nullptr;
  void* mThread = nullptr;
  ZIsdnMonitoringFlags mFlags;
};
