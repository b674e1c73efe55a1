// Key=value parameter sets of the commands. Each class names its keys in
// slot order and parses the text at construction; a slot holds its key's
// value or null. A text the parser rejects throws ZBaseException*.
#pragma once

#include "ZParser.h"

template <int N>
class ZKeyParams : public ZParser {
 public:
  static const int kKeyCount = N;

 protected:
  ZKeyParams(const char* text, const char* const* keys) : ZParser(text) {
    for (int i = 0; i < N; ++i) mSlots[i] = nullptr;
    mKeys = keys;
    mValues = mSlots;
    mCount = N;
  }
  char* mSlots[N];
};

#define Z_PARAM_CLASS(Name, N)                                  \
  class Name : public ZKeyParams<N> {                           \
   public:                                                      \
    static const char* const KeyList[N];                        \
    explicit Name(const char* text) : ZKeyParams<N>(text, KeyList) { Parse(); } \
  }

Z_PARAM_CLASS(ZLogRequestParams, 9);
Z_PARAM_CLASS(ZMakeCallParams, 17);
Z_PARAM_CLASS(ZRegisterParams, 4);
Z_PARAM_CLASS(ZRecordParams, 2);
Z_PARAM_CLASS(ZRingBackParams, 3);
Z_PARAM_CLASS(ZSSTransferParams, 2);
Z_PARAM_CLASS(ZSMSParams, 11);
Z_PARAM_CLASS(ZGSMParams, 1);
Z_PARAM_CLASS(ZCtBusBlockParams, 4);
Z_PARAM_CLASS(ZFaxAddFileParams, 2);
Z_PARAM_CLASS(ZStartFaxParams, 4);
Z_PARAM_CLASS(ZWatchDogStartParams, 1);
Z_PARAM_CLASS(ZCallTransferParams, 3);
Z_PARAM_CLASS(ZSetInputModeParams, 1);

#undef Z_PARAM_CLASS

// Cadence of CM_START_CADENCE: up to 16 non-zero times in ms, decoded from
// cadence_times. Count 0 means continuous.
class ZCadenceParams : public ZKeyParams<2> {
 public:
  static const int kMaxTimes = 16;
  static const char* const KeyList[2];
  explicit ZCadenceParams(const char* text);

  int Times[kMaxTimes];
  int Count;
};
