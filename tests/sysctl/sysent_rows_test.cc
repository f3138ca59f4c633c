// The system-call rows of the services in this kernel point at their
// handlers, with the argument counts the user library passes.
#include <gtest/gtest.h>

#include "sys/gmon.h"
#include "sys/mib.h"
#include "sys/mount.h"
#include "sys/reboot.h"
#include "sys/sysent.h"
#include "sys/time.h"
#include "sys/timex.h"
#include "sys/uuid.h"

// By their link names: the host C library declares calls of these names.
// A row holds its handler, or the adapter that calls it through its own
// type (sysent_call).
extern "C" int halvern_profil(struct thread *td, struct profil_args *uap);
extern "C" {
int halvern_getpid(struct thread *, void *);
int halvern_getuid(struct thread *, void *);
int halvern_geteuid(struct thread *, void *);
int halvern_getppid(struct thread *, void *);
int halvern_getegid(struct thread *, void *);
int halvern_getgid(struct thread *, void *);
int halvern_getpgrp(struct thread *, void *);
int halvern_issetugid(struct thread *, void *);
}

namespace {

TEST(SysentRows, ServiceCallsHaveTheirHandlers) {
  struct {
    int number;
    sy_call_t *handler;
    uint32_t narg;
  } rows[] = {
      {20, sysent_call<&halvern_getpid>(), 0},
      {24, sysent_call<&halvern_getuid>(), 0},
      {25, sysent_call<&halvern_geteuid>(), 0},
      {39, sysent_call<&halvern_getppid>(), 0},
      {43, sysent_call<&halvern_getegid>(), 0},
      {44, nullptr, 4},  // known by its link name: present only
      {47, sysent_call<&halvern_getgid>(), 0},
      {55, nullptr, 1},  // likewise
      {81, sysent_call<&halvern_getpgrp>(), 0},
      {83, sysent_call<&sys_setitimer>(), 3},
      {86, sysent_call<&sys_getitimer>(), 2},
      {116, sysent_call<&sys_gettimeofday>(), 2},
      {122, sysent_call<&sys_settimeofday>(), 2},
      {140, sysent_call<&sys_adjtime>(), 2},
      {149, sysent_call<&oquota>(), 0},
      {176, sysent_call<&sys_ntp_adjtime>(), 1},
      {232, sysent_call<&sys_clock_gettime>(), 2},
      {233, sysent_call<&sys_clock_settime>(), 2},
      {234, sysent_call<&sys_clock_getres>(), 2},
      {240, sysent_call<&sys_nanosleep>(), 2},
      {248, sysent_call<&sys_ntp_gettime>(), 1},
      {253, sysent_call<&halvern_issetugid>(), 0},
      {392, sysent_call<&uuidgen>(), 2},
  };
  for (auto &r : rows) {
    if (r.handler == nullptr)
      EXPECT_NE(sysent_handler(&sysent[r.number]), &nosys) << r.number;
    else
      EXPECT_EQ(sysent_handler(&sysent[r.number]), r.handler) << r.number;
    EXPECT_EQ(sysent[r.number].sy_narg & SYF_ARGMASK, r.narg) << r.number;
    EXPECT_NE(sysent[r.number].sy_narg & SYF_MPSAFE, 0u) << r.number;
  }
}

// The mount calls run under Giant: their rows are not MP-safe.
TEST(SysentRows, MountCallsHaveTheirHandlersUnderGiant) {
  struct {
    int number;
    sy_call_t *handler;
    uint32_t narg;
  } rows[] = {
      {21, sysent_call<&sys_mount>(), 4},
      {22, sysent_call<&unmount>(), 2},
      {378, sysent_call<&nmount>(), 3},
  };
  for (auto &r : rows) {
    EXPECT_EQ(sysent_handler(&sysent[r.number]), r.handler) << r.number;
    EXPECT_EQ(sysent[r.number].sy_narg & SYF_ARGMASK, r.narg) << r.number;
    EXPECT_EQ(sysent[r.number].sy_narg & SYF_MPSAFE, 0u) << r.number;
  }
}

}  // namespace
