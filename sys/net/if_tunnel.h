#pragma once
// IP-IP and GRE tunnel units: the tunnel record of a unit (outer header
// template, endpoints, cookies, GRE options, unit MTU and counters), the
// per-packet completion of the outer header and its dispatch through the
// route to the far endpoint, and the decapsulation of protocol 4 and 47
// datagrams addressed to a tunnel's local endpoint.

#include "net/if_ift.h"
#include "net/if_var.h"
#include "net/route.h"
#include "netinet/in.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct iffconfig_req;
struct sockaddr;

struct pfe_peer;
#define TUN_KIND_IPIP 1
#define TUN_KIND_GRE 2

#define TUN_IP_HDRLEN 20
#define TUN_GRE_BASELEN 4
// Outer IPv4 header, GRE base header, checksum, key and sequence number.
#define TUN_HDR_MAX (TUN_IP_HDRLEN + TUN_GRE_BASELEN + 12)
#define TUN_NO_MTU 0xffffffffu
#define TUN_MIN_MTU 88

// GRE flag bits of the first header word (RFC 2784, RFC 2890).
#define GRE_CSUM 0x8000
#define GRE_KEY 0x2000
#define GRE_SEQ 0x1000
#define GRE_RECUR_MASK 0x0700

// What a tunnel unit is configured with.
struct if_tunnel_cfg {
  uint8_t tc_kind;  // TUN_KIND_*
  struct in_addr tc_src, tc_dst;  // local and far endpoint
  uint16_t tc_rtb_id;             // table the endpoints live in
  uint8_t tc_ttl;                 // 0: 64
  uint8_t tc_df;
  uint8_t tc_tos;
  // GRE options.
  uint8_t tc_key_on, tc_seq_on, tc_csum_on;
  uint8_t tc_recursion;  // recursion-control field of the template (0-7)
  uint32_t tc_key;
};

struct if_tunnel_route;
struct if_tunnel;
// The tunnel kind's view of its route: state 0 usable (the MTU is the path
// MTU, TUN_NO_MTU when none is known), 1 down, 2 looping through the unit.
typedef void (*if_tunnel_state_fn)(struct if_tunnel *tun, uint32_t mtu, int state);
#define TUN_STATE_UP 0
#define TUN_STATE_DOWN 1
#define TUN_STATE_LOOP 2

struct if_tunnel {
  // ---- what every tunnel unit shares (if_tunnel.cc) ----
  struct if_tunnel *tun_next;    // next unit on the same tunnel route
  struct if_tunnel **tun_prevp;  // the link that points at this one
  struct if_tunnel_route *tun_route;
  ifl_t *tun_ifl;
  if_tunnel_state_fn tun_state_cb;
  // tun_decaps_cookie and tun_encaps_cookie below are the unit's cookies.
  uint16_t tun_db_index;     // cookie database the cookies came from
  uint16_t tun_cookie_base;  // added to both cookies (1024 on interface type 108)
  uint16_t tun_options;      // bit 0: the tunnel-options TLV's bit
  uint8_t tun_encap_valid;   // tun_encap_ifl is current
  uint8_t tun_state;         // last state the tunnel route reported
  uint32_t tun_cfg_mtu;      // configured MTU, TUN_NO_MTU when none
  uint8_t tun_template[TUN_IP_HDRLEN];  // the request's outer header, source filled in
  uint8_t tun_kind_flags;    // GRE: the C, K and S bits of the request's header
  // ---- GRE and IP-IP: the stored header, options and counters ----
  uint8_t tun_kind;
  uint8_t tun_hdr[TUN_HDR_MAX];  // outer IPv4 header, then the GRE header
  uint8_t tun_hdrlen;
  uint8_t tun_down;  // GRE: tunnel down
  uint8_t tun_has_key, tun_has_seq, tun_has_csum;
  uint32_t tun_copy_tos;  // GRE: non-zero, the outer TOS follows the inner packet's
  uint32_t tun_key;
  uint32_t tun_seq;  // last sequence number sent
  uint16_t tun_decaps_cookie, tun_encaps_cookie;  // the second's low 13 bits: the tunnel's channel
  // What the engines hear of the tunnel's channel: the index of the unit
  // its packets leave by (0 none), whether the first entry of its
  // destination chain is ready, and whether the channel goes to them.
  uint32_t tun_encap_ifl;  // index of the unit encapsulated packets leave by, 0 none
  uint8_t tun_dest_ready;
  uint8_t tun_channel_wanted;
  uint32_t tun_mtu;       // unit MTU, TUN_NO_MTU when none
  uint32_t tun_path_mtu;  // TUN_NO_MTU when none
  uint16_t tun_rtb_id;
  struct in_addr tun_src, tun_dst;
  iff_t *tun_decaps_iff;  // IP-IP: the family the decapsulation route serves
  // Decapsulation routes: GRE's per unit (0 three-tuple or non-fragment,
  // 1 fragment, 2 DF; next hops 0 non-fragment, 1 fragment), IP-IP's per
  // family (0 IPv4, 1 IPv6, 2 MPLS), all in tun_decaps_rtb.
  struct rtb *tun_decaps_rtb;
  rtentry_t *tun_decaps_rt[3];
  rnh_t *tun_decaps_nh[3];
  // GRE: the private copy of the table's local IPv4 family that the
  // decapsulation next hops of reassembling units name, or none.
  struct gre_private_family *tun_decaps_fam;
  // Device counters.
  uint32_t tun_output_drops, tun_noroute_drops, tun_loop_drops, tun_input_drops;
  uint32_t tun_noproto_drops;  // received payloads the unit has no family for
  uint32_t tun_opackets, tun_ipackets;
  uint32_t tun_mcast_opackets;  // PIM encapsulation: multicast packets sent
};

