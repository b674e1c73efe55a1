// One thread per command connection: reads one request at a time, runs the
// matching q9r call and writes the reply.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ZNamedList.h"
#include "ZThread.h"

class TServerModule;
class TServerClientWinSocket;
class TWinSocketStream;

class ZCmdThread : public ZThread {
 public:
  // Takes the connection: the thread's end frees it.
  ZCmdThread(TServerModule* module, TServerClientWinSocket* connection);
  ~ZCmdThread() override;

  // ClientExecute.
  void Execute() override;

  // The event connection under which this client took the audio listener
  // (0 before its first request 48).
  uint32_t GetAudioToken() const { return mAudioToken.load(); }
  // Under the client list's lock (event routing).
  void ClearPlayMark(int device, int channel) { SetMark(device, channel, 0, false); }

 private:
  // The request loop; returns when the connection is to close.
  void Serve();
  // One request; false closes the connection.
  bool Dispatch(int opcode);

  bool LinkSockets();
  bool LibStart();
  bool Stop();
  bool LibStartCheckVer();
  bool SendRawCommand();
  bool SendCommand();
  bool RegisterMonitor();
  bool GetDeviceCount();
  bool GetDeviceConfig();
  bool GetDeviceStatus();
  bool GetDeviceType();
  bool SetGlobalParam();
  bool RegisterAudioHandler();
  bool GetChannelStats();

  // Exact read of request bytes (GenericRead); false, logged, when they do
  // not all arrive.
  bool Read(void* buffer, int size, const char* where, int line);
  void Reply(const void* data, int size, const char* where, int line);
  void ReplyResult(int result, const char* where, int line);
  // [i32 n][the text with its NUL], n = length + 1.
  void ReplyText(const char* text, const char* where, int line);
  bool ReplyRecord(bool status, const char* where);
  // A length from the peer that would take the request past one frame:
  // logged; the connection closes.
  bool BadLength(const char* where, int length);
  // The file a text command names, checked for a peer that is neither root
  // nor this process's user; false (logged) when that user may not use it.
  // The text then names the canonical path.
  bool CheckFile(int code, std::string* text);

  std::atomic<uint8_t>* Mark(int device, int channel, int which);
  void SetMark(int device, int channel, int which, bool on);
  // Request 17's steps 1 and 4: the event connection leaves, the client's
  // play and record streams stop, its channels lose their owner.
  void ReleaseEventConnection(bool report);
  void StopMarkedStreams();

  TServerModule* mModule;
  TServerClientWinSocket* mConnection;
  TWinSocketStream* mStream;
  ZListNode* mNode;
  int mDeviceCount;
  // Per device, two marks per channel: 0 play, 1 record.
  std::vector<std::unique_ptr<std::atomic<uint8_t>[]>> mMarks;
  std::vector<int> mChannels;
  ZNamedList mNamed;
  int mLastOpcode;
  bool mStopped;  // request 17 ran
  std::atomic<uint32_t> mAudioToken;
};
