// Records, result codes and enumerations of the q9r API.
#pragma once

#include <stdint.h>

// Result of the API functions.
enum ZLibraryStatus {
  zsSuccess = 0,
  zsFail = 1,
  zsTimeOut = 2,
  zsBusy = 3,
  zsLocked = 4,
  zsInvalidParams = 5,
  zsEndOfFile = 6,
  zsInvalidState = 7,
  zsServerCommFail = 8,
  zsOverflow = 9,
  zsUnderrun = 10,
  zsNotFound = 11,
  zsNotAvailable = 12,
  zsUNDEFINED = 13,
};

// Board type of a device.
enum ZDeviceType {
  zdtE1 = 0,
  zdtFXO = 1,
  zdtConf = 2,
  zdtPR = 3,
  zdtE1GW = 4,
  zdtFXOVoIP = 5,
  zdtE1IP = 6,
  zdtE1Hvx = 7,
  zdtGWIP = 8,
  zdtFXS = 9,
  zdtFXSHvx = 10,
  zdtGSM = 11,
  zdtGSMHvx = 12,
  // 13 is reserved: discovery refuses such boards.
  zdtGSMUSB = 14,
  zdtGSMUSBHvx = 15,
  zdtE1FXSHvx = 16,
};

// ---------------------------------------------------------------- records

// A command sent with q9rSendCommand; owned by the caller.
struct Q9R_COMMAND {
  int32_t Object;  // channel, link, mixer or watchdog index
  int32_t Cmd;     // CM_ code or an API-level code
  void* Params;    // key=value text, a fixed record, or NULL
};

// An event header; ParamSize bytes of parameters follow it in the same
// block, and Params points at them (NULL when ParamSize is 0).
struct Q9R_EVENT {
  int32_t Code;
  int32_t AddInfo;
  int32_t DeviceId;
  int32_t ObjectInfo;
  char* Params;
  int32_t ParamSize;
  int32_t ObjectKind;  // 1 channel, 3 device or link, 0 internal failure, -1 API
};

// Object kinds of Q9R_EVENT.
enum ZEventObjectKind {
  zeokApi = -1,
  zeokInternal = 0,
  zeokChannel = 1,
  zeokDevice = 3,
};

// API-level codes handled before any device.
enum {
  Q9R_CMD_RELOAD_LOG = 256,
  Q9R_CMD_TEST_EVENT = 0x123456,
  Q9R_EVT_TEST = 0x654321,
};

// One entry of a command or event definition table.
struct Q9R_CMD_DEF {
  uint32_t RefCode;    // firmware opcode (commands) or API event (events)
  uint32_t Length;     // firmware message length
  uint32_t DspIndex;   // DSP interface of the message
  uint32_t ParamSize;  // binary parameter record size, 0 for text
  uint32_t Scope;      // ZCmdScope
  void* Handler;
  char Name[100];
};

// Scope of a definition entry.
enum ZCmdScope {
  zcdDevice = 0,
  zcdChannel = 1,
  zcdAudio = 2,
  zcdMixer = 3,
  zcdFrame = 4,
};

// ---------------------------------------------------------------- enumerations

// Object numbers of q9rGetDeviceConfig and q9rGetDeviceStatus.
enum ZSystemObject {
  zsoLink = 0,
  zsoLinkMon = 32,
  zsoFirmware = 128,
  zsoDevice = 256,
  zsoAPI = 336,
  zsoH100 = 512,
  zsoChannel = 4096,
  zsoGsmChannel = 8192,
};

// Signalling of a link or channel.
enum ZSignaling {
  zsigInactive = 0,
  zsigR2Digital = 1,
  zsigContinuousEM = 2,
  zsigPulsedEM = 3,
  zsigUserR2Digital = 4,
  zsigAnalog = 5,
  zsigOpenCAS = 6,
  zsigOpenR2 = 7,
  zsigSIP = 8,
  zsigOpenCCS = 9,
  zsigPRI_EndPoint = 10,
  zsigAnalogTerminal = 11,
  zsigPRI_Network = 12,
  zsigPRI_Passive = 13,
  zsigLineSide = 14,
  zsigCAS_EL7 = 15,
  zsigGSM = 16,
  zsigE1LC = 17,
  zsigISUP = 18,
  zsigFax = 19,
};

