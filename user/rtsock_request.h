#pragma once
// The routing-socket requests a configuring daemon sends, in the
// fixed-layout (IDR) encoding, built into a buffer of words: bringing a
// device up, adding a unit, a family and an address with its subnet, and
// adding a route through a gateway. The i386 programs (ifup) and the
// hosted ones (routerinit) both build their requests here; each then
// writes the words to its routing socket its own way.
//
// An encoded request is 32-bit words in host order: the envelope (magic,
// the length after these three words, the record's type), then the
// record: its message header (a reserved word, the layout version, type
// and operation in one word, the length, the sequence number, the sender
// and a reserved word, and the count of header infos), then its fields.
// Small fields share a word as their alignment allows, a byte string is
// its count and its bytes padded to words, a prefix its length in bits
// and its bytes, a list its count and its entries, a choice its
// selector, the length of its entry and a word before the entry; every
// field not named here is zero.
//
// Freestanding: no library call, so that a program without a C library
// includes it as it stands.

#include <stddef.h>
#include <stdint.h>

namespace rtsreq {

constexpr uint32_t kMagic = 0x5022;
constexpr uint32_t kAdd = 1, kChange = 2;
constexpr uint32_t kAfInet = 2, kAfInet6 = 28;
constexpr uint32_t kNhUnicast = 2;
constexpr uint32_t kRouteUser = 1;  // the route type of what a daemon installs
constexpr int kMaxName = 15;  // a device name's characters
constexpr int kWords = 96;

// A request being built: its words and where the next field goes.
struct request {
  uint32_t w[kWords];
  int at;

