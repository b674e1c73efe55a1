/*
 * Runs one direction of one audio stream from a play list of files, a block of memory, a ring of
 * packets or a fax modem, and records to a file. An Activate overload sets source and mode under
 * mMutex; each UpdateData call then moves one block and ends the stream itself when its source
 * runs out or fails. Stop and UpdateData detach the state with StopLocked while they hold the
 * mutex, and finish the recorded file with Complete after releasing it, so slow disk work does not
 * hold up the audio thread. Listening and the guard buffer run beside the modes, also on an idle
 * stream.
 */
#include "ZAudioStreamer.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "Q9RGlobals.h"
#include "ZAudioManager.h"
#include "ZException.h"
#include "ZFaxModem.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZMixerChannel.h"
#include "ZMixerDevice.h"
#include "ZMonitor.h"

namespace {

const int kEvEndOfStream = 36;
const int kEvDiskIsFull = 244;
const int kEndOfStreamKind = 2;
// Largest bytes per sample of the codecs that play files, at least 2.
const int kDecodeRatio = 2;
// Buffer of the recording's stdio stream, about four seconds of A-law (32768 / 8 = 4096 ms), so
// that single audio blocks do not each cause a disk write.
const int kRecordBuffer = 32768;
// Gaps up to this length are not logged.
const unsigned kUnderrunReportMs = 50;

// Assembles a little-endian value byte by byte, independent of host byte order and alignment: 24
// 08 00 00 (hex) gives 0x824 = 2084.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Only the file's byte is put in upper case, so name must be given in capitals: "fmt " in a file
// matches "FMT ".
bool TagIs(const uint8_t* tag, const char* name) {
  for (int i = 0; i < 4; ++i)
    if (toupper(tag[i]) != name[i]) return false;
  return true;
}

// Chunk sizes are word aligned.
long long Even(long long size) { return size + (size & 1); }

}  // namespace

// ---------------------------------------------------------------- play list

ZAudioBuffer::ZAudioBuffer(ZAudioStreamer* owner, int blockBytes)
    : mOwner(owner),
      mRing(new uint8_t[static_cast<size_t>(blockBytes) * kRingBlocks]),
      mSize(blockBytes * kRingBlocks),
      mThreshold(blockBytes * kRingBlocks / 4),
      mScratch(new uint8_t[static_cast<size_t>(blockBytes) * kRingBlocks * kDecodeRatio]) {}

ZAudioBuffer::~ZAudioBuffer() { Deactivate(); }

int ZAudioBuffer::OpenFile(const char* path, Entry* entry) {
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (!f) return zsInvalidParams;
  return OpenStream(f, entry);
}

