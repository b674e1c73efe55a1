#include "ZClientAudio.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "International.h"
#include "TdmClient.h"
#include "ZBaseException.h"
#include "ZHostSystem.h"
#include "ZWire.h"

namespace {

const int kStopWait = 10000;

}  // namespace

// ---------------------------------------------------------------- channel

ZClientSharedMem::ZClientSharedMem(TdmClient* client, int device, bool send)
    : mFd(-1),
      mServer(SEM_FAILED),
      mClient(SEM_FAILED),
      mRegion(nullptr),
      mSize(ZShm::RegionSize()),
      mSend(send) {
  const ZShm::Kind kind = send ? ZShm::kCommand : ZShm::kListener;
  mFd = shm_open(ZShm::RegionName(kind, device).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (mFd < 0) Fail(client, ztxt("Erro abrindo memoria compartilhada para %s: %s"));
  void* region = mmap(nullptr, static_cast<size_t>(mSize), PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
  if (region == MAP_FAILED) Fail(client, ztxt("Erro mapeando memoria compartilhada para %s: %s"));
  mRegion = static_cast<uint8_t*>(region);
  if (mlock(mRegion, static_cast<size_t>(mSize)) != 0)
    client->Warning("mlock %s: %s", ZShm::RegionName(kind, device).c_str(), strerror(errno));
  mServer = sem_open(ZShm::ServerWaitName(kind, device).c_str(), 0);
  if (mServer != SEM_FAILED) mClient = sem_open(ZShm::ClientWaitName(kind, device).c_str(), 0);
  if (mServer == SEM_FAILED || mClient == SEM_FAILED)
    Fail(client, ztxt("Erro abrindo semaforos de controle para %s: %s"));
}

void ZClientSharedMem::Fail(TdmClient* client, const char* format) {
  const int error = errno;
  Release();
  char text[256];
  snprintf(text, sizeof text, format, mSend ? "TX" : "RX", strerror(error));
  client->Error("%s", text);
  throw new ZBaseException("%s", text);
}

ZClientSharedMem::~ZClientSharedMem() { Release(); }

void ZClientSharedMem::Release() {
  if (mRegion) munmap(mRegion, static_cast<size_t>(mSize));
  if (mFd >= 0) close(mFd);
  if (mServer != SEM_FAILED) sem_close(mServer);
  if (mClient != SEM_FAILED) sem_close(mClient);
  mRegion = nullptr;
  mFd = -1;
  mServer = mClient = SEM_FAILED;
}

bool ZClientSharedMem::ServerPost() { return sem_post(mServer) != 0; }

int ZClientSharedMem::ClientWait(int ms) { return ZShm::Wait(mClient, ms); }

void ZClientSharedMem::PostToTerminate() {
  sem_post(mClient);
  sem_post(mServer);
}

// ---------------------------------------------------------------- receive thread

ZAudioThread* ZAudioThread::Open(TdmClient* client, int device) {
  return new ZAudioThread(client, device, new ZClientSharedMem(client, device, false));
}

ZAudioThread::ZAudioThread(TdmClient* client, int device, ZClientSharedMem* channel)
    : ZClientThread(client), mChannel(channel), mDevice(device) {
  mBuffer.resize(static_cast<size_t>(mChannel->GetSize()));
  Start();
}

ZAudioThread::~ZAudioThread() { delete mChannel; }

bool ZAudioThread::ReadBlock(TdmClient* client, int device, const uint8_t* region, int size,
                             std::vector<char>* buffer, int* object, int* length) {
  *object = ZWire::GetI32(region);
  *length = ZWire::GetI32(region + 4);
  if (*length < 0 || *length > size - ZShm::kListenerHead) {
    client->Warning("Listened block of %d bytes does not fit the channel of device %d: dropped", *length, device);
    return false;
  }
  if (buffer->size() < static_cast<size_t>(*length)) buffer->resize(static_cast<size_t>(*length));
  memcpy(buffer->data(), region + ZShm::kListenerHead, static_cast<size_t>(*length));
  return true;
}

void ZAudioThread::Run() {
  ZHostSystem::ThreadSetPriority(3);
  while (!IsTerminated()) {
    if (mChannel->ClientWait(ZShm::kNoLimit) != 0) {
      mClient->Warning("%s", ztxt("Timeout no semaforo da Audio Thread"));
      continue;
    }
    if (IsTerminated()) break;
    int object = 0, length = 0;
    const bool ok =
        ReadBlock(mClient, mDevice, mChannel->GetPointerTo(0), mChannel->GetSize(), &mBuffer, &object, &length);
    // The slot is free again before the application works on the copy.
    mChannel->ServerPost();
    if (ok) mClient->DispatchAudio(2, mDevice, object, mBuffer.data(), length);
  }
}

void ZAudioThread::Stop() {
  Terminate();
  mChannel->PostToTerminate();
  WaitEnd(kStopWait);
  Release();
}
