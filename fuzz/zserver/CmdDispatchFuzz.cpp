// The daemon's reading of a client's request stream: any bytes through a
// client thread's dispatch, over a recording stand-in for the q9r calls.
// The first byte chooses the peer: root, or another user whose file names
// are checked.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ApiStandIn.h"
#include "ZCmdThread.h"
#include "ZServerModule.h"
#include "ZServerSocket.h"

namespace {

TServerModule* Module() {
  static TServerModule* module = [] {
    zserver_test::ApiStandIn::Get().Install();
    TServerModule* m = new TServerModule(nullptr);
    m->CreateTables();
    m->SetActive(true);
    return m;
  }();
  return module;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TServerModule* module = Module();
  zserver_test::ApiStandIn::Get().Clear();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const int room = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  // The whole stream, then its end: no read waits for more.
  size_t sent = 0;
  while (sent < size - 1) {
    const ssize_t n = send(pair[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);
  const uid_t peer = (data[0] & 1) ? 65534 : 0;
  ZServerSocket* commands = module->GetCommandListener()->GetServer();
  ZCmdThread* thread = new ZCmdThread(module, new TServerClientWinSocket(pair[0], commands, peer, 1));
  thread->Execute();
  delete thread;
  close(pair[1]);
  return 0;
}
