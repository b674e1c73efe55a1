// Link configuration of an E1-family board: reads the board file's general
// and link sections and the CT-bus entries of zsystem.cfg, decides the
// board's CT-bus role and builds and sends the configuration messages
// (per link 0x22, 0x2A, 0x2B, 0x20, 0x21 and a delayed CRC4 message; the
// CT-bus block of fifteen 'P' messages).
#pragma once

#include <stdint.h>

#include "Q9RConfigReader.h"
#include "q9r.h"

class ZDevice;
class ZSystemConfig;
struct ZLink;

enum ZE1ConfigType {
  zectLink0 = 0,
  zectLink1 = 1,
  zectCommon = 2,
  zectAll = 3,
  zectCTbus = 4,
};

// A section reader that entries can be appended to line by line.
class ZE1SectionReader : public Q9RConfigReader {
 public:
  void Append(const char* key, int keyLength, const char* value, int valueLength) {
    AddItem(key, keyLength, value, valueLength);
  }
  void WarnLongLine(int lineNumber) { WarnOverLong(lineNumber); }
};

class ZE1Config {
 public:
  ZE1Config();
  ~ZE1Config();
  ZE1Config(const ZE1Config&) = delete;
  ZE1Config& operator=(const ZE1Config&) = delete;

  // Decides the CT-bus role and loads the board file sections.
  void Load(ZDevice* device, ZE1ConfigType type);
  // Builds and sends the messages of one type.
  void Send(ZDevice* device, ZE1ConfigType type);
  // The link's signalling by its Sinalizacao text; links other than 0 and
  // 1 are inactive.
  ZSignaling GetSignaling(int link);
  int GetEchoLocation(ZDevice* device);
  bool GetZ2E1AdditionalVoIP(ZDevice* device);
  int GetCtBusRole() const { return mCtBusRole; }
  bool IsCtBusListed() const { return mCtBusListed; }
  Q9RConfigReader* GetGeneralReader() { return &mGeneral; }
  // The section reader of link 0 or 1; null for other links.
  Q9RConfigReader* GetLinkReader(int link);

  // Adds the entries of one section of a file to a reader.
  void LoadSection(const char* path, const char* section, ZE1SectionReader* reader);
  void LoadFile(const char* path, Q9RConfigReader* reader);

  // Parameter bytes of one link message (after code and link); the whole
  // message length, 0 for none.
  int MakeCommand22(ZE1ConfigType link, uint8_t* params);
  int MakeCommand2A(ZE1ConfigType link, uint8_t* params);
  int MakeCommand2B(ZE1ConfigType link, uint8_t* params);
  int MakeCommand20(ZE1ConfigType link, uint8_t* params);
  int MakeCommand21(ZE1ConfigType link, uint8_t* params);
  // The 15 CT-bus values; 3, the length of each 'P' message.
  int MakeCommand50(uint8_t* values);

  // Sends a message to DSP 1 (codes 0x33, 0x34) or DSP 0; length 0 sends
  // nothing.
  void Send(const uint8_t* message, int length);
  // Timer callback of the CRC4 message; its context is the value of
  // CRC4Context (nothing to free when the timer service drops it).
  static void SendCRC4ConfigCallBack(void* context);
  static void* CRC4Context(int device, int dsp, int link, bool crc4);

  // Reads one section of a file line by line into reader: lines starting
  // with '#' and empty lines are skipped, a header must end in ']', and the
  // values keep everything before the line end ("\n" or "\r\n").
  // Errors raise ZException (device, code 6) with the path in the texts.
  enum ZSectionResult { zsrLoaded, zsrNotOpened };
  static ZSectionResult ReadSection(const char* path, const char* section, ZE1SectionReader* reader,
                                    int device, const char* invalidSection, const char* readError);

  // Class-wide: some board is listed on the CT-bus.
  static bool& CTbusActive;
  // Device index of the board that took the CT-bus master role; -1 none.
  static int MasterDevId;

 private:
  void CopyDevice(ZDevice* device);
  void SendLink(ZDevice* device, int link);
  ZLink* Link(int link);
  ZE1SectionReader* Reader(int link);
  void Warn(const char* format, ...) TARVO_PRINTF(2, 3);

  int mCtBusRole;
  ZE1SectionReader mGeneral;
  ZE1SectionReader* mLinkReaders[2];
  ZSignaling mSignaling[2];
  char mSerial[12];
  int mDeviceIndex;
  ZSystemConfig* mSystemConfig;
  bool mCtBusListed;
  // The device of the running Load or Send.
  ZDevice* mDevice;
};
