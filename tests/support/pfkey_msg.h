#pragma once
// Key-socket messages as a key manager writes them: this system's 24-byte
// header, extensions padded to 8 bytes, the 144-byte SA extension, address
// extensions over IPv4 and IPv6 sockaddrs, and key-chain messages.

#include <cstdint>
#include <cstring>
#include <string>

namespace pfkey {

struct message {
  std::string b;

  // A header of the key-engine class (keytype 1).
  message(uint8_t type, uint8_t satype, uint32_t keytype = 1) : b(24, '\0') {
    b[0] = 2;
    b[1] = static_cast<char>(type);
    b[3] = static_cast<char>(satype);
    put32(8, 77);  // sequence
    put32(16, keytype);
  }
  void put16(size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
  void put32(size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
  uint8_t type() const { return static_cast<uint8_t>(b[1]); }
  uint8_t err() const { return static_cast<uint8_t>(b[2]); }

  // An extension of `type` whose body (after its 4-byte head) is given;
  // padded to 8 bytes, its length field counting the padding.
  message &ext(uint16_t type, const std::string &body) {
    std::string e(4, '\0');
    e += body;
    e.resize((e.size() + 7) / 8 * 8, '\0');
    uint16_t len = static_cast<uint16_t>(e.size() / 8);
    memcpy(&e[0], &len, 2);
    memcpy(&e[2], &type, 2);
    b += e;
    return *this;
  }
  // An address extension: protocol, prefix, then a sockaddr of `family`
  // and `salen` bytes whose address bytes are `addr`.
  message &address(uint16_t type, uint8_t proto, uint8_t prefix, uint8_t family, uint8_t salen,
                   const std::string &addr = "") {
    std::string body(4, '\0');
    body[0] = static_cast<char>(proto);
    body[1] = static_cast<char>(prefix);
    std::string sa(salen, '\0');
    sa[0] = static_cast<char>(salen);
    if (salen > 1) sa[1] = static_cast<char>(family);
    const size_t off = family == 28 ? 8 : 4;
    if (off + addr.size() <= sa.size()) memcpy(&sa[off], addr.data(), addr.size());
    return ext(type, body + sa);
  }
  message &v4(uint16_t type, const char a[4], uint8_t prefix = 32, uint8_t proto = 255) {
    return address(type, proto, prefix, 2, 16, std::string(a, 4));
  }
  // A policy extension: type, direction and id, then requests.
  message &policy(uint16_t type, uint8_t dir, uint32_t id, const std::string &requests = "") {
    std::string body(12, '\0');
    memcpy(&body[0], &type, 2);
    body[2] = static_cast<char>(dir);
    memcpy(&body[4], &id, 4);
    return ext(18, body + requests);
  }
  // A hard lifetime of add time `add` and use time `use`.
  message &hard(uint64_t add, uint64_t use = 0) {
    std::string body(28, '\0');
    memcpy(&body[12], &add, 8);
    memcpy(&body[20], &use, 8);
    return ext(3, body);
  }
  // A lifetime of `type` (3 hard, 4 soft): add time, use time, bytes.
  message &lifetime(uint16_t type, uint64_t add, uint64_t use = 0, uint64_t bytes = 0) {
    std::string body(28, '\0');
    memcpy(&body[4], &bytes, 8);
    memcpy(&body[12], &add, 8);
    memcpy(&body[20], &use, 8);
    return ext(type, body);
  }
  // The 144-byte SA extension: SPI (as written), algorithms, flags, name.
  message &sa(uint32_t spi, uint8_t auth, uint8_t enc = 0, uint32_t flags = 1, const std::string &name = "",
              uint8_t replay = 0) {
    std::string body(140, '\0');
    memcpy(&body[0], &spi, 4);
    body[4] = static_cast<char>(replay);
    body[6] = static_cast<char>(auth);
    body[7] = static_cast<char>(enc);
    memcpy(&body[8], &flags, 4);
    memcpy(&body[12], name.data(), name.size() < 127 ? name.size() : 127);
    return ext(1, body);
  }
  // A key extension of `type` (8 authentication, 9 encryption).
  message &key(uint16_t type, const std::string &bytes) {
    std::string body(4, '\0');
    const uint16_t bits = static_cast<uint16_t>(bytes.size() * 8);
    memcpy(&body[0], &bits, 2);
    return ext(type, body + bytes);
  }
  // The SA2 extension: mode and reqid.
  message &sa2(uint8_t mode, uint32_t reqid) {
    std::string body(12, '\0');
    body[0] = static_cast<char>(mode);
    memcpy(&body[8], &reqid, 4);
    return ext(19, body);
  }
  // The key kind of the header's sixth word (2: the key names a chain).
  message &kind(uint32_t k) {
    put32(20, k);
    return *this;
  }
  message &seq(uint32_t s) {
    put32(8, s);
    return *this;
  }
  // Sets the length field from the bytes; returns the message.
  const std::string &done() {
    put16(4, static_cast<uint16_t>(b.size() / 8));
    return b;
  }
};

// An IPsec request of a policy without end points.
inline std::string request(uint16_t proto, uint8_t mode, uint8_t level, uint16_t reqid = 0) {
  std::string r(8, '\0');
  const uint16_t len = 8;
  memcpy(&r[0], &len, 2);
  memcpy(&r[2], &proto, 2);
  r[4] = static_cast<char>(mode);
  r[5] = static_cast<char>(level);
  memcpy(&r[6], &reqid, 2);
  return r;
}

// A key-chain message (keytype 2) of `size` bytes: operation and name.
inline std::string keychain(uint32_t op, const std::string &name, size_t size = 80, uint32_t tolerance = 0) {
  message m(0, 0, 2);
  std::string &b = m.b;
  b.resize(size, '\0');
  m.put32(24, op);
  m.put32(32, tolerance);
  memcpy(&b[36], name.data(), name.size() < 42 ? name.size() : 42);
  m.put16(4, static_cast<uint16_t>(size / 8));
  return b;
}

}  // namespace pfkey
