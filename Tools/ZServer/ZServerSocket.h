// The daemon's listening sockets: one accept thread per listener, the
// loopback and peer-user filter, and the list of accepted connections.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "ZList.h"
#include "ZSocket.h"

class ZLogger;
class ZServerSocket;
class TServerSocket;

// One accepted connection. Event connections are known by their token;
// a command connection holds the token of its linked event connection.
class TServerClientWinSocket : public TCustomWinSocket {
 public:
  TServerClientWinSocket(int descriptor, ZServerSocket* owner, uid_t peer, uint32_t token);

  uid_t GetPeerUser() const { return mPeer; }
  uint32_t GetToken() const { return mToken; }
  // The linked event connection's token; 0 while unlinked.
  uint32_t GetLinked() const { return mLinked.load(); }
  void SetLinked(uint32_t token) { mLinked.store(token); }

  // Writes the whole frame or nothing: false when the connection had no
  // room for it within the time-out (or failed); nothing is ever cut.
  bool WriteFrame(const void* frame, int size);

  // Takes the connection out of its listener's list (its owner deletes it).
  void RemoveFromList();

 private:
  ZServerSocket* mOwner;
  uid_t mPeer;
  uint32_t mToken;
  std::atomic<uint32_t> mLinked;
};

// The connection callback of a listener, run on its accept thread under
// the connection list's lock, after the connection joined the list.
typedef void (*ZConnectionCallback)(void* context, TServerSocket* listener, TServerClientWinSocket* connection);

class ZServerSocket {
 public:
  ZServerSocket(TServerSocket* owner, int port, ZLogger* logger);
  ~ZServerSocket();
  ZServerSocket(const ZServerSocket&) = delete;
  ZServerSocket& operator=(const ZServerSocket&) = delete;

  // Opens, binds 127.0.0.1:port and listens; throws ZBaseException* with
  // the socket error text. A listener already listening stays as it is.
  void Prepare();
  void StartListenerThread();
  // Ends the accept loop and waits for its thread.
  void Stop();
  bool IsListening() const { return mListening.load(); }
  int GetPort() const { return mPort; }

  // Connections of this listener; walk them under Lock/Unlock.
  ZList* GetList() { return &mConnections; }
  void Lock() { mConnections.Lock(); }
  void Unlock() { mConnections.Unlock(); }
  // The connection with that token, under the list's lock; null if none.
  TServerClientWinSocket* Find(uint32_t token);
  bool Listed(TServerClientWinSocket* connection);
  // Takes the connection out of the list (CleanSocket); true if it was in.
  bool CleanSocket(TServerClientWinSocket* connection);
  // Out of the list, ended and deleted; nothing when it is no longer in.
  void Drop(TServerClientWinSocket* connection);
  // Ends every connection (each reader wakes and sees the end).
  void ShutdownAll();

  // The peer users admitted besides root and this process's user: the
  // members of group. Others are told its name (ZWire::EncodeRefusal)
  // before their connection is closed.
  void SetPeerGroup(gid_t group);
  // Listeners whose connections nobody reads (event, monitor) watch them
  // and free a connection as soon as its peer closes.
  void SetWatchPeers(bool on) { mWatchPeers = on; }

  // An accepted descriptor of a peer user: wrapped, listed, handed to the
  // connection callback (InterceptCallback). Public for tests that feed
  // connections of their own.
  TServerClientWinSocket* InterceptCallback(int descriptor, uid_t peer);

 private:
  friend class ZListenerThread;
  void InternalListen();
  void Accept();
  void Wake();
  void Refuse(int descriptor);
  uint32_t NewToken();

  TServerSocket* mOwner;
  int mPort;
  ZLogger* mLogger;
  std::atomic<bool> mListening;
  std::atomic<int> mSocket;
  int mWake[2];
  ZList mConnections;
  gid_t mPeerGroup;
  std::string mPeerGroupName;
  bool mWatchPeers;
  void* mEnded;  // pulsed when the accept loop has returned
  std::atomic<bool> mThreadRunning;
};

class TServerSocket {
 public:
  TServerSocket(int port, ZLogger* logger);
  ~TServerSocket();
  TServerSocket(const TServerSocket&) = delete;
  TServerSocket& operator=(const TServerSocket&) = delete;

  void SetConnectionCallback(ZConnectionCallback callback, void* context) {
    mCallback = callback;
    mContext = context;
  }
  // Prepares the listener and starts its accept loop.
  void Activate();
  ZServerSocket* GetServer() { return &mServer; }

 private:
  friend class ZServerSocket;
  ZServerSocket mServer;
  ZConnectionCallback mCallback;
  void* mContext;
};
