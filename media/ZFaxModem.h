// Fax modem of a media channel. This build has no fax engine: the fax
// commands answer 12, stopping does nothing, the audio of a channel in fax
// mode is dropped and silence goes out.
#pragma once

#include <stdint.h>
#include <string.h>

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
  // One audio slot in fax mode (audio exchange thread): the line's audio
  // to the modem, and the modem's audio for the line.
  virtual void ReceiveAudio(const uint8_t*, int) {}
  virtual void SendAudio(uint8_t* data, int len) { memset(data, 0xD5, static_cast<size_t>(len)); }
  ZMixerChannel* GetChannel() const { return mChannel; }

 private:
  ZMixerChannel* mChannel;
};