enum ZEchoCancellerConfig {
  zeccNotPresent = 0,
  zeccOneSingleBank = 1,
  zeccOneDoubleBank = 2,
  zeccTwoSingleBank = 3,
  zeccTwoDoubleBank = 4,
  zeccFail = 5,
};

enum ZEchoLocation {
  zelNetwork = 0,
  zelCtBus = 1,
};

// Bit set of channel features.
enum ZChannelFeatures {
  DtmfSuppression = 0x1,
  CallProgress = 0x2,
  PulseDetection = 0x4,
  AudioNotification = 0x8,
  EchoCanceller = 0x10,
  AutoGainControl = 0x20,
  HighImpEvents = 0x80,
  CallAnswerInfo = 0x100,
  OutputVolume = 0x200,
  PlayerAGC = 0x400,
};

// H.100 values readable as objects 512 + index.
enum ZH100ConfigIndex {
  zhciDeviceMode = 0,
  zhciMasterGenClock = 1,
  zhciCTNetRefEnable = 4,
  zhciSCbusEnable = 6,
  zhciHMVipEnable = 7,
  zhciMVip90Enable = 8,
  zhciCTbusDataEnable = 9,
  zhciCTbusFreq03_00 = 10,
  zhciCTbusFreq07_04 = 11,
  zhciCTbusFreq11_08 = 12,
  zhciCTbusFreq15_12 = 13,
  zhciMax = 14,
  zhciMasterDevId = 20,
  zhciSecMasterDevId = 21,
  zhciCtNetrefDevId = 22,
};

// Index of an E1 error counter.
enum ZLinkErrorCounter {
  zlecChangesToLock = 0,
  zlecLostOfSignal = 1,
  zlecAlarmNotification = 2,
  zlecLostOfFrame = 3,
  zlecLostOfMultiframe = 4,
  zlecRemoteAlarm = 5,
  zlecUnknowAlarm = 6,
  zlecPRBS = 7,
  zlecWrongBits = 8,
  zlecJitterVariation = 9,
  zlecFramesWithoutSync = 10,
  zlecMultiframeSignal = 11,
  zlecFrameError = 12,
  zlecBipolarViolation = 13,
  zlecCRC4 = 14,
};

enum ZCallStatus {
  zcsFree = 0,
  zcsIncoming = 1,
  zcsOutgoing = 2,
  zcsFail = 4,
};

enum ZMixerTone {
  zmtSilence = 0,
  zmtDial = 1,
  zmtBusy = 2,
  zmtFax = 3,
  zmtVoice = 4,
  zmtEndOf425 = 5,
  zmtCollect = 6,
  zmtEndOfDtmf = 7,
};

// Source kinds of CM_MIXER.
enum ZMixerSource {
  zmsChannel = 0,
  zmsPlay = 1,
  zmsGenerator = 2,
  zmsCTbus = 3,
  zmsNoDelayChannel = 4,
};

// CM_MIXER and CM_MIXER_CTBUS parameter record.
struct ZMixerParams {
  int32_t Track;
  int32_t Source;  // ZMixerSource
  int32_t Index;
};
static_assert(sizeof(ZMixerParams) == 12, "CM_MIXER record layout");

// ---------------------------------------------------------------- configuration records

struct Q9R_API_CONFIG {
  int32_t Major;
  int32_t Minor;
  int32_t Build;
  int32_t Revision;
  int32_t FirmwareDebug;
  int32_t Fixed;  // always 1
  char VersionText[80];
};
static_assert(sizeof(Q9R_API_CONFIG) == 104, "Q9R_API_CONFIG layout");

