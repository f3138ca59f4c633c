#pragma once
// The interface layer's listener tables: one registry per reported kind
// (devices, units, families, local families, addresses, local addresses,
// device alarms, circuits, paths), the report calls the interface layer
// makes, and the routing-socket reporters built so far.

#include "netrtsock/rts_listeners.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct iff;
struct ifa;
struct ifvc;
struct ifvp;
struct rts_list;

// Reporters of the object kinds: (argument, op, object, flags).
using rts_if_registry_t = rts_listener_registry<int, void *, uint32_t>;
using rts_if_reporter = rts_if_registry_t::reporter_t;
// Alarm reporters: (argument, op, device, alarm kind, alarm bits, changed bits).
using rts_ifdalm_registry_t = rts_listener_registry<int, struct ifd *, uint32_t, uint32_t, uint32_t>;
using rts_ifdalm_reporter = rts_ifdalm_registry_t::reporter_t;

__BEGIN_DECLS
extern rts_if_registry_t rts_ifdreporters, rts_iflreporters, rts_iffreporters, rts_ifflreporters,
    rts_ifareporters, rts_ifalreporters, rts_ifvcreporters, rts_ifvpreporters;
extern rts_ifdalm_registry_t rts_ifdalmreporters;

// Flag 0 adds (0 when the table is full), any other flag removes; 1 on success.
int rts_ifdregister(int flag, rts_if_reporter cb, void *arg);
int rts_iflregister(int flag, rts_if_reporter cb, void *arg);
int rts_iffregister(int flag, rts_if_reporter cb, void *arg);
int rts_ifflocalregister(int flag, rts_if_reporter cb, void *arg);
int rts_ifaregister(int flag, rts_if_reporter cb, void *arg);
int rts_ifalocalregister(int flag, rts_if_reporter cb, void *arg);
int rts_ifvcregister(int flag, rts_if_reporter cb, void *arg);
int rts_ifvpregister(int flag, rts_if_reporter cb, void *arg);
int rts_ifdalmregister(int flag, rts_ifdalm_reporter cb, void *arg);

// Reports in slot order; the device and unit reports give the last result.
int rts_ifdreport(int op, struct ifd *ifd, uint32_t reason);
int rts_iflreport(int op, struct ifl *ifl, uint32_t reason);
void rts_iffreport(int op, struct iff *iff);
void rts_ifflreport(int op, struct iff *iff);
void rts_ifareport(int op, struct ifa *ifa);
void rts_ifalreport(int op, struct ifa *ifa);
void rts_ifvcreport(int op, struct ifvc *vc, int flags);
void rts_ifvpreport(int op, struct ifvp *vp, int flags);
// Only changes (op 2) reach the alarm listeners.
void rts_ifdalmreport(int op, struct ifd *ifd, uint32_t kind, uint32_t bits, uint32_t changed);
// Changes the kernel made by itself: the request in progress, if any, is
// marked as seeing a kernel change while the listeners run.
int rts_ifl_kern_report(int op, struct ifl *ifl, uint32_t reason);
void rts_iff_kern_report(int op, struct iff *iff);

// Routing-socket reporters (argument: the kind's subscription list).
int rts_ifdreporter(void *list, int op, void *ifd, uint32_t reason);
int rts_iflreporter(void *list, int op, void *ifl, uint32_t reason);
int rts_iffreporter(void *list, int op, void *iff, uint32_t flags);  // families and local families
int rts_ifareporter(void *list, int op, void *ifa, uint32_t flags);  // addresses and local addresses
int rts_ifvcreporter(void *list, int op, void *vc, uint32_t flags);
int rts_ifvpreporter(void *list, int op, void *vp, uint32_t flags);
int rts_ifdalmreporter(void *list, int op, struct ifd *ifd, uint32_t kind, uint32_t bits, uint32_t changed);
int rts_iflsreporter(void *list, int op, int what, void *ifl, int extra);
void rts_iflisteners_init(void *);
__END_DECLS

#define rts_ifdlisteners (rts_ifdreporters.count)
#define rts_ifllisteners (rts_iflreporters.count)
#define rts_ifflisteners (rts_iffreporters.count)
#define rts_iffllisteners (rts_ifflreporters.count)
#define rts_ifalisteners (rts_ifareporters.count)
#define rts_ifallisteners (rts_ifalreporters.count)
