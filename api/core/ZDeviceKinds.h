// Device classes by board type. Each device family registers its classes;
// discovery creates a board's device through the factory of its bus and type.
#pragma once

class ZDevice;

struct ZDeviceKindArgs {
  int busType;                 // bridge bus type: 0 PCI, 1 USB
  int type;                    // device type, after simulation
  int subType;
  int serial;                  // board serial number
  const unsigned char* image;  // identification image
  int imageSize;
  int layout;                  // identification record layout
};

// Returns a new device, or throws ZException* (code 6) to refuse the board.
typedef ZDevice* (*ZDeviceFactory)(const ZDeviceKindArgs& args);

class ZDeviceKinds {
 public:
  // Replaces any factory registered before for bus and type.
  static void Register(int busType, int type, ZDeviceFactory factory);
  static void Unregister(int busType, int type);
  // Null when no family registered the type.
  static ZDeviceFactory Find(int busType, int type);
  // Registers the classes of every device family built into the library
  // (one line per family); q9rStart calls it before discovery.
  static void RegisterBuiltIn();
};
