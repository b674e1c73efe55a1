// Identification record library: reads a board's identification record out
// of its EEPROM (or microcontroller) image and, for board simulation,
// rewrites its resources and channel counts. Loaded by name ("zva.so",
// "libzva.so"); errors leave the library as ZBaseException.
#pragma once

#include <stdint.h>

#include "TarvoExport.h"

// Image layouts.
enum ZVPD_Device_Type { zvpdPci9030 = 2, zvpdPex8311 = 4, zvpdUsb = 8, zvpdUsb2 = 22 };

extern "C" {
TARVO_EXPORT int zva2GetInternalSize(int layout);
TARVO_EXPORT int zva2GetDiffExtraSize(int layout);
TARVO_EXPORT int zva2GetVer(int layout, const uint8_t* image);
TARVO_EXPORT int zva2GetBoardType(int layout, const uint8_t* image);
TARVO_EXPORT int zva2GetBoardSubType(int layout, const uint8_t* image);
TARVO_EXPORT int zva2GetBoardVersion(int layout, const uint8_t* image);
TARVO_EXPORT int zva2GetYear(int layout, const uint8_t* image);
TARVO_EXPORT int zva2GetSerial(int layout, const uint8_t* image);
TARVO_EXPORT int zva2GetResources(int layout, const uint8_t* image);
TARVO_EXPORT int zva2GetChannelCount(int layout, const uint8_t* image, int link);
TARVO_EXPORT int zva2GetLinkCount(int layout, const uint8_t* image);
TARVO_EXPORT int zva2GetCheck(int layout, const uint8_t* image);
TARVO_EXPORT void zva2MaskResources(int layout, uint8_t* image, const uint8_t* resources,
                                    const uint8_t* channels);

TARVO_EXPORT int zvaGetVer(const uint8_t* image);
TARVO_EXPORT int zvaGetBoardType(const uint8_t* image);
TARVO_EXPORT int zvaGetBoardSubType(const uint8_t* image);
TARVO_EXPORT int zvaGetBoardVersion(const uint8_t* image);
TARVO_EXPORT int zvaGetYear(const uint8_t* image);
TARVO_EXPORT int zvaGetSerial(const uint8_t* image);
TARVO_EXPORT int zvaGetResources(const uint8_t* image);
TARVO_EXPORT int zvaGetChannelCount(const uint8_t* image, uint8_t link);
TARVO_EXPORT int zvaGetLinkCount(const uint8_t* image);
TARVO_EXPORT int zvaGetCheck(const uint8_t* image);
TARVO_EXPORT void zvaMaskResources(uint8_t* image, const uint8_t* resources, const uint8_t* channels);
}
