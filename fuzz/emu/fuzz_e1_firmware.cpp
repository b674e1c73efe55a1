// Command blocks, clock steps and control lines against two cabled E1
// boards: nothing may crash, whatever the host sends.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ZEmuE1Firmware.h"

// Builds a fresh two-board network for each input and plays the bytes as steps: bit 0 of op picks
// the board, bits 1 and 2 the action, and n is a payload length or a time step. After each step
// the chosen board's exchange and status calls run too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zemu::E1Network net;
  net.AddBoard(2);
  net.AddBoard(1);
  net.Plug(zemu::LinkEnd(0, 0), zemu::LinkEnd(1, 0));
  net.Plug(zemu::LinkEnd(0, 1), zemu::LinkEnd(0, 1));
  size_t pos = 0;
  while (pos + 2 <= size) {
    uint8_t op = data[pos], n = data[pos + 1];
    pos += 2;
    // Cut to what remains: n = 200 with 5 bytes left gives 5, so pos never passes size.
    size_t len = n < size - pos ? n : size - pos;
    zemu::E1Firmware& b = net.Board(op & 1);
    switch ((op >> 1) & 3) {
      case 0:
        b.Block((op >> 3) & 1, data + pos, static_cast<int>(len));
        pos += len;
        break;
      case 1:
        net.Advance(n * 100u);
        break;
      case 2:
        net.Control(std::string(reinterpret_cast<const char*>(data + pos), len));
        pos += len;
        break;
      default:
        b.HostRestart();
        break;
    }
    b.Exchange(0);
    b.Exchange(1);
    b.StatusArea();
  }
  net.Advance(60000);
  return 0;
}
