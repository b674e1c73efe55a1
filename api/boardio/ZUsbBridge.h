// The USB bridge that q9rStart creates.
#pragma once

class ZBridge;

ZBridge* CreateUsbBridge();
