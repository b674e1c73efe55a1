// Conditions and actions of the call state machine, numbered as the byte
// code of its tables uses them.
#pragma once

#include "FsmMgr.h"

enum Q931Condition {
  qcT308AlreadyExpired,
  qcStateIeIsNull,
  qcStateIeIsEqualToThis,
  qcCalledAddressIsComplete,
  qcIsPriNetwork,
  qcSendingCompleted,
  qcT303AlreadyExpired,
  qcIsSsctTimer,
  qcIsPriPassive,
  qcChannelIdOK,
  qcStateIeIsCompatible,
  qcIsT309Timer,
  qcIsCTTimer1,
  qcIsCTTimer3,
  qcConditionCount
};

enum Q931Action {
  qaRxSetupReq,
  qaRxSetup,
  qaTxAlerting,
  qaTxCallProc,
  qaStartT313,
  qaTxConnect,
  qaStopTimer,
  qaTxMoreInfoInd,
  qaStartT304,
  qaTxInfo,
  qaTxCallProcInd,
  qaStartT310,
  qaTxAlertingInd,
  qaTxConnectAck,
  qaTxDiscInd,
  qaStartT305,
  qaTxRelease,
  qaStartT308,
  qaTxDiscFromUser,
  qaDeleteCall,
  qaTxReleaseComplete,
  qaTxReleaseInd,
  qaSetProgressFlag,
  qaTxProgressInd,
  qaSetT308Expired,
  qaTxConnectedInd,
  qaTxReleaseCompleteFromUser,
  qaTxSetupAck,
  qaTxSetupInd,
  qaTxStatusEnq,
  qaStartT301,
  qaStartT302,
  qaStartT303,
  qaSetT303Expired,
  qaRxSingleStepTransferReq,
  qaRxFacility,
  qaTxSsctFailedInd,
  qaTxUserInformationReq,
  qaTxUserInformationInd,
  qaTxProgressIndReq,
  qaStartT309,
  qaTxRestartifNeeded,
  qaTxCallTransferReq,
  qaCTTimer1Expired,
  qaCTTimer3Expired,
  qaRxNotify,
  qaActionCount
};

enum Q931ParamAction {
  qpWpTxDisc,
  qpWpTxReleaseComplete,
  qpWpTxStatus,
  qpWpLog,
  qpWpTxReleaseInd,
  qpWpTxRelease,
  qpParamActionCount
};

extern const FsmCondition kQ931Conditions[qcConditionCount];
extern const FsmAction kQ931Actions[qaActionCount];
extern const FsmParamAction kQ931ParamActions[qpParamActionCount];

// Per-event memory of the conditions: reset before each run of the machine.
struct Q931ConditionState {
  int8_t channelIdOk = -1;       // result of the channel check, -1 not run
  uint8_t channelReplaced = 0;   // a busy preferred channel was replaced
};
Q931ConditionState* Q931Call_conditionState();
