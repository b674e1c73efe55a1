/*
 * Turns numeric cause codes, R2 signals and ISDN debug bits into text by looking them up in
 * constant tables that pair a value with an identifier and an English text. The single-value
 * lookups come in two layers: an internal_ function reads the table and throws internal_not_found
 * for a value it lacks, and the public function of the same name catches that and builds a
 * fallback text holding the number. R2 signals first select a table by country, since the same
 * number means different things in different countries. The debug flags are a bit set, so their
 * names are collected and joined instead. Nothing is written after start-up, so calls need no
 * order.
 */
#include "Verbose.h"

#include "VerboseTable.h"
#include "q9r.h"

using verbose_table::Bit;
using verbose_table::Internal;
using verbose_table::Outside;
using verbose_table::Row;

namespace {

// ---------------------------------------------------------------- ISDN

const Row kProgress[] = {
    {1, "zq931pTonesMaybeAvailable", "Tones may be available"},
    {2, "zq931pDestinationIsNonIsdn", "Destination is not ISDN"},
    {3, "zq931pOriginationIsNonIsdn", "Origination is not ISDN"},
    {4, "zq931pCallReturnedToIsdn", "Call returned to ISDN"},
    {8, "zq931pTonesAvailable", "Tones available"},
};

// Q.850 cause values (1 to 127) and the API's own (0, 128 to 133).
const Row kIsdnCause[] = {
    {0, "zq931cNone", "None"},
    {1, "zq931cUnallocatedNumber", "Unallocated number"},
    {2, "zq931cNoRouteToTransitNet", "No route to transmit to network"},
    {3, "zq931cNoRouteToDest", "No route to destination"},
    {4, "zq931cSendSpecialInfoTone", "Send special information tone"},
    {5, "zq931cMisdialedTrunkPrefix", "Misdialed trunk prefix"},
    {6, "zq931cChannelUnacceptable", "Channel unacceptable"},
    {7, "zq931cCallAwarded", "Call awarded"},
    {8, "zq931cPreemption", "Preemption"},
    {9, "zq931cPreemptionCircuitReuse", "Preemption circuit reuse"},
    {14, "zq931cQoR_PortedNumber", "QoR ported number"},
    {16, "zq931cNormalCallClear", "Normal call clear"},
    {17, "zq931cUserBusy", "User busy"},
    {18, "zq931cNoUserResponding", "No user responding"},
    {19, "zq931cNoAnswerFromUser", "No answer from user"},
    {20, "zq931cSubscriberAbsent", "Subscriber absent"},
    {21, "zq931cCallRejected", "Call rejected"},
    {22, "zq931cNumberChanged", "Number changed"},
    {23, "zq931cRedirectionToNewDest", "Redirection to new destination"},
    {24, "zq931cCallRejectedFeatureDest", "Call rejected feature destination"},
    {25, "zq931cExchangeRoutingError", "Exchange routing error"},
    {26, "zq931cNonSelectedUserClear", "Non selected user clear"},
    {27, "zq931cDestinationOutOfOrder", "Destination out of order"},
    {28, "zq931cInvalidNumberFormat", "Invalid number format"},
    {29, "zq931cFacilityRejected", "Facility rejected"},
    {30, "zq931cRespStatusEnquiry", "Response status enquiry"},
    {31, "zq931cNormalUnspecified", "Normal unespecified"},
    {34, "zq931cNoCircuitChannelAvail", "No circuit channel available"},
    {38, "zq931cNetworkOutOfOrder", "Network out of order"},
    {39, "zq931cPermanentFrameConnOutOfService", "Permanent frame connection out of service"},
    {40, "zq931cPermanentFrameConnOperational", "Permanent frame connection operational"},
    {41, "zq931cTemporaryFailure", "Temporary failure"},
    {42, "zq931cSwitchCongestion", "Switch congestion"},
    {43, "zq931cAccessInfoDiscarded", "Access information discarded"},
    {44, "zq931cRequestedChannelUnav", "Requested channel unavailable"},
    {46, "zq931cPrecedenceCallBlocked", "Precedence call blocked"},
    {47, "zq931cResourceUnavailable", "Request resource unavailable"},
    {49, "zq931cQosUnavailable", "QoS unavailable"},
    {50, "zq931cReqFacilityNotSubsc", "Request facility not subscribed"},
    {53, "zq931cOutCallsBarredWithinCUG", "Out calls barred within UG"},
    {55, "zq931cInCallsBarredWithinCUG", "In calls barred within UG"},
    {57, "zq931cBearerCapabNotAuthor", "Bearer capability not authorized"},
    {58, "zq931cBearerCapabNotAvail", "Bearer capability not available"},
    {62, "zq931cInconsistency", "Inconsistency"},
    {63, "zq931cServiceNotAvailable", "Service not available"},
    {65, "zq931cBcNotImplemented", "Bearer capability not implemented"},
    {66, "zq931cChannelTypeNotImplem", "Channel type not implemented"},
    {69, "zq931cReqFacilityNotImplem", "Request facility not implemented"},
    {70, "zq931cOnlyRestrictedBcAvail", "Only restricted bearer capability available"},
    {79, "zq931cServiceNotImplemented", "Service not implemented"},
    {81, "zq931cInvalidCrv", "Invalid call reference value"},
    {82, "zq931cChannelDoesNotExist", "Channel does not exist"},
    {83, "zq931cCallIdDoesNotExist", "Call identification does not exist"},
    {84, "zq931cCallIdInUse", "Call identification in use"},
    {85, "zq931cNoCallSuspended", "No call suspended"},
    {86, "zq931cCallIdCleared", "Call identification cleared"},
    {87, "zq931cUserNotMemberofCUG", "User not member of UG"},
    {88, "zq931cIncompatibleDestination", "Incompatible destination"},
    {91, "zq931cInvalidTransitNetSel", "Invalid transit network selected"},
    {95, "zq931cInvalidMessage", "Invalid message"},
    {96, "zq931cMissingMandatoryIe", "Missing mandatory information element"},
    {97, "zq931cMsgTypeNotImplemented", "Message type not implemented"},
    {98, "zq931cMsgIncompatWithState", "Message incompatible with state"},
    {99, "zq931cIeNotImplemented", "Information element not implemented"},
    {100, "zq931cInvalidIe", "Invalid information element"},
    {101, "zq931cMsgIncompatWithState2", "Message incompatible with state (2)"},
    {102, "zq931cRecoveryOnTimerExpiry", "Recovery on timer expiry"},
    {103, "zq931cProtocolError", "Protocol error"},
    {110, "zq931cMessageWithUnrecognizedParam", "Message with unrecognized parameters"},
    {111, "zq931cProtocolErrorUnspecified", "Protocol error unspecified"},
    {127, "zq931cInterworking", "Interworking"},
    {128, "zq931cCallConnected", "Call connected"},
    {129, "zq931cCallTimedOut", "Call timeout"},
    {130, "zq931cCallNotFound", "Call not found"},
    {131, "zq931cCantReleaseCall", "Cannot realese call"},
    {132, "zq931cNetworkFailure", "Network failure"},
    {133, "zq931cNetworkRestart", "Network restart"},
};

// One bit per row, so several rows can apply to one value: flags 5 is 0x1 plus 0x4 and selects
// Q931 and System. The two text columns are equal, so the presentation cannot change the names
// themselves, only what is put around them.
const Bit kIsdnDebug[] = {
    {0x1, "Q931", "Q931"},
    {0x2, "LAPD", "LAPD"},
    {0x4, "System", "System"},
};

// ---------------------------------------------------------------- GSM

// The rows of the API's GSM cause enumerations: value and identifier from
// the enumerator itself, and its human text.
#define CAUSE(enumerator, human) \
  { enumerator, #enumerator, human }

// Values come from the API header through CAUSE, so a renumbered enumerator is followed on the
// next build and a misspelt one fails to compile. The identifier is the enumerator's own spelling,
// which means that only a rename in the API can alter what EXACT prints; the human text is free to
// be worded differently.
const Row kGsmSmsCause[] = {
    CAUSE(zgscNone, "None"),
    CAUSE(zgscUnassigned, "Unassigned number"),
    CAUSE(zgscOperatorDeterminedBarring, "Operator determined barring"),
    CAUSE(zgscCallBarred, "Call barred"),
    CAUSE(zgscSMSTransferRejected, "SMS transfer rejected"),
    CAUSE(zgscDestinationOutOfService, "Destination out of service"),
    CAUSE(zgscUnidentifiedSubscriber, "Unidentified subscriber"),
    CAUSE(zgscFacilityRejected, "Facility rejected"),
    CAUSE(zgscUnknownSubscriber, "Unknown subscriber"),
    CAUSE(zgscNetworkOutOfOrder, "Network out of order"),
    CAUSE(zgscTemporaryFailure, "Temporary failure"),
    CAUSE(zgscCongestion, "Congestion"),
    CAUSE(zgscResourcesUnavailable, "Resources unavailable"),
    CAUSE(zgscFacilityNotSubscribed, "Facility not subscribed"),
    CAUSE(zgscFacilityNotImplemented, "Facility not implemented"),
    CAUSE(zgscInvalidSMSTransferRefValue, "Invalid SMS transfer reference value"),
    CAUSE(zgscInvalidMessage, "Invalid message"),
    CAUSE(zgscInvalidMandatoryInformation, "Invalid mandatory information"),
    CAUSE(zgscMessageTypeNonExistent, "Message type non existent"),
    CAUSE(zgscMsgNotCompatWithSMProtState, "Message not compatible with SMS protection state"),
    CAUSE(zgscInformationElementNonExiste, "Information element non existent"),
    CAUSE(zgscProtocolError, "Protocol error"),
    CAUSE(zgscInterworking, "Interworking"),
    CAUSE(zgscTelematicInterworkingNotSup, "Telematic interworking not supported"),
    CAUSE(zgscSMSTypeZeroNotSupported, "SMS type zero not supported"),
    CAUSE(zgscCannotReplaceSMS, "Cannot replace SMS"),
    CAUSE(zgscUnspecifiedTPPIDError, "Unspecified TPPID error"),
    CAUSE(zgscAlphabetNotSupported, "Alphabet not supported"),
    CAUSE(zgscMessageClassNotSupported, "Message class not supported"),
    CAUSE(zgscUnspecifiedTPDCSError, "Unspecified TPDCS error"),
    CAUSE(zgscCommandCannotBeActioned, "Command cannot be actioned"),
    CAUSE(zgscCommandUnsupported, "Command unsupported"),
    CAUSE(zgscUnspecifiedTPCommandError, "Unspecified TP command error"),
    CAUSE(zgscTPDUNotSupported, "TPDU not supported"),
    CAUSE(zgscSCBusy, "SC busy"),
    CAUSE(zgscNoSCSubscription, "No SC subscription"),
    CAUSE(zgscSCSystemFailure, "SC system failure"),
    CAUSE(zgscInvalidSMEAddress, "Invalid SME address"),
    CAUSE(zgscDestinationSMEBarred, "Destination SME barred"),
    CAUSE(zgscSMRejectedDuplicateSM, "SM rejected duplicate SM"),
    CAUSE(zgscTPVPFNotSupported, "TPVPF not supported"),
    CAUSE(zgscTPVPNotSupported, "TPVP not supported"),
    CAUSE(zgscSIMSMSStorageFull, "SIM SMS storage full"),
    CAUSE(zgscNoSMSStorageCapabilityInSIM, "No SMS storage capability in SIM"),
    CAUSE(zgscErrorInMS, "Error in SMS"),
    CAUSE(zgscMemoryCapacityExceeded, "Memory capatity exceeded"),
    CAUSE(zgscSIMDataDownloadError, "SIM data download error"),
    CAUSE(zgscUnspecifiedError, "Unspecified error"),
    CAUSE(zgscPhoneFailure, "Phone failure"),
    CAUSE(zgscSmsServiceReserved, "SMS service reserved"),
    CAUSE(zgscOperationNotAllowed, "Operation not allowed"),
    CAUSE(zgscOperationNotSupported, "Operation not supported"),
    CAUSE(zgscInvalidPDUModeParameter, "Invalid PDU mode parameter"),
    CAUSE(zgscInvalidTextModeParameter, "Invalid text mode parameter"),
    CAUSE(zgscSIMNotInserted, "SIM not inserted"),
    CAUSE(zgscSIMPINNecessary, "SIM PIN necessary"),
    CAUSE(zgscPH_SIMPINNecessary, "Phone SIM PIN necessary"),
    CAUSE(zgscSIMFailure, "SIM failure"),
    CAUSE(zgscSIMBusy, "SIM busy"),
    CAUSE(zgscSIMWrong, "SIM wrong"),
    CAUSE(zgscMemoryFailure, "Memory failure"),
    CAUSE(zgscInvalidMemoryIndex, "Invalid memory index"),
    CAUSE(zgscMemoryFull, "Memory full"),
    CAUSE(zgscSMSCAddressUnknown, "SMSC address unknown"),
    CAUSE(zgscNoNetworkService, "No network service"),
    CAUSE(zgscNetworkTimeout, "Network timeout"),
    CAUSE(zgscUnknownError, "Unknown error"),
    CAUSE(zgscNetworkBusy, "Network busy"),
    CAUSE(zgscInvalidDestinationAddress, "Invalid destination address"),
    CAUSE(zgscInvalidMessageBodyLength, "Invalid message body length"),
    CAUSE(zgscPhoneIsNotInService, "Phone is not in service"),
    CAUSE(zgscInvalidPreferredMemStorage, "Invalid preferred memory storage"),
    CAUSE(zgscUserTerminated, "User terminated"),
};

// A suffix such as _N7 in an enumerator and the "#7" in its text are only wording; the value that
// is matched is whatever the enumerator holds. The table has a row of its own for zgmcUnknown,
// giving "Unknown", which stays distinct from the "Unknown GSM mobile cause (%d)" that
// gsmMobileCause builds for a value without a row.
const Row kGsmMobileCause[] = {
    CAUSE(zgmcPhoneFailure, "Phone failure"),
    CAUSE(zgmcNoConnectionToPhone, "No connection to phone"),
    CAUSE(zgmcPhoneAdaptorLinkReserved, "Phone adaptor link reserved"),
    CAUSE(zgmcOperationNotAllowed, "Operation not allowed"),
    CAUSE(zgmcOperationNotSupported, "Operation not supported"),
    CAUSE(zgmcPH_SIMPINRequired, "Phone SIM PIN required"),
    CAUSE(zgmcPH_FSIMPINRequired, "Phone FSIM PIN required"),
    CAUSE(zgmcPH_FSIMPUKRequired, "Phone FSIM PUK required"),
    CAUSE(zgmcSIMNotInserted, "SIM not inserted"),
    CAUSE(zgmcSIMPINRequired, "SIM PIN required"),
    CAUSE(zgmcSIMPUKRequired, "SIM PUK required"),
    CAUSE(zgmcSIMFailure, "SIM failure"),
    CAUSE(zgmcSIMBusy, "SIM busy"),
    CAUSE(zgmcSIMWrong, "SIM wrong"),
    CAUSE(zgmcIncorrectPassword, "Incorrect password"),
    CAUSE(zgmcSIMPIN2Required, "SIM PIN2 required"),
    CAUSE(zgmcSIMPUK2Required, "SIM PUK2 required"),
    CAUSE(zgmcMemoryFull, "Memory full"),
    CAUSE(zgmcInvalidIndex, "Invalid index"),
    CAUSE(zgmcNotFound, "Not found"),
    CAUSE(zgmcMemoryFailure, "Memory failure"),
    CAUSE(zgmcTextStringTooLong, "Text string too long"),
    CAUSE(zgmcInvalidCharInTextString, "Invalid character in text string"),
    CAUSE(zgmcDialStringTooLong, "Dial string too long"),
    CAUSE(zgmcInvalidCharInDialString, "Invalid character in dial string"),
    CAUSE(zgmcNoNetworkService, "No network service"),
    CAUSE(zgmcNetworkTimeout, "Network timeout"),
    CAUSE(zgmcNetworkNotAllowed, "Network not allowed"),
    CAUSE(zgmcCommandAborted, "Command aborted"),
    CAUSE(zgmcNumParamInsteadTextParam, "Number parameter instead of text parameter"),
    CAUSE(zgmcTextParamInsteadNumParam, "Text parameter instead of number parameter"),
    CAUSE(zgmcNumericParamOutOfBounds, "Numeric parameter out of bounds"),
    CAUSE(zgmcTextStringTooShort, "Text string too short"),
    CAUSE(zgmcNetworkPINRequired, "Network PIN required"),
    CAUSE(zgmcNetworkPUKRequired, "Network PUK required"),
    CAUSE(zgmcNetworkSubsetPINRequired, "Network subset PIN required"),
    CAUSE(zgmcNetworkSubnetPUKRequired, "Network subset PUK required"),
    CAUSE(zgmcServiceProviderPINRequired, "Network service provider PIN required"),
    CAUSE(zgmcServiceProviderPUKRequired, "Network service provider PUK required"),
    CAUSE(zgmcCorporatePINRequired, "Corporate PIN required"),
    CAUSE(zgmcCorporatePUKRequired, "Corporate PUK required"),
    CAUSE(zgmcSIMServiceOptNotSupported, "SIM Service option not supported"),
    CAUSE(zgmcUnknown, "Unknown"),
    CAUSE(zgmcIllegalMS_N3, "Illegal MS #3"),
    CAUSE(zgmcIllegalME_N6, "Illegal MS #6"),
    CAUSE(zgmcGPRSServicesNotAllowed_N7, "GPRS service not allowed #7"),
    CAUSE(zgmcPLMNNotAllowed_No11, "PLMN not allowed #11"),
    CAUSE(zgmcLocationAreaNotAllowed_N12, "Location area not allowed #12"),
    CAUSE(zgmcRoamingNotAllowed_N13, "Roaming not allowed #13"),
    CAUSE(zgmcServiceOptNotSupported_N32, "Service option not supported #32"),
    CAUSE(zgmcReqServOptNotSubscribed_N33, "Registration service option not subscribed #33"),
    CAUSE(zgmcServOptTempOutOfOrder_N34, "Service option temporary out of order #34"),
    CAUSE(zgmcLongContextActivation, "Long context activation"),
    CAUSE(zgmcUnspecifiedGPRSError, "Unspecified GPRS error"),
    CAUSE(zgmcPDPAuthenticationFailure, "PDP authentication failure"),
    CAUSE(zgmcInvalidMobileClass, "Invalid mobile class"),
    CAUSE(zgmcGPRSDisconnectionTmrActive, "GPRS disconnection TMR active"),
    CAUSE(zgmcTooManyActiveCalls, "Too many active calls"),
    CAUSE(zgmcCallRejected, "Call rejected"),
    CAUSE(zgmcUnansweredCallPending, "Unanswered call pending"),
    CAUSE(zgmcUnknownCallingError, "Unknown calling error"),
    CAUSE(zgmcNoPhoneNumRecognized, "No phone number recognized"),
    CAUSE(zgmcCallStateNotIdle, "Call state not idle"),
    CAUSE(zgmcCallInProgress, "Call in progress"),
    CAUSE(zgmcDialStateError, "Dial state error"),
    CAUSE(zgmcUnlockCodeRequired, "Unlock code required"),
    CAUSE(zgmcNetworkBusy, "Network busy"),
    CAUSE(zgmcInvalidPhoneNumber, "Invalid phone number"),
    CAUSE(zgmcNumberEntryAlreadyStarted, "Number entry already started"),
    CAUSE(zgmcCancelledByUser, "Cancelled by user"),
    CAUSE(zgmcNumEntryCouldNotBeStarted, "Number entry could not be started"),
    CAUSE(zgmcDataLost, "Data lost"),
    CAUSE(zgmcInvalidBessageBodyLength, "Invalid message body length"),
    CAUSE(zgmcInactiveSocket, "Inactive socket"),
    CAUSE(zgmcSocketAlreadyOpen, "Socket already open"),
    CAUSE(zgmcSuccess, "Success"),
};

// Many human texts here equal those of kIsdnCause, for example "User busy" for both zgccUserBusy
// and zq931cUserBusy. The human text alone therefore does not tell which family a cause came from;
// the zgcc prefix of the identifier does. The two state rows keep apart by the "(2)" in the second
// text, so both remain distinguishable for a reader.
const Row kGsmCallCause[] = {
    CAUSE(zgccNone, "None"),
    CAUSE(zgccUnallocatedNumber, "Unallocated number"),
    CAUSE(zgccNoRouteToDest, "No route to destination"),
    CAUSE(zgccChannelUnacceptable, "Channel unacceptable"),
    CAUSE(zgccOperatorDeterminedBarring, "Operator determined barring"),
    CAUSE(zgccNormalCallClear, "Normal call clear"),
    CAUSE(zgccUserBusy, "User busy"),
    CAUSE(zgccNoUserResponding, "No user responding"),
    CAUSE(zgccNoAnswerFromUser, "No answer from user"),
    CAUSE(zgccCallRejected, "Call rejected"),
    CAUSE(zgccNumberChanged, "Number changed"),
    CAUSE(zgccNonSelectedUserClear, "Non Selected user clear"),
    CAUSE(zgccDestinationOutOfOrder, "Destination out of order"),
    CAUSE(zgccInvalidNumberFormat, "Invalid number format"),
    CAUSE(zgccFacilityRejected, "Facility rejected"),
    CAUSE(zgccRespStatusEnquiry, "Response status enquiry"),
    CAUSE(zgccNormalUnspecified, "Normal, unspecified"),
    CAUSE(zgccNoCircuitChannelAvail, "No circuit channel available"),
    CAUSE(zgccNetworkOutOfOrder, "Network out of order"),
    CAUSE(zgccTemporaryFailure, "Temporary failure"),
    CAUSE(zgccSwitchCongestion, "Switch congestion"),
    CAUSE(zgccAccessInfoDiscarded, "Access information discarded"),
    CAUSE(zgccRequestedChannelUnav, "Requested channel unavailable"),
    CAUSE(zgccResourceUnavailable, "Resource unavailable"),
    CAUSE(zgccQosUnavailable, "QoS unavailable"),
    CAUSE(zgccReqFacilityNotSubsc, "Request facility not subscribed"),
    CAUSE(zgccCallBarredWitchCUG, "Call barred with UG"),
    CAUSE(zgccBearerCapabNotAuthor, "Bearer capability not authorized"),
    CAUSE(zgccBearerCapabNotAvail, "Bearer capability not available"),
    CAUSE(zgccServiceNotAvailable, "Service not available"),
    CAUSE(zgccBcNotImplemented, "Bearer capability not implemented"),
    CAUSE(zgccReqFacilityNotImplem, "Request facility not implemented"),
    CAUSE(zgccOnlyRestrictedBcAvail, "Only restricted bearer capability available"),
    CAUSE(zgccServiceNotImplemented, "Service not implemented"),
    CAUSE(zgccInvalidCrv, "Invalid call reference value"),
    CAUSE(zgccUserNotMemberOfCUG, "User not member of UG"),
    CAUSE(zgccIncompatibleDestination, "Incompatible destination"),
    CAUSE(zgccInvalidTransitNetSel, "Invalid transit network selected"),
    CAUSE(zgccInvalidMessage, "Invalid message"),
    CAUSE(zgccMissingMandatoryIe, "Missing mandatory information element"),
    CAUSE(zgccMsgTypeNotImplemented, "Message type not implemented"),
    CAUSE(zgccMsgIncompatWithState, "Message incompatible with state"),
    CAUSE(zgccIeNotImplemented, "Information element not implemented"),
    CAUSE(zgccInvalidIe, "Invalid information element"),
    CAUSE(zgccMsgIncompatWithState2, "Message incompatible with state (2)"),
    CAUSE(zgccRecoveryOnTimerExpiry, "Recovery on timer expiry"),
    CAUSE(zgccProtocolError, "Protocol error"),
    CAUSE(zgccInterworking, "Interworking"),
};

#undef CAUSE

// ---------------------------------------------------------------- R2 signal groups

// Group II (calling party category) and group B (called line condition) by
// country, in the order of R2CountryType.
const Row kGroupIIAr[] = {
    {1, "zg2ArOrdinary", "Ordinary"},
    {2, "zg2ArPriority", "Priority"},
    {3, "zg2ArMaintenance", "Maintenance"},
    {4, "zg2ArLocalPayPhone", "Local pay phone"},
    {5, "zg2ArTrunkOperator", "Trunk operator"},
    {6, "zg2ArDataTrans", "Data transfer"},
    {11, "zg2ArCPTP", "CPTP"},
    {12, "zg2ArSpecialLine", "Special line"},
    {13, "zg2ArMobileUser", "Mobile user"},
    {14, "zg2ArPrivateRedLine", "Private red line"},
    {15, "zg2ArSpecialPayPhoneLine", "Special pay phone line"},
};
// Agrees with the Argentine table for 1 to 6 and then departs from it: 7 to 9 exist only here, and
// 11 is "Transfered" where Argentina has "CPTP". Signal 10 has no row, so it ends in the fallback
// text.
const Row kGroupIIBr[] = {
    {1, "zg2BrOrdinary", "Ordinary"},
    {2, "zg2BrPriority", "Priority"},
    {3, "zg2BrMaintenance", "Maintenance"},
    {4, "zg2BrLocalPayPhone", "Local pay phone"},
    {5, "zg2BrTrunkOperator", "Trunk operator"},
    {6, "zg2BrDataTrans", "Data transfer"},
    {7, "zg2BrNonLocalPayPhone", "Non local pay phone"},
    {8, "zg2BrCollectCall", "Collect call"},
    {9, "zg2BrOrdinaryInter", "Ordinary international"},
    {11, "zg2BrTransfered", "Transfered"},
};
// Signal 4 has no row, although Argentina, Brazil, Uruguay and Venezuela list it as the local pay
// phone. With this country it gives "Unknown group II (4)" rather than borrowing a neighbour's
// meaning.
const Row kGroupIICl[] = {
    {1, "zg2ClOrdinary", "Ordinary"},
    {2, "zg2ClPriority", "Priority"},
    {3, "zg2ClMaintenance", "Maintenance"},
    {5, "zg2ClTrunkOperator", "Trunk operator"},
    {6, "zg2ClDataTrans", "Data transfer"},
    {11, "zg2ClUnidentifiedSubscriber", "Unidentified subscriber"},
};
// The numbering differs from the other five countries from the first row on: 1 is the trunk
// operator and 2 the ordinary subscriber, while elsewhere 1 is ordinary and 2 is priority. A wrong
// country therefore yields a plausible but false text, not an error.
const Row kGroupIIMx[] = {
    {1, "zg2MxTrunkOperator", "Trunk operator"},
    {2, "zg2MxOrdinary", "Ordinary"},
    {6, "zg2MxMaintenance", "Maintenance"},
};
// Same meanings as the Venezuelan table for 1 to 6; only 7 differs, an international subscriber
// here and "No transfer facility" there. The tables still cannot be shared, because each
// identifier carries its country's letters.
const Row kGroupIIUy[] = {
    {1, "zg2UyOrdinary", "Ordinary"},
    {2, "zg2UyPriority", "Priority"},
    {3, "zg2UyMaintenance", "Maintenance"},
    {4, "zg2UyLocalPayPhone", "Local pay phone"},
    {5, "zg2UyTrunkOperator", "Trunk operator"},
    {6, "zg2UyDataTrans", "Data transfer"},
    {7, "zg2UyInternSubscriber", "International subscriber"},
};
// Last in the order of R2CountryType, so this table sits at index 5 of kGroupII. A row added for
// another country must go into that country's own array, since no lookup falls through from one
// table to the next.
const Row kGroupIIVe[] = {
    {1, "zg2VeOrdinary", "Ordinary"},
    {2, "zg2VePriority", "Priority"},
    {3, "zg2VeMaintenance", "Maintenance"},
    {4, "zg2VeLocalPayPhone", "Local pay phone"},
    {5, "zg2VeTrunkOperator", "Trunk operator"},
    {6, "zg2VeDataTrans", "Data transfer"},
    {7, "zg2VeNoTransferFacility", "No transfer facility"},
};
// The group B tables all end with a 255 row for "None", which the group II tables do not have. So
// 255 passed to signGroupB with a listed country gives "None", while signGroupII treats the same
// number as unknown. Signal 1 has no row in this table.
const Row kGroupBAr[] = {
    {2, "zgbArNumberChanged", "Number Changed"},
    {3, "zgbArBusy", "Busy"},
    {4, "zgbArCongestion", "Congestion"},
    {5, "zgbArInvalidNumber", "Invalid Number"},
    {6, "zgbArLineFreeCharged", "Line Free Charged"},
    {7, "zgbArLineFreeNotCharged", "Line Free Not Charged"},
    {8, "zgbArLineOutOfOrder", "Line Out Of Order"},
    {255, "zgbArNone", "None"},
};
// Busy is 2 and a changed number is 3, the reverse of Argentina, Chile and Uruguay. Signal 3 thus
// reads "Number Changed" for Brazil and "Busy" for Argentina, which is why the country has to be
// known before the signal is looked up.
const Row kGroupBBr[] = {
    {1, "zgbBrLineFreeCharged", "Line Free Charged"},
    {2, "zgbBrBusy", "Busy"},
    {3, "zgbBrNumberChanged", "Number Changed"},
    {4, "zgbBrCongestion", "Congestion"},
    {5, "zgbBrLineFreeNotCharged", "Line Free Not Charged"},
    {6, "zgbBrLineFreeChargedLPR", "Line Free Charged PLR"},
    {7, "zgbBrInvalidNumber", "Invalid Number"},
    {8, "zgbBrLineOutOfOrder", "Line Out Of Order"},
    {255, "zgbBrNone", "None"},
};
// Values and human texts match the Argentine and Uruguayan tables row for row; the identifiers
// alone differ. A change to a meaning in one of the three does not reach the others.
const Row kGroupBCl[] = {
    {2, "zgbClNumberChanged", "Number Changed"},
    {3, "zgbClBusy", "Busy"},
    {4, "zgbClCongestion", "Congestion"},
    {5, "zgbClInvalidNumber", "Invalid Number"},
    {6, "zgbClLineFreeCharged", "Line Free Charged"},
    {7, "zgbClLineFreeNotCharged", "Line Free Not Charged"},
    {8, "zgbClLineOutOfOrder", "Line Out Of Order"},
    {255, "zgbClNone", "None"},
};
// The shortest group B table: 3, 4 and 6 to 8 have no rows, so for Mexico signal 4 gives "Unknown
// group B (4)" where the other five countries say "Congestion" or, in Venezuela's case, the same
// under its own identifier.
const Row kGroupBMx[] = {
    {1, "zgbMxLineFreeCharged", "Line Free Charged"},
    {2, "zgbMxBusy", "Busy"},
    {5, "zgbMxLineFreeNotCharged", "Line Free Not Charged"},
    {255, "zgbMxNone", "None"},
};
// Signal 1 is absent here as it is for Argentina and Chile, whereas Brazil, Mexico and Venezuela
// use 1 for a free line.
const Row kGroupBUy[] = {
    {2, "zgbUyNumberChanged", "Number Changed"},
    {3, "zgbUyBusy", "Busy"},
    {4, "zgbUyCongestion", "Congestion"},
    {5, "zgbUyInvalidNumber", "Invalid Number"},
    {6, "zgbUyLineFreeCharged", "Line Free Charged"},
    {7, "zgbUyLineFreeNotCharged", "Line Free Not Charged"},
    {8, "zgbUyLineOutOfOrder", "Line Out Of Order"},
    {255, "zgbUyNone", "None"},
};
// The only group B table with rows for 9 and 10. Signal 5 is an information tone here, not an
// invalid number as in Argentina, Brazil's neighbour tables for Chile and Uruguay, and 8 is a
// blocked line instead of one out of order.
const Row kGroupBVe[] = {
    {1, "zgbVeLineFreeChargedLPR", "Line Free Charged PLR"},
    {2, "zgbVeNumberChanged", "Number Changed"},
    {3, "zgbVeBusy", "Busy"},
    {4, "zgbVeCongestion", "Congestion"},
    {5, "zgbVeInformationTone", "Information Tone"},
    {6, "zgbVeLineFreeCharged", "Line Free Charged"},
    {7, "zgbVeLineFreeNotCharged", "Line Free Not Charged"},
    {8, "zgbVeLineBlocked", "Line Blocked"},
    {9, "zgbVeIntercepted", "Intercepted"},
    {10, "zgbVeDataTrans", "Data Transfer"},
    {255, "zgbVeNone", "None"},
};

// A view of one country's rows. It lets arrays of different lengths stand side by side in one
// array, which the row arrays themselves could not do because their length is part of their type.
struct CountryTable {
  // Not owned: it points at one of the constant arrays above, which have static storage and so
  // outlive every lookup.
  const Row* rows;
  // The number of rows, not bytes. There is no end marker in the row arrays, so this count is the
  // only thing that stops the scan in Signal.
  size_t size;
};

// Takes the array by reference so that the compiler deduces N. Passing it as a pointer would lose
// the length, and a count written by hand could drift when a row is added: kGroupIIMx gives 3
// today and would give 4 after one more row, with no other edit.
template <size_t N>
constexpr CountryTable Of(const Row (&rows)[N]) {
  // Only an address of static storage and a constant are stored, so the tables built from this are
  // constant-initialised and can be used even while other files' static objects are still being
  // constructed.
  return {rows, N};
}

// The position is the meaning: the entry for a country stands at its R2CountryType value minus
// R2_COUNTRY_AR, so Mexico, 4, is at index 3. Swapping two entries compiles without complaint and
// gives the texts of the wrong country.
const CountryTable kGroupII[] = {Of(kGroupIIAr), Of(kGroupIIBr), Of(kGroupIICl),
                                 Of(kGroupIIMx), Of(kGroupIIUy), Of(kGroupIIVe)};
// Must keep the same country order as kGroupII, because Signal computes the index in one way for
// both.
const CountryTable kGroupB[] = {Of(kGroupBAr), Of(kGroupBBr), Of(kGroupBCl),
                                Of(kGroupBMx), Of(kGroupBUy), Of(kGroupBVe)};

// The shared lookup of both signal groups; the caller picks the group by the array it passes. The
// parameter is a reference to exactly six tables, so an array with one country missing or one too
// many does not compile. Adding a country means changing this length, the upper bound of the range
// check and both arrays together.
std::string Signal(const CountryTable (&tables)[6], int32_t signal, Verbose::R2CountryType country,
                   Verbose::Presentation presentation) {
  // The enumeration has a fixed int32_t underlying type, so a caller may hold any number in it,
  // such as 0 or 7. Without this test before the subtraction, such a value would index outside the
  // array. An unlisted country is reported by the same exception as an unlisted signal.
  if (country < Verbose::R2_COUNTRY_AR || country > Verbose::R2_COUNTRY_VE) throw Verbose::internal_not_found();
  // The countries start at 1 and the array at 0: Brazil, 2, gives index 1, and Venezuela, 6, gives
  // index 5, the last one.
  const CountryTable& table = tables[country - Verbose::R2_COUNTRY_AR];
  // A plain scan is enough, as the longest of these tables has 11 rows. The signals have gaps and
  // include 255, so the signal cannot serve as an index. No table repeats a value; if one did, its
  // first row would win.
  for (size_t i = 0; i < table.size; ++i)
    if (table.rows[i].value == signal) return verbose_table::Text(table.rows[i], presentation);
  // Reached when the country is listed but its table has no such signal, for instance 3 for Mexico
  // in group B. Throwing instead of returning an empty string lets the public function tell a miss
  // from a text.
  throw Verbose::internal_not_found();
}

// ---------------------------------------------------------------- SIP

const Row kSipFailures[] = {
    {200, "zveResponse_200_OK_Success", "200 OK"},
    {300, "zveRedirection_300_MultipleChoices", "300 Multiple Choices"},
    {301, "zveRedirection_301_MovedPermanently", "301 Moved Permanently"},
    {302, "zveRedirection_302_MovedTemporarily", "302 Moved Temporarily"},
    {305, "zveRedirection_305_UseProxy", "305 Use Proxy"},
    {380, "zveRedirection_380_AlternativeService", "380 Alternate Service"},
    {400, "zveFailure_400_BadRequest", "400 Bad Request"},
    {401, "zveFailure_401_Unauthorized", "401 Unauthorized"},
    {402, "zveFailure_402_PaymentRequired", "402 Payment Required"},
    {403, "zveFailure_403_Forbidden", "403 Forbidden"},
    {404, "zveFailure_404_NotFound", "404 Not Found"},
    {405, "zveFailure_405_MethodNotAllowed", "405 Method Not Allowed"},
    {406, "zveFailure_406_NotAcceptable", "406 Not Acceptable"},
    {407, "zveFailure_407_ProxyAuthenticationRequired", "407 Proxy Authentication Required"},
    {408, "zveFailure_408_RequestTimeout", "408 Request Timeout"},
    {410, "zveFailure_410_Gone", "410 Gone"},
    {413, "zveFailure_413_RequestEntityTooLarge", "413 Request Entity Too Large"},
    {414, "zveFailure_414_RequestURI_TooLong", "414 Request URI Too Long"},
    {415, "zveFailure_415_UnsupportedMediaType", "415 Unsupported Media Type"},
    {416, "zveFailure_416_UnsupportedURI_Scheme", "416 Unsupported URI Scheme"},
    {420, "zveFailure_420_BadExtension", "420 Bad Extension"},
    {421, "zveFailure_421_ExtensionRequired", "421 Extension Required"},
    {423, "zveFailure_423_IntervalTooBrief", "423 Internal Too Brief"},
    {480, "zveFailure_480_TemporarilyUnavailable", "480 Temporarily Unavailable"},
    {481, "zveFailure_481_CallDoesNotExist", "481 Call Does Not Exist"},
    {482, "zveFailure_482_LoopDetected", "482 Loop Detected"},
    {483, "zveFailure_483_TooManyHops", "483 Too Many Hops"},
    {484, "zveFailure_484_AddressIncomplete", "484 Address Incomplete"},
    {485, "zveFailure_485_Ambiguous", "485 Ambiguous"},
    {486, "zveFailure_486_BusyHere", "486 Busy Here"},
    {487, "zveFailure_487_RequestTerminated", "487 Request Terminated"},
    {488, "zveFailure_488_NotAcceptableHere", "488 Not Acceptable Here"},
    {491, "zveFailure_491_RequestPending", "491 Request Pending"},
    {493, "zveFailure_493_Undecipherable", "493 Undecipherable"},
    {500, "zveServer_500_InternalError", "500 Internal Error"},
    {501, "zveServer_501_NotImplemented", "501 Not Implemented"},
    {502, "zveServer_502_BadGateway", "502 Bad Gateway"},
    {503, "zveServer_503_ServiceUnavailable", "503 Service Unavailable"},
    {504, "zveServer_504_TimeOut", "504 Timed Out"},
    {505, "zveServer_505_VersionNotSupported", "505 Version Not Supported"},
    {513, "zveServer_513_MessageTooLarge", "513 Message Too Large"},
    {600, "zveGlobalFailure_600_BusyEverywhere", "600 Busy Everywhere"},
    {603, "zveGlobalFailure_603_Decline", "603 Decline"},
    {604, "zveGlobalFailure_604_DoesNotExistAnywhere", "604 Does Not Exist Anywhere"},
    {606, "zveGlobalFailure_606_NotAcceptable", "606 Not Acceptable"},
};

}  // namespace

// ---------------------------------------------------------------- ISDN

std::string Verbose::internal_q931ProgressIndication(int32_t value, Presentation presentation) {
  // The throw for a value without a row passes through here unhandled. The internal_ functions are
  // public members, so a caller that uses one directly has to catch internal_not_found itself.
  return Internal(kProgress, value, presentation);
}

// Only 1 to 4 and 8 have rows. For 5 the inner call throws and the result is "Unknown Q931
// progress indication (5)", or "[ZQ931ProgressIndication='5']" for any presentation other than
// HUMAN.
std::string Verbose::q931ProgressIndication(int32_t value, Presentation presentation) {
  try {
    return internal_q931ProgressIndication(value, presentation);
  } catch (const internal_not_found&) {
    // The human format comes first and the exact one second. Both keep the number, so the caller
    // can still see which value had no row.
    return Outside("Unknown Q931 progress indication (%d)", "[ZQ931ProgressIndication='%d']", value, presentation);
  }
}

std::string Verbose::internal_isdnCause(int32_t value, Presentation presentation) {
  // Unlike isdnCause this honours the presentation, so it is the way to reach the identifier
  // column of kIsdnCause: 17 with EXACT gives "zq931cUserBusy".
  return Internal(kIsdnCause, value, presentation);
}

// The presentation parameter is left unnamed because it has no effect; it keeps the signature in
// line with the other cause functions. 17 gives "User busy" even when EXACT is asked for.
std::string Verbose::isdnCause(int32_t value, Presentation) {
  try {
    return internal_isdnCause(value, HUMAN);
  } catch (const internal_not_found&) {
    // Both formats are the same bracketed form, so a missing value reads alike in every
    // presentation: 10 gives "[ZQ931Cause='10']". There is no "Unknown ..." wording here, unlike
    // in the GSM and SIP functions.
    return Outside("[ZQ931Cause='%d']", "[ZQ931Cause='%d']", value, HUMAN);
  }
}

// Treats the value as a set of bits rather than looking up a single row, so there is no internal_
// partner and no internal_not_found to catch.
std::string Verbose::isdnDebug(int32_t flags, Presentation presentation) {
  // Zero has no bit to name and is answered before any collecting. HUMAN says so in words, while
  // other presentations get an empty string, without the "zidf{" frame. A nonzero value whose bits
  // are all outside the table does not take this exit.
  if (flags == 0) return presentation == HUMAN ? "No debug active" : "";
  // Local to the call, so names from one set of flags cannot leak into the next.
  Strings::Merger names;
  verbose_table::AddNames(names, kIsdnDebug, flags, presentation);
  // The frame has one %s, the place for the merged names. It is passed along with the
  // presentation, as the names alone do not show which form was asked for.
  return verbose_table::Joined(names, presentation, "zidf{%s}");
}

// ---------------------------------------------------------------- GSM

std::string Verbose::internal_gsmSmsCause(int32_t value, Presentation presentation) {
  return Internal(kGsmSmsCause, value, presentation);
}

// Catches only internal_not_found, so other exceptions, such as a failed allocation while the
// string is built, still reach the caller.
std::string Verbose::gsmSmsCause(int32_t value, Presentation presentation) {
  try {
    return internal_gsmSmsCause(value, presentation);
  } catch (const internal_not_found&) {
    return Outside("Unknown GSM SMS cause (%d)", "[ZGsmSmsCause='%d']", value, presentation);
  }
}

std::string Verbose::internal_gsmMobileCause(int32_t value, Presentation presentation) {
  return Internal(kGsmMobileCause, value, presentation);
}

// Keeps the number of a value without a row inside the text: -1 gives "Unknown GSM mobile cause
// (-1)", since %d prints it signed.
std::string Verbose::gsmMobileCause(int32_t value, Presentation presentation) {
  try {
    return internal_gsmMobileCause(value, presentation);
  } catch (const internal_not_found&) {
    return Outside("Unknown GSM mobile cause (%d)", "[ZGsmMobileCause='%d']", value, presentation);
  }
}

std::string Verbose::internal_gsmCallCause(int32_t value, Presentation presentation) {
  return Internal(kGsmCallCause, value, presentation);
}

// A listed value gives the text alone, without its number; the number shows up only in the
// fallback. Whoever needs the code of a known cause has to print it separately.
std::string Verbose::gsmCallCause(int32_t value, Presentation presentation) {
  try {
    return internal_gsmCallCause(value, presentation);
  } catch (const internal_not_found&) {
    return Outside("Unknown GSM call cause (%d)", "[ZGsmCallCause='%d']", value, presentation);
  }
}

// ---------------------------------------------------------------- R2 signal groups

std::string Verbose::internal_signGroupII(int32_t signal, R2CountryType country, Presentation presentation) {
  // Passing kGroupB here by mistake would compile, as both arrays have the same type, and would
  // yield called-line texts for calling-party categories.
  return Signal(kGroupII, signal, country, presentation);
}

// An unlisted country and an unlisted signal both end in the fallback, which names only the
// signal: signal 1 with country 0 gives "Unknown group II (1)", although 1 is listed for all six
// countries.
std::string Verbose::signGroupII(int32_t signal, R2CountryType country, Presentation presentation) {
  try {
    return internal_signGroupII(signal, country, presentation);
  } catch (const internal_not_found&) {
    return Outside("Unknown group II (%d)", "[ZSignGroupII='%d']", signal, presentation);
  }
}

std::string Verbose::internal_signGroupB(int32_t signal, R2CountryType country, Presentation presentation) {
  return Signal(kGroupB, signal, country, presentation);
}

// The result depends on both arguments: signal 2 is "Number Changed" for Argentina, "Busy" for
// Brazil, and "Unknown group B (2)" for a country outside the enumeration.
std::string Verbose::signGroupB(int32_t signal, R2CountryType country, Presentation presentation) {
  try {
    return internal_signGroupB(signal, country, presentation);
  } catch (const internal_not_found&) {
    return Outside("Unknown group B (%d)", "[ZSignGroupB='%d']", signal, presentation);
  }
}

// ---------------------------------------------------------------- SIP

std::string Verbose::internal_sipFailures(int32_t value, Presentation presentation) {
  // The human texts in this table begin with the status code, so 486 gives "486 Busy Here" and the
  // number is not lost, unlike with the GSM causes.
  return Internal(kSipFailures, value, presentation);
}

// The table also holds 200 and the redirections, so those get a proper text and not the failure
// wording. A code without a row, such as 180, gives "Unknown SIP failure (180)" or
// "[ZSIP_Failures='180']".
std::string Verbose::sipFailures(int32_t value, Presentation presentation) {
  try {
    return internal_sipFailures(value, presentation);
  } catch (const internal_not_found&) {
    return Outside("Unknown SIP failure (%d)", "[ZSIP_Failures='%d']", value, presentation);
  }
}
