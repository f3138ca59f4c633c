#pragma once
// Protocol domains: one record per address family, on the list `domains`,
// the start-up steps that register them and the header-size globals.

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
  int32_t dom_rtoffset;  // bits
  int32_t dom_maxrtkey;  // bytes
};

struct mtx;

// domain_init_status
#define DOMAIN_INIT_NONE 0
#define DOMAIN_INIT_STARTED 1  // domaininit ran
#define DOMAIN_INIT_FINAL 2    // domainfinalize ran

__BEGIN_DECLS
extern struct domain *domains;  // newest first
extern struct mtx dom_mtx;      // "domain list": the head and domain_init_status
extern int domain_init_status;

void domaininit(void *);
void domainfinalize(void *);
// A start-up record argument, or a module's call at run time.
void net_add_domain(void *dp);
void net_init_domain(struct domain *dp);
__END_DECLS

// Registers a domain by a start-up record of the protocol-domain stage.
#define DOMAIN_SET(name)                                                          \
  SYSINIT(domain_##name, SI_SUB_PROTO_DOMAIN, SI_ORDER_THIRD, net_add_domain, \
          &name##domain)
