/*
 * Links device, unit, family and circuit records into ordered trees and lists, and steps through
 * them. Parents go in before children, because a child is linked into a tree or list held by its
 * parent. The find calls take a key and return null on a miss; getnext calls continue from a key
 * and findnext calls from a record. Adding a key twice or removing an unlinked device, unit,
 * family or circuit panics.
 */
#pragma once
// Trees and lookups of the interface hierarchy: devices by name, index,
// prefix and controller order; units by number and full name; families by
// code; circuits by number; and the get-next walks of routing sockets.

#include "net/if_var.h"

// The walks ignore what these callbacks return, so a callback cannot end a walk early. It may
// unlink the record it is given, but not the next one.
typedef int (*ifd_walk_fn)(void *arg, ifd_t *ifd);
typedef int (*ifl_walk_fn)(void *arg, ifl_t *ifl);
typedef int (*ifvc_walk_fn)(void *arg, struct ifvc *vc);

__BEGIN_DECLS
void ifd_add(ifd_t *ifd);
void ifd_remove(ifd_t *ifd);
ifd_t *ifd_find(const char *name, unsigned len);
ifd_t *ifd_getnext(const char *name, unsigned len);
ifd_t *ifd_findnext(ifd_t *ifd);
ifd_t *ifd_match(const char *prefix, unsigned len);
ifd_t *ifd_match_next(ifd_t *ifd, unsigned len);
void ifd_walk(ifd_walk_fn fn, void *arg);
int ifd_ifh_walk(ifd_t *ifd, ifd_walk_fn fn, void *arg);

void ifl_add(ifd_t *ifd, ifl_t *ifl);
void ifl_remove(ifl_t *ifl);
ifl_t *ifl_find(ifd_t *ifd, uint32_t unit);
ifl_t *ifl_getnext(ifd_t *ifd, uint32_t unit);
ifl_t *ifl_findnext(ifd_t *ifd, ifl_t *ifl);
void ifl_walk(ifd_t *ifd, ifl_walk_fn fn, void *arg);
ifl_t *ifunit(const char *name, unsigned len);
[[nodiscard]] int if_fullname(const char *name, unsigned len, unsigned *devlen, uint32_t *unit);

void iff_add(ifl_t *ifl, iff_t *iff);
void iff_remove(iff_t *iff);
iff_t *iff_find(ifl_t *ifl, unsigned af);
iff_t *iff_getnext(ifl_t *ifl, unsigned af);

void ifvc_add(ifl_t *ifl, struct ifvc *vc, uint32_t num);
void ifvc_remove(struct ifvc *vc);
struct ifvc *ifvc_get(ifl_t *ifl, uint32_t num);
struct ifvc *ifvc_find(ifl_t *ifl, uint32_t num);
struct ifvc *ifvc_getnext(ifl_t *ifl, uint32_t num);
struct ifvc *ifvc_findnext(ifl_t *ifl, struct ifvc *vc);
void ifvc_walk(ifl_t *ifl, ifvc_walk_fn fn, void *arg);

void snmp_patricia_ifd_node_delete(struct patnode *node, uint32_t snmp_index);
void snmp_patricia_ifl_node_delete(struct patnode *node, uint32_t snmp_index);
void snmp_ifl_delete(ifl_t *ifl);

ifd_t *ifd_rtcb_getnext_ifd(uint16_t index, unsigned namelen, const char *name);
ifl_t *ifl_rtcb_getnext_ifl(uint32_t ifl_index, uint16_t ifd_index, unsigned namelen,
                            const char *name, uint32_t unit, int by_index);
__END_DECLS
