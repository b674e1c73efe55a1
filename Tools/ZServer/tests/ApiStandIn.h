// A recording stand-in for the q9r calls of the daemon: devices of 60
// channels, the real definition tables and record sizes, results chosen per
// command code, and every command kept with a copy of its parameters.
#pragma once

#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ZProtocolDefs.h"
#include "ZServerApi.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

namespace zserver_test {

// Replaces the server library behind Q9RCalls so that tests can see what the daemon sends without
// any boards. Install fills the call table with static functions, which reach the one shared
// object through Get. Commands pass through Record, which keeps a Call with copied parameters, and
// Result, which picks the answer; the query calls build their records from the public fields. One
// mutex guards the recorded calls and the chosen results, so Install comes first, then SetResult
// and the field changes a test needs.
struct Call {
  int device;
  int object;
  int code;
  // Only a number to compare: the caller's memory may be gone by the time a test reads it.
  uintptr_t pointer;           // the parameter pointer's value
  std::string text;            // a text command's parameter
  std::vector<uint8_t> bytes;  // a fixed record, or the audio of CM_ADD_STREAM_BUFFER
};

class ApiStandIn {
 public:
  static ApiStandIn& Get() {
    // Built on the first call and kept for the whole process, so state outlives a test until
    // Install or Clear resets it.
    static ApiStandIn standIn;
    return standIn;
  }

  // Points the daemon's calls here, with the definition tables built.
  void Install() {
    if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
    // Filled by position, so the order must match the fields of Q9RCalls. The last two entries
    // stay the library's own functions.
    Q9RCalls = {StartApi,        StopApi,        SendCommandApi,     SendRawCommandApi,   RegisterEventHandlerApi,
                RegisterMonitorApi, RegisterAudioListenerApi, GetDeviceCountApi, GetDeviceTypeApi, GetDeviceConfigApi,
                GetDeviceStatusApi, GetChannelStatsApi, SetGlobalParamApi,  q9rGetCmdDef,        q9rGetStructSize};
    std::lock_guard<std::mutex> l(mLock);
    mCalls.clear();
    mResults.clear();
    Devices = 2;
    Channels = 60;
    VoIPChannels = 0;
    Type = zdtE1;
    ConfigResult = zsSuccess;
    Serial = "4711";
  }

