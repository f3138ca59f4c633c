// The hosted programs of the root file system: init, which starts the
// system's first program and halts once it is done, and "true", which
// does nothing and succeeds.
//
// Init forks; the child executes /bin/true, the parent waits for it and
// halts the machine when it exited 0. A step that fails ends init with a
// code of its own (the kernel then panics, as it does for any exit of init).

#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "usys.h"

namespace {

constexpr int32_t kHalt = 0x8;
// Init's exit codes, one per failing step.
constexpr int kForkFailed = 1, kExecFailed = 2, kWaitFailed = 3, kChildFailed = 4, kRebootFailed = 5;

void true_main() { usys::exit(0); }

void init_main() {
  int32_t pid = usys::fork();
  if (pid < 0) usys::exit(kForkFailed);
  if (pid == 0) {
    uint32_t sp = user_esp() - 64;
    uint32_t path = usys::push_string(&sp, "/bin/true");
    sp &= ~3u;
    sp -= 8;
    user_store32(sp, path);
    user_store32(sp + 4, 0);
    user_set_esp(sp - 16);
    usys::call(usys::kExecve, {static_cast<int32_t>(path), static_cast<int32_t>(sp), 0});
    usys::exit(kExecFailed);
  }
  uint32_t status_at = user_esp() - 16;
  user_set_esp(status_at - 16);
  if (usys::call(usys::kWait4, {pid, static_cast<int32_t>(status_at), 0, 0}) != pid) usys::exit(kWaitFailed);
  if (user_load32(status_at) != 0) usys::exit(kChildFailed);
  usys::call(usys::kReboot, {kHalt});
  usys::exit(kRebootFailed);
}

void register_programs(void *) {
  hosted_program_register("init", init_main);
  hosted_program_register("true", true_main);
}
SYSINIT(hosted_programs, SI_SUB_EXEC, SI_ORDER_ANY, register_programs, nullptr);

}  // namespace