// A tunnel unit: the common unit fields, then its tunnel part.
struct tunnel_ifl {
  ifl_t tu_ifl;
  struct if_tunnel tu_tun;
  uint8_t tu_stats[IFD_STATS_SIZE];  // the unit's counters (ifl_stats)
  uint32_t tu_stats_kind;            // TUN_STATS_KIND from creation
};
// The kind word of a tunnel unit's statistics, as a VLAN node's.
#define TUN_STATS_KIND 5

__BEGIN_DECLS
// The tunnel part of a unit of a tunnel link type (6, 7, 8, 9, 24, 37, 51)
// allocated with one; NULL for any other unit.
struct if_tunnel *if_tunnel_ptr_from_ifl_ptr(const ifl_t *ifl);
// The next hop the unit's tunnel route resolves through (NULL when it has
// none); for a part bound to no tunnel route, the one its table holds for
// the far end.
struct rnh *if_tunnel_endpoint_nh(struct if_tunnel *tun);
// The 8-byte services cookie of a unit: 0x43, 0xa2 on a device whose PIC
// is in mode TUN_GSP_LOCAL_ATTACH else 0xe2, the unit number, 0x00 0x40
// and the encapsulation cookie, big-endian. Returns its length.
#define TUN_GSP_COOKIE_LEN 8
#define TUN_GSP_LOCAL_ATTACH 3
int if_tunnel_set_gsp_cookie(struct ifl *ifl, uint8_t *place);
// Whether the unit has a tunnel part.
int if_is_tunnel_ifl(const struct ifl *ifl);

// The family configuration of the units (ifd_ops.iffconfig).
int ipip_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int gre_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);

