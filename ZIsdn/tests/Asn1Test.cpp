// The BER values of the supplementary services: encodings, decodings with
// their bounds, and round trips of the address records.
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Asn1.h"
#include "IsdnHarness.h"

using namespace isdn_test;

namespace {

// Runs one encoder and returns just the octets it reports as written. A result of 0 gives an empty
// Bytes, which is what the row without a subaddress choice expects.
Bytes Out(const std::function<int(uint8_t*)>& encode) {
  uint8_t b[128];
  // The filler makes an octet that was counted but never written show up as EE in the comparison.
  memset(b, 0xEE, sizeof b);
  const int n = encode(b);
  return Bytes(b, b + n);
}

// Sets only the digits and the screening, so the number goes out in its default form with tag 80.
// Screened("12", 3) becomes 80 02 31 32 0A 01 03, the seven octets inside the A3 element of the
// restricted number row.
NumberScreened Screened(const char* digits, uint32_t screening) {
  NumberScreened n;
  n.number.digits.set(digits);
  n.screening.value = screening;
  return n;
}

// Compares each encoder's output octet by octet with a fixed expectation. Integers take the fewest
// octets that keep the sign: 300 is 01 2C, -1 is a single FF, and 0x800000 needs a leading 00
// because its top bit would otherwise make it negative. A second argument to encode replaces the
// universal tag with a context tag, so 3 gives 83. An enumerated value sends only its low octet,
// so 0x102 goes out as 02.
TEST(Asn1, Encodings) {
  struct Case {
    const char* name;
    std::function<int(uint8_t*)> encode;
    Bytes expected;
  } cases[] = {
      {"integer 7", [](uint8_t* o) { Asn1Integer i; i.value = 7; return i.encode(o); }, {0x02, 0x01, 0x07}},
      {"integer 300", [](uint8_t* o) { Asn1Integer i; i.value = 300; return i.encode(o); }, {0x02, 0x02, 0x01, 0x2C}},
      {"integer -1", [](uint8_t* o) { Asn1Integer i; i.value = -1; return i.encode(o); }, {0x02, 0x01, 0xFF}},
      {"integer 0x800000 [3]", [](uint8_t* o) { Asn1Integer i; i.value = 0x800000; return i.encode(o, 3); },
       {0x83, 0x04, 0x00, 0x80, 0x00, 0x00}},
      {"enumerated 0x102", [](uint8_t* o) { Asn1Enumerated e; e.value = 0x102; return e.encode(o); }, {0x0A, 0x01, 0x02}},
      {"boolean", [](uint8_t* o) { Asn1Boolean b; b.value = 1; return b.encode(o, 3); }, {0x83, 0x01, 0xFF}},
      // A subaddress holding a zero octet goes out whole.
      {"octets with zero",
       [](uint8_t* o) { Asn1OctetString s; const uint8_t d[] = {0x31, 0x00, 0x32}; s.set(d, 3); return s.encode(o); },
       {0x04, 0x03, 0x31, 0x00, 0x32}},
      {"party number", [](uint8_t* o) { PartyNumber p; p.digits.set("200"); return p.encode(o); },
       {0x80, 0x03, '2', '0', '0'}},
      {"restricted", [](uint8_t* o) { PresentedNumberScreened p; p.choice = 1; return p.encode(o); }, {0xA1, 0x00}},
      {"not available", [](uint8_t* o) { PresentedNumberScreened p; p.choice = 2; return p.encode(o); }, {0xA2, 0x00}},
      {"restricted number",
       [](uint8_t* o) { PresentedNumberScreened p; p.choice = 3; p.number = Screened("12", 3); return p.encode(o); },
       {0xA3, 0x07, 0x80, 0x02, '1', '2', 0x0A, 0x01, 0x03}},
      {"presented address",
       [](uint8_t* o) { PresentedAddressScreened p; p.address = Screened("5", 1); return p.encode(o); },
       {0xA0, 0x06, 0x80, 0x01, '5', 0x0A, 0x01, 0x01}},
      {"user subaddress",
       [](uint8_t* o) { PartySubaddress s; const uint8_t d[] = {0x50, 0x00}; s.user.octets.set(d, 2); return s.encode(o); },
       {0xA0, 0x04, 0x04, 0x02, 0x50, 0x00}},
      {"nsap subaddress",
       [](uint8_t* o) { PartySubaddress s; s.choice = 1; const uint8_t d[] = {0x47}; s.nsap.set(d, 1); return s.encode(o); },
       {0x81, 0x01, 0x47}},
      {"no subaddress choice", [](uint8_t* o) { PartySubaddress s; s.choice = 2; return s.encode(o); }, {}},
      {"facility extension", [](uint8_t* o) { return NetworkFacilityExtension().encode(o); },
       {0xAA, 0x06, 0x80, 0x01, 0x00, 0x82, 0x01, 0x00}},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every failing row by name.
  for (const Case& c : cases) EXPECT_EQ(c.expected, Out(c.encode)) << c.name;
}

// Each decoding: its input, the result, what the record holds after, and
// the error line (if any).
TEST(Asn1, Decodings) {
  // A result is the size of the whole element, or 0 for a refusal. An empty value leaves the
  // decoded text unchecked, and a null line leaves the log unchecked. Rows that preset choice, to
  // 5 or 0, prove that decode itself stores the choice. The bound is the enclosing element as well
  // as the buffer: in the public number row, A1 05 covers only 0A 01 04 12 03, so the digits after
  // it are out of reach although the buffer holds them.
  struct Case {
    const char* name;
    Bytes in;
    std::function<int(const uint8_t*, int, std::string*)> decode;  // result; the value as text
    int result;
    std::string value;
    const char* line;
  } cases[] = {
      {"integer 300", {0x02, 0x02, 0x01, 0x2C},
       [](const uint8_t* p, int n, std::string* v) { Asn1Integer i; int r = i.decode(p, n); *v = std::to_string(i.value); return r; },
       4, "300", nullptr},
      {"integer of 5 octets", {0x02, 0x05, 1, 2, 3, 4, 5},
       [](const uint8_t* p, int n, std::string* v) { Asn1Integer i; int r = i.decode(p, n); *v = std::to_string(i.value); return r; },
       0, "0", "Can't decode ASN1 integer, length (5) > 4"},
      {"integer past the end", {0x02, 0x02, 0x01},
       [](const uint8_t* p, int n, std::string*) { Asn1Integer i; return i.decode(p, n); }, 0, "", nullptr},
      {"enumerated of 2", {0x0A, 0x02, 0, 1},
       [](const uint8_t* p, int n, std::string*) { Asn1Enumerated e; return e.decode(p, n); }, 0, "",
       "Error decoding Asn1Enumerated, length != 1"},
      {"boolean", {0x01, 0x01, 0x05},
       [](const uint8_t* p, int n, std::string* v) { Asn1Boolean b; int r = b.decode(p, n); *v = std::to_string(b.value); return r; },
       3, "1", nullptr},
      {"21 digits",
       {0x12, 21, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1'},
       [](const uint8_t* p, int n, std::string* v) {
         // Too many digits do not make the result 0: the element still counts as 2 + 21 = 23
         // octets, so a caller can step over it. The text stays empty while length keeps the
         // received 21, hence "/21".
         Asn1NumericString s;
         int r = s.decode(p, n);
         *v = std::string(s.text()) + "/" + std::to_string(s.length);
         return r;
       },
       23, "/21", "Error decoding Asn1NumericString, encodedData[1]=21 > 20"},
      {"octet string past the end", {0x04, 0x04, 1, 2, 3},
       [](const uint8_t* p, int n, std::string*) { Asn1OctetString s; return s.decode(p, n); }, 0, "", nullptr},
      {"object id", {0x06, 0x03, 0x2B, 0x0C, 0x09},
       [](const uint8_t* p, int n, std::string* v) { Asn1ObjectId o; int r = o.decode(p, n); *v = std::to_string(o.value); return r; },
       5, "9", nullptr},
      {"private number", {0xA5, 0x08, 0x0A, 0x01, 0x04, 0x12, 0x03, '4', '5', '6'},
       [](const uint8_t* p, int n, std::string* v) { PartyNumber x; int r = x.decode(p, n); *v = x.digits.text(); return r; },
       10, "456", nullptr},
      {"public number, digits outside it", {0xA1, 0x05, 0x0A, 0x01, 0x04, 0x12, 0x03, '4', '5', '6'},
       [](const uint8_t* p, int n, std::string*) { PartyNumber x; return x.decode(p, n); }, 0, "",
       "Failed to decode partyNumber"},
      {"number of tag A2", {0xA2, 0x00},
       [](const uint8_t* p, int n, std::string*) { PartyNumber x; return x.decode(p, n); }, 0, "",
       "Can't decode PartyNumber"},
      {"restricted A1 00", {0xA1, 0x00},
       [](const uint8_t* p, int n, std::string* v) { PresentedNumberScreened x; int r = x.decode(p, n); *v = std::to_string(x.choice); return r; },
       2, "1", nullptr},
      // The NULL choices as QSIG peers send them.
      {"restricted 81 00", {0x81, 0x00},
       [](const uint8_t* p, int n, std::string* v) { PresentedNumberScreened x; int r = x.decode(p, n); *v = std::to_string(x.choice); return r; },
       2, "1", nullptr},
      {"not available 82 00", {0x82, 0x00},
       [](const uint8_t* p, int n, std::string* v) { PresentedNumberScreened x; x.choice = 0; int r = x.decode(p, n); *v = std::to_string(x.choice); return r; },
       2, "2", nullptr},
      {"allowed number", {0xA0, 0x08, 0x80, 0x03, '2', '0', '0', 0x0A, 0x01, 0x00},
       [](const uint8_t* p, int n, std::string* v) {
         // The number takes 5 octets and the screening 3, which fills the 8 announced by A0 08;
         // with the header the result is 10. The next row announces only 5, which leaves the
         // screening outside the element, and is refused.
         PresentedNumberScreened x;
         int r = x.decode(p, n);
         *v = std::to_string(x.choice) + ":" + x.number.number.digits.text();
         return r;
       },
       10, "0:200", nullptr},
      {"allowed number, screening past the end", {0xA0, 0x05, 0x80, 0x03, '2', '0', '0', 0x0A, 0x01, 0x00},
       [](const uint8_t* p, int n, std::string*) { PresentedNumberScreened x; return x.decode(p, n); }, 0, "", nullptr},
      {"presented number of tag 84", {0x84, 0x00},
       [](const uint8_t* p, int n, std::string*) { PresentedNumberScreened x; return x.decode(p, n); }, 0, "", nullptr},
      {"other address choice skipped", {0xA1, 0x02, 0x05, 0x00},
       [](const uint8_t* p, int n, std::string* v) { PresentedAddressScreened x; int r = x.decode(p, n); *v = x.present ? "present" : "absent"; return r; },
       4, "absent", nullptr},
      {"nsap A1", {0xA1, 0x02, 0x47, 0x00},
       [](const uint8_t* p, int n, std::string* v) { PartySubaddress s; s.choice = 5; int r = s.decode(p, n); *v = std::to_string(s.choice) + "/" + std::to_string(s.nsap.length); return r; },
       4, "1/2", nullptr},
      {"nsap 81", {0x81, 0x01, 0x47},
       [](const uint8_t* p, int n, std::string* v) { PartySubaddress s; s.choice = 5; int r = s.decode(p, n); *v = std::to_string(s.choice) + "/" + std::to_string(s.nsap.octets[0]); return r; },
       3, "1/71", nullptr},
      {"user subaddress", {0xA0, 0x04, 0x04, 0x02, 0x00, 0x33},
       [](const uint8_t* p, int n, std::string* v) { PartySubaddress s; int r = s.decode(p, n); *v = std::to_string(s.user.octets.length) + "/" + std::to_string(s.user.octets.octets[1]); return r; },
       6, "2/51", nullptr},
      {"facility extension", {0xAA, 0x06, 0x80, 0x01, 0x01, 0x82, 0x01, 0x00},
       [](const uint8_t* p, int n, std::string* v) { NetworkFacilityExtension x; int r = x.decode(p, n); *v = std::to_string(x.source.value) + std::to_string(x.destination.value); return r; },
       8, "10", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the decoding, so the search below starts after the lines of earlier rows and
    // cannot be satisfied by one of them.
    const size_t log = LogMark();
    std::string value;
    // Exactly the input's octets, so an over-read shows under ASan.
    std::vector<uint8_t> in(c.in);
    // The lambda fills value during this call, so value may be compared only afterwards.
    EXPECT_EQ(c.result, c.decode(in.data(), static_cast<int>(in.size()), &value));
    // Since empty means unchecked, a row that expects an empty text has to add something to it, as
    // "/21" and "absent" do.
    if (!c.value.empty()) {
      EXPECT_EQ(c.value, value);
    }
    if (c.line) {
      // Waits for the line instead of looking once, and prints the log written since the mark when
      // it does not come.
      EXPECT_TRUE(WaitLog(c.line, 10000, log)) << IsdnLog().substr(log);
    }
  }
}

// The address records read back what they wrote.
TEST(Asn1, RoundTrips) {
  uint8_t b[128];
  // Covers the four choices: 0 and 3 carry a number, 1 and 2 are empty elements of two octets.
  for (int choice : {0, 1, 2, 3}) {
    PresentedNumberScreened out;
    out.choice = choice;
    out.number = Screened("8765", 2);
    // With "8765" the number takes 6 octets and the screening 3, so choices 0 and 3 give 11 octets
    // with the header. Passing n as the bound below keeps decode off what an earlier, longer round
    // left in b.
    const int n = out.encode(b);
    PresentedNumberScreened in;
    // Equal sizes show that decode consumed exactly what encode produced.
    EXPECT_EQ(n, in.decode(b, n)) << choice;
    EXPECT_EQ(choice, in.choice);
    // The number was set for every choice, but 1 and 2 do not send it, so there is nothing to
    // compare for them.
    if (choice == 0 || choice == 3) {
      EXPECT_STREQ("8765", in.number.number.digits.text());
      EXPECT_EQ(2u, in.number.screening.value);
    }
  }
  // Twenty digits fit; a longer text is cut to twenty.
  PartyNumber p;
  // The text has 21 digits and set drops the last one. Sent whole, it would come back as an empty
  // text, as the row of 21 digits in Decodings shows.
  p.digits.set("123456789012345678901");
  const int n = p.encode(b);
  // Two octets of header and 20 digits.
  EXPECT_EQ(22, n);
  PartyNumber q;
  EXPECT_EQ(n, q.decode(b, n));
  EXPECT_STREQ("12345678901234567890", q.digits.text());
  // Zeros at both ends catch a length or copy that stops at a zero octet as for text: it would
  // find nothing here.
  const uint8_t zeros[] = {0x00, 0x01, 0x00};
  PartySubaddress s;
  s.user.octets.set(zeros, 3);
  // The default choice is the user subaddress, so this writes A0 05 04 03 00 01 00, seven octets.
  const int m = s.encode(b);
  PartySubaddress t;
  EXPECT_EQ(m, t.decode(b, m));
  EXPECT_EQ(3, t.user.octets.length);
  // Compared as memory, because a string comparison would stop at the first octet.
  EXPECT_EQ(0, memcmp(zeros, t.user.octets.octets, 3));
}

}  // namespace
