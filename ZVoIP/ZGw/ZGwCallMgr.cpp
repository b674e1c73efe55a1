/*
 * Carries the gateway's SIP traffic over one UDP socket and drives its calls. A network thread
 * decodes datagrams and queues them; timers, host commands and channel events join the same queue,
 * and one call thread takes them in order and hands each to the state object of the call
 * concerned. Calls are held in two maps, by SIP Call-ID and by number, which change together under
 * the call-map mutex. Sends share a network mutex with the closing of the socket. initialise() has
 * to open the socket before start(), and stop() ends the threads before it deletes the calls left
 * over.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "NetworkAddress.h"
#include "SipAuth.h"
#include "ZBaseException.h"
#include "ZGw.h"
#include "zLog.h"

using namespace Vocal;

// -1 stands for no socket: start() refuses to run, the network thread ends and sendMsg() returns
// EBADF. Atomic because stop() swaps it while other threads may read it.
std::atomic<int> ZGwCallMgr::m_sockFd{-1};
std::atomic<bool> ZGwCallMgr::m_bShuttingDown{false};
std::deque<ZMsg*> ZGwCallMgr::m_callThreadMsgQueue;
std::mutex ZGwCallMgr::m_callThreadMsgQueueMutex;
std::condition_variable ZGwCallMgr::m_callThreadMsgQueueCond;

namespace {

// Reaching this depth is logged and no more: insertMsg() still queues the message, so nothing is
// lost and the queue may grow further.
const int kQueueLimit = 1000000;

// A binding asked for by a host thread, run by the call thread.
class BindMsg : public ZMsg {
 public:
  // Kind 4 is what handleMsg(), stop() and callThread() test before they cast to BindMsg; the
  // three places and this value have to change together.
  BindMsg(int callId, int device, int channel) : ZMsg(4), CallId(callId), Device(device), Channel(channel) {}
  int CallId, Device, Channel;
  // Each path that takes a BindMsg off the queue has to set this once and leave the object alone
  // afterwards: the host thread blocked on the future deletes it.
  std::promise<int> Result;
};

// The first up IPv4 address that is not a loop-back one.
Data FirstLocalAddress() {
  // The loop ends at the first address that converts, so with several interfaces the order of
  // getifaddrs() decides. An empty result means none was found, and the caller supplies a
  // fallback.
  ifaddrs* list = nullptr;
  Data found;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a && !found.length(); a = a->ifa_next) {
      // ifa_addr may be null for an interface without an address, so it is tested before the
      // family is read.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) ||
          (a->ifa_flags & IFF_LOOPBACK))
        continue;
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &((sockaddr_in*)a->ifa_addr)->sin_addr, text, sizeof text)) found = text;
    }
    freeifaddrs(list);
  }
  return found;
}

}  // namespace

// Created on first use, which C++ makes thread-safe for a local static, and not deleted, so
// threads still running at process exit do not lose it.
ZGwCallMgr* ZGwCallMgr::instance() {
  static ZGwCallMgr* mgr = new ZGwCallMgr();
  return mgr;
}

// Prepares the configuration and the bound socket but starts no thread. On false there is no
// socket, and start() will refuse as well.
bool ZGwCallMgr::initialise(int sipPort, const char* proxy, const char* localIp) {
  mySipPort = sipPort;
  // "@" is the configuration files' empty value.
  myProxy = (proxy && strcmp(proxy, "@") != 0) ? proxy : "";
  const bool any = !localIp || !*localIp;
  if (any) {
    // A wildcard bind gives no address to tell peers, so one of this host is looked up. receive()
    // also compares senders with it to recognise our own messages.
    myLocalHost = FirstLocalAddress();
    if (!myLocalHost.length()) myLocalHost = "127.0.0.1";
    GWLOG_INFO("No SIP interface given: listening on every address, local host %s", myLocalHost.c_str());
  } else {
    myLocalHost = localIp;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    GWLOG_ERR("Failed to create socket to listen to SIP messages");
    return false;
  }
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)sipPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // With no interface given, the test skips inet_pton() and the address stays INADDR_ANY. A local
  // address that cannot be parsed fails the same way as a bind that is refused.
  if ((!any && inet_pton(AF_INET, localIp, &addr.sin_addr) != 1) || bind(fd, (sockaddr*)&addr, sizeof addr) != 0) {
    GWLOG_WARN("Failed to bind to listen to SIP messages");
    close(fd);
    m_sockFd = -1;
    return false;
  }
  m_sockFd = fd;
  // Without the pipe the manager still works: both ends stay -1, and the network thread then
  // notices a stop when its select() times out, after up to 4 seconds.
  if (pipe(myWake) != 0) myWake[0] = myWake[1] = -1;
  return true;
}

// Called from a catch block of either thread; text is NULL when the exception was of an unknown
// type. _exit() runs no destructors or atexit handlers, which could block on locks the failed
// thread still holds.
void ZGwCallMgr::threadFailed(const char* what, const char* text) {
  if (text)
    GWLOG_ERR("Unrecoverable exception (%s) on %s thread, exiting ...", text, what);
  else
    GWLOG_ERR("Unrecoverable error on %s thread, exiting ...", what);
  // A thread that cannot go on ends the process as a failure.
  _exit(EXIT_FAILURE);
}

// Needs a successful initialise() first. myStarted is set once both threads exist, and stop()
// queues its ControlMsg and joins the call thread only in that case.
bool ZGwCallMgr::start() {
  if (m_sockFd < 0) {
    GWLOG_ERR("CallMgr can\xc2\xb4t start: no socket to listen to");
    return false;
  }
  // An exception that left a thread function would end in std::terminate() without a log line, so
  // each thread body runs inside this wrapper. ZBaseException is caught by pointer, as it is
  // thrown, and needs its own clause.
  auto guarded = [](const char* what, void (ZGwCallMgr::*fn)(), ZGwCallMgr* self) {
    try {
      (self->*fn)();
    } catch (ZBaseException* e) {
      threadFailed(what, e->GetMessage() ? e->GetMessage() : "");
    } catch (const std::exception& e) {
      threadFailed(what, e.what());
    } catch (...) {
      threadFailed(what, nullptr);
    }
  };
  // A run after a stop: the flag of the last one goes.
  m_bShuttingDown = false;
  try {
    myRxThread = std::thread(guarded, "network", &ZGwCallMgr::rxThread, this);
  } catch (...) {
    GWLOG_ERR("Failed to create rx msg thread");
    return false;
  }
  try {
    myCallThread = std::thread(guarded, "call", &ZGwCallMgr::callThread, this);
  } catch (...) {
    GWLOG_ERR("Failed to create call thread");
    return false;
  }
  myStarted = true;
  return true;
}

// Shuts down in a fixed order: network thread, socket, call thread, then calls and queue. By the
// time calls are deleted neither thread can touch them. Must not be called from either thread,
// since it joins both.
bool ZGwCallMgr::stop() {
  // The exchange lets one caller through; a second one gets false until start() clears the flag
  // again.
  if (m_bShuttingDown.exchange(true)) {
    GWLOG_WARN("CallMgr already shutting down");
    return false;
  }
  // The network thread wakes on the pipe and ends; the socket is closed
  // once nothing reads it, under the network mutex that every send holds.
  if (myWake[1] >= 0 && write(myWake[1], "x", 1) != 1) GWLOG_WARN("Failed to wake the network thread");
  if (myRxThread.joinable()) myRxThread.join();
  {
    std::lock_guard<std::recursive_mutex> hold(myNetworkMutex);
    const int fd = m_sockFd.exchange(-1);
    if (fd >= 0 && close(fd) != 0) {
      GWLOG_WARN("Failed to close sockFd");
      return false;
    }
  }
  // Closed after the join, because the network thread has the read end in its select() set until
  // it ends.
  for (int& fd : myWake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (myStarted) {
    // The ControlMsg goes to the back of the queue, so messages queued earlier are still handled.
    // The socket is gone by now, and what they try to send ends with EBADF.
    insertMsg(new ControlMsg());
    if (myCallThread.joinable()) myCallThread.join();
    myStarted = false;
  }
  // Nothing of this run is left for the next: the calls (their timers
  // and RTP ports), then what they or their timers queued.
  for (;;) {
    // Id and pointer are copied under the lock and the map is looked at afresh each round, because
    // deleteCall() removes the entry and would invalidate an iterator held here.
    SipCallId id;
    ZGwCall* call = nullptr;
    {
      std::lock_guard<std::recursive_mutex> hold(myCallMapMutex);
      if (myCallsBySipId.empty()) break;
      id = myCallsBySipId.begin()->first;
      call = myCallsBySipId.begin()->second;
    }
    // deleteCall() gives false when the number map has no entry for this call. It has not
    // destroyed the call then, so this branch does, and the loop still gets nearer to an empty
    // map.
    if (!deleteCall(id)) {
      // Not in the id map (its id taken again after a wrap): out all the same.
      std::lock_guard<std::recursive_mutex> hold(myCallMapMutex);
      myCallsBySipId.erase(id);
      delete call;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> hold(myCallMapMutex);
    myCallsById.clear();
    // clear() invalidates iterators to its entries, so the cursor of getFirstCall() and
    // getNextCall() is put back to the end.
    myCursor = myCallsById.end();
  }
  // Without waiting, as no thread fills the queue for us now. Drained after the calls because
  // deleting them may still queue messages.
  while (ZMsg* msg = getNextMsg(false)) {
    if (msg->getKind() == 4)
      static_cast<BindMsg*>(msg)->Result.set_value(5);  // its thread deletes it
    else
      delete msg;
  }
  return true;
}

// Takes over the message; after this call the sender may not touch it, except for a BindMsg, which
// its waiting thread deletes. May be called from any thread.
void ZGwCallMgr::insertMsg(ZMsg* msg) {
  {
    std::lock_guard<std::mutex> hold(m_callThreadMsgQueueMutex);
    m_callThreadMsgQueue.push_back(msg);
    // The depth counter moves under the queue mutex, here and where messages are taken out, so
    // that it agrees with the queue's real length.
    gwStatAdd(STAT_QUEUE_DEPTH);
    if (gwStatGet(STAT_QUEUE_DEPTH) > kQueueLimit - 1) GWLOG_ERR("Cabrum! Message queue overflow!");
  }
  m_callThreadMsgQueueCond.notify_one();
}

// With wait it blocks until a message is there; without, it returns NULL on an empty queue. The
// caller owns what it gets.
ZMsg* ZGwCallMgr::getNextMsg(bool wait) {
  std::unique_lock<std::mutex> hold(m_callThreadMsgQueueMutex);
  if (!wait && m_callThreadMsgQueue.empty()) return nullptr;
  // The predicate is tested again after each wake-up, so a spurious one does not reach front() on
  // an empty queue.
  m_callThreadMsgQueueCond.wait(hold, [] { return !m_callThreadMsgQueue.empty(); });
  ZMsg* msg = m_callThreadMsgQueue.front();
  m_callThreadMsgQueue.pop_front();
  gwStatAdd(STAT_QUEUE_DEPTH, -1);
  return msg;
}

// Does no call work itself: the expiry is queued so that the state objects run on the call thread.
// handleMsg() deletes the TimerMsg once it has been handled.
void ZGwCallMgr::timerCallback(void* timerMsg) {
  if (!timerMsg) {
    GWLOG_ERR("pTimerMsg==NULL");
    return;
  }
  insertMsg((TimerMsg*)timerMsg);
}

// Decodes one datagram and records where it came from; NULL when it is not a SIP message. The
// caller owns the result.
SipMsg* ZGwCallMgr::receive(const char* bytes, int length, const Data& senderHost, int senderPort) {
  SipMsg* msg = SipMsg::decode(Data(bytes, length));
  if (!msg) {
    GWLOG_WARN("Failed to decode sip message received");
    return nullptr;
  }
  msg->setReceivedIPName(senderHost);
  msg->setReceivedIPPort(senderPort);
  // Where its responses go (RFC 3261 18.2.1, RFC 3581): the source of a
  // request that names another host in its top Via, or asks for its port.
  if (!msg->isResponse()) {
    if (SipVia* via = msg->getVia(0)) {
      // A request asking for rport, sent from port 40000 with 5070 in its Via, gets 40000 noted,
      // and getHostAndPort() answers there. Without rport only the host is corrected and the
      // answer goes to 5070.
      if (via->hasRport()) {
        via->setReceived(senderHost);
        via->setRport(senderPort);
      } else if (via->getHost() != senderHost) {
        via->setReceived(senderHost);
      }
    }
  }
  // Only what our own socket sent (a call to ourselves) is made a second
  // call; other peers on this host keep their Call-IDs.
  if (senderHost == myLocalHost && senderPort == mySipPort) {
    SipCallId id = msg->getSipCallId();
    Data local = id.getLocalId();
    if (local.length()) {
      // Flipping the lowest bit of the first character gives the looped call its own Call-ID, and
      // flipping it twice gives the first one back. Our INVITE with "2ab" arrives as "3ab"; the
      // answer sent with "3ab" arrives as "2ab" and finds the calling side.
      local.setchar(0, (char)(local.getChar(0) ^ 1));
      id.setLocalId(local);
      msg->setSipCallId(id);
    }
  }
  return msg;
}

void ZGwCallMgr::rxThread() {
  GWLOG_INFO("Network thread started ...");
  // One byte more than recvfrom() is given, for the terminator that the log line needs. A datagram
  // over 1500 bytes is cut off there.
  char buffer[1501];
  while (true) {
    const int fd = m_sockFd;
    if (fd < 0 || m_bShuttingDown) break;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    if (myWake[0] >= 0) FD_SET(myWake[0], &set);
    // The timeout makes the loop look at the shutdown flag even when nothing arrives and no
    // wake-up pipe exists.
    timeval wait = {4, 0};
    // select() wants the highest descriptor plus one, and either of the two may be the higher.
    const int ready = select((fd > myWake[0] ? fd : myWake[0]) + 1, &set, nullptr, nullptr, &wait);
    if (ready <= 0) {
      if (m_bShuttingDown) break;
      if (ready < 0) GWLOG_WARN("Network thread is having problems with select()...");
      continue;
    }
    // stop() sets the flag before it writes to the pipe. This test therefore catches the wake-up
    // before recvfrom(), which would block when no datagram is waiting.
    if (m_bShuttingDown) break;
    sockaddr_in from;
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, 1500, 0, (sockaddr*)&from, &fromLen);
    if (n < 0) {
      if (m_bShuttingDown) break;
      GWLOG_WARN("recvfrom() failed, err=%d...", errno);
      continue;
    }
    // An empty UDP datagram is legal and, unlike on a stream, does not mean the end of the
    // connection.
    if (n == 0) continue;
    buffer[n] = 0;
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    const int port = ntohs(from.sin_port);
    if (zLogActive(zllInfo))
      GWLOG_INFO("\n----------> INCOMING SIP MSG [%s:%d] \n%s\n", host, port, maskCredentials(buffer).c_str());
    SipMsg* msg = receive(buffer, (int)n, host, port);
    if (msg) insertMsg(msg);
  }
  GWLOG_INFO("Network thread stopped ...");
}

// Runs one message on the call thread and then settles who deletes it, which depends on its kind.
void ZGwCallMgr::handleMsg(ZMsg* msg) {
  switch (msg->getKind()) {
    case ZMSG_SIP: {
      SipMsg* sip = static_cast<SipMsg*>(msg);
      handleSipMsg(sip);
      // A handler that holds on to the message, such as an INVITE a call goes on using, marks it
      // as kept; otherwise its life ends here.
      if (!sip->getKeep()) delete sip;
      break;
    }
    case ZMSG_API:
      handleApiMsg(static_cast<ApiMsg*>(msg));
      delete msg;
      break;
    case ZMSG_TIMER:
      handleTimerMsg(static_cast<TimerMsg*>(msg));
      delete msg;
      break;
    case ZMSG_CHANNEL_EVENT:
      handleChannelEventMsg(static_cast<ChannelEventMsg*>(msg));
      delete msg;
      break;
    case 4: {
      BindMsg* bind = static_cast<BindMsg*>(msg);
      bind->Result.set_value(bindOnCallThread(bind->CallId, bind->Device, bind->Channel));
      break;  // the waiting thread deletes it
    }
    default:
      delete msg;  // a ControlMsg before stop
      break;
  }
}

// Takes messages one at a time until a ControlMsg arrives while the shutdown flag is set, so
// handlers on this thread do not run against each other.
void ZGwCallMgr::callThread() {
  // Lets setSignalingPeer() tell whether it is already on this thread, or whether no call thread
  // runs at all.
  myCallThreadId = std::this_thread::get_id();
  GWLOG_INFO("Call thread started ...");
  while (true) {
    ZMsg* msg = getNextMsg();
    if (m_bShuttingDown && (!msg || msg->getKind() == ZMSG_CONTROL)) {
      GWLOG_INFO("Call thread stopped ... ");
      delete msg;
      break;
    }
    if (!msg) {
      GWLOG_ERR("pMsg==NULL!");
      continue;
    }
    handleMsg(msg);
  }
  // Bindings still waiting are refused so that no host thread hangs.
  std::lock_guard<std::mutex> hold(m_callThreadMsgQueueMutex);
  // Other messages stay queued for stop() to delete; only the bindings have a thread waiting for
  // them.
  for (auto it = m_callThreadMsgQueue.begin(); it != m_callThreadMsgQueue.end();) {
    if ((*it)->getKind() == 4) {
      static_cast<BindMsg*>(*it)->Result.set_value(5);
      it = m_callThreadMsgQueue.erase(it);
      gwStatAdd(STAT_QUEUE_DEPTH, -1);
    } else {
      ++it;
    }
  }
  // The empty id means no call thread: from now on a binding runs directly in the thread that asks
  // for it.
  myCallThreadId = std::thread::id();
}

// The mutex covers the lookup, not the use of the result. The pointer is good until deleteCall(),
// which a caller on another thread has to keep in mind.
ZGwCall* ZGwCallMgr::findCall(int callId) {
  std::lock_guard<std::recursive_mutex> hold(myCallMapMutex);
  auto it = myCallsById.find(callId);
  return it == myCallsById.end() ? nullptr : it->second;
}

ZGwCall* ZGwCallMgr::findCall(const SipCallId& id) {
  std::lock_guard<std::recursive_mutex> hold(myCallMapMutex);
  auto it = myCallsBySipId.find(id);
  return it == myCallsBySipId.end() ? nullptr : it->second;
}

// Takes ownership of the call. It ends up in both maps or, when its setup fails or its Call-ID is
// already in use, is deleted and NULL is returned.
ZGwCall* ZGwCallMgr::enter(ZGwCall* call) {
  if (!call->initialise()) {
    GWLOG_ERR("Failed to initialise ZGwCall");
    delete call;
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> hold(myCallMapMutex);
  if (myCallsBySipId.count(call->getSipCallId())) {
    // The existing entry stays.
    delete call;
    return nullptr;
  }
  myCallsBySipId[call->getSipCallId()] = call;
  myCallsById[call->myCallId] = call;
  return call;
}

ZGwCall* ZGwCallMgr::createCall(const SipCallId& id) { return enter(new ZGwCall(id)); }
ZGwCall* ZGwCallMgr::createRegisterCall(const SipCallId& id) { return enter(new ZGwRegisterCall(id)); }

// Takes the call out of both maps and unbinds its channel under the map mutex, then destroys it.
// Pointers to the call are dead afterwards, so a handler must not use its call again. False when
// the Call-ID is unknown or the maps disagree.
bool ZGwCallMgr::deleteCall(const SipCallId& id) {
  ZGwCall* call = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(myCallMapMutex);
    auto it = myCallsBySipId.find(id);
    if (it == myCallsBySipId.end()) return false;
    if (!it->second) {
      GWLOG_ERR("p1==0");
      return false;
    }
    call = it->second;
    myCallsBySipId.erase(it);
    auto byId = myCallsById.find(call->myCallId);
    if (byId == myCallsById.end()) {
      GWLOG_ERR("Call maps out of sync!");
      return false;
    }
    myCallsById.erase(byId);
    if (myCursor == byId) myCursor = myCallsById.end();
    // A channel still bound to the call lets it go; device and channel
    // first, the channel's mutex inside the call-map mutex.
    const int device = call->myDevice, channel = call->myChannel;
    if (device >= 0 && channel >= 0) {
      ZGwChannel* c = ZGwDeviceMgr::instance()->getChannel(device, channel);
      if (c) {
        std::lock_guard<std::recursive_mutex> chan(c->myMutex);
        // The channel may meanwhile serve another call, and that binding must stay.
        if (c->myCall == call) {
          c->myCall = nullptr;
          c->myCallIdValue = -1;
        }
      }
    }
  }
  // Outside the map mutex: no lookup can find the call any more, and other threads need not wait
  // for its destruction.
  delete call;
  return true;
}

// Starts a walk in order of the number map. There is one cursor for all callers, so a second walk
// started meanwhile moves the first one's position.
ZGwCall* ZGwCallMgr::getFirstCall() {
  std::lock_guard<std::recursive_mutex> hold(myCallMapMutex);
  myCursor = myCallsById.begin();
  return myCursor == myCallsById.end() ? nullptr : myCursor->second;
}

ZGwCall* ZGwCallMgr::getNextCall() {
  std::lock_guard<std::recursive_mutex> hold(myCallMapMutex);
  // At the end the cursor stays put; incrementing an end iterator would be undefined.
  if (myCursor == myCallsById.end()) return nullptr;
  ++myCursor;
  return myCursor == myCallsById.end() ? nullptr : myCursor->second;
}

void ZGwCallMgr::getNumberOfCalls(int& n) {
  std::lock_guard<std::recursive_mutex> hold(myCallMapMutex);
  n = (int)myCallsBySipId.size();
}

// Binds a call to a channel and returns bindOnCallThread()'s code. From a host thread the work is
// queued and this blocks until the call thread has done it, or refuses with 5 during a stop.
int ZGwCallMgr::setSignalingPeer(int callId, int device, int channel) {
  const std::thread::id callThread = myCallThreadId;
  // On the call thread itself, waiting for the queue would deadlock, since that thread is the one
  // to empty it. With no call thread running, nobody would answer.
  if (callThread == std::thread::id() || callThread == std::this_thread::get_id())
    return bindOnCallThread(callId, device, channel);
  BindMsg* msg = new BindMsg(callId, device, channel);
  std::future<int> result = msg->Result.get_future();
  insertMsg(msg);
  const int r = result.get();
  delete msg;
  return r;
}

// missing and failed are printf formats taking the id: the first is used when there is no call,
// the second when the call has no INVITE. Otherwise the INVITE is logged with its credentials
// masked.
static void LogInvite(const char* missing, const char* failed, int id, ZGwCall* call) {
  if (!call)
    GWLOG_WARN(missing, id);
  else if (!call->getInvite())
    GWLOG_WARN(failed, id);
  else
    GWLOG_WARN("%s", maskCredentials(call->getInvite()->encode()).c_str());
}

// Returns 0 when bound, 5 when the channel does not exist, 7 when it already has a live call and
// 11 when the call is gone.
int ZGwCallMgr::bindOnCallThread(int callId, int device, int channel) {
  ZGwChannel* c = ZGwDeviceMgr::instance()->getChannel(device, channel);
  if (!c) {
    GWLOG_WARN("Can\xc2\xb4t find channel object for setSignalingPeer(dev=%d, channel=%d, callId=%d)", device, channel,
               callId);
    return 5;
  }
  GWLOG_INFO("SET_SIGNALING_PEER FROM Q9R: [%d, %d, %d]", device, channel, c->getCallId());
  // The test is whether the channel's call still exists, not whether it has an id: one left over
  // from a call that has ended does not block a new binding.
  ZGwCall* existing = findCall(c->getCallId());
  if (existing) {
    GWLOG_WARN("SET_SIG_PEER channel[%d,%d] callid[%d] already has callid[%d]", device, channel, callId,
               existing->myCallId);
    LogInvite("", "Attempt to log SipCallId from channel CallId %d failed", c->getCallId(), existing);
    LogInvite("Command CallId %d not found", "Attempt to log SipCallId from command CallId %d failed", callId,
              findCall(callId));
    return 7;
  }
  ZGwCall* call = findCall(callId);
  if (call) {
    call->myDevice = device;
    call->myChannel = channel;
    c->setCallId(callId);
    return 0;
  }
  GWLOG_WARN("SET_SIG_PEER: Can\xc2\xb4t find call for dev=%d, channel=%d, callId=%d", device, channel, callId);
  // The caller may have hung up before the host chose a channel. The channel reports the failure
  // and then becomes free, so the host does not wait on a call that no longer exists.
  c->sendEvent(EV_GW_CALL_FAIL, 487, nullptr);
  c->sendFreeEvent();
  gwStatAdd(STAT_SET_PEER_NO_CALL);
  return 11;
}

// The channel of a call, or NULL; found false when the call names one
// that does not exist.
static ZGwChannel* ChannelOf(ZGwCall* call, bool* found) {
  *found = true;
  const int device = call->myDevice, channel = call->myChannel;
  // A call not yet bound is no error: NULL comes back with found still true, and the state objects
  // are run without a channel.
  if (device < 0 || channel < 0) return nullptr;
  ZGwChannel* c = ZGwDeviceMgr::instance()->getChannel(device, channel);
  *found = c != nullptr;
  return c;
}

// Sorts a received message: requests that need no call, a new INVITE, messages of a known call,
// then strays. The order matters, as each step relies on what the earlier ones have already dealt
// with.
void ZGwCallMgr::handleSipMsg(SipMsg* msg) {
  const SipCallId id = msg->getSipCallId();
  ZGwCall* call = findCall(id);
  if (zLogActive(zllInfo))
    GWLOG_INFO("\n----------> SIP MSG RX PROCESSED \n%s\n", maskCredentials(msg->encode()).c_str());
  const SipMsgType type = msg->getType();
  // Answered before the call is looked at, so these two do not disturb its state even when they
  // carry its Call-ID: OPTIONS gets 200, SUBSCRIBE 400.
  if (type == SIP_OPTIONS || type == SIP_SUBSCRIBE) {
    StatusMsg answer(*static_cast<SipCommand*>(msg), type == SIP_OPTIONS ? 200 : 400);
    if (type == SIP_OPTIONS) answer.setAllow("INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO");
    sendResponse(answer);
    return;
  }
  if (type == SIP_INVITE && !call) {
    // A To tag names a dialog, and none of ours has this Call-ID.
    if (msg->getTo().getTag().length()) {
      refuseOutsideDialog(static_cast<SipCommand*>(msg), nullptr);
      return;
    }
    CallIdleState::instance()->processSipInvite(static_cast<SipCommand*>(msg));
    return;
  }
  if (call) {
    // A matching Call-ID is not enough: a request whose dialog does not match would otherwise act
    // on somebody else's call, for instance end it with a BYE.
    if (!msg->isResponse() && !call->matchesDialog(*static_cast<SipCommand*>(msg))) {
      refuseOutsideDialog(static_cast<SipCommand*>(msg), call);
      return;
    }
    // False means the response was fully dealt with or belongs to none of our requests; the state
    // must not see it.
    if (msg->isResponse() && !takeResponse(static_cast<StatusMsg*>(msg), call)) return;
    if (type == SIP_INVITE && call->getCallState() != CallPresentState::instance())
      GWLOG_WARN("Another SIP_INVITE %d state: %s", call->myCallId, call->getCallState()->name());
    bool found;
    ZGwChannel* channel = ChannelOf(call, &found);
    if (!found) {
      GWLOG_WARN("Can\xc2\xb4t find associated channel, sipCallId= %s", id.encode().c_str());
      return;
    }
    // 0 for a request, so the status tests below pass it by.
    const int status = msg->isResponse() ? static_cast<StatusMsg*>(msg)->getStatusCode() : 0;
    // The dialog of the request they answer is over (RFC 3261 12.2.1.2);
    // that of a CANCEL goes on, the INVITE's final response still to come.
    if ((status == 481 || status == 408) && static_cast<StatusMsg*>(msg)->getCSeq().method != "CANCEL") {
      // A final answer to our INVITE is acknowledged first (RFC 3261
      // 17.1.1.3), or the peer repeats it.
      if (static_cast<StatusMsg*>(msg)->getCSeq().method == "INVITE" && call->myInvite)
        gwAckFailure(*static_cast<StatusMsg*>(msg), call, channel);
      if (channel) call->freeMediaSession();
      GWLOG_INFO("Call received a 481 status, deleting...%s", id.encode().c_str());
      if (!deleteCall(id)) GWLOG_ERR("D: deleteCall() failed");
      return;
    }
    // Another 401 or 407 leaves the mark standing, and 100 says nothing about the credentials.
    // Everything else clears it, requests with their status of 0 included.
    if (call->myAuthSent && !(status == 401 || status == 407 || status == 100)) call->myAuthSent = false;
    call->getCallState()->process(msg, call, channel);
    return;
  }
  if (type == SIP_BYE || type == SIP_CANCEL) {
    StatusMsg answer(*static_cast<SipCommand*>(msg), 481);
    sendResponse(answer);
    gwStatAdd(type == SIP_BYE ? STAT_RX_BYE_TX_481 : STAT_RX_CANCEL_TX_481);
    return;
  }
  if (msg->isResponse()) {
    // The final failure answer to an INVITE of a call that has ended (a
    // 487 after our CANCEL, a repeated one whose ACK was lost): its ACK.
    StatusMsg* response = static_cast<StatusMsg*>(msg);
    const int status = response->getStatusCode();
    // Without a call, a 200 or 180 is dropped, a 486 to an INVITE goes on to its ACK, and a 487
    // does so whatever its CSeq method.
    if (status != 487 && (status < 300 || response->getCSeq().method != "INVITE")) return;
    AckMsg ack(*response);
    const SipUrl& toUrl = response->getTo().getUrl();
    SipUrl contact;
    contact.setUserValue(toUrl.getUserValue().length() ? toUrl.getUserValue() : response->getTo().getDisplayName());
    contact.setHost(toUrl.getHost());
    ack.setContact(SipNameAddr(contact));
    ack.setContentLength(0);
    // The call and its destination are gone, so the ACK goes back to where the response came from.
    sendCommand(ack, msg->getReceivedIPName(), msg->getReceivedIPPort());
    return;
  }
  // What is left are requests of other kinds without a call, among them a late ACK; they get no
  // answer.
  GWLOG_INFO("SIP message received *WILL NOT* be processed ...");
}

// call may be NULL, when no call has the Call-ID at all; it is used for the log line and is not
// changed.
void ZGwCallMgr::refuseOutsideDialog(SipCommand* request, ZGwCall* call) {
  const SipMsgType type = request->getType();
  GWLOG_INFO("%s of Call-ID %s names no dialog of ours (call %d)%s", request->getMethod().c_str(),
             request->getSipCallId().encode().c_str(), call ? call->myCallId : -1,
             type == SIP_ACK ? ": dropped" : ": 481");
  // An ACK is not answered (RFC 3261 17.2.3).
  if (type == SIP_ACK) return;
  StatusMsg answer(*request, 481);
  sendResponse(answer);
  if (type == SIP_BYE || type == SIP_CANCEL) gwStatAdd(type == SIP_BYE ? STAT_RX_BYE_TX_481 : STAT_RX_CANCEL_TX_481);
}

// Decides whether a response goes on to the call's state (true) or ends here (false). The
// request's transaction filters out strays and repeats and answers repeated INVITE failures
// itself.
bool ZGwCallMgr::takeResponse(StatusMsg* response, ZGwCall* call) {
  const int status = response->getStatusCode();
  ZGwClientTransaction* transaction = call->findTransaction(*response);
  if (!transaction) {
    GWLOG_INFO("Response %d to %s matches no request of call %d: dropped", status,
               response->getCSeq().method.c_str(), call->myCallId);
    return false;
  }
  if (transaction->fork) {
    // The answer to the BYE of a forked dialog: not the call's.
    if (status >= 200 && !transaction->completed) {
      transaction->completed = true;
      // A provisional answer leaves the forked BYE being repeated; the first final one, whatever
      // its code, ends that.
      call->endForkBye(transaction->branch);
      GWLOG_INFO("Response %d to the BYE of a forked dialog of call %d", status, call->myCallId);
    }
    return false;
  }
  const bool invite = transaction->method == "INVITE";
  if (invite && status >= 200 && status <= 299) {
    // Every 2xx of our INVITE reaches the call (each needs its ACK, RFC
    // 3261 13.2.2.4), but one of another dialog than ours: a fork's.
    if (!call->isInbound() && call->hasRemoteTag() && response->getTo().getTag() != call->getRemoteTag()) {
      releaseForkedDialog(*response, call);
      return false;
    }
    // Marked completed, yet a repeated 2xx still gets through, because this branch returns before
    // the completed test below. The state has to send the ACK again if the first one was lost.
    transaction->completed = true;
    return true;
  }
  if (transaction->completed) {
    // A retransmission: the final answer to the INVITE gets its ACK again
    // (RFC 3261 17.1.1.2); the call has seen it.
    if (invite && status >= 200) {
      AckMsg ack(*response);
      // The ACK of a failure belongs to the INVITE's transaction and must carry the same
      // Request-URI, which is why the transaction stores it.
      ack.setRequestURI(transaction->requestUri);
      sendCommand(ack, call->getDestinationIp(), call->getDestinationPort());
    }
    GWLOG_INFO("Response %d to %s of call %d again: not passed on", status, transaction->method.c_str(),
               call->myCallId);
    return false;
  }
  // Provisional answers leave the transaction open: 180, 183 and then 486 all reach the state,
  // while a second 486 gets just its ACK.
  if (status >= 200) transaction->completed = true;
  return true;
}

// A proxy may fork our INVITE to several phones that each answer. The call keeps the first dialog;
// a further one is acknowledged, since the 2xx requires it, and ended at once with a BYE.
void ZGwCallMgr::releaseForkedDialog(const StatusMsg& ok, ZGwCall* call) {
  GWLOG_INFO("2xx of another dialog (tag %s) of call %d: acknowledged and ended", ok.getTo().getTag().c_str(),
             call->myCallId);
  gwAck2xx(ok, call, nullptr);
  ByeMsg bye(ok);
  const int contacts = ok.getNumContact();
  // The BYE is addressed to the answering phone itself, by the last Contact of its 2xx. Without a
  // Contact the Request-URI stays as ByeMsg made it.
  if (contacts > 0) bye.setRequestURI(ok.getContact(contacts - 1)->getUrl());
  // Not the call's own transaction: its answer is not the call's either.
  bye.flushViaList();
  bye.addOwnVia();
  // Its own transaction, whose answer ends it and not the call.
  call->noteRequest(bye, true);
  // false because noteRequest() has just entered it as a fork's; noted again by sendCommand() it
  // would pass for a request of the call.
  sendInDialog(bye, *call, false);
  gwStatAdd(STAT_TX_BYE);
  // The call keeps a copy to send again on FORK_BYE_TIMER until an answer comes or
  // handleForkByeTimer() gives up.
  call->addForkBye(std::unique_ptr<SipCommand>(new SipCommand(bye)));
}

void ZGwCallMgr::handleForkByeTimer(TimerMsg* msg, ZGwCall* call) {
  ZGwForkBye* fork = call->takeForkByeTimer(*msg);
  if (!fork) return;  // answered meanwhile
  // Copied out first, so the key does not depend on the entry that endForkBye() is about to end.
  const Data branch = fork->bye->getVia(0) ? fork->bye->getVia(0)->getBranch() : Data();
  // At 31999 the BYE is still sent once more; from 32000 on it is given up.
  if (fork->elapsed > 31999) {
    GWLOG_INFO("BYE of a forked dialog of call %d not answered: given up", call->myCallId);
    call->endForkBye(branch);
    return;
  }
  // The stored BYE goes out with its old Via, so the peer sees a retransmission, and its answer
  // still matches the transaction noted at first.
  sendInDialog(*fork->bye, *call, false);
  call->restartForkBye(fork);
}

// Routes a host command by its channel: to the call bound there, or, without one, to a new seizure
// or a plain release. Commands with neither device nor channel name their call by number.
void ZGwCallMgr::handleApiMsg(ApiMsg* msg) {
  // Bindings come in through setSignalingPeer(), which needs a result to return; as a plain
  // command this one is refused.
  if (msg->myCommand == CM_GW_SET_SIGNALING_PEER) {
    GWLOG_WARN("handleApiMsg receiving a SET_SIG_PEER command");
    return;
  }
  if (msg->myDevice < 0 && msg->myChannel < 0) {
    if (msg->myCommand == CM_GW_SIP_REGISTER) {
      RegisterState::instance()->processRegisterCommand(static_cast<RegisterApiMsg*>(msg));
    } else if (msg->myCommand == CM_GW_DISCONNECT) {
      const int id = static_cast<DisconnectApiMsg*>(msg)->myFirst;
      // A call not bound to a channel can be reached by number alone, so its state is run with a
      // NULL channel.
      ZGwCall* call = findCall(id);
      if (!call)
        GWLOG_WARN("CM_GW_DISCONNECT: Can\xc2\xb4t find call for callId=%d", id);
      else
        call->getCallState()->process(msg, call, nullptr);
    } else {
      GWLOG_WARN("Invalid command for dev=-1, channel=-1 in handleApiMsg");
    }
    return;
  }
  ZGwChannel* channel = ZGwDeviceMgr::instance()->getChannel(msg->myDevice, msg->myChannel);
  if (!channel) {
    GWLOG_WARN("Can\xc2\xb4t find channel object for dev=%d, channel=%d, command=%d", msg->myDevice, msg->myChannel,
               msg->myCommand);
    return;
  }
  GWLOG_INFO("RX FROM Q9R: [%s, %d, %d, %d]", getQ9rCommandName(msg->myCommand), msg->myDevice, msg->myChannel,
             channel->getCallId());
  ZGwCall* call = findCall(channel->getCallId());
  if (call) {
    call->getCallState()->process(msg, call, channel);
  } else if (msg->myCommand == CM_GW_SEIZE) {
    CallIdleState::instance()->processSeizureCommand(msg, channel, nullptr, 0);
  } else if (msg->myCommand == CM_GW_DISCONNECT) {
    // No call is left to end, but the host still expects its channel back, so the free event is
    // sent regardless.
    channel->sendFreeEvent();
    GWLOG_INFO("DISCONNECT forcing GwChannel[%d,%d] to free", channel->getDevice(), channel->getChannelNumber());
  } else {
    GWLOG_WARN("ApiMsg did not found pCall and the command %02X was not processed channel[%d, %d]", msg->myCommand,
               channel->getDevice(), channel->getChannelNumber());
  }
}

void ZGwCallMgr::handleChannelEventMsg(ChannelEventMsg* msg) {
  ZGwChannel* channel = ZGwDeviceMgr::instance()->getChannel(msg->myDevice, msg->myChannel);
  // The call may have let the channel go since it queued the event.
  if (channel && channel->getCallId() == msg->myCallId) channel->sendEvent(msg->myCode, msg->myAddInfo, nullptr);
}

// The message carries a call number and no pointer, so an expiry that outlives its call finds
// nothing and is dropped.
void ZGwCallMgr::handleTimerMsg(TimerMsg* msg) {
  ZGwCall* call = findCall(msg->myCallId);
  if (!call) return;  // the call ended before its timer fired
  // Handled ahead of takeTimer(), because these timers belong to a single forked BYE and are
  // checked by takeForkByeTimer().
  if (msg->myTimer == FORK_BYE_TIMER) {
    handleForkByeTimer(msg, call);
    return;
  }
  // Stopped or replaced after it fired (the expiry crossed what stopped it).
  if (!call->takeTimer(*msg)) {
    GWLOG_INFO("Stale %s of call %d dropped", getTimerName(msg->myTimer), call->myCallId);
    return;
  }
  bool found;
  ZGwChannel* channel = ChannelOf(call, &found);
  // Logged, but the timer is still processed with a NULL channel. handleSipMsg() drops the message
  // in this case; a lost timeout could leave the call hanging for good.
  if (!found)
    GWLOG_WARN("pChannel==NULL for tmr=%s, dev=%d, channel=%d", getTimerName(msg->myTimer), call->myDevice.load(),
               call->myChannel.load());
  call->getCallState()->process(msg, call, channel);
}

// Finds where a message goes: a response by its top Via, a request by its route or Request-URI.
// False leaves nothing to send to.
bool ZGwCallMgr::getHostAndPort(SipMsg& msg, Data& host, int& port) {
  if (msg.isResponse()) {
    const SipVia* via = msg.getVia(0);
    if (!via) {
      GWLOG_WARN("# via hdr==0, can\xc2\xb4t get host and port, returning ...");
      return false;
    }
    if (via->getReceived().length()) {
      // The request's source; its port when it asked (RFC 3581), else
      // the one it named (RFC 3261 18.2.2).
      host = via->getReceived();
      const Data rport = via->getRport();
      // receive() sets received and, where asked for, rport. With rport 40000 and a Via port of
      // 5070 the result is 40000; without rport it is 5070.
      port = rport.length() ? rport.convertInt() : via->getPort();
    } else {
      host = via->getMaddr().length() ? via->getMaddr() : via->getHost();
      port = via->getPort();
    }
  } else {
    SipCommand* command = dynamic_cast<SipCommand*>(&msg);
    if (!command) {
      GWLOG_ERR("command == 0");
      return false;
    }
    const SipUrl hop = command->postProcessRouteAndGetNextHop();
    if (!hop.isSip()) {
      GWLOG_WARN("attempting to send message to a non-sip URL, discarding");
      return false;
    }
    host = hop.getMaddrParam().length() ? hop.getMaddrParam() : hop.getHost();
    port = hop.getPort();
  }
  // 0 means that no port was named, and 5060 is SIP's default.
  if (port == 0) port = 5060;
  return true;
}

// Encodes and sends one message; the line of what went out.
static bool Transmit(ZGwCallMgr* mgr, SipMsg& msg, const Data& host, int port) {
  // Encoded once, so the log shows exactly what was sent; the line is written after a successful
  // send, with credentials masked.
  const Data text = msg.encode();
  const int r = mgr->sendMsg(text, text.length(), host, port);
  if (r != 0) {
    GWLOG_WARN("Failed to tx SIP msg (err=%d)", r);
    return false;
  }
  if (zLogActive(zllInfo))
    GWLOG_INFO("\n<---------- SIP MSG TX TO [%s:%d] \n%s\n", host.c_str(), port,
               maskCredentials(text.substring(0, text.length() - 1)).c_str());
  return true;
}

bool ZGwCallMgr::sendResponse(StatusMsg& response) {
  Data host;
  int port = 0;
  if (!getHostAndPort(response, host, port)) {
    GWLOG_WARN("Failed to find out host:port of outgoing message, returning ...");
    return false;
  }
  return Transmit(this, response, host, port);
}

// Starts from the call's destination and lets the first Route header replace it: a proxy that
// asked to stay in the path must get the request. A first route that is no SIP URL or has no host
// is passed over.
void ZGwCallMgr::inDialogHop(const SipCommand& request, const ZGwCall& call, Data& host, int& port) {
  host = call.getDestinationIp();
  port = call.getDestinationPort();
  if (request.routes().empty()) return;
  const SipUrl& hop = request.routes().front().getUrl();
  if (!hop.isSip() || !hop.getHost().length()) return;
  host = hop.getMaddrParam().length() ? hop.getMaddrParam() : hop.getHost();
  port = hop.getPort() ? hop.getPort() : 5060;
}

bool ZGwCallMgr::sendInDialog(SipCommand& request, const ZGwCall& call, bool transaction) {
  Data host;
  int port = 0;
  inDialogHop(request, call, host, port);
  return sendCommand(request, host, port, transaction);
}

bool ZGwCallMgr::sendCommand(SipCommand& request, const Data& host, int port, bool transaction) {
  // Noted before it goes out, because takeResponse() drops a response that matches no noted
  // request. An ACK is left out, as it gets no response.
  if (transaction && request.getType() != SIP_ACK)
    if (ZGwCall* call = findCall(request.getSipCallId())) call->noteRequest(request);
  return Transmit(this, request, host, port);
}

// Returns 0 or an error number. The network mutex keeps stop() from closing the socket between the
// check and sendto(), when the descriptor might already belong to something else.
int ZGwCallMgr::sendMsg(const Data& text, int length, const Data& host, int port) {
  std::lock_guard<std::recursive_mutex> hold(myNetworkMutex);
  sockaddr_storage storage;
  // The socket is an IPv4 one, so a host that resolves to another family counts as unreachable
  // here, as does one that does not resolve.
  if (!NetworkAddress(host, port).getSockAddr(&storage) || storage.ss_family != AF_INET) return 113;
  if (m_sockFd < 0) return EBADF;
  const ssize_t sent = sendto(m_sockFd, text.c_str(), length, 0, (sockaddr*)&storage, sizeof(sockaddr_in));
  if (sent < 0) return errno;
  if (sent < length) {
    GWLOG_WARN("Only partial sip msg transmitted (%d out of %d)", (int)sent, length);
    return 115;
  }
  return 0;
}
