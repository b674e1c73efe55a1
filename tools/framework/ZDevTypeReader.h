// The parser behind ZDevType::get_device_type: lines "serial=type" read from
// in; the type of the first line for serial, else detected.
#pragma once

#include <istream>

#include "q9r.h"

ZDeviceType ReadDeviceType(std::istream& in, int serial, ZDeviceType detected);
