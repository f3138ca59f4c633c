// emdiag: an external loopback test of an Ethernet port through its
// control device (/dev/em0, or the device its argument names, such as
// /dev/fxp0: every port with a diagnostic mode answers the same commands),
// as a diagnostic tool runs one against a cable whose far end sends every
// frame back.
//
// It puts the port in external mode with a destination of its choosing,
// sends 3000 bytes (two full test frames), checks that the same bytes came
// back, is refused the internal mode while the external one is on, and
// leaves the mode. It says what it found and exits 0 when every step gave
// what it should, else with the code of the step that failed.

#include "sys.h"

namespace {

// The control device's commands (group 'z') and their argument.
constexpr unsigned long kLoopback = 0x80047A07, kExternal = 0x80047A0A, kExternalSend = 0x800C7A0B,
                        kDestAddr = 0x80067A0C;
struct diag_buf {
  uint32_t src, dst, len;
};
static_assert(sizeof(diag_buf) == 12);

constexpr int kOpenFailed = 1, kNoMode = 2, kDestRefused = 3, kSendFailed = 4, kDataDiffers = 5, kSecondMode = 6,
              kNoLeave = 7;
constexpr uint32_t kLen = 3000;
constexpr int kEbusy = 16;

uint8_t data[kLen], back[kLen];

const char *device = "/dev/em0";

[[noreturn]] void fail(int code, const char *what) {
  char num[12];
  u::say("emdiag: ", device, ": ", what, ": error ", u::decimal(errno, num), "\n");
  _exit(code);
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc > 1) device = argv[1];
  for (uint32_t i = 0; i < kLen; i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
  int fd = open(device, u::kRdwr, 0);
  if (fd < 0) fail(kOpenFailed, "cannot open the device");
  int32_t on = 1;
  if (ioctl(fd, kExternal, &on) != 0) fail(kNoMode, "external mode refused");
  uint8_t dest[6] = {0x02, 0x00, 0x00, 0x00, 0xd1, 0xa9};
  if (ioctl(fd, kDestAddr, dest) != 0) fail(kDestRefused, "destination refused");
  diag_buf b = {reinterpret_cast<uint32_t>(data), reinterpret_cast<uint32_t>(back), kLen};
  if (ioctl(fd, kExternalSend, &b) != 0) fail(kSendFailed, "external test failed");
  for (uint32_t i = 0; i < kLen; i++)
    if (back[i] != data[i]) fail(kDataDiffers, "the returned data differ");
  char num[12];
  u::say("emdiag: ", u::decimal(static_cast<int>(kLen), num), " bytes sent and returned equal\n");
  if (ioctl(fd, kLoopback, &on) == 0 || errno != kEbusy) fail(kSecondMode, "internal mode allowed in external mode");
  on = 0;
  if (ioctl(fd, kExternal, &on) != 0) fail(kNoLeave, "cannot leave external mode");
  close(fd);
  return 0;
}
