#pragma once
// Protocol domains: one record per address family, on the list `domains`.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct protosw;

struct domain {
  int32_t dom_family;
  const char *dom_name;
  void (*dom_init)(void);
  int (*dom_externalize)(struct mbuf *control, struct mbuf **controlp);
  void (*dom_dispose)(struct mbuf *m);
  struct protosw *dom_protosw;
  struct protosw *dom_protoswNPROTOSW;
  struct domain *dom_next;
  int (*dom_rtattach)(void **head, int off);
  int32_t dom_rtoffset;
  int32_t dom_maxrtkey;
};

__BEGIN_DECLS
extern struct domain *domains;
__END_DECLS