// Outer header completion and sending of a packet list (m_nextpkt), each
// packet led by the unit's stored header, through if_tunnel_output;
// ENETDOWN for a unit without tunnel record.
int ipip_ifoutput(ifl_t *ifl, struct mbuf *m, int proto, uint8_t tos);
int gre_ifoutput(ifl_t *ifl, struct mbuf *m, uint16_t proto_net, int recursion, uint8_t tos);
// The same through a next hop the caller looked up.
int gre_ifoutput_nh(ifl_t *ifl, rnh_t *nh, struct mbuf *m, uint16_t proto_net, int recursion, uint8_t tos);
[[nodiscard]] int ipip_decaps_add(ifl_t *ifl, iff_t *iff, const uint8_t *tmpl, uint32_t index);
void ipip_decaps_delete(ifl_t *ifl, iff_t *iff);
void ipip_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu);
uint32_t gre_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu);
// Input of outer datagrams (the protocol switch's pr_input for 4 and 47).
void ipip_input(struct mbuf *m, int off);
void gre_input(struct mbuf *m, int off);
// ICMP control input of protocols 47 and 4: path MTU of the tunnel routes.
#define GRE_MIN_MTU 100
#define IPIP_MIN_MTU 88
extern int gre_path_mtu_discovery, ipip_path_mtu_discovery;
void gre_ctlinput(int cmd, struct sockaddr *sa, void *arg);
// What GRE input dropped or passed on: length and header errors (also
// counted as input errors of the device) and payloads without family.
struct gre_input_stats {
  uint32_t gis_packets, gis_bytes;
  uint32_t gis_length, gis_header, gis_noproto;
};
extern struct gre_input_stats gre_input_stats;
// The checks of a received GRE packet that leads with its outer IPv4
// header, after reassembly: 0 with *mp the payload (rcvif the unit, NULL
// while a fragment is held) and *proto its protocol type, or the errno of
// a counted drop. refused_flags: the byte-0 bits that are header errors.
[[nodiscard]] int gre_header_input(ifl_t *ifl, struct mbuf **mp, uint8_t refused_flags, uint16_t *proto);
void gre_input_noproto(ifl_t *ifl, struct mbuf *m);
// A received outer datagram made whole: true with its header length, or
// false when it was held as a fragment (*hlen 1) or lost (*hlen 0).
bool if_tunnel_outer_whole(struct mbuf **mp, unsigned *hlen);
// A received payload the unit has no family for: counted on the unit's
// tunnel part, and freed.
void if_tunnel_noproto_drop(ifl_t *ifl, struct mbuf *m);
void ipip_ctlinput(int cmd, struct sockaddr *sa, void *arg);
// Outer datagrams an IP-IP decapsulation next hop delivers: the inner
// IPv4 packet to the owning unit's family. Consumed; 0, EMSGSIZE (shorter
// than the outer header) or EAFNOSUPPORT (no family for the inner protocol).
struct ipip_input_stats {
  uint32_t iis_packets, iis_length, iis_noproto;
};
extern struct ipip_input_stats ipip_input_stats;
int ipip_nhinput(rnh_t *nh, struct mbuf *m);
__END_DECLS

// ------------------------------------------------------------ common layer

// The fields every unit kind's add fills alike, on a unit allocated with
// a tunnel part (zeroed): device, unit number, logical router, SNMP index,
// link type and encapsulation code, link address, bandwidth (the
// request's speed, else the device's), the statistics block, an empty
// circuit tree, and the tunnel part's unit and cookie base (1024 on
// interface type 108).
void tunnel_unit_init(ifl_t *ifl, ifd_t *ifd, const struct iflconfig_req *req, uint8_t link_type, uint8_t encap,
                      void *lladdr);
// The index block of a unit's information (kind 3 requests): its two
// cookie entries, then {4, subtype, index} for each next hop given that
// is there.
struct tunnel_info_hop {
  uint32_t tih_subtype;
  const rnh_t *tih_nh;
};
int tunnel_iflinfo_block(ifl_t *ifl, struct ifd_devinfo_buf *info, const struct tunnel_info_hop *hops,
                         unsigned nhops);
// A unit change's SNMP index (change 0x20) and bandwidth (change 0x40):
// the change bits.
uint32_t tunnel_unit_change_ids(ifl_t *ifl, const struct iflconfig_req *req);
// A configured MTU for a GRE or IP-IP unit (0: the one it has), at least
// the floor; the unit takes it, or the path MTU when that is lower unless
// the family keeps its own (flag 0x800). A family's change is reported on
// the unit; without one the unit's families hear of it. The change bits.
uint32_t tunnel_unit_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu, uint32_t floor);
// What a GRE or IP-IP unit change takes besides its record: the MTU (also
// re-applied when the tunnel route changed), the configurable flags, the
// SNMP index and the bandwidth. The change bits.
uint32_t tunnel_unit_change_common(ifl_t *ifl, const struct iflconfig_req *req, bool route_changed,
                                   uint32_t (*set_mtu)(ifl_t *, iff_t *, uint32_t));

// The decapsulation routes a unit installs through its family's route
// requests: route data of kind 6 on the unit's list, in request order.
struct tunnel_decaps_route {
  struct rt_data tdr_data;
  struct tunnel_decaps_route *tdr_next;
};
// Op 1 adds the route of type 9 with the route flags given through nh
// (EEXIST when the unit has it), op 2 takes the unit's route or adds it,
// op 3 deletes it (EADDRNOTAVAIL when there is none); EINVAL to add without next hop, ENOMEM, and
// EOPNOTSUPP for other ops. With report, a new route and its next hop are
// told to replication. *out: the route.
int tunnel_decaps_rtrequest(struct tunnel_decaps_route **list, struct rtb *rtb, int op, uint16_t plen,
                            const void *prefix, uint32_t ifl_index, uint16_t rt_flags, rnh_t *nh, bool report,
                            rtentry_t **out);
