#pragma once
// The internal network TNP: addresses, the packet header, the counters,
// the network layer's send and receive entries, and the neighbour table
// that every send and every reassembly consults.

#include "net/if_ether.h"
#include "net/if_queue.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct ifl;
struct iff;
struct ifa;
struct iffconfig_req;
struct iff_filter;
struct mbuf;
struct tcb;
struct domain;
struct protosw;
struct pr_usrreqs;
struct socket;
struct sockopt;

// ---- addresses ------------------------------------------------------------

constexpr uint32_t TNP_ADDR_NONE = 0;
constexpr uint32_t TNP_ADDR_BROADCAST = 0xffffffffu;
constexpr uint32_t TNP_ADDR_BROADCAST_V1 = 0xffu;  // the 8-bit broadcast of version 1
constexpr uint32_t TNP_CHASSIS_PARTITIONED = 62;   // chassis field of a partition's address
constexpr uint32_t TNP_NODE_SERVER = 1;
constexpr uint32_t TNP_NODE_RE0 = 4;
constexpr uint32_t TNP_NODE_RE1 = 5;
constexpr uint32_t TNP_NODE_BACKUP_SERVER = 6;

constexpr uint32_t tnp_addr_node(uint32_t a) { return a & 0x3f; }
constexpr uint32_t tnp_addr_partition(uint32_t a) { return (a >> 8) & 0x1f; }
constexpr uint32_t tnp_addr_chassis(uint32_t a) { return (a >> 24) & 0x3f; }
constexpr bool tnp_addr_is_broadcast(uint32_t a) { return a == TNP_ADDR_BROADCAST || a == TNP_ADDR_BROADCAST_V1; }

// ---- the header -----------------------------------------------------------

#define ETHERTYPE_TNP 0x8850

// Protocol numbers (the low nibble of the header's first byte).
#define TNP_PROTO_ANY 0
#define TNP_PROTO_HELLO 1
#define TNP_PROTO_CONTROL 2
#define TNP_PROTO_RDP 3
#define TNP_PROTO_UDP 4  // datagrams
#define TNP_PROTO_TTP 5

#define TNP_HDR_LEN_V1 8
#define TNP_HDR_LEN 16  // versions 2 and 3

#define TNP_FRAG_MORE 0x80
#define TNP_FRAG_NUM 0x7f

// On the wire: big-endian, 16 bytes for versions 2 and 3, the first 8 for
// version 1 (whose addresses are the two bytes at 6). Packed: it follows a
// 14-byte Ethernet header.
struct __attribute__((packed)) tnp_hdr {
  uint8_t th_vp;    // version << 4 | protocol
  uint8_t th_frag;  // 0, or TNP_FRAG_MORE | piece number
  uint16_t th_len;  // payload bytes after the header
  uint16_t th_seq;
  uint8_t th_v1dst;  // version 1; reserved (zero) in 2 and 3
  uint8_t th_v1src;
  uint32_t th_dst;  // versions 2 and 3
  uint32_t th_src;
};
static_assert(sizeof(struct tnp_hdr) == TNP_HDR_LEN);

// Validity and length come from bits 4-5 of the first byte, the place of
// the addresses from the whole high nibble.
constexpr int tnp_hdr_version(uint8_t vp) { return (vp >> 4) & 0x3; }
constexpr int tnp_hdr_proto(uint8_t vp) { return vp & 0xf; }
constexpr int tnp_hdr_len_of(uint8_t vp) { return tnp_hdr_version(vp) >= 2 ? TNP_HDR_LEN : TNP_HDR_LEN_V1; }
constexpr bool tnp_hdr_wide_addrs(uint8_t vp) { return (vp >> 4) == 2 || (vp >> 4) == 3; }

__BEGIN_DECLS
// A header's addresses in host order (a version-1 0xff stays 0xff).
uint32_t tnp_hdr_dst(const struct tnp_hdr *th);
uint32_t tnp_hdr_src(const struct tnp_hdr *th);
__END_DECLS

// Control messages (protocol 2): at least 8 bytes, the type at 2.
#define TNP_CONTROL_MINLEN 8
#define TNP_CONTROL_ECHO_REQUEST 1
#define TNP_CONTROL_ECHO_REPLY 2

// ---- counters -------------------------------------------------------------

