#pragma once
// Protocol control blocks of IPv4 sockets, the registries that hold one
// protocol's blocks, and the export of a registry's list.

#include "netinet/in.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/types.h"
#include "vm/uma.h"

struct socket;
struct ucred;
struct rtentry;
struct mbuf;
struct sockaddr;
struct sockaddr_in;
struct sysctl_req;
struct inpcbinfo;
struct pcb_port_head;
struct ip_moptions;

// An address of a PCB: IPv6, or IPv4 in the last four bytes.
struct in_pcb_addr {
  uint8_t ipa_pad[12];
  struct in_addr ipa_v4;
};

// Offsets in the IPv6 part (kept by the IPv6 code).
#define PCB_IN6_PART_LEN 44
#define PCB_IN6_INHERIT_OFF 16  // the block an accepted connection inherits
#define PCB_IN6_INHERIT_LEN 16

struct inpcb {
  // Registry lock: the chains, the list and the port heads.
  list_entry<inpcb> hash_link;
  list_entry<inpcb> list_link;
  tailq_entry<inpcb> clone_link;  // on the user list of the clone route held
  uint32_t flow;                  // IPv6 flow word, network order
  uint8_t conn_flags;
  uint16_t foreign_port;  // network order; 0: not connected
  uint16_t local_port;    // network order; 0: not bound
  struct in_pcb_addr foreign_addr;
  struct in_pcb_addr local_addr;
  struct rtentry *route;  // the cached clone route, or none
  uint16_t table_index;   // 0: not pinned
  void *proto_cb;         // tcpcb, the time-wait record, or none
  struct inpcbinfo *registry;
  struct socket *socket;  // none once detached
  void *label;            // always none
  uint32_t flags;         // PCBF_*
  uint8_t version;        // PCBV_*
  uint8_t ttl;
  uint8_t mcast_ttl;
  uint8_t protocol;
  uint8_t min_ttl;
  uint8_t tos;
  struct mbuf *ip_options;
  struct ip_moptions *mcast_options;
  struct in_addr mcast_if_addr;
  struct mbuf *in6_mships;  // IPv6 multicast memberships: buffers of slots, kept by the IPv6 code
  uint8_t in6_part[PCB_IN6_PART_LEN];
  list_entry<inpcb> port_link;
  struct pcb_port_head *port_head;
  uint64_t gen;
  struct mtx mtx;
  uint32_t bound_ifl;  // 0: not bound
  uint32_t flags2;     // PCBF2_*
};

#define PCBV_IPV4 0x01
#define PCBV_IPV6 0x02
#define PCBV_IPV6_PROTO 0x04
#define PCBV_TIMEWAIT 0x08

#define PCBF_RECV_OPTIONS 0x1
#define PCBF_RECV_REPLY_OPTIONS 0x2
#define PCBF_RECV_DEST_ADDR 0x4
#define PCBF_HDR_INCLUDED 0x8
#define PCBF_PORT_HIGH 0x10
#define PCBF_PORT_LOW 0x20
#define PCBF_PORT_AUTO 0x40
#define PCBF_RECV_IFL 0x80
#define PCBF_DONT_FRAG 0x200
#define PCBF_MCAST_LOOP 0x400
#define PCBF_RECV_ALL 0x800
#define PCBF_LR_TABLES 0x1000
#define PCBF_UDP_HEADERS 0x2000
#define PCBF_OPT112 0x4000
#define PCBF_IFL_RESTRICT 0x8000
#define PCBF_V6_ONLY 0x10000
#define PCBF_AUTO_FLOWLABEL 0x1000000
#define PCBF_PKT_MARK 0x10000000  // IPv4 output marks the socket's packets
#define PCBF_RECV_TOS 0x20000000
#define PCBF_RECV_TAG_IFL 0x40000000
#define PCBF_RECV_MASK 0xEFFE1187u

#define PCBF2_RECV_SRC_LINK 0x1

#define PCB_ANY_TABLE 0xFFFF  // a lookup index that ignores table bindings
#define PCB_MATCH_TABLE 1     // match_lr_index by table
#define PCB_MATCH_LR 2        // match_lr_index by logical-router id

// A port bound by at least one PCB of a registry.
struct pcb_port_head {
  list_entry<pcb_port_head> link;
  list_head<inpcb> pcbs;  // through port_link
  uint16_t port;          // network order
};

struct inpcbinfo {
  // mtx: everything below and the links of the registry's PCBs.
  ::list_head<inpcb> *hash_base;
  u_long hash_mask;
  ::list_head<pcb_port_head> *port_hash_base;
  u_long port_hash_mask;
  ::list_head<inpcb> *list_head;
  uint16_t last_port, last_low, last_high;
  uma_zone_t zone;
  uint32_t count;
  uint64_t gen_count;
  struct mtx mtx;
};

using inpcb_list = list<inpcb, &inpcb::list_link>;
using inpcb_hash_chain = list<inpcb, &inpcb::hash_link>;
using inpcb_port_list = list<inpcb, &inpcb::port_link>;

// The exported records of the list sysctls, i386 layout.
#define PCBLIST_GEN_LEN 24
#define XINPCB_PCB_LEN 224
#define XINPCB_LEN 344
struct pcblist_gen {
  uint32_t xig_len;
  uint32_t xig_count;
  uint64_t xig_gen;
  uint64_t xig_sogen;
} __packed;
static_assert(sizeof(struct pcblist_gen) == PCBLIST_GEN_LEN);