  void SetResult(int code, int result) {
    std::lock_guard<std::mutex> l(mLock);
    mResults[code] = result;
  }
  // Returns a copy, so a test can walk it while other threads go on recording.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> l(mLock);
    return mCalls;
  }
  // The commands of one code, in order.
  std::vector<Call> Calls(int code) {
    // Calls() takes mLock itself, and std::mutex is not recursive: never hold the lock here.
    std::vector<Call> out;
    for (const Call& c : Calls())
      if (c.code == code) out.push_back(c);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mLock);
    mCalls.clear();
  }

  // The calls read these plain fields without the lock, so change them only while no other thread
  // is calling.
  int Devices = 2;
  int Channels = 60;
  int VoIPChannels = 0;  // of the channels, the last ones
  int Type = zdtE1;
  int ConfigResult = zsSuccess;
  std::string Serial = "4711";
  // The callbacks the daemon registered last (null: none).
  std::atomic<Q9R_MONITOR_CALLBACK> MonitorEvents{nullptr};
  std::atomic<Q9R_AUDIO_LISTENER> AudioListener{nullptr};

 private:
  void Record(const Call& c) {
    std::lock_guard<std::mutex> l(mLock);
    // Past 100000 entries a call is no longer kept, though its sender still gets the usual result.
    if (mCalls.size() < 100000) mCalls.push_back(c);
  }
  // A code without a chosen result succeeds.
  int Result(int code) {
    std::lock_guard<std::mutex> l(mLock);
    auto r = mResults.find(code);
    return r == mResults.end() ? zsSuccess : r->second;
  }
  bool Valid(int device) const { return device >= 0 && device < Devices; }

  static const char* StartApi(int, int, int) { return nullptr; }
  static void StopApi() {}
  static int SendCommandApi(int device, Q9R_COMMAND* command) {
    ApiStandIn& s = Get();
    Call c{device, command->Object, command->Cmd, reinterpret_cast<uintptr_t>(command->Params), "", {}};
    // The definition tells a fixed record, copied by its ParamSize, from a parameter read as
    // zero-terminated text.
    const Q9R_CMD_DEF* def = s.Valid(device) ? q9rGetCmdDef(s.Type, 0, command->Cmd) : nullptr;
    // CM_STOP_AUDIO on object -1 carries a process id, not a pointer.
    const bool byProcess = command->Cmd == CM_STOP_AUDIO && command->Object == -1;
    if (command->Params && !byProcess) {
      if (command->Cmd == CM_ADD_STREAM_BUFFER) {
        const Q9R_STREAM_BUFFER* b = static_cast<const Q9R_STREAM_BUFFER*>(command->Params);
        const uint8_t* audio = static_cast<const uint8_t*>(b->Buffer);
        // The record holds just a pointer and a size, so the audio itself is copied while the
        // caller's buffer is still valid.
        c.bytes.assign(audio, audio + b->Size);
      } else if (def && def->ParamSize > 0) {
        const uint8_t* p = static_cast<const uint8_t*>(command->Params);
        c.bytes.assign(p, p + def->ParamSize);
      } else {
        c.text = static_cast<const char*>(command->Params);
      }
    }
    s.Record(c);
    return s.Result(command->Cmd);
  }
  static int SendRawCommandApi(int device, int dsp, void* data, int size) {
    ApiStandIn& s = Get();
    // Raw commands are kept under code -1 with the dsp as object, so Calls(-1) finds them,
    // including refused ones.
    Call c{device, dsp, -1, 0, "", {}};
    if (size > 0) c.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    s.Record(c);
    return s.Valid(device) && size > 0 ? zsSuccess : zsInvalidParams;
  }
  static void RegisterEventHandlerApi(Q9R_EVENT_HANDLER) {}
  static int RegisterMonitorApi(Q9R_MONITOR_CALLBACK events, Q9R_MONITOR_CALLBACK, Q9R_MONITOR_CALLBACK) {
    Get().MonitorEvents.store(events);
    return zsSuccess;
  }
  static void RegisterAudioListenerApi(Q9R_AUDIO_LISTENER, Q9R_AUDIO_LISTENER second) {
    Get().AudioListener.store(second);
  }
  static int GetDeviceCountApi() { return Get().Devices; }
  static int GetDeviceTypeApi(int device) { return Get().Valid(device) ? Get().Type : zsInvalidParams; }
  static int GetDeviceConfigApi(int device, int object, void* record, int size) {
    ApiStandIn& s = Get();
    // The size must match exactly; an object whose record size is 0 is refused even if the caller
    // passes 0.
    if (!s.Valid(device) || !record || size != q9rGetStructSize(0, object) || size == 0) return zsInvalidParams;
    if (s.ConfigResult != zsSuccess) return s.ConfigResult;
    memset(record, 0, size);
    if (object == zsoDevice) {
      Q9R_DEVICE_CONFIG* c = static_cast<Q9R_DEVICE_CONFIG*>(record);
      c->LinkCount = 2;
      c->ChannelCount = s.Channels;
      c->BaseChannelCount = s.Channels;  // the capacity word
      c->VoIPChannelCount = s.VoIPChannels;
      snprintf(c->SerialNumber, sizeof c->SerialNumber, "%s", s.Serial.c_str());
    } else if (object >= zsoChannel) {
      static_cast<Q9R_CHANNEL_CONFIG*>(record)->Signaling = zsigR2Digital;
    }
    return zsSuccess;
  }
  static int GetDeviceStatusApi(int device, int object, void* record, int size) {
    if (!Get().Valid(device) || !record || size != q9rGetStructSize(1, object) || size == 0) return zsInvalidParams;
    // Each byte is its offset plus one, cut to 8 bits: offset 0 holds 1, offset 4 holds 5, offset
    // 255 holds 0. A shifted or shortened copy shows up.
    for (int i = 0; i < size; ++i) static_cast<uint8_t*>(record)[i] = static_cast<uint8_t>(i + 1);
    return zsSuccess;
  }
  // The value is computed from its place: device 1, channel 12, index 4 gives 1000 + 120 + 4 =
  // 1124.
  static int GetChannelStatsApi(int device, int channel, int index, int* value) {
    if (!Get().Valid(device) || channel < 0 || channel >= Get().Channels || index < 0 || index > 14)
      return zsInvalidParams;
    *value = 1000 * device + 10 * channel + index;
    return zsSuccess;
  }
  static int SetGlobalParamApi(int index, int) { return index >= 0 && index <= 7 ? zsSuccess : zsInvalidParams; }

  std::mutex mLock;
  std::vector<Call> mCalls;
  std::map<int, int> mResults;
};

}  // namespace zserver_test