// Takes over f: on success the file moves into entry, on failure it is closed here.
int ZAudioBuffer::OpenStream(FILE* f, Entry* entry) {
  *entry = Entry();
  uint8_t tag[8];
  // A file shorter than four bytes lands here too. header stays false, so no sample limit applies
  // and playback runs to the end of the file.
  if (fread(tag, 1, 4, f) != 4 || !TagIs(tag, "RIFF")) {
    // No header: A-law from the first byte.
    fseeko(f, 0, SEEK_SET);
    entry->file = f;
    entry->codec = zciALaw;
    return zsSuccess;
  }
  // The scan checks the format with codecs of its own: the stream's codecs
  // may be decoding another file meanwhile.
  ZCodecs check;
  // Belongs to the local codecs and must not outlive this call; the entry therefore keeps only the
  // codec's index and the format bytes.
  ZCodec* codec = nullptr;
  bool format = false, data = false;
  long long dataLength = 0;
  off_t dataAt = 0;
  long long allowance = 0;
  int others = 0;
  if (fread(tag, 1, 8, f) == 8 && TagIs(tag + 4, "WAVE")) {
    for (;;) {
      const off_t at = ftello(f);
      // Chunks must start within the first 120 bytes, extended by the sizes of JUNK, LIST and
      // early data chunks. After a 500-byte LIST at offset 12 the next chunk at 520 is accepted,
      // since 620 is allowed; after an unknown chunk of 200 bytes the next one at 220 ends the
      // scan.
      if (at < 0 || at > 120 + allowance) break;
      if (fread(tag, 1, 8, f) != 8) break;
      const long long size = Get32(tag + 4);
      if (TagIs(tag, "FMT ")) {
        if (size > kMaxFormat) break;
        const int n = static_cast<int>(Even(size));
        if (fread(entry->format, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) break;
        codec = check.GetCodecByFeatures(entry->format, static_cast<int>(size));
        if (!codec) {
          fclose(f);
          return zsInvalidParams;
        }
        entry->formatLength = static_cast<int>(size);
        format = true;
      } else if (TagIs(tag, "DATA")) {
        data = true;
        dataLength = size;
        dataAt = ftello(f);
        if (format) break;
        // Samples before the format: skipped, the scan goes on behind them.
        allowance += size;
        if (fseeko(f, static_cast<off_t>(Even(size)), SEEK_CUR) != 0) break;
      } else if (TagIs(tag, "WAVL")) {
        fclose(f);
        return zsInvalidParams;
      } else {
        const bool known = TagIs(tag, "FACT") || TagIs(tag, "JUNK") || TagIs(tag, "LIST");
        if (TagIs(tag, "JUNK") || TagIs(tag, "LIST")) allowance += size;
        if (fseeko(f, static_cast<off_t>(Even(size)), SEEK_CUR) != 0) break;
        // Up to six unknown chunks are passed over; the seventh ends the scan.
        if (!known && ++others >= 7) break;
      }
      if (format && data) break;
    }
  }
  // Leaving the loop early is not an error by itself. This test refuses the file if the format or
  // the data was not found, or if the codec cannot play files.
  if (!codec || !codec->CanPlayFile() || !data || fseeko(f, 0, SEEK_END) != 0) {
    fclose(f);
    return zsInvalidParams;
  }
  // The data length in samples, never beyond what the file holds.
  const off_t end = ftello(f);
  // A header may promise more than is there: with 8000 bytes declared and 5000 present, 5000
  // count.
  long long bytes = end > dataAt ? static_cast<long long>(end - dataAt) : 0;
  if (dataLength < bytes) bytes = dataLength;
  fseeko(f, dataAt, SEEK_SET);
  entry->file = f;
  entry->codec = codec->Index();
  // Makes RefreshBuffer respect limit, so that chunks behind the data are not played as audio.
  entry->header = true;
  entry->limit = codec->SamplesIn(bytes);
  return zsSuccess;
}

// Moves the file out of entry, so that it has one owner and is closed once. The callers hold
// mQueueLock.
void ZAudioBuffer::SetCurrent(Entry& entry) {
  mCurrent = entry;
  entry.file = nullptr;
  mConsumed = 0;
  ZCodec* codec = mOwner->Codecs().GetCodecByIndex(mCurrent.codec);
  // The scan used codecs of its own, so the stream's codec has yet to be given this file's format.
  if (codec && mCurrent.formatLength > 0) codec->CheckFeatures(mCurrent.format, mCurrent.formatLength);
  mOwner->SetCodec(codec);
}

// Drops any earlier list, then fills the ring at once, so that the first Read finds audio without
// going to the disk. The mutex is recursive because Deactivate and AddToList take it again.
int ZAudioBuffer::Activate(Entry& entry) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  Deactivate();
  mEndOfList = false;
  const int r = AddToList(entry);
  RefreshBuffer();
  return r;
}

int ZAudioBuffer::AddToList(Entry& entry) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  // Taken after mMutex, as in Deactivate and on the way to NextFile; the reverse order could
  // deadlock.
  std::lock_guard<std::mutex> q(mQueueLock);
  if (!mCurrent.file) {
    SetCurrent(entry);
  } else {
    mQueue.push_back(entry);
    entry.file = nullptr;
  }
  // Lets a list that had run out be read again.
  mEndOfList = false;
  mLastError = 0;
  return zsSuccess;
}

void ZAudioBuffer::CloseCurrent() {
  if (mCurrent.file) fclose(mCurrent.file);
  // A null file is the mark for "nothing playing" that AddToList, RefreshBuffer and Read test.
  mCurrent.file = nullptr;
}

// Moves to the next queued entry that has a file. With the queue empty mCurrent.file stays null,
// from which Read concludes that the list has ended.
void ZAudioBuffer::NextFile() {
  std::lock_guard<std::mutex> q(mQueueLock);
  CloseCurrent();
  while (!mQueue.empty()) {
    Entry next = mQueue.front();
    mQueue.pop_front();
    if (next.file) {
      SetCurrent(next);
      return;
    }
  }
}

