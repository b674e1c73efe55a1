/*
 * Hands out a newly allocated ZATBridge as a ZBridge.
 */
#include "ZUsbBridge.h"

#include "ZATBridge.h"

ZBridge* CreateUsbBridge() { return new ZATBridge(); }