struct Q9R_DEVICE_CONFIG {
  int32_t LinkCount;
  int32_t ChannelCount;
  int32_t EnabledChannels;
  int32_t MixerCount;
  int32_t MixerCapacity;
  int32_t Started;
  int32_t DeviceModel;
  int32_t CTbusFunction;
  int32_t PciBus;
  int32_t PciSlot;
  int32_t BaseChannelCount;
  int32_t VoIPChannelCount;
  int32_t H100ChannelCount;
  int32_t EchoConfig;
  int32_t EchoLocation;
  char SerialNumber[12];
};
static_assert(sizeof(Q9R_DEVICE_CONFIG) == 72, "Q9R_DEVICE_CONFIG layout");

struct Q9R_LINK_CONFIG {
  int32_t Signaling;
  int32_t IncomingDigits;
  int32_t CallerIdPosition;
  int32_t LinkChannels;
  int32_t ClockReference;
  char LinkText[24];
};
static_assert(sizeof(Q9R_LINK_CONFIG) == 44, "Q9R_LINK_CONFIG layout");

struct Q9R_CHANNEL_CONFIG {
  int32_t Signaling;
  int32_t AutoEnabledFeatures;
  int32_t Reserved;  // always 0
};
static_assert(sizeof(Q9R_CHANNEL_CONFIG) == 12, "Q9R_CHANNEL_CONFIG layout");

// Object 128: the signalling DSP.
struct Q9R_DSP_CONFIG {
  int32_t MonitorInfo;
  int32_t MonitorBufferSize;
  char FirmwareName[80];
  char DspName[8];
};
static_assert(sizeof(Q9R_DSP_CONFIG) == 96, "Q9R_DSP_CONFIG layout");

// Objects 129..132: the audio DSPs.
struct Q9R_AUDIO_DSP_CONFIG {
  int32_t AudioBufferSize;
  int32_t AudioChannelCount;
  int32_t MixerCount;
  int32_t MixerCapacity;
  char FirmwareName[80];
  char DspName[8];
};
static_assert(sizeof(Q9R_AUDIO_DSP_CONFIG) == 104, "Q9R_AUDIO_DSP_CONFIG layout");

// ---------------------------------------------------------------- status records

struct Q9R_LINK_STATUS {
  uint16_t Status;
  uint8_t LineState[30];
};
static_assert(sizeof(Q9R_LINK_STATUS) == 32, "Q9R_LINK_STATUS layout");

struct Q9R_LINK_ERROR_COUNTERS {
  int32_t Counter[15];  // indexed by ZLinkErrorCounter
};
static_assert(sizeof(Q9R_LINK_ERROR_COUNTERS) == 60, "Q9R_LINK_ERROR_COUNTERS layout");

struct Q9R_CHANNEL_STATUS {
  int32_t CallStatus;
  int32_t AudioStatus;
  int32_t AddInfo;
  int32_t EnabledFeatures;
};
static_assert(sizeof(Q9R_CHANNEL_STATUS) == 16, "Q9R_CHANNEL_STATUS layout");

struct Q9R_H100_STATUS {
  int32_t Value[10];
};
static_assert(sizeof(Q9R_H100_STATUS) == 40, "Q9R_H100_STATUS layout");

struct Q9R_GSM_CALL_ENTRY {
  int32_t Value1;
  int32_t Value2;
  char Number[20];
  int32_t Value3;
};
static_assert(sizeof(Q9R_GSM_CALL_ENTRY) == 32, "Q9R_GSM_CALL_ENTRY layout");

struct Q9R_GSM_CHANNEL_STATUS {
  uint8_t SignalStrength;
  uint8_t ModemState;
  uint8_t Spare1[2];
  int32_t Fixed;  // always 1
  char ModemText[32];
  Q9R_GSM_CALL_ENTRY Calls[6];
  int32_t Value232;
  int32_t Value236;
  char Text240[16];
  int32_t Flags;
  uint8_t Spare2[12];
};
static_assert(sizeof(Q9R_GSM_CHANNEL_STATUS) == 272, "Q9R_GSM_CHANNEL_STATUS layout");

