// ifup: brings a device up, as the interface daemon does once the device
// is configured: a change request of the device, by name, on a routing
// socket, in the fixed-layout (IDR) encoding, with every state bit clear.
// The socket first asks for the rights of a configuring client (a board
// that is no master grants a new socket only reads).
//
//   ifup <device>     exits 0 when the kernel took the change, else 1 (no
//                     socket, or no rights on it), 2 (no name, or one too
//                     long) or 3 (the change refused)

#include "sys.h"

namespace {

// The encoded device request, 32-bit words in host order: the envelope
// (magic, the length after these three words, the record's type), then
// the device record: its message header (version 103, type 5, op 2 =
// change, sequence number 1), the device fields (index 0: the device is
// found by its name; state 0: enabled), the name with its NUL padded to
// words, and empty address and media lists.
constexpr uint32_t kMagic = 0x5022, kDevice = 5, kChange = 2, kVersion = 103;
constexpr int kHeaderWords = 3, kNameCountWord = 24, kNameWord = 25, kMaxName = 15;
constexpr int kTailWords = 7;  // three address lists, the media list, flaps and two words

uint32_t request[64];

[[noreturn]] void fail(int code, const char *what) {
  char num[12];
  u::say("ifup: ", what, ": error ", u::decimal(errno, num), "\n");
  _exit(code);
}

}  // namespace

int main(int argc, char **argv, char **) {
  const char *name = argc > 1 ? argv[1] : "";
  const size_t len = u::strlen(name);
  if (len == 0 || len > kMaxName) fail(2, "a device name of 1 to 15 characters");
  const int name_words = static_cast<int>((len + 1 + 3) / 4);
  const int words = kNameWord + name_words + kTailWords;
  request[0] = kMagic;
  request[1] = static_cast<uint32_t>(4 * (words - kHeaderWords));
  request[2] = kDevice;
  request[4] = kVersion | kDevice << 8 | kChange << 16;
  request[6] = 1;
  request[kNameCountWord] = static_cast<uint32_t>(len + 1);
  memcpy(&request[kNameWord], name, len);
  int fd = socket(u::kPfRoute, u::kSockSeqpacket, 0);
  if (fd < 0) fail(1, "no routing socket");
  const uint32_t all_rights = 15;
  if (setsockopt(fd, u::kPfRoute, u::kRouteSlaveMode, &all_rights, sizeof all_rights) != 0)
    fail(1, "no rights on the routing socket");
  if (write(fd, request, static_cast<size_t>(4 * words)) != 4 * words) fail(3, "the change was refused");
  close(fd);
  u::say("ifup: ", name, " up\n");
  return 0;
}