void ZAudioBuffer::RefreshBuffer() {
  // Repeats only while the ring is empty and another file is current, so files without samples are
  // passed over in one call.
  do {
    if (!mCurrent.file) return;
    ZCodec* codec = mOwner->Codecs().GetCodecByIndex(mCurrent.codec);
    long long want = mSize - mFill;
    if (want <= 0 || !codec) return;
    // Stops at the declared end of the data. With a limit of 0, want is 0, nothing is decoded and
    // the test below moves on to the next file.
    if (mCurrent.header && mCurrent.limit - mConsumed < want) want = mCurrent.limit - mConsumed;
    int got = 0;
    if (want > 0) {
      const int at = (mRead + mFill) % mSize;
      // The free space may wrap round the end of the ring. With mSize 1024, mRead 900 and mFill
      // 100, writing starts at 1000: 24 samples go there and the other 900 to the start, up to
      // mRead.
      const int first = static_cast<int>(std::min<long long>(want, mSize - at));
      got = codec->DecodeFromFile(mRing.get() + at, mScratch.get(), mCurrent.file, first);
      if (got == first && want > first)
        got += codec->DecodeFromFile(mRing.get(), mScratch.get(), mCurrent.file, static_cast<int>(want - first));
    }
    mFill += got;
    mConsumed += got;
    // A short read means the file ended or could not deliver more; either way its turn is over.
    if (got < want || (mCurrent.header && mConsumed >= mCurrent.limit)) NextFile();
  } while (mFill == 0 && mCurrent.file);
}

// Returns fewer than len samples only when the list has run out or is deactivated. The loop covers
// both the wrap of the ring and the change from one file to the next.
int ZAudioBuffer::Read(uint8_t* out, int len) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  if (mEndOfList) return 0;
  int copied = 0;
  while (copied < len) {
    if (mFill == 0) {
      // Across a file boundary the next file's audio follows at once.
      RefreshBuffer();
      if (mFill == 0) break;
    }
    const int n = std::min(std::min(len - copied, mFill), mSize - mRead);
    memcpy(out + copied, mRing.get() + mRead, static_cast<size_t>(n));
    mRead = (mRead + n) % mSize;
    mFill -= n;
    copied += n;
  }
  // Refilling at a quarter full keeps most blocks free of disk reads.
  if (mFill <= mThreshold) RefreshBuffer();
  // The end is set only after the last sample has left the ring. 300 samples read in blocks of 128
  // give 128, 128 and 44; with 256 samples the second block is still full and the third read
  // returns 0.
  if (mFill == 0 && !mCurrent.file) mEndOfList = true;
  return copied;
}

// Closes the current file and all queued ones. A second call finds nothing left to close, so the
// destructor can run after a stop.
void ZAudioBuffer::Deactivate() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  std::lock_guard<std::mutex> q(mQueueLock);
  mEndOfList = true;
  mRead = mFill = 0;
  CloseCurrent();
  for (Entry& e : mQueue)
    if (e.file) fclose(e.file);
  mQueue.clear();
}

// ---------------------------------------------------------------- stream buffer

ZVoipBuffer::ZVoipBuffer(int blockBytes)
    : mRing(new uint8_t[static_cast<size_t>(blockBytes) * kBlocks]), mSize(blockBytes * kBlocks) {
  // Read writes the same value over what it has taken, so unused parts of the ring stay filled
  // with it.
  memset(mRing.get(), 0xD5, static_cast<size_t>(mSize));
}

// Packets left from an earlier run are discarded here, not in Deactivate, which only closes the
// ring to both sides.
void ZVoipBuffer::Activate() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  mRead = mFill = 0;
  mClosed = false;
}

void ZVoipBuffer::Deactivate() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  mClosed = true;
}

// A packet goes in whole or not at all. The ring is never filled completely: with mSize 1024 and
// 896 bytes waiting, 128 more are refused and 127 fit. A closed ring and a negative size also
// answer zsOverflow.
int ZVoipBuffer::Add(const uint8_t* data, long long size) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  if (mClosed || size < 0 || mFill + size >= mSize) return zsOverflow;
  const int n = static_cast<int>(size);
  const int at = (mRead + mFill) % mSize;
  // Splits the copy at the end of the ring; without a wrap the second copy has length 0.
  const int first = std::min(n, mSize - at);
  memcpy(mRing.get() + at, data, static_cast<size_t>(first));
  memcpy(mRing.get(), data + first, static_cast<size_t>(n - first));
  mFill += n;
  return zsSuccess;
}

// Gives a full block or nothing. With too little data out is left untouched, so the silence
// already in the manager's block is sent, and the partial data waits for more.
int ZVoipBuffer::Read(uint8_t* out, int len) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  if (mClosed || mFill < len) return 0;
  const int first = std::min(len, mSize - mRead);
  memcpy(out, mRing.get() + mRead, static_cast<size_t>(first));
  memcpy(out + first, mRing.get(), static_cast<size_t>(len - first));
  memset(mRing.get() + mRead, 0xD5, static_cast<size_t>(first));
  memset(mRing.get(), 0xD5, static_cast<size_t>(len - first));
  mRead = (mRead + len) % mSize;
  mFill -= len;
  return len;
}

