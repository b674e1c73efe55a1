#include "ZSysLog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "ZHostSystem.h"

namespace {

std::mutex gLock;
int gSocket = -1;
bool gConnected = false;
std::string gIdent;
bool gWithPid = false;
int gFacility = LOG_USER;
void (*gEcho)(const char*) = nullptr;

void Disconnect() {
  if (gSocket >= 0) close(gSocket);
  gSocket = -1;
  gConnected = false;
}

bool Connect() {
  if (gConnected) return true;
  if (gSocket < 0) gSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (gSocket < 0) return false;
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string path = ZHostSystem::SystemPath("/dev/log");
  if (path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  gConnected = connect(gSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  return gConnected;
}

}  // namespace

void ZSysLog::Open(const char* ident, bool withPid, int facility) {
  std::lock_guard<std::mutex> l(gLock);
  gIdent = ident ? ident : "";
  gWithPid = withPid;
  gFacility = facility & LOG_FACMASK;
}

void ZSysLog::Close() {
  std::lock_guard<std::mutex> l(gLock);
  Disconnect();
}

void ZSysLog::SetEcho(void (*echo)(const char* message)) {
  std::lock_guard<std::mutex> l(gLock);
  gEcho = echo;
}

void ZSysLog::Write(int priority, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  std::lock_guard<std::mutex> l(gLock);
  if (gEcho) gEcho(message);
  char tag[300];
  if (gWithPid)
    snprintf(tag, sizeof tag, "%s[%d]", gIdent.c_str(), static_cast<int>(getpid()));
  else
    snprintf(tag, sizeof tag, "%s", gIdent.c_str());
  char line[1400];
  const int n = snprintf(line, sizeof line, "<%d>%s %2d %02d:%02d:%02d %s: %s", gFacility | (priority & LOG_PRIMASK),
                         kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tag,
                         message);
  const size_t length = n < 0 ? 0 : static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  // A restarted system log: connect again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Connect()) return;
    if (send(gSocket, line, length, MSG_NOSIGNAL) >= 0) return;
    Disconnect();
  }
}
