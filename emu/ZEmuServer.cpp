/*
 * Turns messages from the socket loop into calls on the core and sends back the results. The tag a
 * listener was bound with decides how Serve treats its messages: as board requests, control text
 * or link frames. A wait the core does not settle at once is parked in mWaits, and AfterServe, run
 * at the end of a loop round, answers those that are settled or out of time. TimeoutMs bounds the
 * loop's sleep to suit, and Opened and Closed keep link peers and parked waits in step with the
 * connections.
 */
#include "ZEmuServer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace zemu {

namespace {

std::vector<uint8_t> Result(int result, uint32_t error = 0, int words = 0, uint64_t word0 = 0) {
  Reply r;
  r.result = result;
  r.error = error;
  r.wordCount = words;
  r.words[0] = word0;
  return EncodeReply(r);
}

// Listening tags: boards 0 and up, the control socket -1, the outside
// peers of E1 links -2 and down.
int ExternTag(size_t index) { return -2 - static_cast<int>(index); }
// Inverse of ExternTag: tag -2 gives index 0 and tag -3 gives index 1.
size_t ExternIndex(int tag) { return static_cast<size_t>(-2 - tag); }

}  // namespace

Server::Server(Core* core, const std::string& controlPath)
    : SocketLoop(kMaxMessage),
      mCore(core),
      mControlPath(controlPath.empty() ? RootedPath("/dev/tarvo/zboard-emu.ctl") : controlPath) {}

Server::~Server() {
  // Stopped here rather than left to the base destructor: the loop calls this class's overrides,
  // and Closed uses mWaits and mExternPeers, which no longer exist by then.
  Stop();
  mCore->SetOnSignal(nullptr);
}

// All or nothing: when one socket can't be bound, Close removes those bound before it.
bool Server::Bind(std::string* error) {
  for (int i = 0; i < mCore->BoardCount(); ++i) {
    const BoardConfig& b = mCore->BoardAt(i);
    if (!Listen(NodePath(b.family, b.node), i, error)) {
      Close();
      return false;
    }
  }
  // Outside peers of E1 links: tags -2, -3, ...
  for (size_t i = 0; i < mCore->Externs().size(); ++i)
    if (!Listen(RootedPath(mCore->Externs()[i].second), ExternTag(i), error)) {
      Close();
      return false;
    }
  if (!Listen(mControlPath, -1, error)) {
    Close();
    return false;
  }
  // A latch raised or a wait cancelled from another thread (in-process
  // users of the core) reaches the pending waits.
  mCore->SetOnSignal([this] { Wake(); });
  return true;
}

bool Server::Start(std::string* error) {
  if (!Bind(error)) return false;
  StartThread();
  return true;
}

// Board messages go to the core, text lines of the control socket (board
// -1) to its control commands.
SocketLoop::Answer Server::Serve(int id, int board, ConnectionState*, const uint8_t* data, size_t size,
                                 bool oversize) {
  Answer a;
  if (board <= ExternTag(0)) {
    // One D-channel frame (address, control, information); no answer.
    if (!oversize) mCore->ExternFrame(ExternIndex(board), data, size);
    a.deferred = true;
    return a;
  }
  if (oversize) {
    a.reply = Result(-1, EMSGSIZE);
    return a;
  }
  if (board < 0) {
    std::string answer = mCore->Control(std::string(reinterpret_cast<const char*>(data), size));
    a.reply.assign(answer.begin(), answer.end());
    return a;
  }
  Request r;
  if (DecodeRequest(data, size, &r)) {
    if (r.code & shm::kPosted) {
      // Code 0x80010005 gives DSP 1 and, after the mask below, request code 5.
      const int dsp = static_cast<int>((r.code >> 16) & 0xFF);
      r.code &= 0xFFFF;
      mCore->HandlePosted(board, dsp, r);
      a.deferred = true;  // never answered
      return a;
    }
    // A malformed wait is refused by the core at once.
    if (r.code == 0x7708 && r.wordCount >= 1 && r.words[0] < kEventCount) return BeginWait(id, board, r);
    if (r.code == kMapRequest) {
      size_t bytes = 0;
      const int fd = mCore->SharedFd(board, &bytes);
      // ServeOne closes the descriptor after sending it, so it gets a duplicate and the core's own
      // stays open.
      a.fd = fd >= 0 ? dup(fd) : -1;
      a.reply = a.fd >= 0 ? Result(0, 0, 1, bytes) : Result(-1, ENOTTY);
      return a;
    }
  }
  // Messages that DecodeRequest refused come here too, as raw bytes, so the core decides their
  // reply.
  a.reply = mCore->HandleMessage(board, data, size);
  return a;
}