#define TNPSTAT_NSLOTS 19
#define TNPS_UNICAST 0
#define TNPS_BROADCAST 1
#define TNPS_FRAGMENT 3
#define TNPS_RDP_SHORT 4
#define TNPS_REASS_DROP 5
#define TNPS_REASS_FLUSH 6
#define TNPS_DUP_ADDR 7
#define TNPS_PROTO(p) (8 + ((p) > 6 ? 0 : (p)))
#define TNPS_VERSION(v) (15 + (v))
#define TNPSTAT_IN 0
#define TNPSTAT_OUT 1

struct tnpstat {
  uint64_t tnps[2][TNPSTAT_NSLOTS];  // input block, output block
};
static_assert(sizeof(struct tnpstat) == 2 * 19 * 8);

// ---- hello and the neighbour table ----------------------------------------

#define TNP_MAX_NEIGHBORS 160
#define TNP_FRAGQ_MAXPKTS 50
#define TNP_FRAGQ_MAXBYTES 75000
#define TNP_HELLO_INTERVAL_MS 1000
#define TNP_HELLO_HOLD_MS 3000
#define TNP_HELLO_MAX_ENTRIES 9
#define TNP_NBR_REFRESH 5

// One address a hello announces, decoded (host order).
struct tnp_hello_entry {
  uint16_t mtu;
  uint8_t hopcount;
  uint32_t addr;
};

struct tnp_neighbor;
typedef int tnp_output_t(struct tnp_neighbor *nbr, struct mbuf *m);

struct tnp_neighbor {
  uint32_t nbr_addr;  // 0: a free entry
  uint8_t nbr_version;
  uint8_t nbr_hopcount;
  uint16_t nbr_mtu;
  struct ifl *nbr_ifl;
  tnp_output_t *nbr_output;
  int32_t nbr_expire;  // uptime second after which the entry goes; 0 never
  struct ifqueue nbr_fragq;
  bool nbr_fragq_ready;  // its mutex exists
  struct ether_header nbr_lnkhdr;
  uint8_t nbr_local;
  uint8_t nbr_refresh;
  uint8_t nbr_dup;
};

// Routing-engine bitmaps of one partition word per engine.
struct psd_re_bitmap_t {
  uint32_t re[2];
};

__BEGIN_DECLS
// ---- process-wide state ----
extern uint32_t tnp_local_addr;
extern uint32_t tnp_addr_chassis_server;
extern uint32_t tnp_addr_virt_chassis_server;
extern uint8_t tnp_chassis_id;
extern uint8_t tnp_virt_chassis_id;
extern int32_t tnp_master_re;
extern uint16_t tnp_seq;
extern struct tnpstat tnpstat;
extern struct ifqueue tnpintrq, tnplocalq;
extern int tnp_max_intr_pkts;
extern uint32_t tnp_bogus_packets;
extern struct domain tnpdomain;
extern struct protosw tnpsw[5];

// The address is this engine's own (own address or one of its aliases).
bool tnp_addr_is_local(uint32_t addr);

// ---- the network layer ----
void tnp_init(void);
// Back to the state of a fresh boot: addresses, counters, queues and the
// neighbour table (tests boot many boards in one process).
void tnp_reset(void);
void tnp_receive(struct mbuf *m);
void tnpintr(struct mbuf *unused);
void tnp_input(struct mbuf *m, const struct ether_header *eh);
void tnp_loopback(struct mbuf *m);
// Sends m (data at the protocol header) to dst; consumes m. 0, EHOSTUNREACH,
// ENOBUFS, EPROTONOSUPPORT or the link output's error.
[[nodiscard]] int tnp_output_internal(struct mbuf *m, uint32_t dst, uint32_t src, int proto, struct ifl *ifl,
                                      struct tcb *tp, int version);
[[nodiscard]] int tnp_setsum(int proto, struct mbuf **mp, int len);
int tnp_checksum(struct mbuf *m);
void tnp_dostats(const struct tnp_hdr *th, int dir);
struct mbuf *tnp_fragment(struct mbuf *m, int mtu);
struct mbuf *tnp_reassemble(struct mbuf *m);
void tnp_dropQ(struct ifqueue *q);
void tnp_control_input(struct mbuf *m);
int tnp_ether_output(struct tnp_neighbor *nbr, struct mbuf *m);
struct mbuf *tnp_ether_header_to_ether_vlan_header(struct mbuf *m, const struct ether_vlan_rec *vlan);

// Setters of the platform code.
void tnp_sys_set_cid(int cid);
void tnp_sys_set_virt_cid(int vcid);
void tnp_set_master_re(int which);
uint32_t tnp_sys_addr_set_virtual_cid(uint32_t addr);

