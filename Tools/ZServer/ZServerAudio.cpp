/*
 * Serves one device's audio on two kinds of thread. ZAudioThread waits on a shared memory channel,
 * claims a request, copies its parameters out, runs it through the user interface and the API,
 * then writes the result and wakes the client. ZNRTAudioTXThread takes blocks through Add into a
 * queue limited per mixer, and its own thread writes them to the module's listener channel. In
 * both, Execute sets mEnded as its last act and Stop waits for that.
 */
#include "ZServerAudio.h"

#include <string.h>

#include <algorithm>

#include "ZBaseException.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZServerApi.h"
#include "ZServerModule.h"
#include "ZServerSharedMem.h"
#include "ZUserInterface.h"
#include "ZWire.h"
#include "q9rcodes.h"

using ZWire::GetI32;
using ZWire::PutI32;

namespace {

const int kStopWaits = 100;  // of 100 ms each
const int kListenerWait = 3000;

// Polls for about 10 seconds at most (100 waits of 100 ms); false means the thread was still
// running by then.
bool WaitEnded(const std::atomic<bool>& ended) {
  for (int i = 0; i < kStopWaits && !ended.load(); ++i) ZHostSystem::Delay(100);
  return ended.load();
}

}  // namespace

// ---------------------------------------------------------------- command thread

ZAudioThread::ZAudioThread(TServerModule* module, int device, gid_t group)
    : mModule(module),
      mChannel(new ZServerSharedMem(device, ZShm::kCommand, group, module->GetLogger())),
      mAudio(kMaxStreamBuffer),
      mEnded(true),
      mDevice(device) {
  SetFreeOnTerminate(false);
  // Cleared before the thread starts, so that a Stop arriving early waits for Execute instead of
  // taking it as already ended.
  mEnded.store(false);
  ZThread::Start();
}

ZAudioThread::~ZAudioThread() { delete mChannel; }

void ZAudioThread::Execute() {
  ZHostSystem::ThreadSetPriority(3);
  try {
    while (!IsTerminated()) {
      const int r = mChannel->ServerWait(ZShm::kNoLimit);
      // The wait has no limit, so Stop posts the channel to end it; that wake-up carries no
      // request and must not be served.
      if (IsTerminated()) break;
      if (r == 0) {
        if (!mModule->IsActive()) continue;
        // False means there was no request to answer, and posting then would wake the client
        // without a reply.
        if (SendCommand()) mChannel->ClientPost();
      } else {
        mModule->GetLogger()->Warning("%s", "Timeout no semaforo da Audio Thread");
        if (!mModule->IsActive()) break;
      }
    }
  } catch (...) {
  }
  mEnded.store(true);
}

bool ZAudioThread::SendCommand() {
  uint8_t* block = mChannel->GetPointerTo(0);
  const int region = mChannel->GetSize();
  bool lost = false;
  // A region shrunk under the request lost it: a waiting client is woken
  // to find it gone.
  if (!mChannel->Ensure(&lost) || lost) return true;
  uint32_t word = 0;
  bool taken = false;
  int object = 0, code = 0, bytes = 0;
  if (!ZShm::Guarded([&] {
        word = ZShm::LoadWord(block);
        // A zero word, or one already marked taken or done, is no new request. The swap claims the
        // request, and only a successful one lets it run.
        taken = word != 0 && !(word & (ZShm::kTaken | ZShm::kDone)) && ZShm::SwapWord(block, word, ZShm::kTaken | word);
        object = GetI32(block);
        code = GetI32(block + 4);
        bytes = GetI32(block + 16);
      }))
    return true;
  // A late wake-up: the request it was posted for was answered, withdrawn
  // or never written.
  if (!taken) return false;

  // The answer when the sizes below do not fit. A code without a definition keeps size 0 and goes
  // on with null parameters.
  int result = zsInvalidParams;
  int size = 0;
  if (mDevice >= 0 && mDevice < mModule->GetDeviceCount()) {
    if (const Q9R_CMD_DEF* def = Q9RCalls.GetCmdDef(Q9RCalls.GetDeviceType(mDevice), 0, code))
      size = ZWire::RecordSize(code, static_cast<int>(def->ParamSize));
  }
  uint8_t params[ZWire::kMaxFrame];
  Q9R_STREAM_BUFFER stream = {nullptr, 0};
  Q9R_COMMAND command = {object, code, nullptr};
  bool valid = size >= 0 && size <= ZWire::kMaxFrame && ZShm::kCommandHead + size <= region;
  // Records holding a process's pointers name memory nobody may make the
  // daemon read: refused as on the socket.
  if (code == CM_PLAY_FROM_STREAM || code == CM_PLAY_FROM_STREAM_EX || code == CM_INTERNAL_PLAY ||
      code == CM_INTERNAL_PLAY_EX) {
    result = zsFail;
    valid = false;
  } else if (valid && code == CM_ADD_STREAM_BUFFER) {
    // The byte count comes from the client, so it must fit both the thread's own buffer and the
    // region before anything is copied.
    valid = bytes >= 1 && bytes <= kMaxStreamBuffer && ZShm::kStreamAudio + bytes <= region;
    stream.Buffer = mAudio.data();
    stream.Size = static_cast<uint32_t>(bytes);
    command.Params = &stream;
  } else if (valid && size > 0) {
    command.Params = params;
  }
  // What the API reads is copied out of the region first: a region shrunk
  // meanwhile fails this copy, not the API.
  if (valid && !(mChannel->Ensure(&lost) && !lost && ZShm::Guarded([&] {
                   if (code == CM_ADD_STREAM_BUFFER)
                     memcpy(mAudio.data(), block + ZShm::kStreamAudio, static_cast<size_t>(bytes));
                   else if (size > 0)
                     memcpy(params, block + ZShm::kCommandHead, static_cast<size_t>(size));
                 }))) {
    result = zsFail;
    valid = false;
  }
  if (valid)
    result = mModule->GetUserInterface()->OnQ9R_Command(mDevice, &command) ? Q9RCalls.SendCommand(mDevice, &command)
                                                                           : zsLocked;
  if (mChannel->Ensure(&lost))
    ZShm::Guarded([&] {
      PutI32(block, result);
      // Stored after the result, so a client that sees the done mark finds the result in place.
      // The tag bits of the request's word are kept in the answer.
      ZShm::StoreWord(block, ZShm::kDone | (word & ZShm::kTagMask));
    });
  return true;
}

