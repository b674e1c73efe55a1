// Network addresses: validators (checked against glibc's inet_pton),
// host texts, resolution in the test's own namespaces, the family probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "GwTestLog.h"
#include "GwTestNet.h"
#include "NetworkAddress.h"

namespace {

class NetworkAddressTest : public ::testing::Test {
 protected:
  // Installed before every case, as many of them count log lines.
  void SetUp() override { gw_test::UseTestLogger(); }
};

std::string Printed(const NetworkAddress& a) {
  std::ostringstream out;
  a.print(out);
  return out.str();
}

TEST_F(NetworkAddressTest, Validators) {
  const struct {
    const char* text;
    bool v4, v6;
  } rows[] = {
      {"192.168.0.1", true, false},  {"1.2.3.4", true, false},      {"0.1.2.3", false, false},
      {"1.2.3.0", false, false},     {"1.2.3", false, false},       {"1.2.3.4.5", false, false},
      {"1.2.3.256", false, false},   {" 1.2.3.4", false, false},    {"1.2. 3.4", false, false},
      {"1.2.3.4 ", false, false},    {"", false, false},            {"::1", false, true},
      {"fe80::1:2", false, true},    {"1:2:3:4:5:6:7:8", false, true}, {"fe80::", false, false},
      {"1::2::3", false, false},     {"[::1]", false, false},       {"1:2:3:4:5:6:7", false, false},
      {"::ffff:1.2.3.4", false, false}, {"a:b", false, false},       {"12345::1", false, false},
      {"abcd", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.v4, NetworkAddress::is_valid_ip4_addr(r.text));
    EXPECT_EQ(r.v6, NetworkAddress::is_valid_ip6_addr(r.text));
    EXPECT_EQ(r.v4 || r.v6, NetworkAddress::is_valid_ip_addr(r.text));
  }
  // Set after the table, whose rows have already logged the same two messages.
  gw_test::LogMark mark;
  NetworkAddress::is_valid_ip6_addr("[::1]");
  NetworkAddress::is_valid_ip6_addr("fe80::");
  EXPECT_EQ(1, mark.Count("Invalid v6 address (found [)"));
  EXPECT_EQ(1, mark.Count("Invalid v6 address (invalid ::)"));
}

// What the validators accept inet_pton accepts too: dotted texts without
// leading zeros, and hexadecimal-and-colon texts not ending in "::" the
// other way round.
TEST_F(NetworkAddressTest, ValidatorsAgreeWithInetPton) {
  // A fixed seed, so every run checks the same texts.
  std::mt19937 random(27);
  // Picks edge values around 255 and the changes in digit count, besides invalid ones: 256, 999
  // and an empty field.
  auto field = [&] {
    static const char* const values[] = {"0", "1", "9", "10", "99", "100", "199", "200",
                                         "249", "250", "255", "256", "999", ""};
    return std::string(values[random() % 14]);
  };
  int accepted = 0;
  for (int i = 0; i < 4000; i++) {
    std::string text = field();
    // Three to five fields, so that texts with too few and too many are tried too.
    int fields = 3 + (int)(random() % 3);
    for (int f = 1; f < fields; f++) text += "." + field();
    unsigned char out[16];
    if (NetworkAddress::is_valid_ip4_addr(text)) {
      accepted++;
      EXPECT_EQ(1, inet_pton(AF_INET, text.c_str(), out)) << text;
    }
  }
  // Without a floor the loop could pass by accepting next to nothing.
  EXPECT_GT(accepted, 200);
  const char hex[] = "0123456789abcdefABCDEF";
  int checked = 0;
  for (int i = 0; i < 4000; i++) {
    std::string text;
    int groups = 3 + (int)(random() % 6);
    for (int g = 0; g < groups; g++) {
      if (g) text += ':';
      // A quarter of the groups are empty, which is how "::" arises; the others have one to five
      // digits, and five are too many.
      int digits = random() % 4 == 0 ? 0 : 1 + (int)(random() % 5);
      // 22 digits are in the array; its closing NUL at index 22 is never drawn.
      for (int k = 0; k < digits; k++) text += hex[random() % 22];
    }
    // Here the two differ on purpose: inet_pton takes "fe80::", the validator does not.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "::") == 0) continue;
    unsigned char out[16];
    // Only this direction is checked: whatever inet_pton takes, the validator must take as well.
    if (inet_pton(AF_INET6, text.c_str(), out) == 1) {
      checked++;
      EXPECT_TRUE(NetworkAddress::is_valid_ip6_addr(text)) << text;
    }
  }
  EXPECT_GT(checked, 200);
}

// A port within the text wins over the argument: "proxy:5070" with 9 prints 5070. An IPv6 text
// without brackets is all address, so "fe80::1" needs the argument 77. Port 0 is not printed.
TEST_F(NetworkAddressTest, HostTexts) {
  gw_test::MountHosts("127.0.0.1 localhost\n10.1.1.1 proxy\n");
  const struct {
    const char* text;
    int port;
    const char* printed;
  } rows[] = {
      {"10.0.0.1:5060", -1, "(10.0.0.1):5060"},
      {"[fe80::1]:5004", -1, "(fe80::1):5004"},
      {"fe80::1", 77, "(fe80::1):77"},
      {"[::1]", 5, "(::1):5"},
      {"192.168.0.9", 0, "(192.168.0.9)"},
      {"proxy:5070", 9, "proxy(10.1.1.1):5070"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    NetworkAddress a(Data(r.text), r.port);
    EXPECT_EQ(r.printed, Printed(a));
  }
  NetworkAddress named(Data("proxy:5070"));
  EXPECT_EQ("proxy", std::string(named.getHostName().c_str()));
  EXPECT_EQ(5070, named.getPort());
  EXPECT_EQ("10.1.1.1", std::string(named.getIpName().c_str())) << "resolved on demand";
  // Copied after the lookup, so the copy must carry name, address and port alike.
  NetworkAddress copy(named);
  EXPECT_EQ("proxy(10.1.1.1):5070", Printed(copy));
  EXPECT_TRUE(copy == named);
}

TEST_F(NetworkAddressTest, EqualityComparesHostNamesToo) {
  gw_test::MountHosts("127.0.0.1 localhost\n127.0.0.2 alpha beta\n");
  NetworkAddress alpha(Data("alpha:5060")), beta(Data("beta:5060"));
  EXPECT_EQ(alpha.getIpName(), beta.getIpName());
  EXPECT_FALSE(alpha == beta);
  EXPECT_TRUE(alpha == NetworkAddress(Data("alpha"), 5060));
  EXPECT_TRUE(alpha != NetworkAddress(Data("alpha"), 5061));
  // The reverse lookup gives the first name on the hosts line, "alpha", not "beta".
  NetworkAddress numeric(Data("127.0.0.2:5060"));
  EXPECT_EQ("alpha", std::string(numeric.getHostName().c_str())) << "filled by a reverse lookup";
}

TEST_F(NetworkAddressTest, AnUnresolvableNameLeavesTheStorageAndResolvesAfterANewName) {
  // Names under .invalid are reserved and do not resolve.
  NetworkAddress a(Data("nowhere.invalid"), 5060);
  sockaddr_storage storage;
  memset(&storage, 0xAB, sizeof storage);
  // The 0xAB pattern shows whether a failing call wrote even one byte.
  sockaddr_storage untouched = storage;
  gw_test::LogMark mark;
  EXPECT_FALSE(a.getSockAddr(&storage));
  EXPECT_EQ(0, memcmp(&storage, &untouched, sizeof storage));
  // The second call fails from memory: one line for the lookup, but two for the failed requests.
  EXPECT_FALSE(a.getSockAddr(&storage));
  EXPECT_EQ(1, mark.Count("Failed to resolve nowhere.invalid, reason:")) << "a failed lookup is final";
  EXPECT_EQ(2, mark.Count("Failed to get address info"));
  // A new name clears the remembered failure and keeps the port 5060.
  a.setHostName(Data("localhost"));
  ASSERT_TRUE(a.getSockAddr(&storage));
  const sockaddr_in* in = (const sockaddr_in*)&storage;
  EXPECT_EQ(AF_INET, in->sin_family);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), in->sin_addr.s_addr);
  EXPECT_EQ(5060, ntohs(in->sin_port));
}

