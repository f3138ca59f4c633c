// "vepreinit", a first program for images whose programs run fingerprinted:
// it loads the fingerprint records of /etc/fingerprints (records of
// /dev/veriexec's load command, one after another) into /dev/veriexec,
// turns enforcement on, says so on the console and executes /sbin/init in
// its place, with no descriptor left open. A step that fails ends it with
// a code of its own (the kernel then panics, as for any exit of init).

#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/veriexec.h"
#include "usys.h"

namespace {

constexpr int32_t kRead = 3, kClose = 6, kIoctl = 54;
constexpr int kFileFailed = 1, kDeviceFailed = 2, kLoadFailed = 3, kEnforceFailed = 4, kExecFailed = 5;
constexpr uint32_t kMaxRecords = 4;
constexpr uint32_t kRecord = sizeof(struct veriexec_params);

uint32_t stack_string(uint32_t *sp, const char *s) {
  uint32_t at = usys::push_string(sp, s);
  *sp &= ~3u;
  return at;
}

void vepreinit_main() {
  uint32_t sp = user_esp() - 64;
  uint32_t buf = (sp - kMaxRecords * kRecord - 16) & ~3u;
  sp = buf - 16;
  uint32_t fingerprints = stack_string(&sp, "/etc/fingerprints");
  uint32_t device = stack_string(&sp, "/dev/veriexec");
  uint32_t console = stack_string(&sp, "/dev/console");
  uint32_t init = stack_string(&sp, "/sbin/init");
  uint32_t argv = sp - 8;
  user_store32(argv, init);
  user_store32(argv + 4, 0);
  user_set_esp(argv - 32);

  int32_t fd = usys::call(usys::kOpen, {static_cast<int32_t>(fingerprints), 0, 0});
  if (fd < 0) usys::exit(kFileFailed);
  int32_t n = usys::call(kRead, {fd, static_cast<int32_t>(buf), static_cast<int32_t>(kMaxRecords * kRecord)});
  usys::call(kClose, {fd});
  if (n <= 0 || n % static_cast<int32_t>(kRecord) != 0) usys::exit(kFileFailed);

  int32_t vfd = usys::call(usys::kOpen, {static_cast<int32_t>(device), usys::kOpenReadWrite, 0});
  if (vfd < 0) usys::exit(kDeviceFailed);
  for (int32_t at = 0; at < n; at += static_cast<int32_t>(kRecord))
    if (usys::call(kIoctl, {vfd, static_cast<int32_t>(VERIEXEC_LOAD), static_cast<int32_t>(buf + uint32_t(at))}) != 0)
      usys::exit(kLoadFailed);
  if (usys::call(kIoctl, {vfd, static_cast<int32_t>(VERIEXEC_ENFORCE), 0}) != 0) usys::exit(kEnforceFailed);
  usys::call(kClose, {vfd});

  int32_t cfd = usys::call(usys::kOpen, {static_cast<int32_t>(console), usys::kOpenReadWrite, 0});
  if (cfd >= 0) {
    char line[] = "vepreinit: fingerprints loaded, enforcing\n";
    uint32_t msg = buf;
    user_store(msg, line, sizeof line - 1);
    usys::call(usys::kWrite, {cfd, static_cast<int32_t>(msg), static_cast<int32_t>(sizeof line - 1)});
    usys::call(kClose, {cfd});
  }
  usys::call(usys::kExecve, {static_cast<int32_t>(init), static_cast<int32_t>(argv), 0});
  usys::exit(kExecFailed);
}

void register_vepreinit(void *) { hosted_program_register("vepreinit", vepreinit_main); }
SYSINIT(vepreinit, SI_SUB_EXEC, SI_ORDER_ANY, register_vepreinit, nullptr);

}  // namespace