// ---- the protocols above (their own modules) ----
void tnp_hello_input(struct mbuf *m, const struct ether_header *eh);
void tnp_rdp_input(struct mbuf *m);
void tnp_udp_input(struct mbuf *m);
void tnp_rawinput(struct mbuf *m, uint32_t src, int proto);
void if_pfe_ttp_input(struct mbuf *m);
[[nodiscard]] int ttp_appendrcvbuf(struct mbuf *m);
// The control blocks of the sockets: the list is emptied by tnp_init, and a
// sender's bound local address is the source of what it sends.
void tnp_tcblist_init(void);
uint32_t tcb_local_addr(const struct tcb *tp);
extern struct pr_usrreqs tnp_usrreqs, rdp_usrreqs, ttp_usrreqs;
int rdp_ctloutput(struct socket *so, struct sockopt *sopt);
void rdp_init(void);
void rdp_fasttimo(void);
void rdp_slowtimo(void);

// ---- neighbours ----
extern struct tnp_neighbor tnp_neighbor_table[TNP_MAX_NEIGHBORS];
extern uint64_t tnp_neighbor_count[4];
extern uint32_t tnp_re_presence_bitmap, tnp_re_master_bitmap;
extern struct psd_re_bitmap_t tnp_psd_re_presence_bitmap, tnp_psd_re_master_bitmap;
extern int tnp_disable_hello, tnp_debug_mode, tnp_detect_collisions, tnp_skip_local_addr_delete;
extern uint32_t tnp_fpc_valid_bitmap;
extern const uint8_t tnp_broad_macaddr[ETHER_ADDR_LEN];

struct tnp_neighbor *tnp_neighbor_lookup(uint32_t addr, struct ifl *ifl);
struct tnp_neighbor *tnp_neighbor_lookup_free(void);
struct tnp_neighbor *tnp_neighbor_lookup_alternate(uint32_t addr, struct ifl *ifl);
struct tnp_neighbor *tnp_neighbor_lookup_next(uint32_t addr, struct ifl *ifl);
int tnp_get_tnp_address(const uint8_t mac[ETHER_ADDR_LEN]);
struct tnp_neighbor *tnp_neighbor_add(const struct tnp_hello_entry *he, int version, const uint8_t *mac,
                                      int32_t expire, struct ifl *ifl, int local);
[[nodiscard]] int tnp_neighbor_update(struct tnp_neighbor *nbr, const struct tnp_hello_entry *he, int version,
                                      const uint8_t *mac, int32_t expire, struct ifl *ifl);
void tnp_neighbor_delete(struct tnp_neighbor *nbr);
void tnp_neighbor_ifrequest(struct ifl *ifl, struct iff *iff, int op);
void tnp_hello_send(struct ifl *ifl, int version);
void tnp_hello_timeout(void *ifl);
void tnp_expire_timeout(void *ifl);
void tnp_set_re_presence(int present, uint32_t addr, const uint8_t *mac);
int get_hopcount_for_psd(struct ifl *ifl, struct iff *iff);
int get_hopcount_for_switch_re(struct ifl *ifl);
// Empties the table, the counts, the bitmaps and every interface's timers.
void tnp_neighbor_reset(void);

// ---- the family on Ethernet units ----
// The MTU of a unit's TNP family, and the TNP address an address record holds.
uint32_t tnp_iff_mtu(const struct iff *iff);
uint32_t tnp_ifa_addr(const struct ifa *ifa);
[[nodiscard]] int tnp_ether_iffconfig(struct ifl *ifl, struct iff *iff, int op, struct iffconfig_req *req,
                                      struct iff **out, struct iff_filter *filter);
// Nonzero when a neighbour's address gets host routes; out receives the
// routing engine's two internal IPv4 addresses (8 bytes, af 2) or its
// internal IPv6 address (16 bytes, af 28).
int tnp_arp_addr_interesting(uint32_t addr, uint32_t *out, int af);
// The route of table 1 of the family that covers addr on the unit; the
// table in *out.
struct rtentry *tnp_arp_rt_match(const void *addr, struct ifl *ifl, int af, struct rtb **out);
void tnp_arp_rt_update(uint32_t addr, const uint8_t *mac, struct ifl *ifl);
void tnp_arp_rt_delete(uint32_t addr, struct ifl *ifl);
extern int sctl_disable_iri_tnp_arp, sctl_disable_iri_tnp_arp_master;
__END_DECLS
