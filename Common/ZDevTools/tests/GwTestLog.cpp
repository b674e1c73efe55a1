/*
 * Points _zLog at a "gw" log file under the test root and reads that file back as text. A mark
 * stores the text's length when it is built; later reads return what lies past that offset.
 */
#include "GwTestLog.h"

#include <filesystem>
#include <sstream>

#include "TestSupport.h"
#include "ZLogger.h"
#include "zLog.h"

namespace gw_test {

void UseTestLogger(bool traces) {
  tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/config/zlog.cfg"),
                        traces ? "[SIP]\nValue=true\n" : "[SIP]\nValue=false\n");
  ZLogManager::GetMe()->GetFilter()->LoadConfig();
  // Built on the first call and reused, so later calls change only the filter.
  static ZLogger* logger = new ZLogger(zlsSIP, -1, "ZGW", "gw", 16);
  SetGlobalLog(logger);
}

std::string GwLog() {
  namespace fs = std::filesystem;
  std::string all;
  std::error_code ec;
  fs::path root = tarvo_test::RootPath("/var/log");
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "gw.log") all += tarvo_test::ReadFile(it->path().string());
  }
  return all;
}

std::string LogMark::Since() const {
  std::string all = GwLog();
  // A log shorter than the mark gives "".
  return mAt < all.size() ? all.substr(mAt) : std::string();
}

int LogMark::Count(const std::string& text) const {
  std::istringstream in(Since());
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace gw_test
