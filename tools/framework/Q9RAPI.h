// The board-driving tools' wrapper over the q9r API (called through the
// forwarding functions of this library, which reach the library that
// Q9RLibrary registered): start and stop, a snapshot of every device's
// configuration, channel and link records, and failed calls as exceptions.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "q9rapi.h"

class Q9RAPI {
 public:
  struct start_failed {
    std::string text;
  };
  struct get_param_failed {
    std::string name;
    int32_t status;
  };
  struct failed_command {
    int32_t code;
    int16_t device;
    int16_t object;
    int32_t status;
  };
  struct failed_raw_command {
    int16_t device;
    int16_t dsp;
    int32_t status;
  };
  struct invalid_device {
    int32_t device;
  };
  struct invalid_channel {
    int32_t device;
    int32_t channel;
  };

  // 0: the DSP that mixerRecord addresses; 1: the other DSP of a two-DSP
  // board.
  enum DspType { dtAudio = 0, dtSignaling = 1 };

  explicit Q9RAPI(bool strict);
  // Releases nothing and does not stop the API.
  virtual ~Q9RAPI() {}

  // q9rStart(2, 1, 0) (a text that is present and not empty is its error),
  // then init.
  void start();
  // Takes the snapshot unless one is held; a failure leaves it as far as
  // it got (fini releases it).
  void init();
  void stop();
  void fini();

  int get_dsp(int device, DspType type) const;
  int command(int device, int object, int code, const void* params = nullptr);
  int command(int device, int object, int code, const std::string& params);
  int raw_command(int device, int dsp, const void* buffer, int size);
  int raw_command(int device, int dsp, const std::string& bytes);
  int mixer(int device, int object, uint8_t track, ZMixerSource source, int32_t index);
  int mixerCTbus(int device, int object, uint8_t track, ZMixerSource source, int32_t index);
  int mixerRecord(int device, int object, uint8_t track, ZMixerSource source, int32_t index);
  // The event's parameter appended to out (0), or the status, out unchanged.
  int get_param(Q9R_EVENT* event, const char* name, std::string& out);
  std::string get_param(Q9R_EVENT* event, const char* name);

  // The snapshot (a device's channel and link counts are the sizes of its
  // records). Device lookups throw invalid_device, channel lookups
  // invalid_channel.
  unsigned device_count() const { return mDeviceCount; }
  int device_type(int device) const;
  const Q9R_DEVICE_CONFIG& device(int device) const;
  const std::vector<Q9R_CHANNEL_CONFIG>& channels(int device) const;
  const std::vector<Q9R_LINK_CONFIG>& links(int device) const;
  const Q9R_CHANNEL_CONFIG& channel(int device, int channel) const;

 private:
  void check_device(int device) const;

  bool mStrict;
  uint32_t mDeviceCount = 0;
  std::vector<Q9R_DEVICE_CONFIG> mDevices;
  std::vector<std::vector<Q9R_CHANNEL_CONFIG> > mChannels;
  std::vector<std::vector<Q9R_LINK_CONFIG> > mLinks;
  std::vector<int> mTypes;
};