// ---------------------------------------------------------------- streamer

ZAudioStreamer::ZAudioStreamer() {}

ZAudioStreamer::~ZAudioStreamer() {
  Stop();
  // Otherwise the process-wide selection would keep the address of a destroyed streamer.
  ZAudioManager::ForgetSoundCard(this);
}

void ZAudioStreamer::Initialize(ZAudioManager* manager, int channel, int direction) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  mManager = manager;
  mChannel = channel;
  mDirection = direction;
  mActive = false;
  ZMixerDevice* d = manager ? manager->GetDevice() : nullptr;
  // Only VoIP channels get a soft streamer. It is set up by InitializeSoftStreamer, which creates
  // no further one, so the nesting ends after one level.
  if (d && d->IsVoIPStreamer(channel)) {
    mSoft.reset(new ZAudioStreamer());
    mSoft->InitializeSoftStreamer(this);
  }
}

void ZAudioStreamer::InitializeSoftStreamer(ZAudioStreamer* main) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  mManager = main->mManager;
  mChannel = main->mChannel;
  mDirection = main->mDirection;
  mActive = false;
}

// Grows the scratch buffer and never shrinks it; old contents are lost. After a failed allocation
// the size is 0, so a later call tries again. Both callers hold mMutex.
bool ZAudioStreamer::EnsureScratch(size_t bytes) {
  if (mScratchSize >= bytes) return true;
  mScratch.reset(new (std::nothrow) uint8_t[bytes]);
  mScratchSize = mScratch ? bytes : 0;
  return mScratch != nullptr;
}

// For playback the file determines the codec and codecIndex is ignored; it matters only for
// recording.
int ZAudioStreamer::Activate(const char* path, int direction, int codecIndex) {
  if (!path) return zsInvalidParams;
  if (direction == ztxTransmit) {
    ZAudioBuffer::Entry entry;
    const int r = ZAudioBuffer::OpenFile(path, &entry);
    if (r != zsSuccess) return r;
    return Activate(entry);
  }
  ZCodec* codec = mCodecs.GetCodecByIndex(codecIndex);
  if (!codec || !codec->CanRecord()) return zsInvalidParams;
  // Created outside the mutex: the audio thread does not wait for the disk.
  FILE* file = fopen(path, "wb");
  if (!file) return zsInvalidParams;
  // Has to come before any other operation on the file, hence before InitializeFile.
  setvbuf(file, nullptr, _IOFBF, kRecordBuffer);
  std::lock_guard<std::recursive_mutex> l(mMutex);
  // The state is tested only now, under the mutex, as another command may have started the stream
  // while the file was being created.
  if (mActive || !EnsureScratch(static_cast<size_t>(mManager->GetBufferSize()))) {
    fclose(file);
    return mActive ? zsBusy : zsInvalidParams;
  }
  mDiskFull = false;
  mCodec = codec;
  codec->InitializeFile(file);
  mRecordFile = file;
  // Kept because Complete cuts the file to length by its name after closing it.
  mRecordPath = path;
  mMode = zsmFile;
  mPaused = false;
  mActive = true;
  return zsSuccess;
}

// Takes over the entry's file in any case: a busy stream closes it, otherwise the play list owns
// it.
int ZAudioStreamer::Activate(ZAudioBuffer::Entry& entry) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  if (mActive) {
    if (entry.file) fclose(entry.file);
    entry.file = nullptr;
    return zsBusy;
  }
  if (!mPlayList) mPlayList.reset(new ZAudioBuffer(this, mManager->GetBufferSize()));
  const int r = mPlayList->Activate(entry);
  if (r != zsSuccess) return r;
  mMode = zsmFile;
  mPaused = false;
  mActive = true;
  return zsSuccess;
}

int ZAudioStreamer::AddToList(ZAudioBuffer::Entry& entry) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  // The caller looked at the state before opening the file, and playback may have ended since. The
  // file is then closed here, because no list will take it.
  if (!mPlayList || !mActive || mMode != zsmFile || mDirection != ztxTransmit) {
    if (entry.file) fclose(entry.file);
    entry.file = nullptr;
    return zsFail;
  }
  return mPlayList->AddToList(entry);
}