// Deletes every route of the list from its table (panic with the text when
// a table is gone) and frees the route data.
void tunnel_decaps_remove_all(struct tunnel_decaps_route **list, const char *panic_text);

// The tunnel configuration of a unit request: the link-level address
// record {length, family 18, 1, 5 unused, type 131, name length n, address
// length 20, selector length s, name, 20-byte outer IPv4 header template,
// s - 4 bytes of kind-specific header, source table id, transport table id
// (16 bits each, host order)}.
#define TUN_LLADDR_HEAD 12
#define TUN_LLADDR_FAMILY 18
#define TUN_LLADDR_TYPE 131
#define GRE_HDR_MAX 16
struct tunnel_lladdr {
  uint8_t tl_template[TUN_IP_HDRLEN];  // checked and defaulted
  const uint8_t *tl_selector;           // s - 4 bytes of kind header
  uint8_t tl_selector_len;              // s - 4
  uint16_t tl_src_table, tl_transport_table;
};
struct gre_lladdr {
  struct tunnel_lladdr gl_tun;
  uint8_t gl_hdr[GRE_HDR_MAX];  // the GRE header to send (checksum word zero)
  uint8_t gl_hdrlen;            // 4 + 4 for each of C, K and S
  uint8_t gl_flags;             // C, K and S of byte 0
  uint8_t gl_key_present;
  uint32_t gl_key, gl_seq;      // host order
};

#define TUN_ROUTE_KIND 4
#define TUN_COOKIE_DBS 48
#define TUN_COOKIE_MAXINDEX 8191u
#define TUN_COOKIE_MASK 0x1fffu
#define TUN_PMTU_TIMEOUT 300
#define TUNOPT_TLV 176

// The shared route to one tunnel destination in one table: the route data
// of a cloned host route.
struct if_tunnel_route {
  struct rt_data tr_data;  // route, if_tunnel_rtchange, kind 4
  struct rtb *tr_rtb;
  struct if_tunnel *tr_units;  // units bound here, appended at the tail
  struct if_tunnel **tr_tailp;
  struct if_tunnel_route *tr_to_next;  // aging list, in expiry order
  struct if_tunnel_route **tr_to_prevp;
  uint32_t tr_expiry;  // uptime second the learned MTU ages out; 0 not aging
  uint32_t tr_pmtu;    // TUN_NO_MTU when none is known
  uint32_t tr_ifl_index;  // unit the route leaves by; 0 while down
  uint8_t tr_af;
  uint8_t tr_down;
};

// One forwarding-engine PIC's cookie indexes.
typedef int (*if_tunnel_cookie_cb)(int op, uint32_t *index);
struct ift_pfe_db_entry {
  struct ift db_ift;
  uint16_t db_users;  // tunnel devices on the PIC; 0 free
  uint8_t db_fpc, db_pic;
  if_tunnel_cookie_cb db_cb;  // services PICs: the allocator of indexes
};

// The tunnel section of a unit's replication record.
struct if_tunnel_section {
  uint16_t ts_encap_cookie;
  uint32_t ts_encap_ifl;
  uint16_t ts_decap_cookie;
  uint8_t ts_fpc;
  uint8_t ts_link_type;
  uint16_t ts_db_index;
  uint16_t ts_base;
  uint8_t ts_services;
};

struct if_tunnel_info_entry {
  uint32_t ie_type, ie_subtype, ie_value;
};

__BEGIN_DECLS
// Checks and defaults of an outer IPv4 header template: version 0x45 (0
// becomes it), protocol proto or other_proto (0 becomes proto), TTL 0 the
// default, no fragment field but DF, a far end of class A to C or zero;
// length, identification and checksum cleared. 0 or EINVAL. With
// other_proto TUN_TMPL_GROUP the far end must be a group (or zero) and TTL
// 0 takes the multicast default.
#define TUN_TMPL_GROUP 0xff
[[nodiscard]] int tunnel_template_check(uint8_t *t, uint8_t proto, uint8_t other_proto);
// The record's common part, its template checked as above: 0 or EINVAL.
[[nodiscard]] int tunnel_lladdr_parse(const uint8_t *rec, size_t avail, uint8_t proto, uint8_t other_proto,
                                      struct tunnel_lladdr *out);
