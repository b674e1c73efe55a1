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

// Length of the valid UTF-8 sequence at text[i], 0 when there is none; a
// sequence cut by the end of the text counts as its remaining length when
// cut is set (a message truncated by the formatting).
size_t Utf8Sequence(const std::string& text, size_t i, bool cut) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  // Leading byte: length, smallest value of that length, value bits.
  size_t n = 4;
  unsigned minimum = 0x10000, value = c & 0x07;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    minimum = 0x80;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    minimum = 0x800;
    value = c & 0x0F;
  } else if (c < 0xF0 || c > 0xF4) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= text.size()) return cut ? text.size() - i : 0;
    const unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    value = value << 6 | (d & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return n;
}

// The message as the system log takes it, UTF-8: the system's texts are
// ISO 8859-1 and are recoded; a message that is already UTF-8 (ASCII, a
// path or name given in UTF-8) goes as it is, less a sequence cut at its
// end.
std::string ToUtf8(const std::string& text, bool cut) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8Sequence(text, i, false);
    if (n > 0) {
      out.append(text, i, n);
      i += n;
    } else if (cut && Utf8Sequence(text, i, true) > 0) {
      break;
    } else {
      out.clear();
      for (unsigned char c : text) {
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          out += static_cast<char>(0xC0 | c >> 6);
          out += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      break;
    }
  }
  return out;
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
  char formatted[1024];
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(formatted, sizeof formatted, format, args);
  va_end(args);
  const std::string message = ToUtf8(formatted, written >= static_cast<int>(sizeof formatted));

  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  std::lock_guard<std::mutex> l(gLock);
  // The echo takes the text as formatted (ISO 8859-1) and recodes it for
  // its terminal itself.
  if (gEcho) gEcho(formatted);
  char tag[300];
  if (gWithPid)
    snprintf(tag, sizeof tag, "%s[%d]", gIdent.c_str(), static_cast<int>(getpid()));
  else
    snprintf(tag, sizeof tag, "%s", gIdent.c_str());
  char header[400];
  snprintf(header, sizeof header, "<%d>%s %2d %02d:%02d:%02d %s: ", gFacility | (priority & LOG_PRIMASK),
           kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tag);
  const std::string line = header + message;
  // A restarted system log: connect again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Connect()) return;
    if (send(gSocket, line.data(), line.size(), MSG_NOSIGNAL) >= 0) return;
    Disconnect();
  }
}
