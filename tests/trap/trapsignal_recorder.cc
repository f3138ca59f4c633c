// Records the synchronous signals traps raise instead of delivering them,
// for tests whose processes have no signal state to deliver to.
#include "sys/proc.h"

extern "C" {
struct thread *trapsignal_last_td;
int trapsignal_last_sig;
u_long trapsignal_last_code;
int trapsignal_count;

void __wrap_trapsignal(struct thread *td, int sig, u_long code) {
  trapsignal_last_td = td;
  trapsignal_last_sig = sig;
  trapsignal_last_code = code;
  trapsignal_count++;
}
}
