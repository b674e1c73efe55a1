/*
 * Serves one client connection on its own thread: Serve reads a one-byte opcode, Dispatch picks
 * the handler, and the handler reads the rest of the request and writes the reply, if there is
 * one. A handler returning false ends the connection. Two things are remembered for the teardown:
 * marks for the play and record streams this client started, and its token in the module's owner
 * slots, which is the token of the event connection linked to it. Execute registers the client
 * before serving and undoes that afterwards, whether Serve returns or throws.
 */
#include "ZCmdThread.h"

#include <string.h>
#include <unistd.h>

#include "International.h"
#include "ZBaseException.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZParser.h"
#include "ZPeer.h"
#include "ZServerApi.h"
#include "ZServerModule.h"
#include "ZServerSocket.h"
#include "ZSocket.h"
#include "ZUserInterface.h"
#include "ZWire.h"
#include "q9rcodes.h"

using ZWire::GetI32;
using ZWire::PutI32;

namespace {

// Longest wait for an opcode before Serve looks again at termination and at the socket.
const int kOpcodeWait = 10000;
// Positions within a channel's pair of marks, see Mark.
const int kPlay = 0, kRecord = 1;
// Both bits of a CM_STOP_AUDIO parameter: 1 for play and 2 for record, as SendCommand tests them.
const int kStopPlayAndRecord = 3;

// The value of one key of a parameter text, and where it lies in it.
class ZFileParam : public ZSingleParam {
 public:
  ZFileParam(const char* text, const char* key) : ZSingleParam(text, key) {}
  // Meaningful once Parse has found a value; CheckFile uses the result as an offset into its own
  // copy of the text.
  size_t Offset() const { return static_cast<size_t>(GetValue() - mText); }
};

bool NeedsQuotes(const std::string& value) { return value.find_first_of(" \"'=") != std::string::npos; }

// text with the value at [offset, offset + length) replaced by value,
// quoted as the parser reads it back; false when it cannot be written.
bool ReplaceValue(const std::string& text, size_t offset, size_t length, const std::string& value,
                  std::string* out) {
  // The character behind the value tells whether it is quoted already. In key="a b" that is the
  // closing quote, so the existing pair stays and the new value goes between them unchanged.
  const char after = offset + length < text.size() ? text[offset + length] : 0;
  std::string written = value;
  if (after == '"' || after == '\'') {
    // Inside existing quotes, a value holding the same quote would end too early when parsed.
    if (value.find(after) != std::string::npos) return false;
  } else if (NeedsQuotes(value)) {
    // Double quotes are preferred; a value such as a"b gets single ones. A value holding both
    // kinds cannot be written, and the next test refuses it.
    const char quote = value.find('"') == std::string::npos ? '"' : '\'';
    if (value.find(quote) != std::string::npos) return false;
    written = quote + value + quote;
  }
  *out = text.substr(0, offset) + written + text.substr(offset + length);
  return true;
}

// Commands for which SendCommand puts the client's token into the channel's owner slot.
bool IsOwningCommand(int code) {
  switch (code) {
    case CM_SEIZE:
    case CM_SYNC_SEIZE:
    case CM_CONNECT:
    case CM_MAKE_CALL:
    case CM_SS_TRANSFER:
    case CM_CT_TRANSFER:
    case CM_VOIP_SEIZE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Takes over the connection, which the destructor deletes. Device and channel counts are read once
// here; the marks are sized by them and the loops over devices use them, so they stay fixed for
// the life of the thread.
ZCmdThread::ZCmdThread(TServerModule* module, TServerClientWinSocket* connection)
    : mModule(module),
      mConnection(connection),
      mStream(new TWinSocketStream(connection)),
      mNode(nullptr),
      mDeviceCount(module->GetDeviceCount()),
      mLastOpcode(-1),
      mStopped(false),
      mAudioToken(0) {
  // This thread is the connection's one reader; a request comes in one
  // receive.
  mConnection->SetReadAhead(ZWire::kMaxFrame);
  mModule->ThreadCreated();
  // Two marks a channel, set to zero by the trailing (). A device without channels gets a null
  // array, for which Mark returns null.
  for (int d = 0; d < mDeviceCount; ++d) {
    const int channels = mModule->GetChannelCount(d);
    mChannels.push_back(channels);
    mMarks.emplace_back(channels > 0 ? new std::atomic<uint8_t>[2 * channels]() : nullptr);
  }
}

// The order matters: the module must drop its debug-mode reference to this object first, the
// stream goes before the connection it was built on, and the connection leaves its list before it
// is deleted. ThreadDeleted comes last and pairs with ThreadCreated in the constructor.
ZCmdThread::~ZCmdThread() {
  mModule->RemoveChannelRecDebugMode(this);
  mMarks.clear();
  mNamed.Clear(nullptr);
  delete mStream;
  mConnection->RemoveFromList();
  delete mConnection;
  mModule->ThreadDeleted();
}

// Exceptions end here, so the cleanup below runs after a failed Serve too and nothing escapes the
// thread. Caught ZBaseException objects are thrown as pointers and have to be deleted by the
// catcher.
void ZCmdThread::Execute() {
  ZHostSystem::ThreadSetPriority(1);
  mNode = mModule->AddClient(this);
  try {
    Serve();
  } catch (ZBaseException* e) {
    mModule->GetLogger()->Error("Socket Error %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
  } catch (...) {
    mModule->GetLogger()->Error("Exception in %s - %s - %d (Oper=%d)", "Tools/ZServer/ZCmdThread", "ClientExecute",
                                __LINE__, mLastOpcode);
  }
  // A client gone without request 17 leaves nothing running behind it.
  if (!mStopped) {
    StopMarkedStreams();
    ReleaseEventConnection(false);
  }
  mNamed.Clear(nullptr);
  mModule->RemoveClient(mNode);
  // The token is 0 here if the client registered no audio handler.
  mModule->ReleaseClientAudio(mAudioToken.load(), this);
  mModule->ServerCmdClientDisconnect(mConnection);
}

void ZCmdThread::Serve() {
  while (!IsTerminated()) {
    // A timeout on an open socket just goes round again, so an idle client stays connected while
    // termination is still noticed.
    if (!mConnection->WaitForData(kOpcodeWait)) {
      if (!mConnection->IsOpen()) break;
      continue;
    }
    // Checked again because the wait may have been long and the module may have been shut down
    // meanwhile.
    if (!mModule->IsActive() || IsTerminated() || !mConnection->IsOpen()) break;
    uint8_t opcode = 0;
    if (mConnection->Read(&opcode, 1) <= 0) {
      mModule->GetLogger()->Info("%s", "Cliente desconectado sem q9rStop");
      break;
    }
    // Kept for the message Execute logs about an unknown exception.
    mLastOpcode = opcode;
    // A request that cannot be read or answered whole ends the connection:
    // what follows it could not be told apart from the next request.
    try {
      if (!Dispatch(opcode)) break;
    } catch (ZBaseException* e) {
      mModule->GetLogger()->Warning("%s", e->GetMessage() ? e->GetMessage() : "");
      delete e;
      break;
    }
  }
}

// The opcode byte has been consumed already; each handler starts at the byte behind it. The result
// tells Serve whether to go on with the next request.
bool ZCmdThread::Dispatch(int opcode) {
  switch (opcode) {
    case ZWire::opLinkSockets:
      return LinkSockets();
    case ZWire::opLibStart:
      return LibStart();
    case ZWire::opStop:
      return Stop();
    case ZWire::opLibStartCheckVer:
      return LibStartCheckVer();
    case ZWire::opSendRawCommand:
      return SendRawCommand();
    case ZWire::opSendCommand:
      return SendCommand();
    case ZWire::opRegisterMonitor:
      return RegisterMonitor();
    case ZWire::opGetDeviceCount:
      return GetDeviceCount();
    case ZWire::opGetDeviceConfig:
      return GetDeviceConfig();
    case ZWire::opGetDeviceStatus:
      return GetDeviceStatus();
    case ZWire::opGetDeviceType:
      return GetDeviceType();
    case ZWire::opSetGlobalParam:
      return SetGlobalParam();
    case ZWire::opRegisterAudioHandler:
      return RegisterAudioHandler();
    case ZWire::opGetChannelStats:
      return GetChannelStats();
    default:
      mModule->GetLogger()->Error("Invalid operation %d", opcode);
      return true;
  }
}

// ---------------------------------------------------------------- transfers

bool ZCmdThread::Read(void* buffer, int size, const char* where, int line) {
  try {
    ZSocketRead(mStream->GetSocket(), buffer, size, where, line);
    return true;
  } catch (ZBaseException* e) {
    mModule->GetLogger()->Warning("GenericRead ERROR: %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return false;
  }
}

void ZCmdThread::Reply(const void* data, int size, const char* where, int line) {
  ZSocketWrite(mStream->GetSocket(), data, size, where, line);
}

void ZCmdThread::ReplyResult(int result, const char* where, int line) {
  uint8_t reply[4];
  PutI32(reply, result);
  Reply(reply, sizeof reply, where, line);
}

// Returns false so that a handler can log and give up in one statement. The bytes announced have
// not been read, so the connection cannot continue.
bool ZCmdThread::BadLength(const char* where, int length) {
  mModule->GetLogger()->Warning("%s: length %d does not fit a request of %d bytes, connection %08X closed", where,
                                length, ZWire::kMaxFrame, static_cast<unsigned>(mConnection->GetSocket()));
  return false;
}

// ---------------------------------------------------------------- marks

std::atomic<uint8_t>* ZCmdThread::Mark(int device, int channel, int which) {
  // Null for a device or channel out of range, which SetMark ignores; handlers may therefore pass
  // on numbers from a request unchecked. The marks lie in pairs: record (1) of channel 3 is
  // element 2 * 3 + 1 = 7.
  if (device < 0 || device >= mDeviceCount || !mMarks[device] || channel < 0 || channel >= mChannels[device])
    return nullptr;
  return &mMarks[device][2 * channel + which];
}

void ZCmdThread::SetMark(int device, int channel, int which, bool on) {
  if (std::atomic<uint8_t>* m = Mark(device, channel, which)) m->store(on ? 1 : 0);
}

// A token of 0 means that no event connection is linked. The flag just selects logging: Stop
// reports, the cleanup in Execute stays quiet.
void ZCmdThread::ReleaseEventConnection(bool report) {
  const uint32_t token = mConnection->GetLinked();
  if (!token) {
    if (report) mModule->GetLogger()->Warning("%s", "ClientSocket->Data == NULL");
    return;
  }
  const int descriptor = mModule->ReleaseEventConnection(token);
  if (report && descriptor >= 0)
    mModule->GetLogger()->Warning("Closing event socket (%p)", reinterpret_cast<void*>(static_cast<intptr_t>(descriptor)));
}

void ZCmdThread::StopMarkedStreams() {
  const uint32_t token = mConnection->GetLinked();
  for (int d = 0; d < mDeviceCount; ++d) {
    for (int c = 0; c < mChannels[d]; ++c) {
      std::atomic<uint8_t>* play = Mark(d, c, kPlay);
      std::atomic<uint8_t>* record = Mark(d, c, kRecord);
      // exchange reads and clears a mark in one step, so a stream is not stopped twice. The single
      // | is needed: || would skip the second exchange when the first mark was set and leave that
      // one behind.
      if (play && record && (play->exchange(0) | record->exchange(0))) {
        uint8_t both = kStopPlayAndRecord;
        Q9R_COMMAND stop = {c, CM_STOP_AUDIO, &both};
        Q9RCalls.SendCommand(d, &stop);
      }
      // The slot is cleared if it still holds this client's token; a channel another client has
      // taken since keeps its owner. Without a linked event connection there is no token to look
      // for.
      if (std::atomic<uint32_t>* owner = token ? mModule->OwnerSlot(d, c) : nullptr) {
        uint32_t mine = token;
        owner->compare_exchange_strong(mine, 0);
      }
    }
  }
}

// ---------------------------------------------------------------- handlers

bool ZCmdThread::LinkSockets() {
  // Names the event connection this one belongs to. No reply is sent, so a client must not wait
  // for one.
  uint8_t token[4];
  if (!Read(token, sizeof token, "LinkSockets", __LINE__)) return false;
  mModule->LinkSockets(mConnection, ZWire::GetU32(token));
  return true;
}

void ZCmdThread::ReplyText(const char* text, const char* where, int line) {
  // The length sent counts the terminating zero: "abc" goes out as 4 followed by four bytes.
  const int n = static_cast<int>(strlen(text)) + 1;
  std::vector<uint8_t> reply(4 + n);
  PutI32(reply.data(), n);
  memcpy(reply.data() + 4, text, n);
  Reply(reply.data(), static_cast<int>(reply.size()), where, line);
}

bool ZCmdThread::LibStart() {
  // This request carries no version to compare, so it is answered with the conflict text straight
  // away; LibStartCheckVer is the one that can succeed.
  ReplyText(ztxt("Conflito de vers\343o entre a API do servidor e a API cliente"), "LibStart", __LINE__);
  return true;
}

bool ZCmdThread::Stop() {
  const int priority = ZHostSystem::ThreadGetPriority();
  ZHostSystem::ThreadSetPriority(2);
  // Done before the process id is read, so the event connection is released even if that read
  // fails.
  ReleaseEventConnection(true);
  uint8_t pid[8];
  const bool read = Read(pid, sizeof pid, "Stop", __LINE__);
  if (read) {
    const long long process = ZWire::GetI64(pid);
    // Object -1 addresses the device as a whole and not a single channel.
    for (int d = 0; d < mDeviceCount; ++d) {
      // The API stops every play stream reading from that process.
      Q9R_COMMAND stop = {-1, CM_STOP_AUDIO, reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(process)))};
      Q9RCalls.SendCommand(d, &stop);
    }
    StopMarkedStreams();
    // Tells Execute that the cleanup is done. After a failed read it stays false, and Execute
    // stops the marked streams itself.
    mStopped = true;
    // Ends the loop in Serve, which tests IsTerminated before the next request.
    Terminate();
    mModule->GetLogger()->Info("q9rStop: %08X PID: %08llX", static_cast<unsigned>(mConnection->GetSocket()),
                               static_cast<unsigned long long>(process));
  }
  // Reached on both paths, so the priority raised above does not stay.
  ZHostSystem::ThreadSetPriority(priority);
  return read;
}

bool ZCmdThread::LibStartCheckVer() {
  uint8_t version[12];
  if (!Read(version, sizeof version, "LibStartCheckVer", __LINE__)) return false;
  const int major = GetI32(version), minor = GetI32(version + 4), build = GetI32(version + 8);
  // Major and minor must be equal, while the client's build may be older: with a server build of
  // 5, builds 3 and 5 pass and 6 is refused.
  if (major == ZWire::kMajor && minor == ZWire::kMinor && build <= ZWire::kBuild) {
    // A client can tell the outcomes apart by the first four bytes: 0 is success, while the
    // refusal starts with a text length, which is at least 1.
    ReplyResult(0, "LibStartCheckVer", __LINE__);
    return true;
  }
  char text[1024];
  snprintf(text, sizeof text, ztxt("Conflito de vers\343o. API Servidor: %d.%d.%d API Cliente: %d.%d.%d"), ZWire::kMajor,
           ZWire::kMinor, ZWire::kBuild, major, minor, build);
  ReplyText(text, "LibStartCheckVer", __LINE__);
  return true;
}

bool ZCmdThread::SendRawCommand() {
  uint8_t head[12];
  if (!Read(head, sizeof head, "SendRawCommand", __LINE__)) return false;
  const int size = GetI32(head + 8);
  // The whole request has to fit one frame: the opcode byte, these 12 bytes of head and the data.
  // This also keeps the data within the buffer below.
  if (size < 0 || size > ZWire::kMaxFrame - 1 - static_cast<int>(sizeof head)) return BadLength("SendRawCommand", size);
  uint8_t data[ZWire::kMaxFrame];
  if (size > 0 && !Read(data, size, "SendRawCommand", __LINE__)) return false;
  ReplyResult(Q9RCalls.SendRawCommand(GetI32(head), GetI32(head + 4), data, size), "SendRawCommand", __LINE__);
  return true;
}

// Decides whether the connection's user may use the file a command names, and puts the canonical
// path into the text. False means the command must not be sent; the text is then unchanged.
// Commands that name no file pass as they are.
bool ZCmdThread::CheckFile(int code, std::string* text) {
  const uid_t peer = mConnection->GetPeerUser();
  // Root and the daemon's own user are not restricted, and their text is not rewritten.
  if (peer == 0 || peer == geteuid()) return true;
  const char* key = nullptr;
  bool create = false;
  // Without a key the whole text is the path; with one, the path is that key's value within a
  // parameter text. The create flag asks ZPathAllowed about making a file instead of reading one.
  switch (code) {
    case CM_PLAY_FROM_FILE:
      break;
    case CM_RECORD_TO_FILE:
      create = true;
      break;
    case CM_RECORD_TO_FILE_EX:
      key = "file_name";
      create = true;
      break;
    case CM_ADD_FAX_FILE:
      key = "filename";
      break;
    case CM_START_FAX_RX:
      key = "filename";
      create = true;
      break;
    default:
      return true;
  }
  std::string path = *text;
  size_t offset = 0, length = 0;
  if (key) {
    ZFileParam param(text->c_str(), key);
    try {
      param.Parse();
    } catch (ZBaseException* e) {
      mModule->GetLogger()->Warning("Command %d: %s", code, e->GetMessage() ? e->GetMessage() : "");
      delete e;
      return false;
    }
    if (!param.GetValue()) return true;  // no file named: none is opened
    path = param.GetValue();
    offset = param.Offset();
    length = path.size();
  }
  std::string canonical, rewritten;
  // The command later gets the canonical path that was checked and not the client's spelling of
  // it. If that path cannot be quoted into the parameter text, the command is refused like a
  // forbidden one.
  bool allowed = ZPathAllowed(peer, path.c_str(), create, &canonical);
  if (allowed && key)
    allowed = ReplaceValue(*text, offset, length, canonical, &rewritten);
  else if (allowed)
    rewritten = canonical;
  if (!allowed) {
    mModule->GetLogger()->Warning("Command %d: user %u may not %s '%s'", code, static_cast<unsigned>(peer),
                                  create ? "create" : "read", path.c_str());
    return false;
  }
  *text = rewritten;
  return true;
}

// Works in four steps: read the fixed head, read the parameters in the form the command calls for,
// settle the channel's ownership and debug state, then send the command and reply. Parameters are
// read whole before a command is refused with a result code, so that the next opcode is found
// where Serve expects it.
bool ZCmdThread::SendCommand() {
  uint8_t head[4 + ZWire::kCommandRecordSize];
  if (!Read(head, sizeof head, "SendCommand", __LINE__)) return false;
  // Counts the opcode byte too; the length checks below compare this sum with the frame limit.
  int used = 1 + static_cast<int>(sizeof head);  // request bytes so far
  const int device = GetI32(head);
  const int type = device != -1 ? Q9RCalls.GetDeviceType(device) : -1;
  const ZWire::CommandRecord record = ZWire::DecodeCommandRecord(head + 4);
  int code = record.Code;
  bool debug = false;
  // Two extra codes stand for recording to a file and stopping it in debug mode. They are mapped
  // to the ordinary commands here, and the flag carries the difference to the end of the method.
  if (code == 8000) {
    code = CM_RECORD_TO_FILE;
    debug = true;
  } else if (code == 8001) {
    code = CM_STOP_RECORD;
    debug = true;
  }
  const int object = record.Object;
  int size = 0;
  // The size stays 0 for a device out of range or a command without a definition; the request is
  // then taken as a text command or as one without parameters.
  if (device >= 0 && device < mDeviceCount && code != Q9R_CMD_TEST_EVENT) {
    if (const Q9R_CMD_DEF* def = Q9RCalls.GetCmdDef(type, 0, code))
      size = ZWire::RecordSize(code, static_cast<int>(def->ParamSize));
  }

  Q9R_COMMAND command = {object, code, nullptr};
  uint8_t params[ZWire::kMaxFrame];
  std::vector<char> audio;
  Q9R_STREAM_BUFFER stream = {nullptr, 0};
  std::string text;
  if (size > 0) {
    // These two carry 8 more bytes in a request than their record size. They are read although the
    // command is dropped below, to keep the connection in step.
    if (code == CM_PLAY_FROM_STREAM || code == CM_PLAY_FROM_STREAM_EX) size += 8;
    if (used + size > ZWire::kMaxFrame) return BadLength("SendCommand", size);
    if (!Read(params, size, "SendCommand", __LINE__)) return false;
    used += size;
    switch (code) {
      case CM_PLAY_FROM_STREAM:
      case CM_PLAY_FROM_STREAM_EX:
      case CM_INTERNAL_PLAY:
      case CM_INTERNAL_PLAY_EX:
        // Such a record names memory of a process by its id and address:
        // nothing a peer may make the daemon read. Dropped.
        ReplyResult(zsFail, "SendCommand", __LINE__);
        return true;
      case CM_STOP_AUDIO:
        // A parameter of 3 clears both marks, 1 just play and 2 just record.
        if (params[0] & 1) SetMark(device, object, kPlay, false);
        if (params[0] & 2) SetMark(device, object, kRecord, false);
        break;
      case CM_ADD_STREAM_BUFFER: {
        // The audio follows the record, and its byte count stands at offset 4 of it.
        const int bytes = GetI32(params + 4);
        if (bytes < 0 || bytes > ZWire::kMaxFrame - used) return BadLength("SendCommand", bytes);
        // At least one element, so that data() gives a usable pointer for an empty buffer as well.
        audio.resize(bytes > 0 ? bytes : 1);
        if (bytes > 0 && !Read(audio.data(), bytes, "SendCommand", __LINE__)) return false;
        stream.Buffer = audio.data();
        stream.Size = static_cast<uint32_t>(bytes);
        // Replaces the record received by one pointing at the local copy of the audio, which lives
        // until this method returns.
        command.Params = &stream;
        break;
      }
      default:
        break;
    }
    // Commands that built no parameters of their own get the bytes as received.
    if (!command.Params) command.Params = params;
  } else if (ZWire::IsTextCommand(code)) {
    uint8_t length[4];
    if (!Read(length, sizeof length, "SendCommand", __LINE__)) return false;
    used += 4;
    const int n = GetI32(length);
    if (n < 0 || n > ZWire::kMaxFrame - used) return BadLength("SendCommand", n);
    if (n > 0) {
      // The extra zero ends the text if the client sent no terminator; a zero inside the bytes
      // ends it earlier.
      std::vector<char> bytes(n + 1, 0);
      if (!Read(bytes.data(), n, "SendCommand", __LINE__)) return false;
      text = bytes.data();
      if (!CheckFile(code, &text)) {
        ReplyResult(zsInvalidParams, "SendCommand", __LINE__);
        return true;
      }
      // Taken after CheckFile, which may have replaced the string and so moved its memory.
      command.Params = &text[0];
      // Marked before the command goes out, so a stream that starts is already known to the
      // cleanup.
      if (code == CM_PLAY_FROM_FILE) SetMark(device, object, kPlay, true);
      if (code == CM_RECORD_TO_FILE || code == CM_RECORD_TO_FILE_EX) SetMark(device, object, kRecord, true);
    }
  } else {
    // Commands without parameters still change the marks: starting a stream buffer sets play, and
    // the stop commands clear the mark they concern.
    switch (code) {
      case CM_START_STREAM_BUFFER:
        SetMark(device, object, kPlay, true);
        break;
      case CM_STOP_PLAY:
      case CM_STOP_STREAM_BUFFER:
        SetMark(device, object, kPlay, false);
        break;
      case CM_STOP_RECORD:
        SetMark(device, object, kRecord, false);
        break;
      default:
        break;
    }
  }

  // An owning command takes the channel at once; refused, it gives the
  // channel back to its previous owner unless another client took it since.
  const uint32_t token = mConnection->GetLinked();
  // Null for a command that does not own, which skips the swap here and the restoring below.
  std::atomic<uint32_t>* owner = IsOwningCommand(code) ? mModule->OwnerSlot(device, object) : nullptr;
  const uint32_t previous = owner ? owner->exchange(token) : 0;

  // A debug stop ends the channel's debug mode before the command is sent. An ordinary stop is
  // refused with zsInvalidState while the channel is in debug mode, so such a recording has to be
  // ended with 8001.
  if (code == CM_STOP_RECORD) {
    if (debug) {
      mModule->SetChannelRecDebugMode(device, object, nullptr);
    } else if (mModule->GetChannelRecDebugMode(device, object)) {
      ReplyResult(zsInvalidState, "SendCommand", __LINE__);
      return true;
    }
  }

  // The user interface may veto the command; it is then not sent and the client gets zsLocked,
  // which counts as a refusal for the ownership below.
  const int result = mModule->GetUserInterface()->OnQ9R_Command(device, &command)
                         ? Q9RCalls.SendCommand(device, &command)
                         : zsLocked;
  // With token 7 and previous owner 4, a refused command puts 4 back if the slot still holds 7. If
  // client 9 has taken it meanwhile, the comparison fails and 9 stays.
  if (owner && result != zsSuccess) {
    uint32_t mine = token;
    owner->compare_exchange_strong(mine, previous);
  }
  ReplyResult(result, "SendCommand", __LINE__);
  // Debug mode is entered once the recording has been accepted; the thread passed here is what the
  // destructor has removed again.
  if (debug && code == CM_RECORD_TO_FILE && result == zsSuccess) mModule->SetChannelRecDebugMode(device, object, this);
  return true;
}

bool ZCmdThread::RegisterMonitor() {
  uint8_t on;
  if (!Read(&on, 1, "RegisterMonitor", __LINE__)) return false;
  // The byte switches monitoring on or off for this thread; the module's result is the reply.
  ReplyResult(mModule->ActivateMonitor(on != 0, this), "RegisterMonitor", __LINE__);
  return true;
}

bool ZCmdThread::GetDeviceCount() {
  ReplyResult(Q9RCalls.GetDeviceCount(), "GetDeviceCount", __LINE__);
  return true;
}

// Requests 36 and 37: the result, then the object's whole record (zeros
// where the call filled nothing).
bool ZCmdThread::ReplyRecord(bool status, const char* where) {
  uint8_t head[8];
  if (!Read(head, sizeof head, where, __LINE__)) return false;
  const int device = GetI32(head), object = GetI32(head + 4);
  int size = Q9RCalls.GetStructSize(status ? 1 : 0, object);
  // A size that does not fit the reply buffer is treated as none, and the client gets the result
  // alone.
  if (size < 0 || size > ZWire::kMaxRecord) size = 0;
  uint8_t reply[4 + ZWire::kMaxRecord] = {};
  int result;
  if (status) {
    if (size == 0)
      mModule->GetLogger()->Warning("GetStructSize( %d, %d ) retornou zero em GetDeviceStatus", device, object);
    result = Q9RCalls.GetDeviceStatus(device, object, reply + 4, size);
  } else {
    result = device >= 0 && device < Q9RCalls.GetDeviceCount() ? Q9RCalls.GetDeviceConfig(device, object, reply + 4, size)
                                                                : zsInvalidParams;
  }
  PutI32(reply, result);
  // The length depends on the object's record size and not on the result, so a failed call sends
  // the record's bytes as well.
  Reply(reply, 4 + size, where, __LINE__);
  return true;
}

bool ZCmdThread::GetDeviceConfig() { return ReplyRecord(false, "GetDeviceConfig"); }

bool ZCmdThread::GetDeviceStatus() { return ReplyRecord(true, "GetDeviceStatus"); }

bool ZCmdThread::GetDeviceType() {
  uint8_t device[4];
  if (!Read(device, sizeof device, "GetDeviceType", __LINE__)) return false;
  ReplyResult(Q9RCalls.GetDeviceType(GetI32(device)), "GetDeviceType", __LINE__);
  return true;
}

bool ZCmdThread::SetGlobalParam() {
  uint8_t head[8];
  if (!Read(head, sizeof head, "SetGlobalParam", __LINE__)) return false;
  ReplyResult(Q9RCalls.SetGlobalParam(GetI32(head), GetI32(head + 4)), "SetGlobalParam", __LINE__);
  return true;
}

bool ZCmdThread::RegisterAudioHandler() {
  uint8_t on;
  if (!Read(&on, 1, "RegisterAudioHandler", __LINE__)) return false;
  // The first linked token is kept for the life of the thread, so Execute releases the audio under
  // the token it was registered with. While it is 0, a later request tries again.
  if (!mAudioToken.load()) mAudioToken.store(mConnection->GetLinked());
  ReplyResult(mModule->ActivateAudioHandler(on != 0, mAudioToken.load()), "RegisterAudioHandler", __LINE__);
  return true;
}

bool ZCmdThread::GetChannelStats() {
  uint8_t head[12];
  if (!Read(head, sizeof head, "GetChannelStats", __LINE__)) return false;
  // Preset so that a call which fills nothing replies a value of 0 behind its result.
  int value = 0;
  uint8_t reply[8];
  PutI32(reply, Q9RCalls.GetChannelStats(GetI32(head), GetI32(head + 4), GetI32(head + 8), &value));
  ZWire::PutU32(reply + 4, static_cast<uint32_t>(value));
  Reply(reply, sizeof reply, "GetChannelStats", __LINE__);
  return true;
}
