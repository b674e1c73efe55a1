// Fax modem of a media channel. This build has no fax engine: the fax
// commands answer 12 and stopping does nothing.
#pragma once

#include "q9r.h"

class ZMixerChannel;

class ZFaxModem {
 public:
  explicit ZFaxModem(ZMixerChannel* channel) : mChannel(channel) {}
  virtual ~ZFaxModem() {}

  virtual int StartFaxTx(Q9R_COMMAND*) { return zsNotAvailable; }
  virtual int StartFaxRx(Q9R_COMMAND*) { return zsNotAvailable; }
  virtual int CancelFaxTx() { return zsNotAvailable; }
  virtual int CancelFaxRx() { return zsNotAvailable; }
  virtual int AddFaxFile(Q9R_COMMAND*) { return zsNotAvailable; }
  virtual int AddFaxPageBreak() { return zsNotAvailable; }
  virtual void StopFax(int) {}
  ZMixerChannel* GetChannel() const { return mChannel; }

 private:
  ZMixerChannel* mChannel;
};
