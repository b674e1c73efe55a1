// PLX access layer: the PLX programming interface's operations and
// records, carried out with requests of the board driver's nodes. One
// process-wide board table, built once.
#pragma once

#include <stdint.h>

// The values have gaps, so a new member needs its own explicit number; without one it takes the
// previous value plus one. Success is 512 and not zero, so every status converts to true: compare
// a result with ApiSuccess instead of testing it as a condition.
enum _PLX_STATUS {
  ApiSuccess = 512,
  ApiFailed = 513,
  ApiNullParam = 514,
  ApiUnsupportedFunction = 515,
  ApiNoActiveDriver = 516,
  ApiInvalidOffset = 522,
  ApiInvalidDeviceInfo = 528,
  ApiInvalidDevice = 531,
  ApiWaitTimeout = 532,
  ApiDmaDone = 535,
};
typedef _PLX_STATUS PLX_STATUS;

// Each value is the power of two of the access width in bytes: 1 << BitSize32 is 1 << 2, or 4
// bytes, and BitSize64 gives 8.
enum _PLX_ACCESS_TYPE { BitSize8 = 0, BitSize16 = 1, BitSize32 = 2, BitSize64 = 3 };
typedef _PLX_ACCESS_TYPE PLX_ACCESS_TYPE;

enum _PLX_DMA_COMMAND { DmaPause = 0, DmaResume = 1, DmaAbort = 2 };
typedef _PLX_DMA_COMMAND PLX_DMA_COMMAND;

const uint32_t kPlxTagValid = 0xC0E99E0C;
const uint32_t kPlxTagInvalid = 0xDDDDDDDD;

// Selects a board; the caller owns it.
struct _PLX_DEVICE_KEY {
  uint32_t IsValidTag;
  uint8_t bus;
  uint8_t slot;
  uint16_t VendorId;
  uint16_t DeviceId;
  uint16_t SubVendorId;
  uint16_t SubDeviceId;
  uint8_t Copied;      // copied into the object by PlxPci_DeviceOpen
  uint8_t BoardIndex;
  uint8_t NodeNumber;
};
typedef _PLX_DEVICE_KEY PLX_DEVICE_KEY;
// The members take 4 + 2 + 8 + 3 = 17 bytes, and the 4-byte alignment of the tag pads them to 20.
// Up to three more bytes at the end would go unnoticed by this check, while a fourth fails to
// compile.
static_assert(sizeof(_PLX_DEVICE_KEY) == 20, "_PLX_DEVICE_KEY layout");

// An opened board; allocated by the caller, filled by PlxPci_DeviceOpen.
struct _PLX_DEVICE_OBJECT {
  uint32_t IsValidTag;
  // This member separates the tag from the ids, so the object has another layout than the key
  // although member names repeat. Copy between the two member by member, not as one block.
  void* Pointer;  // always null
  uint16_t VendorId;
  uint16_t DeviceId;
  uint16_t SubVendorId;
  uint16_t SubDeviceId;
  uint8_t Copied;
  uint8_t BoardIndex;
  uint8_t NodeNumber;
  // Signed so that -1 stays apart from real indexes; in the unsigned byte of BoardIndex, -1 would
  // read back as 255.
  int32_t OpenIndex;  // board index while open, -1 after close
  uint32_t ChipType;
  uint8_t Revision;
};
typedef _PLX_DEVICE_OBJECT PLX_DEVICE_OBJECT;

// Interrupt sources; never sent to the driver.
struct _PLX_INTERRUPT {
  // No source has an initialiser, so a record on the stack must be cleared before single sources
  // are set; otherwise the remaining bytes hold indeterminate values.
  uint8_t LocalToPci1;
  uint8_t LocalToPci2;
  uint8_t DmaChannel0;
  uint8_t DmaChannel1;
  uint8_t Extra;
  uint8_t PciMain;
};
typedef _PLX_INTERRUPT PLX_INTERRUPT;

// Passed to registration, wait, status and cancel alike. The event code is its only member, so it
// is all these calls can learn from the record about which registration is meant.
struct _PLX_NOTIFY_OBJECT {
  uint32_t EventCode;  // 0 to 4
};
typedef _PLX_NOTIFY_OBJECT PLX_NOTIFY_OBJECT;

struct _PLX_DMA_PROP {
  uint8_t Width;       // 2-bit value
  uint8_t WaitStates;  // 4-bit value
  // One flag per DMA mode bit.
  uint8_t Bit5, Bit6, Bit7, Bit8, Bit11, Bit12, Bit13, Bit14, Bit15, Bit16, Bit19, Bit20, Bit21;
};
typedef _PLX_DMA_PROP PLX_DMA_PROP;

struct _PLX_DMA_PARAMS {
  // An integer and not a pointer, so its size is the same for 32-bit and 64-bit callers; a buffer
  // address needs an explicit conversion, usually through uintptr_t.
  uint64_t UserVa;     // user buffer address
  uint32_t LocalAddr;  // board-local address
  uint32_t ByteCount;
  uint8_t LocalToPci;  // set: board to host
};
typedef _PLX_DMA_PARAMS PLX_DMA_PARAMS;