// GRE (selector 4, 8 or 12; C or S on an engine-resident device is
// ENOPROTOOPT) and IP-IP (selector 4 only; DF forced on such a device,
// header checksum stored) records.
[[nodiscard]] int gre_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct gre_lladdr *out);
[[nodiscard]] int ipip_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct tunnel_lladdr *out);
// The GRE header of a record (its selector less the two table ids): the
// byte-0 bits kept, the key and first sequence number read, the length;
// the template checked with other_proto as tunnel_template_check takes it.
[[nodiscard]] int gre_record_parse(const uint8_t *rec, size_t avail, int pic_resident, uint8_t other_proto,
                                   uint8_t kept, struct gre_lladdr *out);
extern struct ift_pfe_db_entry ift_pfe_db[TUN_COOKIE_DBS];
extern unsigned ift_pfe_maxused;
extern struct if_tunnel_route *if_tunnel_to_list;
extern uint32_t if_tunnel_nexttime;
extern int if_tunnel_pmtu_timeout;

bool if_tunnel_services_pic(uint16_t pic_type);
struct if_tunnel_route *if_tunnel_new(struct rtb *rtb, const void *dst, uint16_t plen);
[[nodiscard]] int if_tunnel_add(struct rtb *rtb, struct if_tunnel *tun, const void *dst, uint16_t plen,
                                uint32_t *pmtu, uint8_t *down);
void if_tunnel_change(struct if_tunnel_route *tr, struct if_tunnel *tun, uint32_t *pmtu, uint8_t *down);
void if_tunnel_delete(struct if_tunnel *tun);
void if_tunnel_abort(struct if_tunnel_route *tr);
void if_tunnel_set_encap_ifl(struct if_tunnel *tun, int op, rnh_t *nh);
int if_tunnel_rtchange(struct rtb *rtb, int op, rtentry_t *rt, rnh_t *nh);
void if_tunnel_pmtu(rtentry_t *rt, uint32_t mtu);
// An ICMP too-big report (command 5) for a tunnel destination, while the
// kind's path-MTU discovery is enabled: the reported MTU, or the plateau
// below the current one when it reports 0, and never below the kind's floor.
void if_tunnel_ctlinput_pmtu(int cmd, struct sockaddr *sa, void *arg, int enabled, uint32_t floor);
void if_tunnel_timeout(struct if_tunnel_route *tr);
void if_tunnel_untimeout(struct if_tunnel_route *tr);
void if_tunnel_do_timeout(void *);

[[nodiscard]] int if_tunnel_cookie_init(ifd_t *ifd);
void if_tunnel_cookie_release(ifd_t *ifd);
[[nodiscard]] int if_tunnel_cookie_get(struct if_tunnel *tun);
void if_tunnel_cookie_free(struct if_tunnel *tun);
void if_tunnel_cookie_remove(const struct if_tunnel_section *sec);
int if_tunnel_cookie_op(int op, struct if_tunnel *tun, struct ift_pfe_db_entry *db, uint16_t *index,
                        int services);