  // The request's bytes once it is finished (request_done).
  uint32_t bytes() const { return static_cast<uint32_t>(4 * at); }
  void put(uint32_t v) {
    if (at < kWords) w[at] = v;
    at++;
  }
  // A byte string: its count, then its bytes padded to words.
  void put_bytes(const uint8_t *b, uint32_t n) {
    put(n);
    for (uint32_t i = 0; i < n; i += 4) {
      uint32_t v = 0;
      for (uint32_t k = 0; k < 4 && i + k < n; k++) v |= static_cast<uint32_t>(b[i + k]) << (8 * k);
      put(v);
    }
  }
  void put_prefix(uint32_t plen, const uint8_t *addr, uint32_t n) {
    put(plen);
    put_bytes(addr, n);
  }
  void zeros(int n) {
    while (n-- > 0) put(0);
  }
};

// The layouts' record types and versions, and the words a record holds
// after its name (with an address: after its two prefixes).
struct layout {
  uint32_t type, version;
  int words_before_name, tail_words;
};
constexpr layout kDevice = {5, 103, 14, 7};   // three address lists, the media list, flaps and two words
constexpr layout kUnit = {6, 103, 14, 15};
constexpr layout kFamily = {7, 100, 11, 23};  // the family is the last of those words
constexpr layout kAddress = {8, 99, 8, 7};
constexpr uint32_t kRouteType = 2, kRouteVersion = 101;
constexpr int kHeaderWords = 3;

inline size_t name_length(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

// The envelope and message header of a request of `type`, `version` and
// operation `op`.
inline void begin(request *r, uint32_t type, uint32_t version, uint32_t op, uint32_t seq) {
  r->at = 0;
  r->put(kMagic);
  r->put(0);  // the length, once known
  r->put(type);
  r->put(0);
  r->put(version | type << 8 | op << 16);
  r->put(0);
  r->put(seq);
  r->zeros(3);  // sender, reserved, no header infos
}

// Fills in the envelope's length; false when the request outgrew the
// buffer.
inline bool finish(request *r) {
  if (r->at > kWords) return false;
  r->w[1] = static_cast<uint32_t>(4 * (r->at - kHeaderWords));
  return true;
}

// An interface record up to and with its device name (count with the NUL).
inline void begin_interface(request *r, const layout &l, uint32_t op, uint32_t seq, const char *name) {
  begin(r, l.type, l.version, op, seq);
  r->zeros(l.words_before_name);
  r->put_bytes(reinterpret_cast<const uint8_t *>(name), static_cast<uint32_t>(name_length(name) + 1));
}

// The device `name` brought up: a change with every state bit clear.
inline bool device_up(request *r, const char *name, uint32_t seq) {
  begin_interface(r, kDevice, kChange, seq, name);
  r->zeros(kDevice.tail_words);
  return finish(r);
}

// The device's unit 0; the kernel picks the unit's index.
inline bool unit_add(request *r, const char *name, uint32_t seq) {
  begin_interface(r, kUnit, kAdd, seq, name);
  r->zeros(kUnit.tail_words);
  return finish(r);
}

// Unit 0's family `af`.
inline bool family_add(request *r, const char *name, uint32_t af, uint32_t seq) {
  begin(r, kFamily.type, kFamily.version, kAdd, seq);
  r->zeros(kFamily.words_before_name - 1);
  r->put(af);
  r->put_bytes(reinterpret_cast<const uint8_t *>(name), static_cast<uint32_t>(name_length(name) + 1));
  r->zeros(kFamily.tail_words);
  return finish(r);
}

// `n` address bytes cut to their first `plen` bits.
inline void subnet_of(const uint8_t *addr, uint32_t n, uint32_t plen, uint8_t *out) {
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t bits = plen >= 8 * (i + 1) ? 8 : plen > 8 * i ? plen - 8 * i : 0;
    out[i] = static_cast<uint8_t>(addr[i] & (0xff00u >> bits));
  }
}

// The address `local` (4 bytes for IPv4, 16 for IPv6) of unit 0's family
// `af`, with its subnet of `plen` bits.
inline bool address_add(request *r, const char *name, uint32_t af, uint32_t plen, const uint8_t *local, uint32_t seq) {
  const uint32_t n = af == kAfInet6 ? 16 : 4;
  uint8_t subnet[16];
  subnet_of(local, n, plen, subnet);
  begin(r, kAddress.type, kAddress.version, kAdd, seq);
  r->zeros(4);  // a word, the unit, the device index, the unit index
  r->put(plen);
  r->put(0);    // generation
  r->put(af);   // with the flags in its upper half
  r->put(0);
  r->put_bytes(reinterpret_cast<const uint8_t *>(name), static_cast<uint32_t>(name_length(name) + 1));
  r->put_prefix(plen, subnet, n);
  r->put_prefix(n * 8, local, n);
  r->zeros(kAddress.tail_words);
  return finish(r);
}

// A route to `dest`/`plen` of family `af` in its table 0, through the
// gateway `gw` (same family): a unicast next hop the kernel finds or makes
// on the unit whose subnet holds the gateway.
inline bool route_add(request *r, uint32_t af, uint32_t plen, const uint8_t *dest, const uint8_t *gw, uint32_t seq) {
  const uint32_t n = af == kAfInet6 ? 16 : 4;
  uint8_t net[16];
  subnet_of(dest, n, plen, net);
  begin(r, kRouteType, kRouteVersion, kAdd, seq);
  r->put(0);
  r->put(af << 16 | kRouteUser << 24);  // table 0, the family, the route's type
  r->put(kNhUnicast);  // the next hop's type, no flags
  r->zeros(8);  // up to the next hop's index, the outgoing unit and the words after them
  r->put_prefix(plen, net, n);
  r->put(0);  // the next hop's detail: none (a choice of kind 0 holding an empty string)
  r->put(4);
  r->put(0);
  r->put(0);
  r->zeros(2);  // its length and two halves
  // The gateway: a list of one socket address, the generic choice holding
  // its bytes (its own length and family first).
  const uint32_t salen = af == kAfInet6 ? 28 : 16;
  uint8_t sa[28] = {};
  sa[0] = static_cast<uint8_t>(salen);
  sa[1] = static_cast<uint8_t>(af);
  for (uint32_t i = 0; i < n; i++) sa[(af == kAfInet6 ? 8 : 4) + i] = gw[i];
  r->put(1);
  r->put(0);
  r->put(4 + (salen + 3) / 4 * 4);
  r->put(0);
  r->put_bytes(sa, salen);
  r->zeros(11);  // address, object data, class of service, units, tag and the last words
  return finish(r);
}

// "a.b.c.d/len" into the address bytes and the length; false when it is
// not of that form.
inline bool parse_inet(const char *s, uint8_t addr[4], uint32_t *plen) {
  for (int i = 0; i < 4; i++) {
    uint32_t v = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9' && digits < 4; s++, digits++) v = v * 10 + static_cast<uint32_t>(*s - '0');
    if (digits == 0 || v > 255 || *s++ != (i < 3 ? '.' : '/')) return false;
    addr[i] = static_cast<uint8_t>(v);
  }
  uint32_t v = 0;
  int digits = 0;
  for (; *s >= '0' && *s <= '9' && digits < 3; s++, digits++) v = v * 10 + static_cast<uint32_t>(*s - '0');
  if (digits == 0 || *s != '\0' || v == 0 || v > 32) return false;
  *plen = v;
  return true;
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An IPv6 address in its text form (groups of up to four hex digits, one
// "::" for a run of zero groups), ended by `end`, into its 16 bytes; the
// text after it, or null when it is not of that form.
inline const char *parse_inet6_address(const char *s, uint8_t addr[16], char end) {
  uint16_t groups[8] = {};
  int count = 0, gap = -1;
  if (s[0] == ':' && s[1] == ':') {
    gap = 0;
    s += 2;
  }
  while (*s != end && *s != '\0') {
    uint32_t v = 0;
    int digits = 0;
    for (int d; (d = hex_digit(*s)) >= 0 && digits < 5; s++, digits++) v = v << 4 | static_cast<uint32_t>(d);
    if (digits == 0 || digits > 4 || count == 8) return nullptr;
    groups[count++] = static_cast<uint16_t>(v);
    if (*s == end || *s == '\0') break;
    if (*s != ':') return nullptr;
    s++;
    if (*s == ':') {
      if (gap >= 0) return nullptr;
      gap = count;
      s++;
    } else if (*s == end || *s == '\0') {
      return nullptr;  // a lone ':' at the end
    }
  }
  if (*s != end || (gap < 0 && count != 8) || (gap >= 0 && count == 8)) return nullptr;
  uint16_t full[8] = {};
  const int zeros = gap >= 0 ? 8 - count : 0;
  for (int i = 0, g = 0; i < 8; i++) {
    if (gap >= 0 && i >= gap && i < gap + zeros) continue;
    full[i] = groups[g++];
  }
  for (int i = 0; i < 8; i++) {
    addr[2 * i] = static_cast<uint8_t>(full[i] >> 8);
    addr[2 * i + 1] = static_cast<uint8_t>(full[i]);
  }
  return s;
}

// "address/len" of IPv6 into the bytes and the length (1 to 128).
inline bool parse_inet6(const char *s, uint8_t addr[16], uint32_t *plen) {
  s = parse_inet6_address(s, addr, '/');
  if (s == nullptr) return false;
  s++;
  uint32_t v = 0;
  int digits = 0;
  for (; *s >= '0' && *s <= '9' && digits < 4; s++, digits++) v = v * 10 + static_cast<uint32_t>(*s - '0');
  if (digits == 0 || *s != '\0' || v == 0 || v > 128) return false;
  *plen = v;
  return true;
}

}  // namespace rtsreq
