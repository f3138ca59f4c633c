#pragma once
// The per-CPU record: how the kernel finds the current thread and CPU. One
// per CPU; the list of all records and the table by CPU number change only
// during start-up.

#include "sys/param.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/types.h"
#include "sys/vmmeter.h"

#include "machine/pcpu.h"

struct thread;
struct pcb;
struct device;

#define CPUSTATES 5  // user, nice, system, interrupt, idle

struct pcpu {
  struct thread *pc_curthread;
  struct thread *pc_idlethread;
  struct thread *pc_fpcurthread;   // owner of the FPU state
  struct thread *pc_deadthread;    // exited here, waiting to be released
  struct pcb *pc_curpcb;
  struct bintime pc_switchtime;       // uptime of the last context switch
  int32_t pc_switchticks;          // `ticks` then
  uint32_t pc_cpuid;
  cpumask_t pc_cpumask;            // 1 << pc_cpuid
  cpumask_t pc_other_cpus;
  slist_entry<struct pcpu> pc_allcpu;
  PCPU_MD_FIELDS;
  struct vmmeter pc_cnt;           // this CPU's share of the counters
  struct device *pc_device;
  uint32_t pc_cp_time[CPUSTATES];
  struct {
    int32_t sec;                   // 0: not stamped
    int32_t usec;
  } pc_exec_start;                 // start of the current kernel run
  void *pc_netctx;                 // networking context of the running thread
};

typedef slist<struct pcpu, &pcpu::pc_allcpu> pcpu_list;

__BEGIN_DECLS
extern pcpu_list cpuhead;              // newest first
extern struct pcpu *cpuid_to_pcpu[MAXCPU];
extern u_int mp_maxid;                 // highest CPU number

void pcpu_init(struct pcpu *pcpu, int cpuid, size_t size);
void pcpu_destroy(struct pcpu *pcpu);
struct pcpu *pcpu_find(u_int cpuid);

// Debugger show commands "pcpu" (CPU number as typed, optional) and
// "allpcpu".
void db_show_pcpu(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
void db_show_allpcpu(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
__END_DECLS

#define curthread PCPU_GET(curthread)