// Owns the process handle from the call on. All refusals are collected in result so that a single
// exit closes it.
int ZAudioStreamer::Activate(const uint8_t* address, uint32_t size, void* process, unsigned long long processId,
                             int codecIndex) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  ZCodec* codec = mCodecs.GetCodecByIndex(codecIndex);
  const int len = mManager->GetBufferSize();
  int result = zsSuccess;
  if (mActive)
    result = zsBusy;
  else if (!codec || !codec->CanPlayMemory())
    result = zsInvalidParams;
  else if (!EnsureScratch(static_cast<size_t>(codec->BytesFor(len) + 1)))
    result = zsInvalidParams;
  if (result != zsSuccess) {
    if (process) ZHostSystem::CloseExternalProcess(process);
    return result;
  }
  if (!mPlayList) mPlayList.reset(new ZAudioBuffer(this, len));
  mProcess = process;
  mProcessId = process ? processId : 0;
  mCodec = codec;
  mMemStart = mMemRead = address;
  mMemSize = size;
  mMode = zsmMemory;
  mPaused = false;
  mActive = true;
  return zsSuccess;
}

int ZAudioStreamer::Activate() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  if (mActive) return zsBusy;
  if (!mStreamBuffer) mStreamBuffer.reset(new ZVoipBuffer(mManager->GetBufferSize()));
  mStreamBuffer->Activate();
  // Packets are passed on undecoded, but UpdateData stops any active stream that has no codec, so
  // one is set here and in ActivateFax.
  mCodec = mCodecs.GetCodecByIndex(zciALaw);
  mMode = zsmBuffer;
  mPaused = false;
  mActive = true;
  mUnderrun = false;
  return zsSuccess;
}

int ZAudioStreamer::ActivateFax() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  Finish finish;
  // Fax replaces a running activity where the other modes answer zsBusy. The new state is set
  // after StopLocked, which clears mActive and mPaused.
  if (mActive) StopLocked(&finish);
  mCodec = mCodecs.GetCodecByIndex(zciALaw);
  mMode = zsmFax;
  mPaused = false;
  mActive = true;
  Complete(finish);
  return zsSuccess;
}

int ZAudioStreamer::Add(const uint8_t* data, long long size) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  // The ring exists from the first buffer start on. After a stop it is still there but closed, and
  // Add then answers zsOverflow instead of zsFail.
  if (!mStreamBuffer) {
    ZLogger* log = Monitor ? Monitor->GetLogger() : nullptr;
    if (log)
      log->LogChannel(zllError, mManager->GetDeviceIndex(), mChannel, "%s",
                      "CM_ADD_STREAM_BUFFER returning zsFail because StreamBuffer is NULL");
    return zsFail;
  }
  return mStreamBuffer->Add(data, size);
}

// Returns -1 when nothing overflowed since the last call, otherwise the number of lost packets,
// and starts counting afresh. The event count it raises also enables the underrun log in
// UpdateData.
int ZAudioStreamer::TakeOverflow() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  if (!mOverflow) return -1;
  const int lost = mLostPackets;
  ++mEventCount;
  mLostPackets = 0;
  mOverflow = false;
  return lost;
}

// The caller holds mMutex. A recording is not finished here but moved into finish, which the
// caller must pass to Complete. On a stream already stopped there is nothing left to detach, so
// repeated stops do no harm.
void ZAudioStreamer::StopLocked(Finish* finish) {
  mActive = false;
  switch (mMode) {
    case zsmFile:
      if (mRecordFile) {
        finish->file = mRecordFile;
        finish->path.swap(mRecordPath);
        finish->codec = mCodec;
        mRecordFile = nullptr;
        mRecordPath.clear();
      }
      if (mPlayList) mPlayList->Deactivate();
      break;
    case zsmMemory:
      if (mProcess) ZHostSystem::CloseExternalProcess(mProcess);
      mProcess = nullptr;
      mProcessId = 0;
      mMemStart = mMemRead = nullptr;
      mMemSize = 0;
      break;
    case zsmBuffer:
      if (mStreamBuffer) mStreamBuffer->Deactivate();
      break;
    default:
      break;
  }
  mPaused = false;
  mLostPackets = mEventCount = 0;
  mOverflow = false;
  mUnderrun = false;
  mUnderrunStart = 0;
}

// Does nothing unless a recording was detached; clearing finish.file keeps a second call from
// closing it again.
void ZAudioStreamer::Complete(Finish& finish) {
  if (!finish.file) return;
  FILE* file = finish.file;
  finish.file = nullptr;
  // The size the disk holds (written data a full disk refused is not in it).
  fflush(file);
  struct stat st;
  // The flush above makes the size on disk current; the stream position serves only if fstat
  // fails.
  const long long position = fstat(fileno(file), &st) == 0 ? static_cast<long long>(st.st_size) : ftello(file);
  const long long size = position - finish.codec->Tail425Size();
  if (size < 0 && Monitor)
    Monitor->Warning(mManager->GetDeviceIndex(), mChannel,
                     "Erro ao recuperar tamanho na grava\347\343o. Arquivo:%s, Tamanho:%d", finish.path.c_str(),
                     static_cast<int>(position));
  // Needs the file still open. The cut to size follows after fclose, so that no buffered data can
  // lengthen the file again.
  finish.codec->FinalizeFile(file, size);
  fclose(file);
  // A recording shorter than its header keeps the header as created.
  if (size >= finish.codec->HeaderLength() && size <= INT_MAX)
    ZHostSystem::FileTruncate(finish.path.c_str(), static_cast<int>(size));
  else if (size > INT_MAX)
    truncate(finish.path.c_str(), static_cast<off_t>(size));
}

