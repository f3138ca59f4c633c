#pragma once
// PIM register encapsulation units: the outer header a unit sends its
// packets to the rendezvous point in, an IPv4 header and the 8-byte PIM
// Register header (version 2 over protocol 103, version 1 over IGMP).

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define PIME_HDRLEN 28  // IPv4 header and PIM Register header
#define PIME_MIN_MTU 96
#define PIME_MAX_KEYBITS 104
#define PIME_KEYLEN 16  // unit tree key: source, destination, table, PIM bytes 0-3, 0, 0
// The decapsulate option of a unit request: taken when the optional
// parameters' flag word (ilr_word_h) has bit 15, its value bit 0 of
// ilr_byte_d.
#define PIME_OPT_DECAPS 0x1

// A unit's record: {length, family 18, 1, 1 unused, decapsulation key
// length in bits, 3 unused, type 131, name length n, address length 20,
// selector length s (at most 8), name, IPv4 template, s bytes of PIM
// header, transport table id (16 bits, host order)}.
struct pime_lladdr {
  uint8_t pl_hdr[PIME_HDRLEN];  // template and PIM header with its checksum
  uint8_t pl_keybits;           // raised to 80 (version 2) or 88 (version 1)
  uint16_t pl_transport_table;
};

struct rnh;
struct mbuf;
struct rtb;
struct if_tunnel;
struct iflconfig_req;
struct iffconfig_req;
struct ifdconfig_req;
struct ifd_devinfo_buf;
struct module;

struct pfe_peer;

__BEGIN_DECLS
[[nodiscard]] int pime_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct pime_lladdr *out);
// Register packets a unit's decapsulation route delivers, to its family.
int pime_nhinput(struct rnh *nh, struct mbuf *m);
int pime_nh_output(struct rnh *nh, struct mbuf *m, int flags);

// Units: add (EDESTADDRREQ, EADDRNOTAVAIL, EADDRINUSE, ENOMEM without the
// transport table), change (EBUSY readdressing a unit with families) and
// delete (EBUSY while it has families).
int pime_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
void pime_tree_key(const uint8_t *hdr, uint16_t table, uint8_t key[PIME_KEYLEN]);
ifl_t *pime_ifl_find(ifd_t *ifd, const uint8_t key[PIME_KEYLEN], const ifl_t *except);
// The configured MTU (a family's with the 28 header bytes added), never
// below 96; 0 changes nothing.
void pime_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu);
void pime_rtchange(struct if_tunnel *tun, uint32_t mtu, int state);
// The decapsulation route of the header's key cut to keybits, in the
// logical router's default table: 0, -1 when it is the unit's already,
// ENOENT without the table, ENOMEM.
int pime_decaps_add(ifl_t *ifl, const uint8_t *hdr, uint8_t keybits);
void pime_decaps_delete(ifl_t *ifl);

// The IPv4 family and its operations.
extern const struct iff_procs pime_iffprocs;
int pime_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int pime_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                   uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                   struct rnh **out);
void pime_nhfree(struct rnh *nh);
int pime_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                    uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
// Op 2 on a unicast next hop: the two cookies, then the header (32
// bytes); ops 1 and 3 and op 2 on another next hop none; else the header.
int pime_getrewrite(struct rnh *nh, int op, void **out);
int pime_nhoutput(struct rnh *nh, struct mbuf *m, int flags);
int pime_moutput(iff_t *iff, struct mbuf *m, struct rnh *nh);
int pime_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);

int pime_ifdconf(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out);
int pime_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int pime_ifd_update(ifd_t *ifd, struct pfe_peer *peer, int op);
void pime_initialize(void);
int if_pime_modevent(struct module *mod, int event, void *arg);
extern ifd_t pime_device;
__END_DECLS
