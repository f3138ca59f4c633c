#pragma once
// What the ATM layer keeps of a virtual path and of a deleted circuit's
// layer-2 identity, as interface messages and replication read them.

#include "net/if_var.h"

#define IFD_KIND_ATM 9

struct ifvp {
  ifd_t *ifvp_ifd;
  uint16_t ifvp_avpi;  // the virtual path identifier
  uint16_t ifvp_word;  // a path attribute daemons set
  struct rts_ifstate *ifvp_ifstate;
};

struct ifvc_l2_ident {
  uint32_t vc_word;
  uint8_t mode;
  uint8_t plain;
  uint32_t cap_word;
};

__BEGIN_DECLS
void atm_fill_ifvc_del_ident(struct ifvc *vc, struct ifvc_l2_ident *out);
__END_DECLS

__BEGIN_DECLS
// The circuit of a unit whose channel cookie this is, NULL when none.
struct ifvc *vpci_node_from_vpci_tree(ifl_t *ifl, uint32_t cookie);
__END_DECLS

// ---- circuits and device operations of the ATM layer ----

struct rnh;

// What an ATM device does for the families on its units. Slots marked
// optional may be NULL.
struct atm_ifd_ops {
  // The length of the VC header the device expects in front of a frame.
  int (*hdr_len)(ifd_t *ifd);
  // Whether all four bytes of the VC header word are used.
  int (*hdr_full)(ifd_t *ifd, ifl_t *ifl, int);
  // Kind 1 adds the device's own overhead to *len; kind 2 writes the
  // device's share of an encapsulation at place and sets *len to its length.
  int (*encap_build)(ifd_t *ifd, ifl_t *ifl, int, uint8_t *place, int kind, int *len);
  int (*encap61_ok)(ifl_t *ifl);
  int (*capable)(ifd_t *ifd, int capability);
  // optional: a circuit's next hop added (op 6) or deleted (op 7).
  int (*vc_notify)(ifl_t *ifl, ifd_t *ifd, int, const void *cookie, int, int, int op);
  // Writes the 2-byte identifier of the circuit with that cookie.
  int (*vc_id)(ifd_t *ifd, int, int, const void *cookie, int, uint8_t *out);
  // optional: a replicated identifier word applied on a backup engine.
  int (*vc_replicated)(ifl_t *ifl, uint32_t word, struct ifvc *vc);
  // optional: the device's circuit add, which writes the header word.
  int (*vc_add)(ifl_t *ifl, uint32_t cookie, uint8_t *hdr_word);
};

// Capabilities of atm_capable.
#define ATM_CAP_VC_NH 2       // the device handles per-circuit next hops itself
#define ATM_CAP_EOA_LLC 0x20  // the device inserts the bridged LLC header

#define ATM_VC_PARAMS_LEN 152  // the circuit parameters a link address carries

// A circuit as the ATM layer keeps it: the interface layer's record, the
// next hop of the point-to-point family on it and its parameters.
struct atm_vcnode {
  struct ifvc vn_vc;
  struct rnh *vn_nh;
  uint32_t vn_cookie;
  uint32_t vn_hdr_word;  // the header word the device chose, big-endian
  uint16_t vn_paramlen;  // 0: the circuit has no parameters
  uint8_t vn_params[ATM_VC_PARAMS_LEN];
  uint64_t vn_obytes;
  uint32_t vn_opackets;
  struct atm_vcnode *vn_next;
};

__BEGIN_DECLS
int atm_hdr_len(ifd_t *ifd);
int atm_hdr_full(ifd_t *ifd, ifl_t *ifl, int);
int atm_encap_build(ifd_t *ifd, ifl_t *ifl, int, uint8_t *place, int kind, int *len);
int atm_encap61_ok(ifl_t *ifl);
int atm_capable(ifd_t *ifd, int capability);
int atm_vc_id(ifd_t *ifd, int, int, const void *cookie, int, uint8_t *out);

// Adds a circuit with the cookie to the unit; hdr_word (4 bytes) takes the
// header word the device chose, or the cookie. EEXIST when the cookie is
// in use.
[[nodiscard]] int atm_vpci_add(ifl_t *ifl, struct ifvc **out, uint32_t cookie, uint8_t *hdr_word,
                               const uint8_t *params, uint16_t paramlen);
void atm_vpci_delete(ifl_t *ifl, uint32_t cookie);
// The unit owning the device's circuit of that cookie, and its node.
ifl_t *atm_vpci_find(ifd_t *ifd, uint32_t cookie, int, struct atm_vcnode **out, int);
[[nodiscard]] int atm_vpci_info_change(ifl_t *ifl, uint32_t cookie, uint32_t word, const uint8_t *params,
                                       uint16_t paramlen);
// The node of a circuit the ATM layer made, NULL for any other.
struct atm_vcnode *atm_vcnode_of(struct ifvc *vc);
void atm_incr_local_output_stats(ifl_t *ifl, uint32_t cookie, uint32_t bytes, uint32_t packets);
void atm_set_ifvc_state(ifd_t *ifd, uint16_t vpi, struct ifvc *vc);
__END_DECLS
