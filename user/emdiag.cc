// The hosted program "emdiag": a loopback test of the PRO/1000 port em0
// through its control device /dev/em0, as a diagnostic tool runs one. It
// puts the port in internal loopback, sends 3000 bytes of its own (two
// full test frames), checks that the same bytes came back, is refused a
// test of 45 bytes and a second mode, and leaves the mode. It halts the
// machine when every step gave what it should; a step that fails ends the
// program with a code of its own.

#include "dev/fxp/fxp_diag.h"
#include "imgact_hosted.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "usys.h"

namespace {

constexpr int32_t kOpen = 5, kIoctl = 54;
constexpr int32_t kReadWrite = 2;
constexpr int32_t kHalt = 0x8;
constexpr uint32_t kLen = 3000;
enum : int { kNoDevice = 10, kNoMode, kSendFailed, kDataDiffers, kShortAllowed, kSecondMode, kNoLeave, kRebootFailed };

int32_t ioctl(int32_t fd, uint32_t cmd, uint32_t arg) {
  return usys::call(kIoctl, {fd, static_cast<int32_t>(cmd), static_cast<int32_t>(arg)});
}

void emdiag_main() {
  // The buffers lie above the stack pointer, out of the way of the
  // argument words each call pushes.
  uint32_t sp = user_esp() - 64;
  user_set_esp(sp - 2 * kLen - 4096);
  sp -= kLen;
  const uint32_t data = sp;
  sp -= kLen;
  const uint32_t back = sp;
  sp -= sizeof(struct fxp_diag_buf);
  const uint32_t req = sp;
  sp -= 4;
  const uint32_t word = sp;
  uint8_t chunk[100];
  for (uint32_t at = 0; at < kLen; at += sizeof chunk) {
    for (uint32_t i = 0; i < sizeof chunk; i++) chunk[i] = static_cast<uint8_t>((at + i) * 7 + 1);
    user_store(data + at, chunk, sizeof chunk);
  }
  uint32_t at = usys::push_string(&sp, "/dev/em0");
  int32_t fd = usys::call(kOpen, {static_cast<int32_t>(at), kReadWrite, 0});
  if (fd < 0) usys::exit(kNoDevice);
  int32_t on = 1;
  user_store(word, &on, 4);
  if (ioctl(fd, FXP_DIAG_LOOPBACK, word) != 0) usys::exit(kNoMode);
  struct fxp_diag_buf b = {data, back, kLen};
  user_store(req, &b, sizeof b);
  if (ioctl(fd, FXP_DIAG_LOOPBACK_SEND, req) != 0) usys::exit(kSendFailed);
  uint8_t sent[100], got[100];
  for (uint32_t off = 0; off < kLen; off += sizeof sent) {
    user_load(data + off, sent, sizeof sent);
    user_load(back + off, got, sizeof got);
    for (uint32_t i = 0; i < sizeof sent; i++)
      if (sent[i] != got[i]) usys::exit(kDataDiffers);
  }
  b = {data, back, 45};
  user_store(req, &b, sizeof b);
  if (ioctl(fd, FXP_DIAG_LOOPBACK_SEND, req) != -EINVAL) usys::exit(kShortAllowed);
  if (ioctl(fd, FXP_DIAG_EXTERNAL, word) != -EBUSY) usys::exit(kSecondMode);
  on = 0;
  user_store(word, &on, 4);
  if (ioctl(fd, FXP_DIAG_LOOPBACK, word) != 0) usys::exit(kNoLeave);
  usys::call(usys::kReboot, {kHalt});
  usys::exit(kRebootFailed);
}

void register_emdiag(void *) { hosted_program_register("emdiag", emdiag_main); }
SYSINIT(hosted_emdiag, SI_SUB_EXEC, SI_ORDER_ANY, register_emdiag, nullptr);

}  // namespace