// AddInfo of a GSM channel's Q9R_CHANNEL_STATUS.
enum ZGsmChannelStatus {
  zgsmIdle = 0,
  zgsmCallInProgress = 1,
  zgsmSMSInProgress = 2,
  zgsmModemError = 3,
  zgsmSIMCardError = 4,
  zgsmNetworkError = 5,
  zgsmNotReady = 6,
};

// Cause of a failed short message (AddInfo of EV_SMS_SEND_RESULT): the RP
// causes of 3GPP TS 24.011 and TP-failure causes of 3GPP TS 23.040 (1 to
// 255), the "+CMS ERROR" values of 3GPP TS 27.005 (300 to 500) and the
// API's own (0, 512 to 517).
enum ZGsmSmsCause {
  zgscNone = 0,
  zgscUnassigned = 1,
  zgscOperatorDeterminedBarring = 8,
  zgscCallBarred = 10,
  zgscSMSTransferRejected = 21,
  zgscDestinationOutOfService = 27,
  zgscUnidentifiedSubscriber = 28,
  zgscFacilityRejected = 29,
  zgscUnknownSubscriber = 30,
  zgscNetworkOutOfOrder = 38,
  zgscTemporaryFailure = 41,
  zgscCongestion = 42,
  zgscResourcesUnavailable = 47,
  zgscFacilityNotSubscribed = 50,
  zgscFacilityNotImplemented = 69,
  zgscInvalidSMSTransferRefValue = 81,
  zgscInvalidMessage = 95,
  zgscInvalidMandatoryInformation = 96,
  zgscMessageTypeNonExistent = 97,
  zgscMsgNotCompatWithSMProtState = 98,
  zgscInformationElementNonExiste = 99,
  zgscProtocolError = 111,
  zgscInterworking = 127,
  zgscTelematicInterworkingNotSup = 128,
  zgscSMSTypeZeroNotSupported = 129,
  zgscCannotReplaceSMS = 130,
  zgscUnspecifiedTPPIDError = 143,
  zgscAlphabetNotSupported = 144,
  zgscMessageClassNotSupported = 145,
  zgscUnspecifiedTPDCSError = 159,
  zgscCommandCannotBeActioned = 160,
  zgscCommandUnsupported = 161,
  zgscUnspecifiedTPCommandError = 175,
  zgscTPDUNotSupported = 176,
  zgscSCBusy = 192,
  zgscNoSCSubscription = 193,
  zgscSCSystemFailure = 194,
  zgscInvalidSMEAddress = 195,
  zgscDestinationSMEBarred = 196,
  zgscSMRejectedDuplicateSM = 197,
  zgscTPVPFNotSupported = 198,
  zgscTPVPNotSupported = 199,
  zgscSIMSMSStorageFull = 208,
  zgscNoSMSStorageCapabilityInSIM = 209,
  zgscErrorInMS = 210,
  zgscMemoryCapacityExceeded = 211,
  zgscSIMDataDownloadError = 213,
  zgscUnspecifiedError = 255,
  zgscPhoneFailure = 300,
  zgscSmsServiceReserved = 301,
  zgscOperationNotAllowed = 302,
  zgscOperationNotSupported = 303,
  zgscInvalidPDUModeParameter = 304,
  zgscInvalidTextModeParameter = 305,
  zgscSIMNotInserted = 310,
  zgscSIMPINNecessary = 311,
  zgscPH_SIMPINNecessary = 312,
  zgscSIMFailure = 313,
  zgscSIMBusy = 314,
  zgscSIMWrong = 315,
  zgscMemoryFailure = 320,
  zgscInvalidMemoryIndex = 321,
  zgscMemoryFull = 322,
  zgscSMSCAddressUnknown = 330,
  zgscNoNetworkService = 331,
  zgscNetworkTimeout = 332,
  zgscUnknownError = 500,
  zgscNetworkBusy = 512,
  zgscInvalidDestinationAddress = 513,
  zgscInvalidMessageBodyLength = 514,
  zgscPhoneIsNotInService = 515,
  zgscInvalidPreferredMemStorage = 516,
  zgscUserTerminated = 517,
};

