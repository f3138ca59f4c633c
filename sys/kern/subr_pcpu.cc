// Per-CPU records: the list of all of them, the table by CPU number, and
// the debugger's views of them.

#include "sys/pcpu.h"

#include "ddb/ddb.h"
#include "sys/systm.h"

pcpu_list cpuhead;
struct pcpu *cpuid_to_pcpu[MAXCPU];
u_int mp_maxid = MAXCPU - 1;

extern "C" void pcpu_init(struct pcpu *pcpu, int cpuid, size_t size) {
  bzero(pcpu, size);
  KASSERT(cpuid >= 0 && cpuid < MAXCPU, ("pcpu_init: invalid cpuid %d", cpuid));
  pcpu->pc_cpuid = static_cast<uint32_t>(cpuid);
  pcpu->pc_cpumask = 1u << cpuid;
  cpuid_to_pcpu[cpuid] = pcpu;
  cpuhead.insert_head(pcpu);
  cpu_pcpu_init(pcpu, cpuid, size);
}

extern "C" void pcpu_destroy(struct pcpu *pcpu) {
  cpuhead.remove(pcpu);
  cpuid_to_pcpu[pcpu->pc_cpuid] = nullptr;
}

// A CPU number beyond the table has no record.
extern "C" struct pcpu *pcpu_find(u_int cpuid) {
  return cpuid <= mp_maxid ? cpuid_to_pcpu[cpuid] : nullptr;
}

namespace {

void show_thread(const char *label, struct thread *td) {
  db_printf("%s", label);
  if (td != nullptr)
    db_print_thread(td);
  else
    db_printf("none\n");
}

void show_pcpu(struct pcpu *pc) {
  db_printf("cpuid        = %d\n", static_cast<int>(pc->pc_cpuid));
  show_thread("curthread    = ", pc->pc_curthread);
  db_printf("curpcb       = %p\n", static_cast<void *>(pc->pc_curpcb));
  show_thread("fpcurthread  = ", pc->pc_fpcurthread);
  show_thread("idlethread   = ", pc->pc_idlethread);
  db_show_mdpcpu(pc);
}

}  // namespace

// The debugger reads numbers in hexadecimal; a CPU number is meant as typed,
// so its two hexadecimal digits are read back as decimal ones.
extern "C" void db_show_pcpu(intptr_t addr, bool have_addr, intptr_t, const char *) {
  u_int id = have_addr ? static_cast<u_int>(((addr >> 4) % 16) * 10 + addr % 16) : PCPU_GET(cpuid);
  struct pcpu *pc = pcpu_find(id);
  if (pc == nullptr) {
    db_printf("CPU %d not found\n", static_cast<int>(id));
    return;
  }
  show_pcpu(pc);
}

extern "C" void db_show_allpcpu(intptr_t, bool, intptr_t, const char *) {
  db_printf("Current CPU: %d\n\n", static_cast<int>(PCPU_GET(cpuid)));
  for (u_int id = 0; id <= mp_maxid; id++) {
    struct pcpu *pc = pcpu_find(id);
    if (pc == nullptr) continue;
    show_pcpu(pc);
    db_printf("\n");
  }
}

DB_SHOW_COMMAND_RECORD(pcpu, db_show_pcpu);
DB_SHOW_COMMAND_RECORD(allpcpu, db_show_allpcpu);
