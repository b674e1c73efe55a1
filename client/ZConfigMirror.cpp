// The copy of every configuration record, fetched once per start; built,
// read and deleted under the request lock.
#include <string.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "ZClientLib.h"
#include "q9rapi.h"
#include "q9rdefs.h"

// Success of q9rConfigMirror does not raise this flag by itself. DeleteConfigMirror lowers it
// before it empties the vectors, and does nothing while it is down.
std::atomic<bool> ConfigMirrorReady{false};

namespace {

// Cells 14 to 19 lie between the two ranges below. Build does not fetch them, so their set entries
// stay false and a request for one is turned down.
const int kH100Cells = 23;
const int kH100First = zsoH100;          // cells 0..13: objects 512..525
const int kH100Tail = zsoH100 + 20;      // cells 20..22: objects 532..534
const int kH100Scanned = 14;
const int kMaxLinks = 8;                 // link objects 0..7
const int kMaxChannels = 256;            // channel objects 4096..4351

// A cell's number counts only where set is true for the same index. The separate flag is needed
// because a fetched value may itself be zero.
struct ZH100Block {
  int32_t cell[kH100Cells];
  bool set[kH100Cells];
};

// The vectors below are indexed by device number and get the same length in Build, so the size of
// mDeviceConfig serves as the device count for the range check on reading.
Q9R_API_CONFIG mAPIConfig;
std::vector<Q9R_DEVICE_CONFIG> mDeviceConfig;
std::vector<std::vector<Q9R_LINK_CONFIG>> mLinkConfig;
std::vector<std::vector<Q9R_CHANNEL_CONFIG>> mChannelConfig;
// The pointer stays null for a device whose type has no such cells; readers must test it first.
std::vector<std::unique_ptr<ZH100Block>> mH100Config;
std::vector<Q9R_DSP_CONFIG> mE1475AFWConfig;
std::vector<Q9R_AUDIO_DSP_CONFIG> mE1475BFWConfig;
std::vector<Q9R_AUDIO_DSP_CONFIG> mFXO93FWConfig;
std::vector<Q9R_AUDIO_DSP_CONFIG> mGSM29FWConfig;
std::vector<Q9R_AUDIO_DSP_CONFIG> mGSMUSBFWConfig;
// Per device, bit k: firmware object 128 + k was fetched.
std::vector<unsigned> mFirmwareFetched;

bool TypeIn(int type, std::initializer_list<int> types) {
  for (int t : types)
    if (t == type) return true;
  return false;
}

// This is a list of exceptions: a type not named here counts as having the cells, and Build then
// fails if its last three cannot be fetched.
bool HasH100(int type) {
  return !TypeIn(type, {zdtFXO, zdtFXOVoIP, zdtE1Hvx, zdtFXSHvx, zdtGSM, zdtGSMHvx, zdtGSMUSB, zdtGSMUSBHvx,
                        zdtE1FXSHvx});
}

std::initializer_list<int> FirmwareObjects(int type) {
  // The lists are static because an initializer_list does not own its elements: a copy returned
  // from a local one would point at an array already gone.
  static const std::initializer_list<int> fxo = {130}, gsm = {131}, usb = {132}, others = {128, 129};
  if (TypeIn(type, {zdtFXO, zdtFXOVoIP})) return fxo;
  if (TypeIn(type, {zdtGSM, zdtGSMHvx})) return gsm;
  if (TypeIn(type, {zdtGSMUSB, zdtGSMUSBHvx})) return usb;
  return others;
}

// The firmware record of object 128 + k of a device.
void* FirmwareSlot(int device, int object) {
  // The default branch answers for 132, so callers must keep object within 128 to 132. The pointer
  // leads into a vector and is valid until Clear or the next Build.
  switch (object) {
    case 128:
      return &mE1475AFWConfig[device];
    case 129:
      return &mE1475BFWConfig[device];
    case 130:
      return &mFXO93FWConfig[device];
    case 131:
      return &mGSM29FWConfig[device];
    default:
      return &mGSMUSBFWConfig[device];
  }
}

// The API record is left as it is, since Build overwrites it first.
void Clear() {
  mDeviceConfig.clear();
  mLinkConfig.clear();
  mChannelConfig.clear();
  mH100Config.clear();
  mE1475AFWConfig.clear();
  mE1475BFWConfig.clear();
  mFXO93FWConfig.clear();
  mGSM29FWConfig.clear();
  mGSMUSBFWConfig.clear();
  mFirmwareFetched.clear();
}

// The size comes from the object number, so record must point to the structure that belongs to
// that object.
bool Fetch(int device, int object, void* record) {
  return q9rGetDeviceConfig(device, object, record, q9rGetStructSize(0, object)) == zsSuccess;
}

// The first required fetch that fails ends the build and leaves the vectors partly filled;
// q9rConfigMirror then empties them.
bool Build() {
  if (!Fetch(0, zsoAPI, &mAPIConfig)) return false;
  const int count = gDevCount.load();
  if (count <= 0) return false;
  mDeviceConfig.assign(count, Q9R_DEVICE_CONFIG());
  mLinkConfig.assign(count, {});
  mChannelConfig.assign(count, {});
  // resize is used here because assign would have to copy a unique_ptr.
  mH100Config.resize(count);
  mE1475AFWConfig.assign(count, Q9R_DSP_CONFIG());
  mE1475BFWConfig.assign(count, Q9R_AUDIO_DSP_CONFIG());
  mFXO93FWConfig.assign(count, Q9R_AUDIO_DSP_CONFIG());
  mGSM29FWConfig.assign(count, Q9R_AUDIO_DSP_CONFIG());
  mGSMUSBFWConfig.assign(count, Q9R_AUDIO_DSP_CONFIG());
  mFirmwareFetched.assign(count, 0);
  for (int d = 0; d < count; ++d) {
    if (!Fetch(d, zsoDevice, &mDeviceConfig[d])) return false;
    const int type = ClientDeviceType(d);
    for (int object : FirmwareObjects(type)) {
      if (!Fetch(d, object, FirmwareSlot(d, object))) return false;
      // For object 130 the shift is 2, so bit value 4 is set. The reader tests the same bit to
      // tell a fetched record from one merely default-filled.
      mFirmwareFetched[d] |= 1u << (object - zsoFirmware);
    }
    // The count comes from the device record fetched above, so that fetch has to stay first. A
    // count out of range gives an empty list instead of a failure: 8 links are fetched, 9 are
    // treated as none.
    const int links = mDeviceConfig[d].LinkCount;
    mLinkConfig[d].assign(links > 0 && links <= kMaxLinks ? links : 0, Q9R_LINK_CONFIG());
    for (size_t l = 0; l < mLinkConfig[d].size(); ++l)
      if (!Fetch(d, zsoLink + static_cast<int>(l), &mLinkConfig[d][l])) return false;
    const int channels = mDeviceConfig[d].ChannelCount;
    mChannelConfig[d].assign(channels > 0 && channels <= kMaxChannels ? channels : 0, Q9R_CHANNEL_CONFIG());
    for (size_t c = 0; c < mChannelConfig[d].size(); ++c)
      if (!Fetch(d, zsoChannel + static_cast<int>(c), &mChannelConfig[d][c])) return false;
    if (!HasH100(type)) continue;
    // The parentheses zero the block, which makes every set entry false before the first fetch.
    ZH100Block* block = new ZH100Block();
    mH100Config[d].reset(block);
    // The scanned cells may fail: a failed one stays unset.
    for (int k = 0; k < kH100Scanned; ++k) block->set[k] = Fetch(d, kH100First + k, &block->cell[k]);
    // These cells are required, unlike the scanned ones. Cell 21, for instance, is object 533.
    for (int k = 20; k < kH100Cells; ++k) {
      if (!Fetch(d, kH100Tail + k - 20, &block->cell[k])) return false;
      block->set[k] = true;
    }
  }
  return true;
}

}  // namespace