SocketLoop::Answer Server::BeginWait(int id, int board, const Request& r) {
  Answer a;
  Wait w{id, board, static_cast<int>(r.words[0]), 0, r.wordCount >= 2 && r.words[1] != 0, {}};
  const int result = mCore->BeginWait(board, w.event, &w.ticket);
  if (result != Core::kWaitPending) {
    a.reply = Result(result);
    return a;
  }
  if (w.limited) w.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.words[1]);
  mWaits.push_back(w);
  a.deferred = true;
  return a;
}

void Server::AfterServe() {
  if (mCore->NextTimerMs() == 0) mCore->RunTimers();
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < mWaits.size();) {
    const Wait& w = mWaits[i];
    int result = mCore->CheckWait(w.board, w.event, w.ticket);
    // The core is asked first, so a wait it reports as settled gets that result even when its
    // deadline has passed as well.
    if (result == Core::kWaitPending && w.limited && now >= w.until) {
      mCore->EndWait(w.board, w.event);
      result = 1;  // time-out
    }
    if (result == Core::kWaitPending) {
      ++i;
      continue;
    }
    SendReply(w.connection, result < 0 ? Result(-1, ECANCELED) : Result(result));
    // The next wait moves into slot i, so i stays put. The reply is sent before this because w
    // refers to the erased slot.
    mWaits.erase(mWaits.begin() + static_cast<long>(i));
  }
}

// Takes the nearest of the core's next timer and the deadlines of the limited waits; a negative
// result lets the loop sleep until a socket or Wake rouses it.
int Server::TimeoutMs() {
  int ms = mCore->NextTimerMs();
  const auto now = std::chrono::steady_clock::now();
  for (const Wait& w : mWaits) {
    if (!w.limited) continue;
    // The cast drops the fraction, so one is added: 2.4 ms left gives 3, and the loop does not
    // wake just short of the deadline.
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(w.until - now).count() + 1;
    const int wait = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
    if (ms < 0 || wait < ms) ms = wait;
  }
  return ms;
}

// Refuses a second peer on a link while the first is in mExternPeers; Closed frees the place.
// Boards and the control socket take several connections.
bool Server::Admit(int tag) {
  if (tag > ExternTag(0)) return true;
  for (const auto& p : mExternPeers)
    if (p.second == ExternIndex(tag)) return false;
  return true;
}

void Server::Opened(int id, int tag) {
  if (tag > ExternTag(0)) return;
  mExternPeers[id] = ExternIndex(tag);
  // The callback keeps the connection id, not the descriptor, so a frame for a connection already
  // removed finds no match in SendReply and is dropped.
  mCore->ConnectExtern(ExternIndex(tag), [this, id](const uint8_t* frame, int length) {
    SendReply(id, std::vector<uint8_t>(frame, frame + length));
  });
}

void Server::Closed(int id) {
  auto peer = mExternPeers.find(id);
  if (peer != mExternPeers.end()) {
    mCore->ConnectExtern(peer->second, nullptr);
    mExternPeers.erase(peer);
  }
  for (size_t i = 0; i < mWaits.size();) {
    if (mWaits[i].connection == id) {
      mCore->EndWait(mWaits[i].board, mWaits[i].event);
      mWaits.erase(mWaits.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace zemu
