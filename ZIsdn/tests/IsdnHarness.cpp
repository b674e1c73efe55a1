#include "IsdnHarness.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestSupport.h"

namespace isdn_test {

namespace {

Frame Decode(int nai, const Bytes& raw, bool network) {
  Frame f;
  f.nai = nai;
  f.raw = raw;
  if (raw.size() < 3) return f;
  int cr = (raw[0] >> 1) & 1;
  // A sent frame: on the user side commands carry C/R 0.
  f.command = network ? cr == 1 : cr == 0;
  uint8_t c = raw[2];
  if ((c & 1) == 0) {
    f.code = 0;
    f.ns = c >> 1;
    if (raw.size() >= 4) {
      f.nr = raw[3] >> 1;
      f.pf = raw[3] & 1;
    }
    f.info.assign(raw.begin() + std::min<size_t>(4, raw.size()), raw.end());
  } else if ((c & 3) == 1) {
    f.code = c;
    if (raw.size() >= 4) {
      f.nr = raw[3] >> 1;
      f.pf = raw[3] & 1;
    }
  } else {
    f.code = c & 0xEF;
    f.pf = (c >> 4) & 1;
  }
  return f;
}

int32_t ClientEntry(Q931ClientMsg* msg) {
  Harness& h = Harness::Get();
  std::lock_guard<std::mutex> g(h.Lock);
  h.Ind.push_back(msg->msgId);
  h.Cond.notify_all();
  return 0;
}

void ManagementEntry(IsdnEvent* e) {
  Harness& h = Harness::Get();
  std::lock_guard<std::mutex> g(h.Lock);
  h.Mgmt.emplace_back(e->msgId, e->nai);
  h.Cond.notify_all();
}

void LinkActivateRequest(int32_t) {
  Harness& h = Harness::Get();
  std::lock_guard<std::mutex> g(h.Lock);
  h.ActivateRequests++;
}

void PhyDataReq(int32_t nai, uint8_t* header, uint8_t* payload) {
  Harness& h = Harness::Get();
  Bytes frame(header + 1, header + 1 + header[0]);
  if (payload) frame.insert(frame.end(), payload + 1, payload + 1 + payload[0]);
  if (h.Sink) {
    h.Sink(nai, frame);
  } else {
    std::lock_guard<std::mutex> g(h.Lock);
    Frame f;
    f.nai = nai;
    f.raw = frame;
    h.Frames.push_back(f);
    h.Cond.notify_all();
  }
  if (h.AutoConfirm) zIsdnPhyDataConf(nai, 1);
}

}  // namespace

std::string Frame::Describe() const {
  std::ostringstream o;
  o << "code=" << code << " cmd=" << command << " ns=" << ns << " nr=" << nr << " pf=" << pf
    << " len=" << raw.size();
  return o.str();
}

Harness& Harness::Get() {
  static Harness h;
  return h;
}

void Harness::Start(bool autoConfirm) {
  AutoConfirm = autoConfirm;
  Q9RInterface table = {ClientEntry, ManagementEntry, nullptr, nullptr,
                        nullptr,     nullptr,         LinkActivateRequest, PhyDataReq};
  zIsdnRegisterInterfaceCallbacks(&table);
  zIsdnInit();
}

void Harness::Stop() { zIsdnShutDown(); }

ISDNInterfaceConfig Harness::Config(int t200, int t203, int tRej) {
  ISDNInterfaceConfig c = {30000, 30000, 4000, 50000, 4000, 180000, 15000, 4000,
                           50000, 10000, 50000, 90000, t200,  t203,   tRej,  1, 0, {0, 0}};
  return c;
}

bool Harness::NextFrame(Frame* out, int ms, bool network) {
  std::unique_lock<std::mutex> g(Lock);
  if (!Cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return !Frames.empty(); }))
    return false;
  Frame f = Frames.front();
  Frames.pop_front();
  *out = Decode(f.nai, f.raw, network);
  return true;
}

bool Harness::NoFrame(int ms) {
  std::unique_lock<std::mutex> g(Lock);
  return !Cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return !Frames.empty(); });
}

size_t Harness::PendingFrames() {
  std::lock_guard<std::mutex> g(Lock);
  return Frames.size();
}

std::vector<std::pair<int, int>> Harness::Management() {
  std::lock_guard<std::mutex> g(Lock);
  return Mgmt;
}

std::vector<int> Harness::Indications() {
  std::lock_guard<std::mutex> g(Lock);
  return Ind;
}

bool Harness::WaitManagement(int msgId, int ms) {
  std::unique_lock<std::mutex> g(Lock);
  return Cond.wait_for(g, std::chrono::milliseconds(ms), [&] {
    for (auto& m : Mgmt)
      if (m.first == msgId) return true;
    return false;
  });
}

void Harness::Inject(int nai, const Bytes& frame) {
  uint8_t* block = static_cast<uint8_t*>(malloc(frame.size() + 1));
  memcpy(block, frame.data(), frame.size());
  block[frame.size()] = (uint8_t)nai;
  zIsdnPhyDataInd(nai, block, (int32_t)frame.size());
}

bool WaitRecord(int msgId, int ms, Bytes* data, std::vector<int>* skipped) {
  long long end = NowMs() + ms;
  for (;;) {
    int32_t nai = 0;
    uint8_t buf[512];
    int32_t len = sizeof buf;
    int id = zIsdnTestGetRecord(&nai, buf, &len);
    if (id == msgId) {
      if (data) data->assign(buf, buf + std::min<int32_t>(len, sizeof buf));
      return true;
    }
    if (id >= 0) {
      if (skipped) skipped->push_back(id);
      continue;
    }
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<int> DrainRecords() {
  std::vector<int> out;
  for (;;) {
    int32_t len = 0;
    int id = zIsdnTestGetRecord(nullptr, nullptr, &len);
    if (id < 0) return out;
    out.push_back(id);
  }
}

Bytes PeerU(int code, bool command, int pf, bool network) {
  // The peer of a user-side stack is the network: commands with C/R 1.
  bool cr = network ? !command : command;
  return Bytes{(uint8_t)(cr ? 0x02 : 0x00), 0x01, (uint8_t)(code | (pf ? 0x10 : 0))};
}

Bytes PeerS(int code, bool command, int nr, int pf, bool network) {
  bool cr = network ? !command : command;
  return Bytes{(uint8_t)(cr ? 0x02 : 0x00), 0x01, (uint8_t)code, (uint8_t)((nr << 1) | (pf & 1))};
}

Bytes PeerI(int ns, int nr, int p, const Bytes& info, bool network) {
  Bytes f(4 + info.size());
  f[0] = (uint8_t)(network ? 0x00 : 0x02);
  f[1] = 0x01;
  f[2] = (uint8_t)(ns << 1);
  f[3] = (uint8_t)((nr << 1) | (p & 1));
  for (size_t i = 0; i < info.size(); i++) f[4 + i] = info[i];
  return f;
}

std::string IsdnLog() {
  namespace fs = std::filesystem;
  std::string all;
  fs::path root = tarvo_test::RootPath("/var/log");
  std::error_code ec;
  if (!fs::exists(root, ec)) return all;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "isdn.log") {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      all += s.str();
    }
  }
  return all;
}

bool WaitLog(const std::string& text, int ms, size_t from) {
  long long end = NowMs() + ms;
  for (;;) {
    if (IsdnLog().find(text, from) != std::string::npos) return true;
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t LogMark() { return IsdnLog().size(); }

long long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace isdn_test