// The mutex covers only the detaching. File and path are in finish by then, so the audio thread
// can go on while the disk works.
void ZAudioStreamer::Stop() {
  Finish finish;
  {
    std::lock_guard<std::recursive_mutex> l(mMutex);
    StopLocked(&finish);
  }
  Complete(finish);
}

// Without a device, or while the monitor is stopping, the event is dropped.
void ZAudioStreamer::QueueEvent(int code) {
  ZMixerDevice* d = mManager ? mManager->GetDevice() : nullptr;
  if (!d || (Monitor && Monitor->IsStopping())) return;
  Q9R_EVENT* e = d->MakeEvent(code, 0, 0);
  if (code == kEvEndOfStream) e->ObjectKind = kEndOfStreamKind;
  d->PutEvent(mChannel, e);
}

void ZAudioStreamer::GenerateEndOfStream() { QueueEvent(kEvEndOfStream); }

// Fills data when transmitting and reads it when receiving. Returns 0 for a normal, idle or paused
// block, otherwise kStopped, kEndOfStream or kUnderrun. File completion and events are noted in
// finish and event and carried out after the mutex is released.
int ZAudioStreamer::UpdateData(uint8_t* data, int len) {
  Finish finish;
  int result = 0;
  int event = 0;
  {
    std::lock_guard<std::recursive_mutex> l(mMutex);
    if (mActive && !mPaused) {
      if (!mCodec) {
        ZAudioManager::Q9RLogger()->LogChannel(zllWarning, mManager->GetDeviceIndex(), mChannel, "%s",
                                               "Invalid CODEC!!!");
        StopLocked(&finish);
        result = kStopped;
      } else if (mMode == zsmFile && mDirection == ztxReceive && !mRecordFile) {
        return 0;
      } else if (mMode == zsmFile && mDirection == ztxTransmit) {
        const int got = mPlayList ? mPlayList->Read(data, len) : 0;
        if (got < len) {
          // Read before StopLocked, which deactivates the list and thereby sets the same flag;
          // asked later, each stop would look like a regular end.
          const bool end = mPlayList && mPlayList->EndOfList();
          StopLocked(&finish);
          result = end ? kEndOfStream : kStopped;
          if (end) event = kEvEndOfStream;
        }
      } else if (mMode == zsmFile) {
        // Fewer samples written than given is taken as a full disk: the recording is ended and
        // completed with what it has, and one event is queued.
        if (mCodec->EncodeToFile(data, mScratch.get(), mRecordFile, len) < len) {
          if (!mDiskFull) event = kEvDiskIsFull;
          mDiskFull = true;
          StopLocked(&finish);
          result = kStopped;
        } else {
          mDiskFull = false;
        }
      } else if (mMode == zsmMemory) {
        if (mMemStart) {
          const uint8_t* end = mMemStart + mMemSize;
          long long bytes = mCodec->BytesFor(len);
          int samples = len;
          // The last piece may be shorter than a block. With 50 bytes of A-law left and blocks of
          // 128, 50 samples are decoded and the rest of data keeps what the caller put there.
          if (end - mMemRead < bytes) {
            bytes = end - mMemRead;
            samples = static_cast<int>(mCodec->SamplesIn(bytes));
          }
          bool ok = true;
          // Both sources are copied to mScratch first, so Decode works the same way for them.
          // Activate sized it for a full block.
          if (mProcess) {
            unsigned long done = 0;
            ok = ZHostSystem::ReadExternalMemory(mProcess, const_cast<uint8_t*>(mMemRead), mScratch.get(),
                                                 static_cast<int>(bytes), &done) != 0;
          } else {
            memcpy(mScratch.get(), mMemRead, static_cast<size_t>(bytes));
          }
          if (!ok) {
            ZAudioManager::Q9RLogger()->LogChannel(zllWarning, mManager->GetDeviceIndex(), mChannel, "%s",
                                                   "ReadExternalMemory returned ZERO !!!");
            StopLocked(&finish);
            result = kStopped;
          } else {
            mCodec->Decode(mScratch.get(), data, samples);
            mMemRead += bytes;
            // Noticed on the block that takes the last byte, so memory whose length is an exact
            // multiple of the block ends without an extra empty call, unlike a play list.
            if (mMemRead >= end) {
              StopLocked(&finish);
              event = kEvEndOfStream;
              result = kEndOfStream;
            }
          }
        }
      } else if (mMode == zsmBuffer) {
        if (mStreamBuffer->Read(data, len) < mManager->GetBufferSize()) {
          // Only the first empty block records the time, so that the gap covers the whole
          // underrun.
          if (!mUnderrun) {
            mUnderrun = true;
            mUnderrunStart = ZHostSystem::GetTick();
          }
          result = kUnderrun;
        } else if (mUnderrun) {
          const unsigned gap = ZHostSystem::GetTick() - mUnderrunStart;
          // Logged only if the parameter is 0, the gap is long enough and an event was already
          // counted since the start. The wait for the first packet therefore normally goes
          // unlogged.
          if (Q9R::GetGlobalParam(zgpNoUnderrun) == 0 && mEventCount != 0 && gap > kUnderrunReportMs)
            ZAudioManager::Q9RLogger()->LogChannel(zllTrace, mManager->GetDeviceIndex(), mChannel,
                                                   "TDM buffer slot [%02i] vazio durante %d ms", mChannel,
                                                   static_cast<int>(gap));
          ++mEventCount;
          mLostPackets = 0;
          mUnderrun = false;
          mUnderrunStart = 0;
        }
      } else {
        ZMixerDevice* d = mManager->GetDevice();
        ZMixerChannel* c = d ? d->GetMixerChannel(mChannel) : nullptr;
        // Without a mixer channel or modem the block passes through unchanged.
        ZFaxModem* modem = c ? static_cast<ZFaxModem*>(c->GetFaxModem()) : nullptr;
        if (modem && mDirection == ztxReceive)
          modem->ReceiveAudio(data, len);
        else if (modem)
          modem->SendAudio(data, len);
      }
    }
    // Outside the test for an active stream, so an idle, paused or just stopped stream can still
    // be listened to. Both run under mMutex, and so does the listener's callback; the recursive
    // mutex lets it call back into this streamer from the same thread.
    if (mGuard) AppendGuard(data, len);
    if (mListening) AppendListen(data, len);
  }
  Complete(finish);
  if (event) QueueEvent(event);
  return result;
}