// A unit whose creation failed after its cookies were taken: the indexes
// go back at once, as no replication record will ever return them.
void if_tunnel_cookie_giveback(struct if_tunnel *tun);
void if_tunnel_set_cookies_from_info(ifl_t *ifl, void *unused);
// The objects of a replicated request (if_replicated_obj_value) that give
// a backup the master's next-hop indexes: of a unit request (type 6) kind
// 4, slots 3 and 4 for the plain and fragment decapsulation next hops; of
// a family request (type 7) kind 5, slot 0.
#define TUN_ADDI_NH_KIND 4
#define TUN_ADDI_NH_PLAIN 3
#define TUN_ADDI_NH_FRAG 4
#define TUN_ADDI_FAMILY_NH_KIND 5
// On a backup applying a replicated unit request, the master's index of
// the unit's decapsulation next hop (object {4, 3}); 0 elsewhere. A
// request of another kind stops the system, the assertion naming the
// caller's source and line.
nh_idx_t if_tunnel_replicated_unit_nh(const char *source, int line);
void if_tunnel_cookies(ifl_t *ifl, struct if_tunnel_section *sec);
void if_tunnel_section_of(const struct if_tunnel *tun, struct if_tunnel_section *sec);
uint16_t if_tunnel_iflinfo(void *unused, ifl_t *ifl, struct if_tunnel_info_entry *entries, uint16_t index);
// The options TLV (176) of a unit request's decoded TLV list: the first
// one sets option bit 0 and counts a change when its value differs.
struct rts_msg_info;
struct ifd_devinfo_buf;
int if_tunnel_set_tlv_info(struct if_tunnel *tun, struct rts_msg_info *const *items, uint32_t count, int *changes);
void if_tunnel_process_options(struct if_tunnel *tun, uint8_t value);
// The decoded TLV list of a unit request (none: NULL and count 0), and the
// options TLV of that list applied to the unit's tunnel part.
struct iflconfig_req;
struct rts_msg_info *const *if_tunnel_req_items(const struct iflconfig_req *req, uint32_t *count);
int if_tunnel_req_options(struct if_tunnel *tun, const struct iflconfig_req *req, int *changes);
// The copy-TOS TLV (189) of a GRE unit request's list: the first one sets
// the unit's copy-TOS value; a change whose list has none resets a set
// value. Each change of the value counts in *changes.
void gre_ifl_process_tos_tlv_config(int op, ifl_t *ifl, struct rts_msg_info *const *items, uint32_t count,
                                    int *changes);
// The options TLV appended to an information reply (append form only).
int if_tunnel_get_tlv_info(struct if_tunnel *tun, struct ifd_devinfo_buf *info);
__END_DECLS

// ------------------------------------------------------------ tunnel units
// What a unit request's record resolves to: the table the source is
// chosen in, the transport table, and the endpoints (network order).
struct tunnel_unit_where {
  struct rtb *tw_src_rtb, *tw_rtb;
  struct in_addr tw_src, tw_dst;
  uint8_t tw_template[TUN_IP_HDRLEN];  // the record's, with the chosen source
  uint8_t tw_kind_flags;
};
// One kind of tunnel unit: its link type and encapsulation code, its MTU
// floor and its state callback.
struct tunnel_unit_kind {
  uint8_t tk_kind;  // TUN_KIND_*
  uint8_t tk_link_type, tk_encap;
  uint32_t tk_floor;
  if_tunnel_state_fn tk_state_cb;
};
__BEGIN_DECLS
// The tables of a record (NULL: the logical router's default table for
// both) and its endpoints: EINVAL for a missing table, EDESTADDRREQ without
// destination, EADDRNOTAVAIL without a route to it; a zero source is the
// primary address towards it.
[[nodiscard]] int tunnel_unit_resolve(const struct tunnel_lladdr *ll, uint8_t lrid, struct tunnel_unit_where *w);
// A unit of the device other than `except` between the same endpoints.
ifl_t *tunnel_unit_find(ifd_t *ifd, const ifl_t *except, struct in_addr src, struct in_addr dst);
// Makes and attaches a unit of the request with the tunnel record cfg, its
// cookies and its share of the tunnel route; everything taken is given back
// when a step fails.
[[nodiscard]] int tunnel_unit_add(ifd_t *ifd, const struct tunnel_unit_kind *kind, struct iflconfig_req *req,
                                  const struct tunnel_unit_where *w, const struct if_tunnel_cfg *cfg, ifl_t **out);
// Reconfigures a unit without families for a new record: EBUSY with
// families, EADDRINUSE when another unit has the new endpoints.
[[nodiscard]] int tunnel_unit_readdress(ifl_t *ifl, const struct tunnel_unit_kind *kind,
                                        const struct tunnel_unit_where *w, const struct if_tunnel_cfg *cfg);
