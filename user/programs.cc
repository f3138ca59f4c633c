// The hosted programs of the root file system: init, which starts the
// system's first program and halts once it is done, and "true", which
// does nothing and succeeds.
//
// Init starts a session, opens "/dev/console" as its standard input,
// output and error (which its children inherit), then forks; the child
// executes /bin/true, the parent waits for it and halts the machine when it
// exited 0. A step that fails ends init with a code of its own (the kernel
// then panics, as it does for any exit of init), saying which on the
// console once that is open.

#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "usys.h"

namespace {

constexpr int32_t kHalt = 0x8;
// Init's exit codes, one per failing step.
constexpr int kForkFailed = 1, kExecFailed = 2, kWaitFailed = 3, kChildFailed = 4, kRebootFailed = 5,
              kConsoleFailed = 6;

void true_main() { usys::exit(0); }

[[noreturn]] void fail(int code, const char *what) {
  uint32_t sp = user_esp() - 64;
  uint32_t msg = usys::push_string(&sp, what);
  uint32_t n = 0;
  while (what[n] != '\0') n++;
  user_set_esp((sp & ~3u) - 16);
  usys::call(usys::kWrite, {2, static_cast<int32_t>(msg), static_cast<int32_t>(n)});
  usys::exit(code);
}

// Descriptors 0, 1 and 2 on the console.
bool open_console() {
  uint32_t sp = user_esp() - 64;
  uint32_t path = usys::push_string(&sp, "/dev/console");
  user_set_esp((sp & ~3u) - 16);
  if (usys::call(usys::kOpen, {static_cast<int32_t>(path), usys::kOpenReadWrite, 0}) != 0) return false;
  return usys::call(usys::kDup2, {0, 1}) == 1 && usys::call(usys::kDup2, {0, 2}) == 2;
}

void init_main() {
  (void)usys::call(usys::kSetsid, {});
  if (!open_console()) usys::exit(kConsoleFailed);
  int32_t pid = usys::fork();
  if (pid < 0) fail(kForkFailed, "init: fork failed\n");
  if (pid == 0) {
    uint32_t sp = user_esp() - 64;
    uint32_t path = usys::push_string(&sp, "/bin/true");
    sp &= ~3u;
    sp -= 8;
    user_store32(sp, path);
    user_store32(sp + 4, 0);
    user_set_esp(sp - 16);
    usys::call(usys::kExecve, {static_cast<int32_t>(path), static_cast<int32_t>(sp), 0});
    fail(kExecFailed, "init: cannot execute /bin/true\n");
  }
  uint32_t status_at = user_esp() - 16;
  user_set_esp(status_at - 16);
  if (usys::call(usys::kWait4, {pid, static_cast<int32_t>(status_at), 0, 0}) != pid)
    fail(kWaitFailed, "init: wait failed\n");
  if (user_load32(status_at) != 0) fail(kChildFailed, "init: /bin/true failed\n");
  usys::call(usys::kReboot, {kHalt});
  fail(kRebootFailed, "init: reboot failed\n");
}

void register_programs(void *) {
  hosted_program_register("init", init_main);
  hosted_program_register("true", true_main);
}
SYSINIT(hosted_programs, SI_SUB_EXEC, SI_ORDER_ANY, register_programs, nullptr);

}  // namespace
