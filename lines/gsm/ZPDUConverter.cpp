/*
 * Turns message texts into the hexadecimal PDU strings a modem sends, and received hexadecimal
 * bodies back into text. Outgoing text runs through TextToPdu: the number is checked, the
 * characters become septets, octets or ready hexadecimal, and a bounded writer puts the fields in
 * order. Received bodies go through PduToText, or through DecodeMMStoText when they start with a
 * concatenation header. The converter's methods are static and share only tables that stay
 * constant once built. SMSSubmitPduHeader keeps one message in its members: WapPDUGenerator resets
 * them, collects the user data byte by byte, and prints it only if nothing overflowed.
 */
#include "ZPDUConverter.h"

#include <stdio.h>
#include <string.h>

#include "ZHostSystem.h"

namespace {

const char lookup_HEX[] = "0123456789ABCDEF";

// GSM default alphabet to ISO 8859-1; '?' where 8859-1 has no character.
const uint8_t lookup_ascii7to8[128] = {
    0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5,
    '?',  0x5F, '?',  '?',  '?',  '?',  '?',  '?',  '?',  '?',  '?',  0x1B, 0xC6, 0xE6, 0xDF, 0xC9,
    ' ',  '!',  '"',  '#',  0xA4, '%',  '&',  '\'', '(',  ')',  '*',  '+',  ',',  '-',  '.',  '/',
    '0',  '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',  ':',  ';',  '<',  '=',  '>',  '?',
    0xA1, 'A',  'B',  'C',  'D',  'E',  'F',  'G',  'H',  'I',  'J',  'K',  'L',  'M',  'N',  'O',
    'P',  'Q',  'R',  'S',  'T',  'U',  'V',  'W',  'X',  'Y',  'Z',  0xC4, 0xD6, 0xD1, 0xDC, 0xA7,
    0xBF, 'a',  'b',  'c',  'd',  'e',  'f',  'g',  'h',  'i',  'j',  'k',  'l',  'm',  'n',  'o',
    'p',  'q',  'r',  's',  't',  'u',  'v',  'w',  'x',  'y',  'z',  0xE4, 0xF6, 0xF1, 0xFC, 0xE0,
};

// Escaped characters: 8859-1 character and the code after the escape.
const uint8_t kEscaped[][2] = {{0x0C, 0x0A}, {'^', 0x14}, {'{', 0x28}, {'}', 0x29}, {'\\', 0x2F},
                               {'[', 0x3C},  {'~', 0x3D}, {']', 0x3E}, {'|', 0x40}};

// Look-alike replacements: 8859-1 character and the character it becomes.
const uint8_t kLookAlike[][2] = {
    {0x60, '\''}, {0x82, '\''}, {0x8B, '\''}, {0x91, '\''}, {0x92, '\''}, {0x98, '\''},
    {0x9B, '\''}, {0xB4, '\''}, {0x84, '"'},  {0x93, '"'},  {0x94, '"'},  {0xA8, '"'},
    {0x83, 'f'},  {0x8A, 'S'},  {0x9A, 's'},  {0x9C, 'o'},  {0x9F, 'Y'},  {0xDD, 'Y'},
    {0xFD, 'y'},  {0xFF, 'y'},  {0x95, '*'},  {0xD7, '*'},  {0x96, '-'},  {0x97, '-'},
    {0xAD, '-'},  {0xA0, ' '},  {0xA2, 'c'},  {0xA6, '!'},  {0xAB, '<'},  {0xBB, '>'},
    {0xB2, '2'},  {0xB3, '3'},  {0xB9, '1'},  {0xB5, 'u'},  {0xFA, 'u'},  {0xFB, 'u'},
    {0xC0, 'A'},  {0xC1, 'A'},  {0xC2, 'A'},  {0xC3, 'A'},  {0xC8, 0xC9}, {0xCA, 0xC9},
    {0xCB, 0xC9}, {0xCC, 'I'},  {0xCD, 'I'},  {0xCE, 'I'},  {0xCF, 'I'},  {0xD0, 'D'},
    {0xD2, 'O'},  {0xD3, 'O'},  {0xD4, 'O'},  {0xD5, 'O'},  {0xD9, 'U'},  {0xDA, 'U'},
    {0xDB, 'U'},  {0xE1, 'a'},  {0xE2, 'a'},  {0xE3, 'a'},  {0xE7, 0xC7}, {0xEA, 'e'},
    {0xEB, 'e'},  {0xED, 0xEC}, {0xEE, 'i'},  {0xEF, 'i'},  {0xF3, 'o'},  {0xF4, 'o'},
    {0xF5, 'o'},  {0xF7, '/'},  {0x8C, 0xD6},
};

// 8859-1 to GSM: the code, 256 + the code after an escape.
struct Ascii8to7 {
  int code[256];
  // The order of the steps matters: the look-alikes copy entries that the basic and escape tables
  // must already have filled. '{' ends up as 256 + 0x28 = 296.
  Ascii8to7() {
    // Characters in none of the tables are sent as '?', which has the same code in both alphabets.
    for (int& c : code) c = '?';
    for (int g = 0; g < 128; ++g) {
      uint8_t iso = lookup_ascii7to8[g];
      // A '?' in the decoding table is a placeholder, except at 0x3F, the real question mark.
      if (iso == '?' && g != '?') continue;
      // The escape code is no character: a raw 0x1B in a text becomes '?' and cannot start an
      // escape pair.
      if (g == 0x1B) continue;
      code[iso] = g;
    }
    for (const auto& e : kEscaped) code[e[0]] = 256 + e[1];
    for (const auto& r : kLookAlike) code[r[0]] = code[r[1]];
  }
};
const Ascii8to7& lookup_ascii8to7() {
  // Built once, on the first call, and only read afterwards.
  static const Ascii8to7 table;
  return table;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whole octets only, so an odd length fails. An empty text passes.
bool IsHexText(const char* text, int length) {
  if (length % 2) return false;
  for (int i = 0; i < length; ++i)
    if (HexDigit(text[i]) < 0) return false;
  return true;
}

// Appends printf output to a bounded text.
struct Out {
  char* buf;
  int size;
  int len = 0;
  // Stays false after the first text that did not fit. Later, shorter texts may still be appended,
  // so a caller must check this before using the result.
  bool ok = true;
  Out(char* b, int s) : buf(b), size(s) {
    if (size > 0) buf[0] = 0;
  }
  void Hex(uint8_t v) {
    char t[3] = {lookup_HEX[v >> 4], lookup_HEX[v & 15], 0};
    Text(t, 2);
  }
  void Text(const char* t, int n) {
    // One byte is kept for the NUL: with size 10 and 8 characters held, one more fits and two do
    // not. A text that does not fit is left out whole.
    if (len + n >= size) {
      ok = false;
      return;
    }
    memcpy(buf + len, t, n);
    len += n;
    buf[len] = 0;
  }
  void Text(const char* t) { Text(t, (int)strlen(t)); }
};

}  // namespace

// Collects septets in acc and takes an octet from its low end whenever eight bits are there.
// Septets 0x68 0x65 make acc 0x32E8, which gives the octets E8 32.
int ZPDUConverter::EncodeStream8to7bits(const uint8_t* septets, int count, uint8_t* out) {
  int bits = 0, acc = 0, n = 0;
  for (int i = 0; i < count; ++i) {
    acc |= (septets[i] & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      out[n++] = (uint8_t)acc;
      acc >>= 8;
      bits -= 8;
    }
  }
  // The last octet may be partly filled; its upper bits are zero. 160 septets fill 140 octets with
  // nothing left over.
  if (bits > 0) out[n++] = (uint8_t)acc;
  return n;
}

int ZPDUConverter::DecodeStream7to8bits(const uint8_t* octets, int octetCount, int count,
                                        uint8_t* out) {
  // Seven octets hold eight septets, but seven septets also take seven octets. The octets alone
  // cannot tell the two apart, so the caller's count decides.
  int held = octetCount * 8 / 7;
  if (count > held) count = held;
  for (int i = 0; i < count; ++i) {
    int bit = i * 7;
    int byte = bit / 8, shift = bit % 8;
    int v = octets[byte] >> shift;
    // A septet that starts at bit 0 or 1 lies within one octet; otherwise its upper bits come from
    // the next. Septet 2 starts at bit 14: two bits from octet 1, five from octet 2.
    if (shift > 1 && byte + 1 < octetCount) v |= octets[byte + 1] << (8 - shift);
    out[i] = (uint8_t)(v & 0x7F);
  }
  return count;
}

int ZPDUConverter::ConvertISO88591toGSM(const uint8_t* text, int length, uint8_t* out,
                                        int outSize) {
  const Ascii8to7& t = lookup_ascii8to7();
  int n = 0;
  for (int i = 0; i < length; ++i) {
    int c = t.code[text[i]];
    int need = c >= 256 ? 2 : 1;
    // Room for both septets is checked before the first is written, so the output cannot end in a
    // lone escape.
    if (n + need > outSize) return -1;
    if (c >= 256) {
      out[n++] = 0x1B;
      out[n++] = (uint8_t)(c - 256);
    } else {
      out[n++] = (uint8_t)c;
    }
  }
  return n;
}

int ZPDUConverter::SeptetCount(const uint8_t* text, int length) {
  const Ascii8to7& t = lookup_ascii8to7();
  int n = 0;
  for (int i = 0; i < length; ++i) n += t.code[text[i]] >= 256 ? 2 : 1;
  return n;
}

// Fills each part greedily and opens a new one when the next character does not fit. With 152 per
// part, 151 plain letters followed by '{' put the brace into part 2, since 151 + 2 exceeds 152.
// start and count are in characters, not septets, and stay 0 for a part the text does not reach.
int ZPDUConverter::SeptetParts(const uint8_t* text, int length, int perPart, int part,
                               int* start, int* count) {
  const Ascii8to7& t = lookup_ascii8to7();
  if (start) *start = 0;
  if (count) *count = 0;
  // An escape pair needs two septets, so a smaller part could not hold every character.
  if (perPart < 2 || length <= 0) return 0;
  int parts = 1, at = 0, septets = 0;
  for (int i = 0; i < length; ++i) {
    const int need = t.code[text[i]] >= 256 ? 2 : 1;
    if (septets + need > perPart) {
      if (parts == part && count) *count = i - at;
      ++parts;
      at = i;
      septets = 0;
    }
    if (parts == part && start) *start = at;
    septets += need;
  }
  // The last part is closed by the end of the text, not by a cut in the loop.
  if (parts == part && count) *count = length - at;
  return parts;
}

int ZPDUConverter::ConvertGSMtoISO88591(const uint8_t* septets, int count, char* out,
                                        int outSize) {
  int n = 0;
  // One byte stays free for the NUL; characters beyond that are dropped without an error.
  for (int i = 0; i < count && n + 1 < outSize; ++i) {
    uint8_t g = septets[i] & 0x7F;
    if (g != 0x1B) {
      out[n++] = (char)lookup_ascii7to8[g];
      continue;
    }
    // An escape with nothing after it is shown as '?'.
    if (i + 1 >= count) {
      out[n++] = '?';
      break;
    }
    // The code after the escape is consumed even if it is unknown, so the pair gives one '?', not
    // a '?' and a stray letter.
    uint8_t next = septets[++i];
    char c = '?';
    for (const auto& e : kEscaped)
      if (e[1] == next) c = (char)e[0];
    out[n++] = c;
  }
  if (outSize > 0) out[n] = 0;
  return n;
}

// out needs 2 * count + 1 bytes.
void ZPDUConverter::EncodeNUMtoHEX(const uint8_t* bytes, int count, char* out) {
  for (int i = 0; i < count; ++i) {
    out[2 * i] = lookup_HEX[bytes[i] >> 4];
    out[2 * i + 1] = lookup_HEX[bytes[i] & 15];
  }
  out[2 * count] = 0;
}

// A bad low digit makes the whole pair 0, a bad high digit counts as 0: "5G" gives 0 and "G5"
// gives 5. Both characters are read, so the pair must exist.
int ZPDUConverter::HexToNum(const char* pair) {
  int hi = HexDigit(pair[0]);
  int lo = HexDigit(pair[1]);
  if (lo < 0) return 0;
  return (hi < 0 ? 0 : hi) * 16 + lo;
}

// Checks neither buffer: the caller must limit pairs to what hex holds and out can take.
int ZPDUConverter::DecodeHEXtoNUM(const char* hex, int pairs, uint8_t* out) {
  for (int i = 0; i < pairs; ++i) out[i] = (uint8_t)HexToNum(hex + 2 * i);
  return pairs;
}

// Separators, spaces and control characters fail here, so a number that passes cannot end a
// command or start another. A "+" with no digits after it fails too.
bool ZPDUConverter::IsValidNumber(const char* number, bool dial) {
  if (!number) return false;
  const char* p = number[0] == '+' ? number + 1 : number;
  if (!*p || strlen(p) > (size_t)kMaxNumberDigits) return false;
  for (; *p; ++p) {
    if (*p >= '0' && *p <= '9') continue;
    if (dial && (*p == '*' || *p == '#')) continue;
    return false;
  }
  return true;
}

// Swaps the digits of each pair and fills an odd last one with F: "5511900000001" becomes
// "551109000000F1". The "+" is dropped, as the type-of-address octet carries it.
void ZPDUConverter::ScrambleAddress(const char* digits, char* out) {
  if (digits[0] == '+') ++digits;
  int n = (int)strnlen(digits, kMaxNumberDigits);
  int o = 0;
  for (int i = 0; i < n; i += 2) {
    out[o++] = i + 1 < n ? digits[i + 1] : 'F';
    out[o++] = digits[i];
  }
  out[o] = 0;
}

bool ZPDUConverter::IsDataHeaderMMS(const char* text) {
  return text && (strncmp(text, "050003", 6) == 0 || strncmp(text, "060804", 6) == 0);
}

// Checks the request, prepares the user data as packed bytes in ud or as hexadecimal in udHex,
// then writes the fields in their order. One call gives one part, so a caller repeats it with
// currentPart from 1 up to partCount.
bool ZPDUConverter::TextToPdu(const char* text, int length, int coding, char* out, int outSize,
                              int* octets, const PduHeader& h) {
  if (outSize > 0) out[0] = 0;
  if (length < 0 || (!text && length > 0)) return false;
  const bool port = h.userPort <= 65535;
  const bool parts = h.partCount > 0;
  // Only one user data header is built, either for the port or for the concatenation.
  if (port && parts) return false;
  if (parts && (h.currentPart < 1 || h.currentPart > h.partCount)) return false;
  if (!IsValidNumber(h.number, false)) return false;

  // User data as packed bytes (or hexadecimal as given) and its length.
  uint8_t ud[kMaxUserData];
  int udBytes = 0;
  // Septets for coding 7, octets otherwise, as the length field wants it. For 7-bit parts it
  // already includes the header; in the other cases the header is added when the field is written.
  int udl = 0;
  const char* udHex = nullptr;  // ready hexadecimal user data
  int udHexLen = 0;
  switch (coding) {
    case 7: {
      if (h.dataHeader) {
        // length: the septets of the ready user data
        int hexLen = (int)strnlen(text, 2 * kMaxUserData + 1);
        // A text longer than allowed is measured as 281 digits, which is odd and so refused as
        // well.
        if (!IsHexText(text, hexLen) || hexLen / 2 > kMaxUserData) return false;
        // The septets must lie within the given digits, at 7 bits against 4: eight septets need 56
        // bits, or 14 digits.
        if (length > kMaxSeptets || length * 7 > hexLen * 4) return false;
        udHex = text;
        udHexLen = hexLen;
        udl = length;
        break;
      }
      const uint8_t* src = (const uint8_t*)text;
      int n = length;
      if (parts) {
        int start = 0;
        // Fewer parts than currentPart means that this part would be empty. A text of 200 plain
        // letters gives 152 and 48.
        if (SeptetParts(src, length, 152, h.currentPart, &start, &n) < h.currentPart) return false;
        src += start;
      }
      uint8_t septets[kMaxSeptets];
      // Seven septets are 49 bits: 48 for the six header octets and one fill bit, which makes the
      // text start on a septet boundary.
      int pre = parts ? 7 : 0;
      memset(septets, 0, pre);  // seven '@' stand for the header and fill bit
      // A port header is 7 octets, exactly 8 septets, so it needs no fill bits and the text can be
      // packed on its own.
      int limit = kMaxSeptets - pre - (port ? 8 : 0);
      int s = ConvertISO88591toGSM(src, n, septets + pre, limit);
      if (s < 0) return false;
      udl = pre + s;
      udBytes = EncodeStream8to7bits(septets, udl, ud);
      break;
    }
    case 8: {
      if (h.dataHeader) {
        if (!IsHexText(text, length) || length / 2 > kMaxUserData) return false;
        udHex = text;
        udHexLen = length;
        udl = length / 2;
        break;
      }
      const uint8_t* src = (const uint8_t*)text;
      int n = length;
      if (parts) {
        // 140 octets less the six of the concatenation header leave 134.
        int start = (h.currentPart - 1) * 134;
        if (start >= length) return false;
        src += start;
        n = length - start < 134 ? length - start : 134;
        // In a split message a zero byte ends the part early.
        for (int i = 0; i < n; ++i)
          if (!src[i]) n = i;
      }
      if (n + (port ? 7 : 0) + (parts ? 6 : 0) > kMaxUserData) return false;
      memcpy(ud, src, n);
      udBytes = udl = n;
      break;
    }
    case 16: {
      const char* src = text;
      int n = length;
      if (parts) {
        // 268 digits are 134 octets, or 67 whole characters, so a cut never falls inside a
        // character.
        int start = (h.currentPart - 1) * 268;
        if (start >= length) return false;
        src += start;
        n = length - start < 268 ? length - start : 268;
      }
      // Whole characters only.
      if (n % 4 || !IsHexText(src, n)) return false;
      if (n / 2 + (port ? 7 : 0) + (parts ? 6 : 0) > kMaxUserData) return false;
      udHex = src;
      udHexLen = n;
      udl = n / 2;
      break;
    }
    default:
      return false;
  }
  // Ready user data was checked above without the port header, so the sum is tested again here.
  if (port && coding != 7 && udl + 7 > kMaxUserData) return false;
  if (port && coding == 7 && udl + 8 > kMaxSeptets) return false;

  Out o(out, outSize);
  o.Hex(0x00);
  // Bit 0x10 announces the validity octet written as 0xAA below; the two must stay together.
  uint8_t first = 0x11;
  if (port || h.dataHeader || parts) first |= 0x40;
  if (h.confirm) first |= 0x20;
  o.Hex(first);
  o.Hex(0x00);
  const char* digits = h.number[0] == '+' ? h.number + 1 : h.number;
  // Counts digits, not octets and not the filler F: 13 for a 13-digit number that takes seven
  // octets.
  o.Hex((uint8_t)strlen(digits));
  o.Hex(h.number[0] == '+' ? 0x91 : 0x81);
  char scrambled[kMaxNumberDigits + 2];
  ScrambleAddress(h.number, scrambled);
  o.Text(scrambled);
  o.Hex(0x00);
  uint8_t dcs = coding == 7 ? 0x00 : coding == 8 ? 0x04 : 0x08;
  if (h.alert) dcs |= 0x10;
  o.Hex(dcs);
  o.Hex(0xAA);

  char udText[2 * kMaxUserData + 1];
  if (udHex) {
    memcpy(udText, udHex, udHexLen);
    udText[udHexLen] = 0;
  } else {
    EncodeNUMtoHEX(ud, udBytes, udText);
  }
  char concat[13];
  // The reference keeps its low eight bits: 300 is sent as 2C.
  snprintf(concat, sizeof concat, "050003%02X%02X%02X", h.reference & 0xFF, h.partCount & 0xFF,
           h.currentPart & 0xFF);
  if (port) {
    o.Hex((uint8_t)(udl + (coding == 7 ? 8 : 7)));
    char ph[15];
    snprintf(ph, sizeof ph, "060504%04X0000", h.userPort);
    o.Text(ph);
    o.Text(udText);
  } else if (!parts) {
    o.Hex((uint8_t)udl);
    o.Text(udText);
  } else if (coding == 7) {
    // udl already counts the seven header septets, so nothing is added here.
    o.Hex((uint8_t)udl);
    o.Text(concat);
    // The first 12 digits are the six zero octets packed as a placeholder; the real header has
    // just taken their place.
    o.Text(udText + 12);
  } else {
    o.Hex((uint8_t)(udl + 6));
    o.Text(concat);
    o.Text(udText);
  }
  // One check covers all the appends above, so a cut PDU is not handed on.
  if (!o.ok) {
    out[0] = 0;
    return false;
  }
  if (octets) *octets = o.len / 2;
  return true;
}

bool ZPDUConverter::PduToText(const char* hex, int length, int coding, char* out, int outSize,
                              int* outLength) {
  if (outLength) *outLength = 0;
  if (outSize <= 0) return false;
  out[0] = 0;
  if (coding != 0 && coding != 8 && coding != 16) return false;
  if (!hex || length < 0) return false;
  // The digits present limit the result: a body shorter than its stated length gives a shorter
  // text, not an error.
  int avail = (int)strnlen(hex, 4096);
  int n = 0;
  if (coding == 8) {
    int count = length < avail / 2 ? length : avail / 2;
    if (count > outSize - 1) count = outSize - 1;
    // The octets are copied as they are and may contain zeros, so outLength, not the NUL, tells
    // the length.
    n = DecodeHEXtoNUM(hex, count, (uint8_t*)out);
  } else if (coding == 16) {
    int count = length < avail / 4 ? length : avail / 4;
    for (int i = 0; i < count && n < outSize - 1; ++i) {
      int v = HexToNum(hex + 4 * i) * 256 + HexToNum(hex + 4 * i + 2);
      // Only characters up to 0xFF fit: "00E9" becomes 0xE9, "20AC" becomes '?'.
      out[n++] = v > 0xFF ? '?' : (char)v;
    }
  } else {
    uint8_t octets[2048];
    // Rounded up to whole octets: 10 septets are 70 bits, so 9 octets.
    int needed = (length * 7 + 7) / 8;
    int count = needed < avail / 2 ? needed : avail / 2;
    if (count > (int)sizeof octets) count = sizeof octets;
    DecodeHEXtoNUM(hex, count, octets);
    uint8_t septets[2048 * 8 / 7 + 1];
    int s = DecodeStream7to8bits(octets, count, length, septets);
    n = ConvertGSMtoISO88591(septets, s, out, outSize);
  }
  out[n] = 0;
  if (outLength) *outLength = n;
  return true;
}

bool ZPDUConverter::DecodeMMStoText(char* out, int outSize, int* outLength, int* partCount,
                                    int* partNumber, int* reference, int coding, int length,
                                    const char* hex) {
  if (outLength) *outLength = 0;
  if (outSize > 0) out[0] = 0;
  if (!IsDataHeaderMMS(hex)) return false;
  const bool wide = hex[1] == '6';  // 060804: a 16-bit reference
  const int header = wide ? 7 : 6;  // octets, the length octet included
  // Ensures that the fields read below exist. Unlike outLength, the three result pointers must not
  // be null.
  if ((int)strnlen(hex, 2 * header) < 2 * header) return false;
  if (wide) {
    *reference = HexToNum(hex + 6) * 256 + HexToNum(hex + 8);
    *partCount = HexToNum(hex + 10);
    *partNumber = HexToNum(hex + 12);
  } else {
    *reference = HexToNum(hex + 6);
    *partCount = HexToNum(hex + 8);
    *partNumber = HexToNum(hex + 10);
  }
  if (coding == 8 || coding == 16) {
    // The text follows the header's octets; a UCS2 length counts the
    // header's octets in characters.
    const int rest = coding == 8 ? length - header : length - header / 2;
    // A body that holds no more than its header gives an empty text and still succeeds.
    return PduToText(hex + 2 * header, rest > 0 ? rest : 0, coding, out, outSize, outLength);
  }
  if (coding != 0 || length < 0) return false;
  // 7-bit: the header and its fill bits take whole septets, dropped before
  // the rest is converted (an escape never spans the header).
  const int skip = (header * 8 + 6) / 7;
  const int avail = (int)strnlen(hex, 4096) / 2;
  uint8_t octets[2048];
  int count = (length * 7 + 7) / 8;
  if (count > avail) count = avail;
  if (count > (int)sizeof octets) count = sizeof octets;
  DecodeHEXtoNUM(hex, count, octets);
  uint8_t septets[2048 * 8 / 7 + 1];
  const int s = DecodeStream7to8bits(octets, count, length, septets);
  // The header takes 7 septets when it has six octets and 8 when it has seven.
  const int n = s > skip ? ConvertGSMtoISO88591(septets + skip, s - skip, out, outSize) : 0;
  if (outSize > 0) out[n] = 0;
  if (outLength) *outLength = n;
  return true;
}

// Converts one character to one code, so characters that need an escape become '?'. The result for
// '@' is 0 and must not be taken for the end of a text.
char ZPDUConverter::ConvertUnicode2GSM(char c) {
  uint8_t u = (uint8_t)c;
  switch (u) {
    case '@': return 0;
    case '$': return 2;
    case '_': return 0x11;
    case 0xA7: return 0x5F;
    case 0xC4: return 0x5B;
    case 0xD6: return 0x5C;
    case 0xDC: return 0x5E;
    case 0xDF: return 0x1E;
    case 0xE4: return 0x7B;
    case 0xF6: return 0x7C;
    case 0xFC: return 0x7E;
  }
  if (u == '\n' || u == '\r' || u == ' ') return c;
  if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) return c;
  // strchr also finds the terminating NUL, so the test of u keeps a zero character out.
  if (strchr("!\"#%&'()*+,-./:;<=>?", u) && u) return c;
  return '?';
}

