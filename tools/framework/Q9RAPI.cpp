/*
 * Puts a checked, exception-throwing layer over the q9r C library. start() starts the library and
 * lets init() copy the type, configuration, channels and links of each device into vectors that
 * share the device number as index. The accessors check their numbers and return references into
 * that snapshot without asking the library again. Commands and event parameters go straight to the
 * library, and a status other than zsSuccess becomes an exception, except in the get_param form
 * that returns it.
 */
#include "Q9RAPI.h"

#include <string.h>

#include "Format.h"
#include "Verbose.h"
#include "q9rcodes.h"

namespace {

std::string StatusText(int status) { return Verbose::status(status, Verbose::HUMAN); }

// Reads record i of device d as object first + i, for each record.
template <typename R>
void ReadRecords(int d, int first, const char* what, std::vector<R>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    const int n = static_cast<int>(i);
    const int status = q9rGetDeviceConfig(d, first + n, &records[i], sizeof records[i]);
    if (status != zsSuccess)
      throw Q9RAPI::start_failed{
          (Format("q9rGetDeviceConfig(dev=%d,%s=%d): %s") % d % what % n % StatusText(status)).str()};
  }
}

}  // namespace

Q9RAPI::Q9RAPI(bool strict) : mStrict(strict) {}

void Q9RAPI::start() {
  const char* text = q9rStart(2, 1, 0);
  // q9rStart reports failure as text; null or an empty text lets init() go on.
  if (text && *text) throw start_failed{text};
  init();
}

void Q9RAPI::init() {
  // A filled snapshot is kept, so calling init() again rereads nothing until fini() has reset the
  // count. Without devices the vectors stay empty and nothing is thrown.
  if (mDeviceCount != 0) return;
  const int count = q9rGetDeviceCount();
  if (count <= 0) return;
  mDeviceCount = static_cast<uint32_t>(count);
  mDevices.assign(mDeviceCount, Q9R_DEVICE_CONFIG());
  mChannels.assign(mDeviceCount, std::vector<Q9R_CHANNEL_CONFIG>());
  mLinks.assign(mDeviceCount, std::vector<Q9R_LINK_CONFIG>());
  mTypes.assign(mDeviceCount, 0);
  for (int d = 0; d < count; ++d) {
    mTypes[d] = q9rGetDeviceType(d);
    Q9R_DEVICE_CONFIG& config = mDevices[d];
    // The device record's object number includes d, while channel and link objects count from the
    // same base on each device.
    const int status = q9rGetDeviceConfig(d, zsoDevice + d, &config, sizeof config);
    if (status != zsSuccess)
      throw start_failed{(Format("q9rGetDeviceConfig(dev=%d): %s") % d % StatusText(status)).str()};
    // The sizes come from the device record just read, with a negative count taken as zero;
    // ReadRecords then reads as many records as the vector holds.
    mChannels[d].assign(config.ChannelCount > 0 ? config.ChannelCount : 0, Q9R_CHANNEL_CONFIG());
    ReadRecords(d, zsoChannel, "chan", mChannels[d]);
    mLinks[d].assign(config.LinkCount > 0 ? config.LinkCount : 0, Q9R_LINK_CONFIG());
    ReadRecords(d, zsoLink, "link", mLinks[d]);
  }
}

// Clearing the snapshot invalidates the references that device(), channels(), links() and
// channel() have returned.
void Q9RAPI::stop() {
  q9rStop();
  fini();
}

void Q9RAPI::fini() {
  mDeviceCount = 0;
  mDevices.clear();
  mChannels.clear();
  mLinks.clear();
  mTypes.clear();
}

void Q9RAPI::check_device(int device) const {
  if (device < 0 || static_cast<uint32_t>(device) >= mDeviceCount) throw invalid_device{device};
}

int Q9RAPI::device_type(int device) const {
  check_device(device);
  return mTypes[device];
}

const Q9R_DEVICE_CONFIG& Q9RAPI::device(int device) const {
  check_device(device);
  return mDevices[device];
}

const std::vector<Q9R_CHANNEL_CONFIG>& Q9RAPI::channels(int device) const {
  check_device(device);
  return mChannels[device];
}

const std::vector<Q9R_LINK_CONFIG>& Q9RAPI::links(int device) const {
  check_device(device);
  return mLinks[device];
}

