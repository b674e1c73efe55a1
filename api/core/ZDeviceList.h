// The devices of the process, by index, in the order they were added.
#pragma once

#include <atomic>
#include <memory>

class ZBridge;
class ZDevice;
class ZSystemConfig;

class ZDeviceList {
 public:
  // capacity: one slot per board the bridges found.
  explicit ZDeviceList(int capacity);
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

  // The device whose interrupt loop ticks the timers and LEDs of all
  // devices: the first one, in list order, that starts an interrupt-kind
  // interface. It stays appointed.
  void AppointTimerSource(ZDevice* device);
  ZDevice* GetTimerSource() const { return mTimerSource.load(); }

  void SetSystemConfig(ZSystemConfig* config);
  ZSystemConfig* GetSysCfg() const { return mSystemConfig.get(); }

 private:
  std::unique_ptr<std::atomic<ZDevice*>[]> mDevices;
  int mCapacity;
  std::atomic<int> mCount;
  std::atomic<ZDevice*> mTimerSource;
  std::unique_ptr<ZSystemConfig> mSystemConfig;
};