// Error the GSM module reports for a command, its "+CME ERROR" number
// (3GPP TS 27.007 up to 151): the AddInfo of EV_GSM_COMMAND_STATUS
// (zgmcSuccess for a command that succeeded) and of a GSM channel's
// EV_CHANNEL_FAIL.
enum ZGsmMobileCause {
  zgmcPhoneFailure = 0,
  zgmcNoConnectionToPhone = 1,
  zgmcPhoneAdaptorLinkReserved = 2,
  zgmcOperationNotAllowed = 3,
  zgmcOperationNotSupported = 4,
  zgmcPH_SIMPINRequired = 5,
  zgmcPH_FSIMPINRequired = 6,
  zgmcPH_FSIMPUKRequired = 7,
  zgmcSIMNotInserted = 10,
  zgmcSIMPINRequired = 11,
  zgmcSIMPUKRequired = 12,
  zgmcSIMFailure = 13,
  zgmcSIMBusy = 14,
  zgmcSIMWrong = 15,
  zgmcIncorrectPassword = 16,
  zgmcSIMPIN2Required = 17,
  zgmcSIMPUK2Required = 18,
  zgmcMemoryFull = 20,
  zgmcInvalidIndex = 21,
  zgmcNotFound = 22,
  zgmcMemoryFailure = 23,
  zgmcTextStringTooLong = 24,
  zgmcInvalidCharInTextString = 25,
  zgmcDialStringTooLong = 26,
  zgmcInvalidCharInDialString = 27,
  zgmcNoNetworkService = 30,
  zgmcNetworkTimeout = 31,
  zgmcNetworkNotAllowed = 32,
  zgmcCommandAborted = 33,
  zgmcNumParamInsteadTextParam = 34,
  zgmcTextParamInsteadNumParam = 35,
  zgmcNumericParamOutOfBounds = 36,
  zgmcTextStringTooShort = 37,
  zgmcNetworkPINRequired = 40,
  zgmcNetworkPUKRequired = 41,
  zgmcNetworkSubsetPINRequired = 42,
  zgmcNetworkSubnetPUKRequired = 43,
  zgmcServiceProviderPINRequired = 44,
  zgmcServiceProviderPUKRequired = 45,
  zgmcCorporatePINRequired = 46,
  zgmcCorporatePUKRequired = 47,
  zgmcSIMServiceOptNotSupported = 60,
  zgmcUnknown = 100,
  zgmcIllegalMS_N3 = 103,
  zgmcIllegalME_N6 = 106,
  zgmcGPRSServicesNotAllowed_N7 = 107,
  zgmcPLMNNotAllowed_No11 = 111,
  zgmcLocationAreaNotAllowed_N12 = 112,
  zgmcRoamingNotAllowed_N13 = 113,
  zgmcServiceOptNotSupported_N32 = 132,
  zgmcReqServOptNotSubscribed_N33 = 133,
  zgmcServOptTempOutOfOrder_N34 = 134,
  zgmcLongContextActivation = 147,
  zgmcUnspecifiedGPRSError = 148,
  zgmcPDPAuthenticationFailure = 149,
  zgmcInvalidMobileClass = 150,
  zgmcGPRSDisconnectionTmrActive = 151,
  zgmcTooManyActiveCalls = 256,
  zgmcCallRejected = 257,
  zgmcUnansweredCallPending = 258,
  zgmcUnknownCallingError = 259,
  zgmcNoPhoneNumRecognized = 260,
  zgmcCallStateNotIdle = 261,
  zgmcCallInProgress = 262,
  zgmcDialStateError = 263,
  zgmcUnlockCodeRequired = 264,
  zgmcNetworkBusy = 265,
  zgmcInvalidPhoneNumber = 266,
  zgmcNumberEntryAlreadyStarted = 267,
  zgmcCancelledByUser = 268,
  zgmcNumEntryCouldNotBeStarted = 269,
  zgmcDataLost = 280,
  zgmcInvalidBessageBodyLength = 281,
  zgmcInactiveSocket = 282,
  zgmcSocketAlreadyOpen = 283,
  zgmcSuccess = 32767,
};