// Detaches and frees a unit: EBUSY while it has families.
[[nodiscard]] int tunnel_unit_delete(ifl_t *ifl);
// The unit's MTU from the tunnel route's state: the configured MTU while
// it is down (status bit 0x1 set), else the smaller of configured and path
// MTU, at least the floor.
void tunnel_unit_state(struct if_tunnel *tun, uint32_t pmtu, int state, uint32_t floor);
// Decapsulation routes: the 20-byte key {local end, far end, protocol, 0}
// of a template; a next hop of the unit (type 8, replicated index or 0,
// output routine out) counted as a user of the table; a route of type 9
// bound to the unit; and their release (the table's last user of a
// deleted table frees it).
#define TUN_DECAPS_KEYLEN 20
#define TUN_DECAPS_ROUTE_KIND 6  // route data of a unit's decapsulation route
#define TUN_DECAPS_RTT 9
void if_tunnel_decaps_key(const uint8_t *tmpl, uint8_t proto, uint8_t key[TUN_DECAPS_KEYLEN]);
rnh_t *if_tunnel_decaps_nh(struct rtb *rtb, ifl_t *ifl, uint32_t index, uint8_t flags, rnh_output_t out);
void if_tunnel_decaps_nh_release(struct rtb *rtb, rnh_t *nh);
rtentry_t *if_tunnel_decaps_route(struct rtb *rtb, ifl_t *ifl, uint16_t plen, const uint8_t *key, rnh_t *nh);
// The same with the route attribute word the route layer keeps (rt_owner).
rtentry_t *if_tunnel_decaps_route_attr(struct rtb *rtb, ifl_t *ifl, uint16_t plen, const uint8_t *key, rnh_t *nh,
                                       uint32_t attr);
// A decapsulation next hop whose family is fam (NULL: the table's local
// IPv4 family, if_tunnel_local_family).
rnh_t *if_tunnel_decaps_nh_fam(struct rtb *rtb, ifl_t *ifl, uint32_t index, uint8_t flags, rnh_output_t out,
                               iff_t *fam);
iff_t *if_tunnel_local_family(struct rtb *rtb);
int gre_decaps_add(struct rtb *rtb, ifl_t *ifl, const uint8_t *tmpl);
void gre_decaps_delete(ifl_t *ifl);
int gre_nhinput(rnh_t *nh, struct mbuf *m, int flags);
// A local outer datagram (header length off) of protocol proto (0: the
// datagram's own) to the next hop of the decapsulation route its addresses
// match; raw IP takes it when there is none. The table is the arrival
// unit's own when that is a tunnel unit of link_type, else its IPv4
// family's. Consumed.
void if_tunnel_local_input(struct mbuf *m, int off, uint8_t proto, uint8_t link_type);
// A local PIM datagram (header length off) to the next hop of the longest
// PIM Register decapsulation route (80 to 104 bits of destination, source,
// protocol and the Register header's first four bytes) it matches; raw IP
// takes it when there is none. Consumed.
#define PIM_DECAPS_MINBITS 80
#define PIM_DECAPS_MAXBITS 104
void pim_register_local_input(struct mbuf *m, int off);
// Protocols 4, 41, 47 and 103 reach the tunnels from IPv4 input (done once).
void if_tunnel_input_register(void);
// The rewrite of a GRE next hop for families other than IPv4: op 2 on a
// unicast next hop leads with the decapsulation and encapsulation cookies;
// then the unit's outer and GRE header, its protocol type proto. Ops 1
// and 3, op 2 on another next hop and a unit without header give none (0).
// The rewrite lives in one buffer until the next call.
int gre_rnh_getrewrite(rnh_t *nh, int op, void **out, uint16_t proto);
// The next hop a unit's packets leave by: its tunnel route's, none while
// that is down or gone.
struct rnh *if_tunnel_output_nh(struct if_tunnel *tun);
// Completes and sends a chain (m_nextpkt) of packets that lead with their
// outer header (lead bytes made contiguous): total length, identification
// unless DF, TOS when set_tos, protocol, then fill for what follows the
// outer header, then the header checksum. After one packet fails the rest
// are dropped; each drop and refusal counts an output error of the device.
// Consumed; the last packet's result (EHOSTUNREACH without next hop).
int if_tunnel_output(struct if_tunnel *tun, struct mbuf *m, unsigned lead, uint8_t proto, int set_tos, uint8_t tos,
                     void (*fill)(struct if_tunnel *tun, uint8_t *after_ip, struct mbuf *m, void *arg), void *arg);
// The same through a next hop the caller looked up (none: EHOSTUNREACH).
int if_tunnel_send(struct if_tunnel *tun, struct rnh *nh, struct mbuf *m, unsigned lead, uint8_t proto, int set_tos,
                   uint8_t tos, void (*fill)(struct if_tunnel *tun, uint8_t *lead_bytes, struct mbuf *m, void *arg),
                   void *arg);
int gre_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int ipip_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
void gre_rtchange(struct if_tunnel *tun, uint32_t mtu, int state);
void ipip_rtchange(struct if_tunnel *tun, uint32_t mtu, int state);
__END_DECLS