const Q9R_CHANNEL_CONFIG& Q9RAPI::channel(int device, int channel) const {
  // The device tests must come first, since they guard the mChannels[device] lookup at the end.
  if (device < 0 || static_cast<uint32_t>(device) >= mDeviceCount || channel < 0 ||
      static_cast<size_t>(channel) >= mChannels[device].size())
    throw invalid_channel{device, channel};
  return mChannels[device][channel];
}

// The listed device types give 0 for either kind of request; other types give 1 for dtAudio and 0
// otherwise. An unknown device throws in strict mode and else follows that second rule.
int Q9RAPI::get_dsp(int device, DspType type) const {
  if (device < 0 || static_cast<uint32_t>(device) >= mDeviceCount) {
    if (mStrict) throw invalid_device{device};
  } else {
    switch (mTypes[device]) {
      case zdtFXO:
      case zdtFXOVoIP:
      case zdtGSM:
      case zdtGSMHvx:
      case zdtGSMUSB:
      case zdtGSMUSBHvx:
        return 0;
      default:
        break;
    }
  }
  return type == dtAudio ? 1 : 0;
}

int Q9RAPI::command(int device, int object, int code, const void* params) {
  Q9R_COMMAND c = {object, code, const_cast<void*>(params)};
  const int status = q9rSendCommand(device, &c);
  if (status != zsSuccess)
    throw failed_command{code, static_cast<int16_t>(device), static_cast<int16_t>(object), status};
  return zsSuccess;
}

int Q9RAPI::command(int device, int object, int code, const std::string& params) {
  // The text goes out as a writable copy with its NUL, so "abc" takes four bytes; the string form
  // of raw_command adds no NUL and passes the length instead.
  std::vector<char> text(params.begin(), params.end());
  text.push_back('\0');
  return command(device, object, code, text.data());
}

int Q9RAPI::raw_command(int device, int dsp, const void* buffer, int size) {
  const int status = q9rSendRawCommand(device, dsp, const_cast<void*>(buffer), size);
  if (status != zsSuccess)
    throw failed_raw_command{static_cast<int16_t>(device), static_cast<int16_t>(dsp), status};
  return zsSuccess;
}

int Q9RAPI::raw_command(int device, int dsp, const std::string& bytes) {
  std::vector<char> copy(bytes.begin(), bytes.end());
  return raw_command(device, dsp, copy.data(), static_cast<int>(copy.size()));
}

int Q9RAPI::mixer(int device, int object, uint8_t track, ZMixerSource source, int32_t index) {
  ZMixerParams p = {track, source, index};
  return command(device, object, CM_MIXER, &p);
}

int Q9RAPI::mixerCTbus(int device, int object, uint8_t track, ZMixerSource source, int32_t index) {
  ZMixerParams p = {track, source, index};
  return command(device, object, CM_MIXER_CTBUS, &p);
}

int Q9RAPI::mixerRecord(int device, int object, uint8_t track, ZMixerSource source, int32_t index) {
  // Codes not set below stay 0xFF. Object 3, track 1 and zmsGenerator with index 1 give the bytes
  // 3F 03 03 01 09 08. The object and a channel index keep only their low byte.
  uint8_t sourceCode = 0xFF, indexCode = 0xFF;
  switch (source) {
    case zmsChannel:
      sourceCode = 5;
      indexCode = static_cast<uint8_t>(index);
      break;
    case zmsNoDelayChannel:
      sourceCode = 10;
      indexCode = static_cast<uint8_t>(index);
      break;
    case zmsGenerator:
      sourceCode = 9;
      indexCode = index == 0 ? 15 : index == 1 ? 8 : index == 2 ? 13 : 0xFF;
      break;
    default:
      break;
  }
  const uint8_t message[6] = {0x3F, 0x03, static_cast<uint8_t>(object), track, sourceCode, indexCode};
  return raw_command(device, get_dsp(device, dtAudio), message, sizeof message);
}

int Q9RAPI::get_param(Q9R_EVENT* event, const char* name, std::string& out) {
  char buffer[256];
  memset(buffer, 0, sizeof buffer);
  // Passing 255 for the zeroed 256-byte buffer leaves a final NUL even when the value fills all
  // 255 bytes.
  const int status = q9rGetEventParam(event, name, buffer, 255);
  // Appends to out rather than replacing it, and leaves it untouched on failure.
  if (status == zsSuccess) out += buffer;
  return status;
}

std::string Q9RAPI::get_param(Q9R_EVENT* event, const char* name) {
  std::string out;
  const int status = get_param(event, name, out);
  if (status != zsSuccess) throw get_param_failed{name, status};
  return out;
}