// Keeps the latest audio in whole blocks. With 512 bytes and blocks of 128, the fifth block starts
// again at 0 and leaves mGuardPos at 128, where the oldest audio now begins.
void ZAudioStreamer::AppendGuard(const uint8_t* data, int len) {
  if (static_cast<size_t>(len) > mGuardSize) return;
  if (mGuardPos + static_cast<size_t>(len) > mGuardSize) {
    mGuardPos = 0;
    mGuardWrapped = true;
  }
  memcpy(mGuard.get() + mGuardPos, data, static_cast<size_t>(len));
  mGuardPos += static_cast<size_t>(len);
}

void ZAudioStreamer::AppendListen(const uint8_t* data, int len) {
  size_t n = static_cast<size_t>(len);
  // Blocks normally fill the buffer exactly: 512 bytes are delivered with every fourth block of
  // 128. If the lengths do not divide, the excess is dropped and reported below.
  if (mListenFill + n > mListenCapacity) n = mListenCapacity - mListenFill;
  memcpy(mListen.get() + mListenFill, data, n);
  mListenFill += n;
  if (mListenFill < mListenCapacity) return;
  if (n != static_cast<size_t>(len) && Monitor)
    Monitor->Error(new ZException(mManager->GetDeviceIndex(), 1, "Erro na manipula\347\343o de buffers de \341udio"));
  // Size and fill level are settled before the callback, so that a StopListen or StartListen from
  // inside it is not overwritten afterwards.
  const size_t capacity = mListenCapacity;
  mListenFill = 0;
  // The listener may change the listening of this stream.
  Deliver(mListen.get(), static_cast<int>(capacity));
}

// The main streamer of a VoIP channel has a soft streamer and delivers to the VoIP handler. The
// soft one has none itself and reports to the receive listener, as ordinary channels do.
void ZAudioStreamer::Deliver(const uint8_t* data, int size) {
  ZMixerDevice* d = mManager->GetDevice();
  if (mSoft && d && d->IsVoIPStreamer(mChannel))
    ZAudioManager::VoIPAudio(mManager->GetDeviceIndex(), mChannel, data, size);
  else
    mManager->RxListener(mManager->GetDeviceIndex(), mChannel, data, size);
}

