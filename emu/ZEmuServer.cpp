#include "ZEmuServer.h"

namespace zemu {

Server::Server(Core* core, const std::string& controlPath)
    : SocketLoop(kMaxMessage),
      mCore(core),
      mControlPath(controlPath.empty() ? RootedPath("/dev/tarvo/zboard-emu.ctl") : controlPath) {}

Server::~Server() { Stop(); }

bool Server::Bind(std::string* error) {
  for (int i = 0; i < mCore->BoardCount(); ++i) {
    const BoardConfig& b = mCore->BoardAt(i);
    if (!Listen(NodePath(b.family, b.node), i, error)) {
      Close();
      return false;
    }
  }
  if (!Listen(mControlPath, -1, error)) {
    Close();
    return false;
  }
  return true;
}

bool Server::Start(std::string* error) {
  if (!Bind(error)) return false;
  StartThread();
  return true;
}

// Board messages go to the core, text lines of the control socket (board
// -1) to its control commands.
std::vector<uint8_t> Server::Answer(int board, ConnectionState*, const uint8_t* data, size_t size, bool oversize) {
  if (oversize) {
    Reply r;
    r.result = -1;
    r.error = EMSGSIZE;
    return EncodeReply(r);
  }
  if (board < 0) {
    std::string answer = mCore->Control(std::string(reinterpret_cast<const char*>(data), size));
    return std::vector<uint8_t>(answer.begin(), answer.end());
  }
  return mCore->HandleMessage(board, data, size);
}

}  // namespace zemu
