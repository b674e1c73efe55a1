/*
 * Gives a test its own name resolution by binding a generated file over /etc/hosts.
 */
#include "GwTestNet.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <stdexcept>

#include "TestSupport.h"

namespace gw_test {

void MountHosts(const std::string& lines) {
  // A fresh file per call leaves the previously mounted one unchanged.
  static int serial = 0;
  std::string path = tarvo_test::RootPath("/tmp/hosts." + std::to_string(++serial));
  tarvo_test::WriteFile(path, lines);
  if (mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(std::string("cannot mount a hosts file: ") + strerror(errno));
}

std::string HostName() {
  char name[256] = {};
  // The spared last byte stays NUL even if the name is cut.
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace gw_test