// Starts collecting with the next block, so that StartListen can deliver audio from before its
// call. A previous guard and its audio are discarded; bytes of 0 or less does only that.
int ZAudioStreamer::PrepareForListen(long long bytes) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  mGuard.reset();
  mGuardSize = mGuardPos = 0;
  mGuardWrapped = false;
  if (bytes <= 0) return zsSuccess;
  mGuard.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
  if (!mGuard) return zsInvalidParams;
  mGuardSize = static_cast<size_t>(bytes);
  return zsSuccess;
}

void ZAudioStreamer::FlushGuard(int step) {
  // Under the mutex: no live block passes the guard's audio.
  const bool listening = mListening;
  mListening = false;
  // Guard and positions are moved to locals before any callback, so a listener that prepares or
  // stops listening cannot free the audio being delivered.
  std::unique_ptr<uint8_t[]> guard(mGuard.release());
  const size_t size = mGuardSize, pos = mGuardPos;
  const bool wrapped = mGuardWrapped;
  mGuardSize = mGuardPos = 0;
  mGuardWrapped = false;
  std::unique_ptr<uint8_t[]> ordered(new (std::nothrow) uint8_t[size ? size : 1]);
  if (guard && ordered) {
    size_t n = 0;
    // After a wrap the older part runs from pos to the end. With size 512 and pos 128, bytes 128
    // to 511 come first, then 0 to 127.
    if (wrapped) {
      memcpy(ordered.get(), guard.get() + pos, size - pos);
      n = size - pos;
    }
    memcpy(ordered.get() + n, guard.get(), pos);
    n += pos;
    // The last piece may be short: 384 collected bytes with a step of 256 go out as 256 and 128.
    for (size_t at = 0; at < n; at += static_cast<size_t>(step))
      mManager->RxListener(mManager->GetDeviceIndex(), mChannel, ordered.get() + at,
                           static_cast<int>(std::min(n - at, static_cast<size_t>(step))));
  }
  mListening = listening;
}

int ZAudioStreamer::StartListen(long long bytes) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  if (mListening) return zsInvalidState;
  if (bytes <= 0 || bytes > INT_MAX) return zsInvalidParams;
  // The guard must hold a whole number of listen blocks: 1024 bytes work with 256 but not with
  // 384. On refusal it is kept. When accepted, its audio is delivered before live listening
  // starts, so the listener hears it in order.
  if (mGuard) {
    if (mGuardSize < static_cast<size_t>(bytes) || mGuardSize % static_cast<size_t>(bytes) != 0)
      return zsInvalidParams;
    FlushGuard(static_cast<int>(bytes));
  }
  // mListenSize is what is allocated, mListenCapacity what is in use. A smaller request reuses the
  // larger buffer.
  if (mListenSize < static_cast<size_t>(bytes)) {
    ZLogger* log = Monitor ? Monitor->GetLogger() : nullptr;
    if (log) log->Log(zllTrace, "API Alocando buffer de Listen old %d new %d", static_cast<int>(mListenSize),
                      static_cast<int>(bytes));
    if (mListen && log) log->Log(zllTrace, "%s", "API limpando buffer anterior");
    mListen.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
    mListenSize = mListen ? static_cast<size_t>(bytes) : 0;
    if (!mListen) return zsInvalidParams;
  }
  mListenCapacity = static_cast<size_t>(bytes);
  mListenFill = 0;
  mListening = true;
  return zsSuccess;
}

// Also discards the guard, so it cancels a PrepareForListen even though it then answers
// zsInvalidState. A partly filled listen block is dropped, not delivered.
int ZAudioStreamer::StopListen() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  const int r = mListening ? zsSuccess : zsInvalidState;
  mListening = false;
  mListenFill = 0;
  mGuard.reset();
  mGuardSize = mGuardPos = 0;
  mGuardWrapped = false;
  return r;
}

void ZAudioStreamer::SetPaused(bool paused) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  mPaused = paused;
}

// This and the following queries give a snapshot that may be outdated on return; the operations
// that depend on it test again under the mutex.
bool ZAudioStreamer::IsActive() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  return mActive;
}

bool ZAudioStreamer::IsPaused() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  return mPaused;
}

bool ZAudioStreamer::IsListening() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  return mListening;
}

int ZAudioStreamer::GetMode() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  return mMode;
}

// Playback from the own process has no handle and so never matches, whatever id is asked for.
bool ZAudioStreamer::ReadsProcess(unsigned long long processId) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  return mActive && mMode == zsmMemory && mProcess && mProcessId == processId;
}
