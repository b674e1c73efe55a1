// Host texts through NetworkAddress: setHostName, print and getSockAddr, and
// the validators checked against glibc's inet_pton. The resolver sees an
// empty hosts file and nothing else, so only literals resolve.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "NetworkAddress.h"

namespace {

bool Only(const std::string& text, const char* allowed) {
  return text.find_first_not_of(allowed) == std::string::npos;
}

bool LeadingZero(const std::string& text) {
  for (size_t i = 0; i < text.size(); i++)
    if (text[i] == '0' && (i == 0 || text[i - 1] == '.') && i + 1 < text.size() && text[i + 1] != '.')
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IsolateFile("/etc/hosts", "");
  IsolateFile("/etc/nsswitch.conf", "hosts: files\n");
  UseNullLogger();
  NetworkConfig::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 300) return 0;
  std::string text((const char*)data, size);
  text = text.c_str();  // a C text, as the resolver and inet_pton take it
  Data d(text.c_str());
  unsigned char out[16];

  bool v4 = NetworkAddress::is_valid_ip4_addr(d);
  if (v4 && Only(text, "0123456789.") && !LeadingZero(text)) Check(inet_pton(AF_INET, text.c_str(), out) == 1);
  bool v6 = NetworkAddress::is_valid_ip6_addr(d);
  bool pairAtEnd = text.size() >= 2 && text.compare(text.size() - 2, 2, "::") == 0;
  if (Only(text, "0123456789abcdefABCDEF:") && !pairAtEnd && inet_pton(AF_INET6, text.c_str(), out) == 1)
    Check(v6);
  Check(NetworkAddress::is_valid_ip_addr(d) == (v4 || v6));

  NetworkAddress a(d, 5060);
  std::ostringstream printed;
  a.print(printed);
  if (v4) Check(printed.str() == "(" + text + "):5060");
  sockaddr_storage storage;
  memset(&storage, 0, sizeof storage);
  if (a.getSockAddr(&storage)) {
    Check(storage.ss_family == AF_INET);
    int port = a.getPort();
    if (port >= 0 && port <= 65535) Check(ntohs(((sockaddr_in*)&storage)->sin_port) == port);
  }
  NetworkAddress copy(a);
  Check(copy.getPort() == a.getPort());
  return 0;
}
