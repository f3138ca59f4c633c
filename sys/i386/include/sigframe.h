#pragma once
// The frames sendsig writes on the user stack for a handler (i386 layout
// on every target). The trampolines find the handler at offset 16.

#include "machine/ucontext.h"

struct sigframe {
  int32_t sf_signum;
  int32_t sf_siginfo;   // information address, or the code
  uint32_t sf_ucontext; // address of sf_uc
  uint32_t sf_addr;     // fault address, for handlers without information
  uint32_t sf_ahu;      // the handler
  int32_t sf_pad[3];
  struct __ucontext sf_uc;
  struct __siginfo sf_si;
};
static_assert(sizeof(struct sigframe) == 800);
static_assert(__builtin_offsetof(struct sigframe, sf_uc) == 32 && __builtin_offsetof(struct sigframe, sf_si) == 736);

struct sigframe4 {
  int32_t sf_signum;
  int32_t sf_siginfo;
  uint32_t sf_ucontext;
  uint32_t sf_addr;
  uint32_t sf_ahu;
  struct ucontext4 sf_uc;
  struct __siginfo sf_si;
};
static_assert(sizeof(struct sigframe4) == 408);

struct osigframe {
  int32_t sf_signum;
  int32_t sf_arg2;
  uint32_t sf_scp;
  uint32_t sf_addr;
  uint32_t sf_handler;
  struct osigcontext sf_siginfo_sc;
  int32_t sf_si_signo, sf_si_code, sf_si_value;
};
static_assert(sizeof(struct osigframe) == 116);

#define SIGCODE_END 0xbfbeeff0u  // where the trampolines end (the process strings)