TEST_F(NetworkAddressTest, SocketAddresses) {
  NetworkAddress a(Data("10.9.8.7"), 4000);
  addrinfo passive = {};
  passive.ai_flags = AI_PASSIVE;
  passive.ai_family = AF_INET;
  passive.ai_socktype = SOCK_DGRAM;
  sockaddr_storage storage;
  ASSERT_TRUE(a.getSockAddr(&storage, &passive));
  // Points into storage, so the checks further down read what the later getSockAddr calls put
  // there.
  const sockaddr_in* in = (const sockaddr_in*)&storage;
  EXPECT_EQ(htonl(INADDR_ANY), in->sin_addr.s_addr) << "the wildcard address";
  EXPECT_EQ(4000, ntohs(in->sin_port));

  NetworkAddress b(Data("127.0.0.1:5060"));
  ASSERT_TRUE(b.getSockAddr(&storage));
  EXPECT_EQ(5060, ntohs(in->sin_port));
  b.setPort(5061);
  ASSERT_TRUE(b.getSockAddr(&storage));
  EXPECT_EQ(5061, ntohs(in->sin_port)) << "a new port drops the cached address";
  NetworkAddress bracketed(Data("[garbage]:1"));
  EXPECT_FALSE(bracketed.getSockAddr(&storage)) << "a bracketed text is not checked, the lookup refuses it";
}

TEST_F(NetworkAddressTest, TheProbeChoosesTheFamilyByTheHostsAddresses) {
  std::string host = gw_test::HostName();
  // Called ahead of the loop, so that the first row's mark sees the lines of the explicit init()
  // alone.
  NetworkConfig::instance();  // its first probe
  const struct {
    std::string hosts;
    int result, family;
    bool dual;
    const char* line;
  } rows[] = {
      {"::1 " + host + "\n", 0, AF_INET6, false, "*** IPv6 support only ***"},
      {"127.0.0.1 " + host + "\n::1 " + host + "\n", 0, AF_INET, true,
       "*** Dual-stack supports IPv4 and IPv6 ***"},
      {"127.0.0.1 " + host + "\n", 0, AF_INET, false, "*** IPv4 support only ***"},
      {"127.0.0.1 localhost\n", -1, AF_INET, false, "getaddrinfo(), Failed to get the address info"},
  };
  // All rows reuse the one instance, so each init() must replace the earlier result: the dual flag
  // set by the second row has to be off again in the third. The last row has no entry for the host
  // name, and the failed probe reports AF_INET.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    gw_test::MountHosts(r.hosts);
    gw_test::LogMark mark;
    EXPECT_EQ(r.result, NetworkConfig::instance()->init());
    EXPECT_EQ(r.family, NetworkConfig::instance()->getAddrFamily());
    EXPECT_EQ(r.dual, NetworkConfig::instance()->isDualStack());
    EXPECT_EQ(1, mark.Count(r.line)) << mark.Since();
  }
}

}  // namespace
