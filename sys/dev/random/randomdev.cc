// The random device, /dev/random with its alias /dev/urandom, over the
// generator chosen when the module loads: the processor's own when it has
// an enabled one, else the Yarrow software generator.

#include "dev/random/randomdev.h"

#include "dev/random/nehemiah.h"
#include "dev/random/yarrow.h"
#include "machine/cpufunc.h"
#include "machine/identcpu.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filio.h"
#include "sys/malloc.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

// A copy of the chosen generator's record, filled at load. The device routines reach the generator
// only through it, and random_close marks this copy as seeded.
struct random_gen_ops random_systat;

struct cdevsw random_cdevsw = {
    D_VERSION, 0,           "random",     nullptr,      nullptr,   random_close,
    random_read, random_write, random_ioctl, random_poll,
};

namespace {
struct cdev *random_dev, *urandom_dev;

// CPUID: the extended leaves of the processor's own units, and the random
// generator's present and enabled bits.
constexpr u_int kCentaurLeaves = 0xc0000000, kCentaurFeatures = 0xc0000001;
constexpr u_int kRngPresent = 1u << 2, kRngEnabled = 1u << 3;
constexpr u_int kFirstSteppingWithRng = 3;
constexpr int kFWrite = 0x2;  // open for writing
}  // namespace

// The software generator is copied first, so each early return leaves it chosen. The extended
// feature leaf is read only after leaf 0xc0000000 has reported it as the highest one, and both the
// present and enabled bits must be set.
extern "C" void random_ident_hardware(struct random_gen_ops *systat) {
  *systat = random_yarrow;
  if (cpu_class < CPUCLASS_586) return;
  u_int regs[4];
  do_cpuid(1, regs);
  if ((regs[0] & 0xf) < kFirstSteppingWithRng) return;
  do_cpuid(kCentaurLeaves, regs);
  if (regs[0] != kCentaurFeatures) return;
  do_cpuid(kCentaurFeatures, regs);
  if ((regs[3] & (kRngPresent | kRngEnabled)) == (kRngPresent | kRngEnabled)) *systat = random_nehemiah;
}

extern "C" int random_close(struct cdev *, int flags, int, struct thread *td) {
  // suser and securelevel_gt return 0 when they permit the action, so a privileged writer's close
  // reseeds the generator and unblocks reads, while any other close changes nothing.
  if ((flags & kFWrite) && suser(td) == 0 && securelevel_gt(td->td_ucred, 0) == 0) {
    random_systat.reseed();
    random_systat.seeded = 1;
  }
  return 0;
}

extern "C" int random_read(struct cdev *, struct uio *uio, int flag) {
  int error = 0;
  if (!random_systat.seeded && random_systat.block != nullptr) error = random_systat.block(flag);
  if (error != 0) return error;
  void *buf = malloc(RANDOM_DEV_BUFSIZE, M_TEMP, M_WAITOK);
  while (uio->remaining > 0 && error == 0) {
    int c = uio->remaining < RANDOM_DEV_BUFSIZE ? uio->remaining : RANDOM_DEV_BUFSIZE;
    // The generator may produce less than asked, so c becomes the real count and the loop asks
    // again for the rest. A 5000-byte read asks for 4096 first, then 904 if that came in full.
    c = random_systat.read(buf, c);
    error = uiomove(buf, c, uio);
  }
  free(buf, M_TEMP);
  return error;
}

extern "C" int random_write(struct cdev *, struct uio *uio, int) {
  int error = 0;
  void *buf = malloc(RANDOM_DEV_BUFSIZE, M_TEMP, M_WAITOK);
  while (uio->remaining > 0) {
    int c = uio->remaining < RANDOM_DEV_BUFSIZE ? uio->remaining : RANDOM_DEV_BUFSIZE;
    // Data is copied in before the generator sees it; on a failed copy, pieces already written
    // stay with the generator.
    error = uiomove(buf, c, uio);
    if (error != 0) break;
    random_systat.write(buf, c);
  }
  free(buf, M_TEMP);
  return error;
}

extern "C" int random_ioctl(struct cdev *, u_long cmd, caddr_t, int, struct thread *) {
  switch (cmd) {
    // Accepted with no effect, so that setting these modes on the descriptor does not fail.
    case FIONBIO:
    case FIOASYNC:
      return 0;
    default:
      return ENOTTY;
  }
}

extern "C" int random_poll(struct cdev *, int events, struct thread *td) {
  if ((events & (POLLIN | POLLRDNORM)) == 0) return 0;
  // A seeded generator is ready at once; otherwise its own poll routine decides, and without one
  // no event is reported.
  if (random_systat.seeded) return events & (POLLIN | POLLRDNORM);
  return random_systat.poll != nullptr ? random_systat.poll(events, td) : 0;
}

extern "C" int random_modevent(module_t, int type, void *) {
  return device_modevent(
      type,
      [] {
        random_ident_hardware(&random_systat);
        // The generator is set up before the device nodes exist, so no read or write can reach it
        // too early.
        random_systat.init();
        if (bootverbose) printf("random: <entropy source, %s>\n", random_systat.ident);
        random_dev = make_dev(&random_cdevsw, 0, UID_ROOT, GID_WHEEL, 0666, "random");
        urandom_dev = make_dev_alias(random_dev, "urandom");
      },
      [] {
        random_systat.deinit();
        destroy_dev(urandom_dev);
        destroy_dev(random_dev);
      });
}

namespace {
moduledata_t random_mod = {"random", random_modevent, nullptr};
}
DECLARE_MODULE(random, random_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