// Cause of a released or failed GSM call (AddInfo of EV_CALL_FAIL and, with
// call hold, of EV_DISCONNECT): the "+CEER" cause values of 3GPP TS 24.008
// call control; zgccNone for no cause.
enum ZGsmCallCause {
  zgccNone = 0,
  zgccUnallocatedNumber = 1,
  zgccNoRouteToDest = 3,
  zgccChannelUnacceptable = 6,
  zgccOperatorDeterminedBarring = 8,
  zgccNormalCallClear = 16,
  zgccUserBusy = 17,
  zgccNoUserResponding = 18,
  zgccNoAnswerFromUser = 19,
  zgccCallRejected = 21,
  zgccNumberChanged = 22,
  zgccNonSelectedUserClear = 26,
  zgccDestinationOutOfOrder = 27,
  zgccInvalidNumberFormat = 28,
  zgccFacilityRejected = 29,
  zgccRespStatusEnquiry = 30,
  zgccNormalUnspecified = 31,
  zgccNoCircuitChannelAvail = 34,
  zgccNetworkOutOfOrder = 38,
  zgccTemporaryFailure = 41,
  zgccSwitchCongestion = 42,
  zgccAccessInfoDiscarded = 43,
  zgccRequestedChannelUnav = 44,
  zgccResourceUnavailable = 47,
  zgccQosUnavailable = 49,
  zgccReqFacilityNotSubsc = 50,
  zgccCallBarredWitchCUG = 55,
  zgccBearerCapabNotAuthor = 57,
  zgccBearerCapabNotAvail = 58,
  zgccServiceNotAvailable = 63,
  zgccBcNotImplemented = 65,
  zgccReqFacilityNotImplem = 69,
  zgccOnlyRestrictedBcAvail = 70,
  zgccServiceNotImplemented = 79,
  zgccInvalidCrv = 81,
  zgccUserNotMemberOfCUG = 82,
  zgccIncompatibleDestination = 88,
  zgccInvalidTransitNetSel = 91,
  zgccInvalidMessage = 95,
  zgccMissingMandatoryIe = 96,
  zgccMsgTypeNotImplemented = 97,
  zgccMsgIncompatWithState = 98,
  zgccIeNotImplemented = 99,
  zgccInvalidIe = 100,
  zgccMsgIncompatWithState2 = 101,
  zgccRecoveryOnTimerExpiry = 102,
  zgccProtocolError = 111,
  zgccInterworking = 127,
};

// ---------------------------------------------------------------- stream command records
// In-process records with native pointers: their definition entries give
// sizeof of these records.

// CM_PLAY_FROM_STREAM (100) and CM_ADD_STREAM_BUFFER (121).
struct Q9R_STREAM_BUFFER {
  void* Buffer;
  uint32_t Size;
};

// CM_PLAY_FROM_STREAM_EX (116).
struct Q9R_STREAM_BUFFER_EX {
  void* Buffer;
  uint32_t Size;
  int32_t Codec;
};

// CM_INTERNAL_PLAY (101): audio in another process's memory.
struct Q9R_INTERNAL_PLAY {
  uint64_t ProcessId;
  void* Buffer;
  uint32_t Size;
};

// CM_INTERNAL_PLAY_EX (117).
struct Q9R_INTERNAL_PLAY_EX {
  uint64_t ProcessId;
  void* Buffer;
  uint32_t Size;
  int32_t Codec;
};

// CM_SEND_SIP_DATA (23): a count and the data inline.
struct Q9R_SIP_DATA {
  int32_t Size;
  uint8_t Data[248];
};
static_assert(sizeof(Q9R_SIP_DATA) == 252, "Q9R_SIP_DATA layout");
