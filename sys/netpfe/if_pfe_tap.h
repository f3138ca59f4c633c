#pragma once
// The tap pseudo-device of the forwarding engines' discard samples: its
// consumer counts, the discard-sample setting of the system configuration
// and the engines' message that carries it, and the samples' input.

#include <cstdint>

#include "net/if_var.h"
#include "sys/cdefs.h"

struct module;
struct mbuf;
struct pfe_peer;
struct rts_sysconf_msg;
struct ifdconfig_req;
struct iflconfig_req;

// Listener kinds.
#define IF_PFE_TAP_OTHER 0
#define IF_PFE_TAP_IFMISMATCH 1  // routing sockets listening for interface mismatches
#define IF_PFE_TAP_UNITS 2       // units configured on the tap device
#define IF_PFE_TAP_KINDS 3

__BEGIN_DECLS
extern ifd_t if_pfe_tap_ifd;
extern uint32_t if_pfe_tap_type_listeners[IF_PFE_TAP_KINDS];
extern uint32_t if_pfe_tap_listeners;

int if_pfe_tap_modevent(struct module *mod, int event, void *data);
void if_pfe_tap_attach(void);
void if_pfe_tap_add_listener(int kind);
void if_pfe_tap_remove_listener(int kind);
void if_pfe_tap_ifmismatch_register(int remove);
// The mode the engines are told: 0 no consumer, 1 interface-mismatch
// listeners only, 2 units on the tap device.
uint8_t if_pfe_tap_discard_mode(void);
int rt_msg_discard_sample(struct pfe_peer *peer);
int if_pfe_tap_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int if_pfe_tap_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
void if_pfe_tap_input(int proto, struct mbuf *m);
__END_DECLS