char ZPDUConverter::ConvertGSM2Unicode(char c) {
  for (int u = 0; u < 256; ++u)
    if (u != '?' && ConvertUnicode2GSM((char)u) == c) return (char)u;
  return '?';
}

// ---- WAP Push ----

bool SMSSubmitPduHeader::Put(uint8_t byte) {
  // Bytes past the limit are dropped and the flag stays set, so callers may ignore the single
  // results and check mOverflow once at the end.
  if (mCount >= ZPDUConverter::kMaxUserData) {
    mOverflow = true;
    return false;
  }
  mUserData[mCount++] = byte;
  return true;
}

bool SMSSubmitPduHeader::EncodeTextToByte(const char* text, int length, bool ucs2) {
  for (int i = 0; i < length; ++i) {
    // Each 8859-1 character gets a zero high byte: 'A' becomes 00 41.
    if (ucs2) Put(0);
    Put((uint8_t)text[i]);
  }
  return !mOverflow;
}

int SMSSubmitPduHeader::NumDays(int month, int year) {
  if (month == 2) return year % 4 == 0 ? 29 : 28;
  // Odd months have 31 days up to July, even ones from August on.
  if (month <= 7) return month % 2 ? 31 : 30;
  return month % 2 ? 30 : 31;
}

void SMSSubmitPduHeader::SumDaysToDate(ZSystemTime* d, int days) {
  int day = d->Day + days;
  int month = d->Month, year = d->Year;
  // Takes off whole months until the day fits: 16 December 2026 plus 90 days is day 106, then 75
  // in January, 44 in February and 16 in March 2027.
  while (day > NumDays(month, year)) {
    day -= NumDays(month, year);
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  d->Day = (uint8_t)day;
  d->Month = (uint8_t)month;
  d->Year = (uint16_t)year;
}

// Stores the fields as plain numbers and notes where they start, because ReturnPduStream prints
// them in decimal: 2026 must read "2026", not "141A".
bool SMSSubmitPduHeader::PutDate(const ZSystemTime& t) {
  int at = mCount;
  Put((uint8_t)(t.Year / 100));
  Put((uint8_t)(t.Year % 100));
  Put(t.Month);
  Put(t.Day);
  Put(t.Hour);
  Put(t.Minute);
  if (mDateIndex[0] < 0)
    mDateIndex[0] = at;
  else
    mDateIndex[1] = at;
  return !mOverflow;
}

bool SMSSubmitPduHeader::WapPDUGenerator(const char* text, int textLength, char* out,
                                         int outSize, int* octets,
                                         const ZPDUConverter::PduHeader& h) {
  if (outSize > 0) out[0] = 0;
  if (!ZPDUConverter::IsValidNumber(h.number, false) || textLength < 0 || h.wapLinkLength < 0)
    return false;
  if (h.wapSourcePort < 0 || h.wapSourcePort > 65535 || h.wapDestPort < 0 ||
      h.wapDestPort > 65535)
    return false;
  const bool ucs2 = h.coding == 16;
  mFirstOctet = h.confirm ? 0x61 : 0x41;
  // The push is binary: 8-bit data unless UCS2 was asked for.
  mDcs = ucs2 ? 0x08 : 0x04;
  const char* digits = h.number[0] == '+' ? h.number + 1 : h.number;
  mDestLength = (int)strlen(digits);
  mTypeOfAddress = h.number[0] == '+' ? 0x91 : 0x81;
  ZPDUConverter::ScrambleAddress(h.number, mDest);
  // Clears what an earlier message left, so the object can be used again.
  mCount = 0;
  mOverflow = false;
  mDateIndex[0] = mDateIndex[1] = -1;

  // Ports go high byte first, the destination before the source: 2948 is 0B 84.
  const uint8_t udh[] = {0x0B, 0x05, 0x04, (uint8_t)(h.wapDestPort >> 8), (uint8_t)h.wapDestPort,
                         (uint8_t)(h.wapSourcePort >> 8), (uint8_t)h.wapSourcePort,
                         0x00, 0x03, 0x1F, 0x01, 0x01};
  for (uint8_t b : udh) Put(b);
  // Without a text only the link is sent; with one, the link is followed by the creation date, the
  // expiry date and the text.
  if (!text || textLength == 0) {
    const uint8_t sl[] = {0x0A, 0x06, 0x04, 0x03, 0xB0, 0x81, 0xEA,
                          0x02, 0x06, 0x6A, 0x00, 0x85, 0x08, 0x03};
    for (uint8_t b : sl) Put(b);
    EncodeTextToByte(h.wapLink, h.wapLinkLength, ucs2);
    Put(0x00);
    Put(0x01);
  } else {
    const uint8_t si[] = {0x0B, 0x06, 0x04, 0x03, 0xAE, 0x81, 0xEA, 0x02,
                          0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0B, 0x03};
    for (uint8_t b : si) Put(b);
    EncodeTextToByte(h.wapLink, h.wapLinkLength, ucs2);
    Put(0x00);
    ZSystemTime now;
    ZHostSystem::GetTime(&now);
    Put(0x0A);
    Put(0xC3);
    Put(0x06);
    PutDate(now);
    // Changes now in place, so the creation date must have been written before.
    SumDaysToDate(&now, h.wapExpiryDays);
    Put(0x10);
    Put(0xC3);
    Put(0x06);
    PutDate(now);
    Put(0x01);
    Put(0x03);
    EncodeTextToByte(text, textLength, ucs2);
    Put(0x00);
    Put(0x01);
    Put(0x01);
  }
  if (mOverflow) return false;
  ReturnPduStream(out, outSize);
  // Eight fixed octets make 16 digits, and each user data byte makes two. Any other length means
  // that the output was cut.
  if ((int)strlen(out) != 16 + (int)strlen(mDest) + 2 * mCount) {
    out[0] = 0;
    return false;
  }
  if (octets) *octets = 8 + mCount + (int)strlen(mDest) / 2;
  return true;
}

// Writes no validity octet, which fits the first octets 0x41 and 0x61: they lack the 0x10 bit that
// TextToPdu sets.
void SMSSubmitPduHeader::ReturnPduStream(char* out, int outSize) const {
  int n = snprintf(out, outSize, "%02X%02X%02X%02X%02X%s%02X%02X%02X", 0, mFirstOctet, 0,
                   mDestLength, mTypeOfAddress, mDest, 0, mDcs, mCount);
  // snprintf returns the length it wanted to write, so n can pass outSize; the loop must stop
  // then, before outSize - n turns negative.
  for (int i = 0; i < mCount && n >= 0 && n < outSize; ++i) {
    bool date = (mDateIndex[0] >= 0 && i >= mDateIndex[0] && i < mDateIndex[0] + 6) ||
                (mDateIndex[1] >= 0 && i >= mDateIndex[1] && i < mDateIndex[1] + 6);
    n += snprintf(out + n, outSize - n, date ? "%02d" : "%02X", mUserData[i]);
  }
}
