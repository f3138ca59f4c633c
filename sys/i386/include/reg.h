#pragma once
// Register sets for tracing and core dumps (i386 layout on every target).

#include "sys/types.h"

struct reg {
  int32_t r_fs, r_es, r_ds, r_edi, r_esi, r_ebp, r_isp, r_ebx, r_edx, r_ecx, r_eax;
  int32_t r_trapno, r_err, r_eip, r_cs, r_eflags, r_esp, r_ss, r_gs;
};
static_assert(sizeof(struct reg) == 76);

struct fpreg {
  uint8_t fpr_env[28];
  uint8_t fpr_acc[80];
  uint8_t fpr_ex_sw[4];
  uint8_t fpr_pad[64];
};
static_assert(sizeof(struct fpreg) == 176);

struct dbreg {
  uint32_t dr[8];
};
static_assert(sizeof(struct dbreg) == 32);

// Flags a user may change, and the virtual-8086 additions.
#define PSL_USERCHANGE 0x254dd5u
#define PSL_USERCHANGE_VME 0x3d4dd5u
#define PSL_T 0x100u
#define PSL_NT 0x4000u
#define PSL_VIF 0x80000u
#define PSL_VIP 0x100000u
#define PSL_RF 0x10000u
