/*
 * Brings up the interface layer and the internet domain once per program, making only the pieces
 * an earlier start has not made. Software interrupts added on the way land in one list that tests
 * read back; nothing here runs them.
 */
#include "inet_start.h"

#include "kernel_names.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "net/if_unnumbered.h"
#include "net/if_local.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netinet/ip_var.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/eventhandler.h"
#include "sys/interrupt.h"
#include "sys/mutex.h"

extern struct mtx dom_mtx;

namespace {

std::vector<inet_swi> &swis() {
  static std::vector<inet_swi> v;
  return v;
}

}  // namespace

extern "C" int __wrap_swi_add(struct intr_event **, const char *name, void (*handler)(void *), void *, int pri,
                              int, void **cookiep) {
  static char cookie;
  swis().push_back({name, handler, pri});
  // Every caller gets the address of the same static byte, so a cookie is non-null but cannot tell
  // two handlers apart.
  if (cookiep != nullptr) *cookiep = &cookie;
  return 0;
}

const std::vector<inet_swi> &inet_swis() { return swis(); }

void release_table(struct itable32 *&t) {
  if (t == nullptr) return;
  (void)itable32_destroy(t);
  kern_free(t, M_ITABLE32);
  t = nullptr;
}

void iff_unnum_restart(uint32_t maxidx) {
  // Iterating by reference lets release_table null the slots themselves, so none still points at a
  // freed table when the init runs.
  for (auto &t : iff_donor_table) release_table(t);
  iff_unnum_init(maxidx);
}

void inet_start() {
  static bool started;
  if (started) return;
  started = true;
  // The interface layer, unless the test device type's start made it.
  if (iflocal_ch_tbl == nullptr) {
    // The interface timer and the port tick take pool callouts; a kernel
    // without start-up parameters sizes no pool.
    if (callwheel == nullptr && ncallout == 0) ncallout = 64;
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    ifinit(nullptr);
  }
  // A second init would drop the handlers already registered.
  if (!eventhandler_lists_initted) eventhandler_init(nullptr);
  if (!mtx_initialized(&dom_mtx)) mtx_init(&dom_mtx, "domain list", nullptr, MTX_DEF);
  // The status is only raised, so a later stage already reached is kept.
  if (domain_init_status < DOMAIN_INIT_STARTED) domain_init_status = DOMAIN_INIT_STARTED;
  net_add_domain(&inetdomain);
}