typedef struct inpcb *(*in_pcbnotify_fn)(struct inpcb *inp, int error);

__BEGIN_DECLS
extern struct inpcbinfo tcbinfo, udbinfo, ripcbinfo;
extern list_head<inpcb> tcb, udb, ripcb;
extern int ip_defttl, ip_defmttl, ip_deftos;
extern int ipport_lowfirstauto, ipport_lowlastauto, ipport_firstauto, ipport_lastauto,
    ipport_hifirstauto, ipport_hilastauto, ipport_reservedhigh, ipport_reservedlow,
    ipport_randomized, ipport_randomcps, ipport_randomtime;
extern int ipport_tcpallocs, ipport_tcplastcount, ipport_stoprandom;

// Sets up a registry: its zone, its connection and port hashes of the
// given bucket counts (powers of two) and its list.
void in_pcbinfo_init(struct inpcbinfo *info, const char *name, const char *zone_name,
                     list_head<inpcb> *head, int hash_buckets, int port_buckets);

[[nodiscard]] int in_pcballoc(struct socket *so, struct inpcbinfo *info, const char *lock_type);
[[nodiscard]] int in_pcbbind(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred);
[[nodiscard]] int in_pcbbind_setup(struct inpcb *inp, struct sockaddr *nam, struct in_addr *laddrp,
                                   uint16_t *lportp, struct ucred *cred);
[[nodiscard]] int in_pcbconnect(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred);
[[nodiscard]] int in_pcbconnect_setup(struct inpcb *inp, struct sockaddr *nam, struct in_addr *laddrp,
                                      uint16_t *lportp, struct in_addr *faddrp, uint16_t *fportp,
                                      struct inpcb **oinpp, struct ucred *cred);
void in_pcbdisconnect(struct inpcb *inp);
void in_pcbdetach(struct inpcb *inp);
// The first half of a detach: the PCB leaves its registry and its socket,
// which is freed when nothing else holds it.
void in_pcb_unlink_socket(struct inpcb *inp);
[[nodiscard]] int in_pcbinshash(struct inpcb *inp);
void in_pcbrehash(struct inpcb *inp);
void in_pcbremlists(struct inpcb *inp);
struct inpcb *in_pcblookup_local(struct inpcbinfo *info, struct in_addr laddr, u_int lport,
                                 uint16_t index, uint8_t lr, int wild);
struct inpcb *in_pcblookup_hash(struct inpcbinfo *info, struct in_addr faddr, u_int fport,
                                struct in_addr laddr, u_int lport, uint16_t index, int wildcard);
bool match_inp_rtbl_index(int af, const struct inpcb *inp, uint16_t index, int match_type, uint8_t lr);
bool rnh_lookup_inp_rtb_chain(const struct inpcb *inp, struct in_addr laddr, uint16_t index);
void in_pcbnotifyall(struct inpcbinfo *info, struct in_addr faddr, int error, in_pcbnotify_fn notify);
void in_pcbinherit(const struct inpcb *parent, struct inpcb *child);
struct sockaddr *in_sockaddr(uint16_t port, struct in_addr *addr);
[[nodiscard]] int in_setsockaddr(struct socket *so, struct sockaddr **nam, struct inpcbinfo *info);
[[nodiscard]] int in_setpeeraddr(struct socket *so, struct sockaddr **nam, struct inpcbinfo *info);
void in_pcbsosetlabel(struct socket *so);

// The lookup index and logical-router id a PCB's own lookups pass.
uint16_t in_pcb_lookup_index(const struct inpcb *inp);
uint8_t in_pcb_lrid(const struct inpcb *inp);

// The list export of a registry: the sizing answer, or two generation
// headers around one record per PCB the requester may see.
[[nodiscard]] int in_pcblist_export(struct inpcbinfo *info, struct sysctl_req *req);
// The same walk with the protocol's own record: its length, who may see
// a PCB (its lock held), and the writer of one record.
struct pcblist_ops {
  uint32_t reclen;
  bool (*visible)(struct sysctl_req *req, struct inpcb *inp);
  int (*write)(struct sysctl_req *req, struct inpcb *inp);
};
[[nodiscard]] int in_pcblist_export_ops(struct inpcbinfo *info, struct sysctl_req *req,
                                        const struct pcblist_ops *ops);
// Whether the requester may see the PCB's socket (always without one).
bool in_pcb_socket_visible(struct sysctl_req *req, struct inpcb *inp);
// The 224-byte i386 image of a PCB.
void in_pcb_image(const struct inpcb *inp, uint8_t out[XINPCB_PCB_LEN]);

void ipport_tick(void *arg);

// The unit a TCP connection arrived on, when the connection asks for its
// table and output to follow it; 0 otherwise and for other sockets.
uint32_t tcp_pcb_arrival_ifl(const struct inpcb *inp);
__END_DECLS

// The connection-hash chain of a foreign address (its last 32-bit word)
// and the two ports, which the IPv6 lookups share; and the head of a local
// port's PCBs, or none.
list_head<inpcb> &in_pcb_conn_chain(struct inpcbinfo *info, uint32_t faddr_word, uint16_t fport, uint16_t lport);
struct pcb_port_head *in_pcb_port_head(struct inpcbinfo *info, uint16_t lport);