// The operations are static and share one table. A key goes to PlxPci_DeviceOpen, which fills the
// object that later calls take, and PlxPci_DeviceClose ends the object's use.
class ZPlxAPI {
 public:
  // Twice kNodesPerFamily. Indexes 0 to 39 fit the uint8_t BoardIndex of key and object; beyond
  // 256 boards those members would have to grow.
  static const int kMaxBoards = 40;
  static const int kNodesPerFamily = 20;

  // Builds the board table once; later calls return at once.
  static void Initialize();
  // Closes every node and forgets the table, so the next call builds it
  // again (tests only: the system never rebuilds it).
  static void Reset();
  // Number of boards in the table (builds it when not yet built).
  static int BoardCount();

  // n is one byte wide: enough for 40 boards, but a wider counter is cut modulo 256, so 256
  // arrives as 0.
  static PLX_STATUS PlxPci_DeviceFind(PLX_DEVICE_KEY* key, uint8_t n);
  static PLX_STATUS PlxPci_DeviceOpen(PLX_DEVICE_KEY* key, PLX_DEVICE_OBJECT* object);
  static PLX_STATUS PlxPci_DeviceClose(PLX_DEVICE_OBJECT* object);
  static PLX_STATUS PlxPci_ChipTypeGet(PLX_DEVICE_OBJECT* object, uint32_t* chip, uint8_t* revision);
  static PLX_STATUS PlxPci_DeviceReset(PLX_DEVICE_OBJECT* object);
  static PLX_STATUS PlxPci_DriverVersion(PLX_DEVICE_OBJECT* object, uint8_t* major, uint8_t* minor,
                                         uint8_t* revision);
  static PLX_STATUS PlxPci_ApiVersion(uint8_t* major, uint8_t* minor, uint8_t* revision);

  // The return value is the register word itself, and any 32-bit pattern, 0xFFFFFFFF included, can
  // be data. Only status tells a failure from a value.
  static uint32_t PlxPci_PlxRegisterRead(PLX_DEVICE_OBJECT* object, uint16_t offset, PLX_STATUS* status);
  static PLX_STATUS PlxPci_PlxRegisterWrite(PLX_DEVICE_OBJECT* object, uint16_t offset, uint32_t value);
  static uint32_t PlxPci_PciRegisterReadFast(PLX_DEVICE_OBJECT* object, uint16_t offset, PLX_STATUS* status);
  static PLX_STATUS PlxPci_PciRegisterWriteFast(PLX_DEVICE_OBJECT* object, uint16_t offset, uint32_t value);
  static uint32_t PlxPci_PciRegisterRead(uint8_t bus, uint8_t slot, uint8_t function, uint16_t offset,
                                         PLX_STATUS* status);
  static PLX_STATUS PlxPci_PciRegisterWrite(uint8_t bus, uint8_t slot, uint8_t function, uint16_t offset,
                                            uint32_t value);
  static PLX_STATUS PlxPci_PciBarSpaceRead(PLX_DEVICE_OBJECT* object, uint8_t bar, uint32_t offset, void* buffer,
                                           uint32_t bytes, PLX_ACCESS_TYPE type, int8_t ignored);
  static PLX_STATUS PlxPci_PciBarSpaceWrite(PLX_DEVICE_OBJECT* object, uint8_t bar, uint32_t offset,
                                            void* buffer, uint32_t bytes, PLX_ACCESS_TYPE type, int8_t ignored);
  static PLX_STATUS PlxPci_EepromReadByOffset(PLX_DEVICE_OBJECT* object, uint16_t offset, uint32_t* value);
  // The bool carries the answer and status the outcome of the query, so read status before taking
  // false to mean that no EEPROM is there.
  static bool PlxPci_EepromPresent(PLX_DEVICE_OBJECT* object, PLX_STATUS* status);
  static bool PlxPci_EepromProbe(PLX_DEVICE_OBJECT* object, PLX_STATUS* status);

  static PLX_STATUS PlxPci_InterruptEnable(PLX_DEVICE_OBJECT* object, PLX_INTERRUPT* sources);
  static PLX_STATUS PlxPci_InterruptDisable(PLX_DEVICE_OBJECT* object, PLX_INTERRUPT* sources);
  static PLX_STATUS PlxPci_NotificationRegisterFor(PLX_DEVICE_OBJECT* object, PLX_INTERRUPT* sources,
                                                   PLX_NOTIFY_OBJECT* notify);
  static PLX_STATUS PlxPci_NotificationWait(PLX_DEVICE_OBJECT* object, PLX_NOTIFY_OBJECT* notify,
                                            uint64_t timeoutMs);
  static PLX_STATUS PlxPci_NotificationCancel(PLX_DEVICE_OBJECT* object, PLX_NOTIFY_OBJECT* notify);
  static PLX_STATUS PlxPci_NotificationStatus(PLX_DEVICE_OBJECT* object, PLX_NOTIFY_OBJECT* notify,
                                              PLX_INTERRUPT* out);

