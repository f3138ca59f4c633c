#pragma once
// The i386 task-state segment in its hardware form.

#include "sys/types.h"

struct i386tss {
  uint32_t tss_link;    // previous task's selector
  uint32_t tss_esp0;    // ring 0 stack
  uint32_t tss_ss0;
  uint32_t tss_esp1;
  uint32_t tss_ss1;
  uint32_t tss_esp2;
  uint32_t tss_ss2;
  uint32_t tss_cr3;
  uint32_t tss_eip;
  uint32_t tss_eflags;
  uint32_t tss_eax;
  uint32_t tss_ecx;
  uint32_t tss_edx;
  uint32_t tss_ebx;
  uint32_t tss_esp;
  uint32_t tss_ebp;
  uint32_t tss_esi;
  uint32_t tss_edi;
  uint32_t tss_es;
  uint32_t tss_cs;
  uint32_t tss_ss;
  uint32_t tss_ds;
  uint32_t tss_fs;
  uint32_t tss_gs;
  uint32_t tss_ldt;
  uint32_t tss_ioopt;   // trap flag, then the I/O bitmap offset in bits 16-31
};
static_assert(sizeof(struct i386tss) == 104);
