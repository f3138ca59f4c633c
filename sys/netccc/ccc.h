#pragma once
// Circuit cross-connect: a unit with a cross-connect family hands every
// frame it receives, unchanged, to the next hop of its route in the
// label-switching table (family 37), keyed by the unit's index; frames
// sent towards the unit leave through the family's own next hop. The
// core (lookup, refresh, the family requests every link kind shares) and
// the handlers of each link kind.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;

inline constexpr uint8_t CCC_AF = 40, TCC_AF = 47;
// Unit indexes the route key holds: the key keeps the low 14 bits.
inline constexpr uint32_t CCC_MAX_IFL_INDEX = 0x3fff;
inline constexpr uint16_t CCC_KEY_PLEN = 16;

// Unit and device status bits the cross-connect reads.
inline constexpr uint32_t CCC_IFL_DOWN = 0x1, CCC_IFL_DISABLED = 0x2, CCC_IFL_MADE = 0x10, CCC_IFL_CCCDOWN = 0x1000;
inline constexpr uint32_t CCC_IFD_DOWNBITS = 0xb, CCC_IFD_LINKDOWN = 0x8, CCC_IFD_ALARM_CCCDOWN = 0x1000;

// The record of a cross-connect family: the family, then the copy of the
// request's address record where the kind keeps one.
struct ccc_iff {
  iff_t ci_iff;
  uint8_t *ci_addr;
};
inline constexpr uint8_t CCC_ADDR_LEN = 28;

// What differs between the link kinds that share the family requests.
struct ccc_kind {
  const struct iff_procs *ck_procs;
  rnh_output_t ck_output, ck_tag_output;
  bool ck_addr;          // keeps a copy of the request's address record
  bool ck_whole_words;   // a change compares the stored words whole
  bool ck_refresh;       // a change of the words refreshes the next hops
  bool ck_atm;           // the next hop is also the first circuit's
  const char *ck_name;   // the next-hop request's name in its log line
};

__BEGIN_DECLS
// The route key of a unit: its index shifted left by two, 16 bits.
uint16_t ccc_key(uint32_t ifl_index);
// The cross-connect next hop of the unit, NULL when it has none.
rnh_t *ccc_findnh(uint32_t ifl_index);
// Brings the engines' view of the family's next hop (when given) and of
// the unit's cross-connect next hop up to date after a change.
int ccc_nhchange(iff_t *iff, rnh_t *nh);

// The flag words a request gives a family: the request's own bits of
// each (new family), or those merged with the kernel's bits of old.
void ccc_flags_from(const struct iffconfig_req *req, uint32_t *w0, uint32_t *w1);
void ccc_flags_merge(const struct iffconfig_req *req, uint64_t old, uint32_t *w0, uint32_t *w1);
bool ccc_flags_differ(const struct iffconfig_req *req, uint64_t old, bool whole);

// The family requests shared by the link kinds: add fills a zeroed record
// of `size` bytes (at least an iff_t) and attaches it; change merges the
// words and filters; delete releases everything.
[[nodiscard]] int ccc_family_add(ifl_t *ifl, const struct ccc_kind *k, uint8_t af, uint32_t mtu, size_t size,
                                 struct iffconfig_req *req, struct iff_filter *filter, iff_t **out);
[[nodiscard]] int ccc_family_change(iff_t *iff, const struct ccc_kind *k, struct iffconfig_req *req,
                                    struct iff_filter *filter, bool extra_change);
void ccc_family_delete(ifl_t *ifl, iff_t *iff);
// The family a change or delete names: the one given, else the unit's
// cross-connect family; NULL when it has none.
iff_t *ccc_family_of(ifl_t *ifl, iff_t *iff);
// A copy of a request's address record (first byte its length, which must
// be 28) kept in the family; 0 with no copy when the request has none.
[[nodiscard]] int ccc_addr_keep(struct ccc_iff *ci, const struct iffconfig_req *req);

// A new own next hop of the family in place of its old one (released
// first): unicast-like, kernel flag 0x8, tagged when a tag is given.
// NULL when none could be had; the family then has none.
rnh_t *ccc_nh_new(iff_t *iff, rnh_output_t output, const uint8_t *tag, uint8_t type);
// The next-hop request every kind shares: the family's own next hop for
// output (or tag output when a tag is given).
int ccc_nhrequest(iff_t *iff, int type, uint8_t flag, const uint8_t *tag, const struct ccc_kind *k, rnh_t **out);
// Output through a family's next hop: ENETDOWN on a down device, else the
// device's output with the unit as output unit. The tag form first drops
// the label the frame arrived with.
int ccc_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_tag_output(rnh_t *nh, struct mbuf *m, int flags);
// Input: the frame to the unit's cross-connect next hop, or freed.
int ccc_input(ifl_t *ifl, struct mbuf *m);
int ccc_getrewrite(rnh_t *nh, int op, void **out);

extern const struct iff_procs ccc_atm_procs, ccc_fr_procs, ccc_lt_fr_procs, ccc_ppp_procs, ccc_ether_procs,
    ccc_lt_ether_procs, ccc_tdm_procs;

// ATM.
int ccc_atm_input(ifl_t *ifl, struct mbuf *m);
int ccc_atm_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                      uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                      rnh_t **out);
int ccc_atm_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_atm_tag_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_atm_getrewrite(rnh_t *nh, int op, void **out);
// Frame relay.
int ccc_fr_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                     uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                     rnh_t **out);
int ccc_fr_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_fr_tag_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_fr_getrewrite(rnh_t *nh, int op, void **out);
// Ethernet.
int ccc_ether_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                        uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                        rnh_t **out);
int ccc_ether_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_ether_tag_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_ether_getrewrite(rnh_t *nh, int op, void **out);
// TDM.
int ccc_tdm_input(ifl_t *ifl, struct mbuf *m, int arg);
[[nodiscard]] int ccc_tdm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
int ccc_tdm_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                      uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                      rnh_t **out);
int ccc_tdm_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_tdm_tag_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_tdm_getrewrite(rnh_t *nh, int op, void **out);
// PPP and Cisco HDLC (the devices' own routines are in netccc/ccc_ppp.h).
[[nodiscard]] int ccc_ppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
int ccc_ppp_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                      uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                      rnh_t **out);
int ccc_ppp_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_ppp_tag_output(rnh_t *nh, struct mbuf *m, int flags);
int ccc_ppp_getrewrite(rnh_t *nh, int op, void **out);
__END_DECLS