void ZAudioThread::Stop() {
  // Set before the post, because Execute tests it right after waking.
  Terminate();
  mChannel->PostToTerminate();
  WaitEnded(mEnded);
  delete mChannel;
  // The destructor deletes the channel as well; deleting null does nothing.
  mChannel = nullptr;
}

// ---------------------------------------------------------------- buffered listener

ZNRTAudioTXThread::ZNRTAudioTXThread(TServerModule* module, int device, int channels)
    : mOverflowReported(false),
      mModule(module),
      mCounts(channels > 0 ? channels : 0, 0),
      mEnded(true),
      mBufferedOff(true),
      mDevice(device),
      mMax(6),
      mChannels(channels > 0 ? channels : 0) {
  SetFreeOnTerminate(false);
  mEnded.store(false);
  ZThread::Start();
}

ZNRTAudioTXThread::~ZNRTAudioTXThread() {}

// Returns false when the block was not queued: the mixer is at its limit, buffering is off or the
// thread is ending. A mixer out of range returns true and its block is dropped.
bool ZNRTAudioTXThread::Add(int mixer, int size, const char* data) {
  if (mixer < 0 || mixer >= mChannels) {
    mWake.notify_one();
    return true;
  }
  // The audio is copied before the lock is taken, which keeps the locked part short and leaves the
  // caller's buffer free for reuse afterwards.
  Entry entry{std::vector<char>(data, data + size), mixer};
  bool queued = false;
  {
    std::lock_guard<std::mutex> l(mLock);
    // The limit counts per mixer, so one busy mixer cannot use up the room of the others. With the
    // initial limit of 6, a seventh waiting block is refused.
    if (mCounts[mixer] < mMax && !IsTerminated() && !mBufferedOff.load()) {
      mQueue.push_back(std::move(entry));
      ++mCounts[mixer];
      queued = true;
    }
  }
  mWake.notify_one();
  return queued;
}

void ZNRTAudioTXThread::SetMaxBufferCount(int n) {
  std::lock_guard<std::mutex> l(mLock);
  // Keeps the limit within 1 to 10: 0 becomes 1 and 25 becomes 10.
  mMax = n < 1 ? 1 : n > 10 ? 10 : n;
}

// Turns buffering on, unlike ZThread::Start, which the constructor calls to run the thread. Blocks
// left from before are discarded and the counts reset with them, as the two must agree.
void ZNRTAudioTXThread::Start() {
  {
    std::lock_guard<std::mutex> l(mLock);
    mQueue.clear();
    std::fill(mCounts.begin(), mCounts.end(), 0);
    mBufferedOff.store(false);
  }
  mWake.notify_one();
  mModule->GetLogger()->Info("%s", "Audio listener assincrona habilitada");
}

void ZNRTAudioTXThread::Execute() {
  ZHostSystem::ThreadSetPriority(2);
  try {
    while (!IsTerminated()) {
      Entry entry;
      {
        std::unique_lock<std::mutex> l(mLock);
        if (mQueue.empty() || mBufferedOff.load()) {
          mWake.wait(l, [this] { return IsTerminated() || (!mQueue.empty() && !mBufferedOff.load()); });
          // Goes back to the loop test, since the wait also ends on termination, when the queue
          // may be empty.
          continue;
        }
        entry = std::move(mQueue.front());
        mQueue.pop_front();
        // The count drops as the block leaves the queue, so Add can accept another one while this
        // one is still being written.
        if (--mCounts[entry.mixer] < 0) {
          mCounts[entry.mixer] = 0;
          mModule->GetLogger()->Error("%s", "Buffer count negativo na listener assincrona");
        }
      }
      ZServerSharedMem* channel = mModule->ListenerChannel(mDevice);
      if (!channel) continue;
      // Runs without the lock, so a slow client does not hold up Add. On a timeout this block is
      // lost and the loop moves on to the next.
      if (channel->ServerWait(kListenerWait) != 0) {
        mModule->GetLogger()->Warning("%s", "Timeout no semaforo da listener assincrona");
        continue;
      }
      mModule->WriteListened(channel, entry.mixer, static_cast<int>(entry.audio.size()), entry.audio.data());
    }
  } catch (...) {
    mModule->GetLogger()->Error("%s", "Ocorreu um erro fatal na thread listener assincrona");
  }
  mEnded.store(true);
}

void ZNRTAudioTXThread::Stop() {
  {
    std::lock_guard<std::mutex> l(mLock);
    // Done under the lock so that the thread cannot test the wait condition, miss the change and
    // then sleep through the notification.
    Terminate();
  }
  mWake.notify_all();
  WaitEnded(mEnded);
  std::lock_guard<std::mutex> l(mLock);
  mQueue.clear();
}