bool q9rConfigMirror() {
  Clear();
  if (Build()) return true;
  Clear();
  return false;
}

// Any answer but zsSuccess leaves record untouched. The API record belongs to no device, so it is
// matched before device is checked; the later branches index by device and rely on that check.
int q9rGetMirroredDeviceConfig(int device, int object, void* record, int size) {
  const void* from = nullptr;
  const int count = static_cast<int>(mDeviceConfig.size());
  if (object == zsoAPI) {
    from = &mAPIConfig;
  } else if (device < 0 || device >= count) {
    return zsInvalidParams;
  } else if (object >= zsoDevice && object <= zsoDevice + count) {
    from = &mDeviceConfig[device];
  } else if (object >= 0 && object < static_cast<int>(mLinkConfig[device].size())) {
    from = &mLinkConfig[device][object];
  } else if (object >= zsoChannel && object - zsoChannel < static_cast<int>(mChannelConfig[device].size())) {
    from = &mChannelConfig[device][object - zsoChannel];
  } else if (object >= 128 && object <= 132) {
    // A kind of firmware record not fetched for this device is asked from
    // the daemon.
    if (!(mFirmwareFetched[device] & (1u << (object - zsoFirmware)))) return zsInvalidParams;
    from = FirmwareSlot(device, object);
  } else if (object >= zsoH100 && object <= 767) {
    const ZH100Block* block = mH100Config[device].get();
    const int cell = object - zsoH100;
    // Object 533 gives cell 21 and is answered; object 526 gives cell 14, which is never set, and
    // is refused.
    if (!block || cell >= kH100Cells || !block->set[cell]) return zsInvalidParams;
    from = &block->cell[cell];
  } else {
    return zsInvalidParams;
  }
  // The caller's size alone decides how much is copied, so it must exceed neither the record
  // chosen above nor the room at record.
  memcpy(record, from, static_cast<size_t>(size));
  return zsSuccess;
}

void DeleteConfigMirror() {
  if (!ConfigMirrorReady.load()) return;
  ConfigMirrorReady.store(false);
  Clear();
}
