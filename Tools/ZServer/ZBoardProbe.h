// What the daemon watches while it waits for boards: the board driver's
// nodes and the USB boards on the buses, looked at without opening or
// addressing any of them.
#pragma once

#include <string>

namespace ZBoardProbe {

// One word per node present ("zpci9030_0") and per USB board on a bus
// ("usb:001/004"); empty when there is none.
std::string Signature();

}  // namespace ZBoardProbe
