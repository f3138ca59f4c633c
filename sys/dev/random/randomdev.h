#pragma once
// The entropy device: the generator records behind /dev/random, and the
// two entry points through which the kernel feeds samples and draws bytes.

#include "sys/cdefs.h"
#include "sys/conf.h"
#include "sys/module.h"
#include "sys/selinfo.h"
#include "sys/types.h"

struct thread;

// Where a harvested sample came from: the index of its queue.
enum esource {
  RANDOM_WRITE = 0,  // written to the device
  RANDOM_KEYBOARD = 1,
  RANDOM_MOUSE = 2,
  RANDOM_NET = 3,  // no producer in this system
  RANDOM_INTERRUPT = 4,
  RANDOM_PURE = 5,  // no producer in this system
  ENTROPYSOURCE = 6,
};

typedef int random_read_t(void *buf, int count);
typedef void random_harvest_t(uint64_t stamp, const void *entropy, u_int count, u_int bits, u_int frac,
                              enum esource origin);

// A generator the device can stand on.
struct random_gen_ops {
  struct selinfo rsel;  // pollers waiting for it to be seeded
  const char *ident;
  int32_t seeded;  // non-zero: reads never block
  void (*init)(void);
  void (*deinit)(void);
  int (*block)(int flags);  // waits until seeded; 0 or an error
  int (*read)(void *buf, int count);  // bytes produced
  void (*write)(void *buf, int count);
  int (*poll)(int events, struct thread *td);  // ready events
  void (*reseed)(void);
};

// The harvesting switches: samples of a kind are passed only while its
// switch is non-zero.
struct harvest_select {
  int32_t ethernet;
  int32_t point_to_point;
  int32_t interrupt;
  int32_t swi;
};

#define RANDOM_DEV_BUFSIZE 4096  // the device's transfer piece

// Does nothing: the hardware generator needs no write or reseed.
void random_null_func(void);
void random_null_func(void *buf, int count);

__BEGIN_DECLS
extern struct harvest_select harvest;
extern struct random_gen_ops random_systat;  // the device's generator, chosen at load
extern struct cdevsw random_cdevsw;

// Queues a sample of `count` bytes worth `bits` bits and `frac` 1/1024ths
// of a bit for the pools; callable from interrupt context. Until a software
// generator runs, samples are dropped.
void random_harvest(const void *entropy, u_int count, u_int bits, u_int frac, int origin);
// Fills buf through the installed reader; the bytes delivered (a software
// generator may deliver fewer than asked).
int read_random(void *buf, int count);
// The reader before a software generator runs: successive random() values.
int read_random_phony(void *buf, int count);

// A software generator installs its harvest and read routines; the deinit
// removes the harvester and restores read_random_phony.
void random_yarrow_init_harvester(random_harvest_t *reaper, random_read_t *reader);
void random_yarrow_deinit_harvester(void);

// Chooses the device's generator into `systat`: the processor's own when it
// has one that is enabled, else the software one.
void random_ident_hardware(struct random_gen_ops *systat);

int random_modevent(module_t mod, int type, void *data);
d_close_t random_close;
d_read_t random_read;
d_write_t random_write;
d_ioctl_t random_ioctl;
d_poll_t random_poll;
__END_DECLS
