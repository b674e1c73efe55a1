// The devices of the process, by index, in the order they were added, and
// the discovery that turns the boards of the bridges into devices.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "ZConfigReader.h"

class ZBridge;
class ZDevice;
class ZLinkMonitor;
class ZList;
class ZSystemConfig;

// "devtypes.cfg": serial=type lines; silent warnings, errors raise
// ZException code 6.
class ZDevTypesConfig : public ZConfigReader {
 protected:
  [[noreturn]] void ThrowException(const char* text) override;
  void ThrowWarning(const char*) override {}
  void FreeException(ZBaseException* e) override;
};

// Settings the SIP stack is started with.
struct ZVoIPSettings {
  const char* Interface;  // null for none
  const char* Proxy;
  int ListenPort;
  int MinRtp;
  int MaxRtp;
  int PacketSize;
  int PacketSize8;        // rounded down to a multiple of 8
  int PayloadTypes[6];
  int PayloadCount;
};

class ZDeviceList {
 public:
  // capacity: one slot per board the bridges found.
  explicit ZDeviceList(int capacity);
  // Discovery over the bridge list (PCI bridge first): reads the system
  // configuration (zvoip.cfg only when voip) and devtypes.cfg.
  ZDeviceList(ZList* bridges, bool voip);
  // Stops every device in list order and deletes it.
  virtual ~ZDeviceList();
  ZDeviceList(const ZDeviceList&) = delete;
  ZDeviceList& operator=(const ZDeviceList&) = delete;

  int Count() const { return mCount.load(); }
  int Capacity() const { return mCapacity; }
  // The device at index, or null.
  ZDevice* Get(int index) const;
  // Takes ownership; false when the list is full.
  bool Add(ZDevice* device);
  // Brings a device added to the list into service on its bridge:
  // SetBridge, CheckDspInitialization, InitializeChannels, StartOperation,
  // SendConfig. Errors propagate as ZException*.
  void StartDevice(ZDevice* device, ZBridge* bridge);

  // Creates and starts a device for every board of the bridges; returns
  // the device count. Raises ZException* or ZBaseException*; the devices
  // created so far stay in the list.
  int AddDevices();
  // Decides type and sub-type of one board (simulation of devtypes.cfg
  // applied to the image).
  void CreateDeviceType(uint8_t* image, int* type, int* subType, int layout);
  void CheckConfigCTbus();
  void CheckForAlternativeCTBusMaster();
  // RTP payload types of up to six entries of a Codecs list.
  static int ParseCodecs(const char* list, int* types);
  // The SIP settings of the system configuration.
  void ReadVoIPSettings(ZVoIPSettings* settings);

  // The device whose interrupt loop ticks the timers and LEDs of all
  // devices: the first one, in list order, that starts an interrupt-kind
  // interface. It stays appointed.
  void AppointTimerSource(ZDevice* device);
  ZDevice* GetTimerSource() const { return mTimerSource.load(); }

  void SetSystemConfig(ZSystemConfig* config);
  ZSystemConfig* GetSysCfg() const { return mSystemConfig.get(); }
  int GetFirstPciDevice() const { return mFirstPciDevice; }
  unsigned int GetStartTick() const { return mStartTick; }
  // Set by discovery; lists built without it (fuzz targets) set it here.
  void SetStartTick(unsigned int tick) { mStartTick = tick; }

 private:
  struct BoardObject {
    ZBridge* Bridge;
    void* Object;
  };
  ZDevice* CreateDevice(ZBridge* bridge, const uint8_t* image, int imageSize, int layout, int type,
                        int subType);
  ZDevice* FindByName(const char* name) const;

  std::unique_ptr<std::atomic<ZDevice*>[]> mDevices;
  int mCapacity;
  std::atomic<int> mCount;
  std::atomic<ZDevice*> mTimerSource;
  std::unique_ptr<ZSystemConfig> mSystemConfig;
  ZList* mBridges = nullptr;
  ZDevTypesConfig mDevTypes;
  int mFirstPciDevice = -1;
  unsigned int mStartTick = 0;
  std::vector<BoardObject> mBoardObjects;  // claimed by discovery, freed last
  ZLinkMonitor* mLinkMonitor = nullptr;  // created at the end of discovery
};