  static PLX_STATUS PlxPci_DmaChannelOpen(PLX_DEVICE_OBJECT* object, uint8_t channel, PLX_DMA_PROP* prop);
  static PLX_STATUS PlxPci_DmaChannelClose(PLX_DEVICE_OBJECT* object, uint8_t channel);
  static PLX_STATUS PlxPci_DmaControl(PLX_DEVICE_OBJECT* object, uint8_t channel, PLX_DMA_COMMAND command);
  static PLX_STATUS PlxPci_DmaTransferUserBuffer(PLX_DEVICE_OBJECT* object, uint8_t channel,
                                                 PLX_DMA_PARAMS* params, uint64_t timeoutMs);
  static PLX_STATUS PlxPci_DmaStatus(PLX_DEVICE_OBJECT* object, uint8_t channel);
  // DMA mode word of the channel properties.
  static uint32_t DmaModeWord(const PLX_DMA_PROP* prop);

  // Present for completeness; they do not reach the driver.
  static PLX_STATUS PlxPci_EepromWriteByOffset(PLX_DEVICE_OBJECT* object, uint16_t offset, uint32_t value);
  static PLX_STATUS PlxPci_PciBarProperties(PLX_DEVICE_OBJECT* object, uint8_t bar, void* properties);
  static PLX_STATUS PlxPci_PciBarMap(PLX_DEVICE_OBJECT* object, uint8_t bar, void** va);
  static PLX_STATUS PlxPci_PciBarUnmap(PLX_DEVICE_OBJECT* object, void** va);
  static PLX_STATUS PlxPci_IoPortRead(PLX_DEVICE_OBJECT* object, uint64_t port, void* buffer, uint32_t bytes,
                                      PLX_ACCESS_TYPE type);
  static PLX_STATUS PlxPci_IoPortWrite(PLX_DEVICE_OBJECT* object, uint64_t port, void* buffer, uint32_t bytes,
                                       PLX_ACCESS_TYPE type);
  static uint32_t PlxPci_PciRegisterRead_Unsupported(uint8_t bus, uint8_t slot, uint8_t function,
                                                     uint16_t offset, PLX_STATUS* status);
  // The offset is 32 bits wide here but 16 in PlxPci_PlxRegisterRead, where 0x10004 would be cut
  // to 0x0004.
  static uint32_t PlxPci_PlxMappedRegisterRead(PLX_DEVICE_OBJECT* object, uint32_t offset, PLX_STATUS* status);
  // Not offered: 515.
  static PLX_STATUS PlxPci_DriverProperties(...);
  // The bare ellipsis accepts any argument list, so the compiler does not check calls to these.
  // Giving one a working body means giving it real parameters first, since va_start needs a named
  // parameter to start from.
  static PLX_STATUS PlxPci_ChipTypeSet(...);
  static PLX_STATUS PlxPci_GetPortProperties(...);
  static PLX_STATUS PlxPci_PciRegisterWrite_Unsupported(...);
  static PLX_STATUS PlxPci_PlxMappedRegisterWrite(...);
  static PLX_STATUS PlxPci_PhysicalMemoryAllocate(...);
  static PLX_STATUS PlxPci_PhysicalMemoryFree(...);
  static PLX_STATUS PlxPci_PhysicalMemoryMap(...);
  static PLX_STATUS PlxPci_PhysicalMemoryUnmap(...);
  static PLX_STATUS PlxPci_CommonBufferProperties(...);
  static PLX_STATUS PlxPci_CommonBufferMap(...);
  static PLX_STATUS PlxPci_CommonBufferUnmap(...);
  static PLX_STATUS PlxPci_EepromSetAddressWidth(...);
  static PLX_STATUS PlxPci_EepromCrcUpdate(...);
  static PLX_STATUS PlxPci_EepromCrcGet(...);
  static PLX_STATUS PlxPci_EepromReadByOffset_16(...);
  static PLX_STATUS PlxPci_EepromWriteByOffset_16(...);
  static PLX_STATUS PlxPci_VpdRead(...);
  static PLX_STATUS PlxPci_VpdWrite(...);
  static PLX_STATUS PlxPci_DmaTransferBlock(...);
  static PLX_STATUS PlxPci_PerformanceInitializeProperties(...);
  static PLX_STATUS PlxPci_PerformanceMonitorControl(...);
  static PLX_STATUS PlxPci_PerformanceGetCounters(...);
  static PLX_STATUS PlxPci_PerformanceCalcStatistics(...);
  static PLX_STATUS PlxPci_PerformanceOpen(...);
  static PLX_STATUS PlxPci_PerformanceClose(...);
  static PLX_STATUS PlxPci_PerformanceStartAndGetCounterValues(...);
  static PLX_STATUS PlxPci_PerformanceGetStatistics(...);
};