// ------------------------------------------------------------ tunnel devices
// What sets one kind of tunnel device apart.
struct tunnel_dev_kind {
  uint8_t tdk_link;           // link and media type
  uint8_t tdk_before;         // the byte before the interface type
  uint8_t tdk_keep_pic_type;  // interface type 108 of an engine PIC kept
  int (*tdk_ifdconfig)(ifd_t *ifd, int op, struct ifdconfig_req *req);
  int (*tdk_iflconfig)(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
  int (*tdk_iffconfig)(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
  int (*tdk_iffinfo)(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
  int (*tdk_iflinfo)(ifl_t *ifl, void *buf);  // the unit information operation
  uint8_t tdk_flags_as_given;                 // the device flags are stored without 0x10
  // What a device add keeps of the request's flags, what a change compares
  // and what it takes (each on the master, then on a backup engine).
  uint32_t tdk_add_mask[2];
  uint32_t tdk_cmp_mask[2];
  uint32_t tdk_take_mask[2];
  uint8_t tdk_unit_hook;  // the engines' unit configuration runs on the kind's PIC devices
  // The peer update of a PIC device (its ops' ifdupdate).
  int (*tdk_ifd_update)(ifd_t *ifd, struct pfe_peer *peer, int op);
  uint8_t tdk_unit_sched;  // a device change takes a per-unit-scheduler request
};
// Masks of the GRE and IP-IP devices; the other kinds give their own.
#define TUN_DEV_ADD_MASKS {0x8c06u, 0x8c0fu}
#define TUN_DEV_CMP_MASKS {0xe6808f06u, 0xe6838f0fu}
#define TUN_DEV_TAKE_MASKS {0xe6808c06u, 0xe6838c0fu}
#define TUN_IFTYPE 131
#define TUN_IFTYPE_PIC 108
#define TUN_DEFAULT_SPEED 800000000ull
__BEGIN_DECLS
// A kind's static device, off the engines: attached under its name with
// flags 0 and all-ones speed, and the kind's device adds by prefix
// registered; the attach's error.
struct ifd_add_entry;
[[nodiscard]] int tunnel_static_device(ifd_t *dev, const struct tunnel_dev_kind *kind, const char *name,
                                       uint16_t index, uint32_t gennum, struct ifd_add_entry *adds);
// Peer updates of tunnel devices: both check that they have a device and a
// peer (a panic otherwise); the first sends the device's class of service.
int tunnel_ifd_update_cos(ifd_t *ifd, struct pfe_peer *peer);
int tunnel_ifd_update_check(ifd_t *ifd, struct pfe_peer *peer);
int gre_ifd_update(ifd_t *ifd, struct pfe_peer *peer, int op);
int ipip_ifd_update(ifd_t *ifd, struct pfe_peer *peer, int op);
// Names, types and attaches a tunnel device.
[[nodiscard]] int tunnel_dev_attach(ifd_t *ifd, const struct tunnel_dev_kind *kind, unsigned namelen,
                                    const char *name, uint16_t flags, uint64_t speed);
// Device add (a PIC record with a port type required), change and delete
// (EOPNOTSUPP for a device off the engines, EBUSY while it has units).
[[nodiscard]] int tunnel_ifdconf(const struct tunnel_dev_kind *kind, ifd_t *ifd, int op, unsigned namelen,
                                 const char *name, struct ifdconfig_req *req, ifd_t **out);
int gre_ifdconf(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out);
int gre_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int ipip_ifdconf(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out);
int ipip_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
// A family's information: the index of its decapsulation route's next hop
// as object {5, 0, index} (not on delete); no generic bytes.
int ipip_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
// A unit's information for an append request (not on delete): IP-IP the
// options TLV and the cookie objects; GRE also the copy-TOS TLV and the
// objects {4, 3} and {4, 4} naming the next hops of its decapsulation
// routes (three-tuple or non-fragment, fragment). 0 or ENOMEM.
#define GRE_TOS_TLV 189
int ipip_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
int gre_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
int gre_tunnel_get_idl_tlv_info(ifl_t *ifl, struct ifd_devinfo_buf *info);
struct module;
int if_gre_modevent(struct module *mod, int event, void *arg);
int if_ipip_modevent(struct module *mod, int event, void *arg);
void gre_initialize(void);
void ipip_initialize(void);
extern ifd_t gre_device, ipip_device;
__END_DECLS
