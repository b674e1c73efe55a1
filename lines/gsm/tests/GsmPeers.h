// Running the independent peers (python3-gammu, text2pcap, tshark).
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace gsm_test {

// Standard output of a shell command, without its trailing line ends.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A directory of the program's own for the peers' files.
inline const std::string& ScratchDir() {
  static std::string dir = [] {
    char t[] = "/tmp/gsmpeersXXXXXX";
    const char* d = mkdtemp(t);
    return std::string(d ? d : "/tmp") + "/";
  }();
  return dir;
}

// gammu's reading of a SUBMIT PDU (with its leading service-centre octet,
// "00" for none): Number|Text|Coding|Class|ID8bit|PartNumber|AllParts;
// dir holds the script. gammu's text ends at its terminator: with escapes
// its length counts septets, and what lies beyond is not the message's.
inline std::string Gammu(const std::string& pdu, const std::string& dir) {
  const char* script =
      "import gammu,sys\n"
      "d=gammu.DecodePDU(bytes.fromhex(sys.argv[1]),SMSC=True)\n"
      "u=d['UDH']\n"
      "t=d['Text']\n"
      "t=t.hex() if isinstance(t,bytes) else t.split('\\x00')[0]\n"
      "print('%s|%s|%s|%s|%s|%s|%s'%(d['Number'],t,d['Coding'],d['Class'],"
      "u['ID8bit'],u['PartNumber'],u['AllParts']))\n";
  const std::string path = dir + "gammu_decode.py";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return "no script";
  fputs(script, f);
  fclose(f);
  return Shell("/usr/bin/python3 " + path + " " + pdu + " 2>&1");
}

}  // namespace gsm_test
