// ifup: brings a device up, as the interface daemon does once the device
// is configured: a change request of the device, by name, on a routing
// socket, in the fixed-layout (IDR) encoding, with every state bit clear.
// Given an IPv4 address and prefix length it then adds, as the daemon
// does, the device's unit 0, the unit's IPv4 family and the address with
// its subnet. The socket first asks for the rights of a configuring
// client (a board that is no master grants a new socket only reads).
//
//   ifup <device> [a.b.c.d/len]
//                     exits 0 when the kernel took every request, else 1
//                     (no socket, or no rights on it), 2 (no name, one too
//                     long, or no address of that form) or 3 (a request
//                     refused)

#include "sys.h"

namespace {

// An encoded request is 32-bit words in host order: the envelope (magic,
// the length after these three words, the record's type), then the
// record: its message header (the layout version, type and operation in
// one word, the sequence number two words on), its fields, each a word
// (a u64 two), the name counted in bytes with its NUL, padded to words,
// and after the name the record's remaining fields, all zero here.
constexpr uint32_t kMagic = 0x5022, kAdd = 1, kChange = 2;
constexpr int kHeaderWords = 3, kVersionWord = 4, kSeqWord = 6, kMaxName = 15;

// Where each record's name count stands, and the zero words after the
// name (with the address record: after its two prefixes).
struct layout {
  uint32_t type, version;
  int name_count_word, tail_words;
};
constexpr layout kDevice = {5, 103, 24, 7};  // three address lists, the media list, flaps and two words
constexpr layout kUnit = {6, 103, 24, 15};   // index 0: the kernel picks the unit's index
constexpr layout kFamily = {7, 100, 21, 23};
constexpr int kFamilyAfWord = 20;
constexpr layout kAddress = {8, 99, 18, 7};
constexpr int kAddressPlenWord = 14, kAddressAfWord = 16;

uint32_t request[64];
const char *name = "";
int fd = -1;

[[noreturn]] void fail(int code, const char *what) {
  char num[12];
  u::say("ifup: ", name, ": ", what, ": error ", u::decimal(errno, num), "\n");
  _exit(code);
}

// Clears the request and writes its envelope, header and name; returns
// the word after the name.
int begin(const layout &l, uint32_t op, uint32_t seq) {
  memset(request, 0, sizeof request);
  const size_t len = u::strlen(name);
  request[0] = kMagic;
  request[2] = l.type;
  request[kVersionWord] = l.version | l.type << 8 | op << 16;
  request[kSeqWord] = seq;
  request[l.name_count_word] = static_cast<uint32_t>(len + 1);
  memcpy(&request[l.name_count_word + 1], name, len);
  return l.name_count_word + 1 + static_cast<int>((len + 1 + 3) / 4);
}

// Sends the request of `words` words (the length is filled in here).
void send(int words, const char *what) {
  request[1] = static_cast<uint32_t>(4 * (words - kHeaderWords));
  if (write(fd, request, static_cast<size_t>(4 * words)) != 4 * words) fail(3, what);
}

// A prefix of the address record: its length, the byte count, the bytes.
int put_prefix(int at, uint32_t plen, const uint8_t addr[4]) {
  request[at] = plen;
  request[at + 1] = 4;
  memcpy(&request[at + 2], addr, 4);
  return at + 3;
}

// "a.b.c.d/len" into the address bytes and the length; false when it is
// not of that form.
bool parse(const char *s, uint8_t addr[4], uint32_t *plen) {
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

}  // namespace

int main(int argc, char **argv, char **) {
  name = argc > 1 ? argv[1] : "";
  const size_t len = u::strlen(name);
  if (len == 0 || len > kMaxName) fail(2, "a device name of 1 to 15 characters");
  uint8_t local[4] = {}, subnet[4] = {};
  uint32_t plen = 0;
  const bool with_address = argc > 2;
  if (with_address && !parse(argv[2], local, &plen)) fail(2, "an address a.b.c.d/len");
  for (int i = 0; i < 4; i++) {
    const uint32_t bits = plen >= 8u * (i + 1) ? 8 : plen > 8u * i ? plen - 8u * i : 0;
    subnet[i] = static_cast<uint8_t>(local[i] & (0xff00u >> bits));
  }

  fd = socket(u::kPfRoute, u::kSockSeqpacket, 0);
  if (fd < 0) fail(1, "no routing socket");
  const uint32_t all_rights = 15;
  if (setsockopt(fd, u::kPfRoute, u::kRouteSlaveMode, &all_rights, sizeof all_rights) != 0)
    fail(1, "no rights on the routing socket");
  send(begin(kDevice, kChange, 1) + kDevice.tail_words, "the change was refused");
  if (with_address) {
    send(begin(kUnit, kAdd, 2) + kUnit.tail_words, "unit 0 was refused");
    const int family_end = begin(kFamily, kAdd, 3) + kFamily.tail_words;
    request[kFamilyAfWord] = u::kAfInet;
    send(family_end, "the IPv4 family was refused");
    int at = begin(kAddress, kAdd, 4);
    request[kAddressPlenWord] = plen;
    request[kAddressAfWord] = u::kAfInet;
    at = put_prefix(at, plen, subnet);
    at = put_prefix(at, 32, local);
    send(at + kAddress.tail_words, "the address was refused");
  }
  close(fd);
  u::say("ifup: ", name, " up", with_address ? " with " : "", with_address ? argv[2] : "", "\n");
  return 0;
}
