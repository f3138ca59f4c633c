// Fuzz target for the routing socket's request path.
//
// Input: byte 0 is a selector: bit 0 sends the rest as an encoded message
// (an envelope with the TLV or IDR magic, by bit 1, is put in front unless
// the rest already starts with one), otherwise as a legacy message; bits
// 2-7 pick where the chain is cut into two buffers. Each input goes to a
// fresh privileged control block (statistics on) on one socket, the
// replies are read and the block is detached. No panic or sanitizer report; a request the
// dispatcher or a handler refuses leaves the kernel's memory and mbuf
// counts as they were; no reply byte comes from memory the kernel never
// wrote (the allocator's 0xa5 fill is never seen in a reply to an input
// that has no such byte itself). Before that the same request goes to a
// block without the superuser's rights: once its replies are read and it
// is detached, nothing it could reach has changed (the change queue, the
// interface and route tables of the fixture, the control blocks, the
// kernel's routing-socket statistics, the memory of every malloc type, the
// mbufs in use).
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of each, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "fuzz_replay.h"
#include "idl/commit_idl.h"
#include "idl/gencfg_idl.h"
#include "idl/ifmsg_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/ifvc_idl.h"
#include "idl/sockaddr_idl.h"
#include "idl/stats_idl.h"
#include "idl/ksync_idl.h"
#include "idl/mgr_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/rtopt_idl.h"
#include "net/dfw_store.h"
#include "net/nh_composite.h"
#include "net/rt_nexthop.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "idl/sample_idl.h"
#include "idl/filter_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_gencfg.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "netrtsock/rts_mcast.h"
#include "net/if_pic.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "netrtsock/rtsock_dulvo_msg.h"
#include "netrtsock/rtsock_fagg_msg.h"
#include "netrtsock/rtsock_fc_msg.h"
#include "netrtsock/rtsock_l2tp_msg.h"
#include "netrtsock/rtsock_monitor_msg.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "netrtsock/rtsock_sample_msg.h"
#include "netrtsock/rtsock_stp.h"
#include "netrtsock/rtsock_ksdb.h"
#include "netrtsock/rtsock_mesh.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_bulk.h"
#include "netpfe/bulkstats.h"
#include "netpfe/pfe_aggr.h"
#include "netpfe/pfe_cp.h"
#include "netpfe/pfe_monitor.h"
#include "netpfe/pfestat.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_rtb.h"
#include "netrtsock/qrv_caps.h"
#include "idl/bridge_idl.h"
#include "idl/bdopt_idl.h"
#include "net/route_table.h"
#include "net/if_session.h"
#include "idl/ksdb_idl.h"
#include "idl/ksdbsvc_idl.h"
#include "idl/l2_idl.h"
#include "netrtsock/rtsock_pfeinfo.h"
#include "netrtsock/rtsock_pkcs_msg.h"
#include "netrtsock/rtsock_sadb.h"
#include "netrtsock/rtsock_ntbl.h"
#include "kmem_hooks.h"
#include "netrtsock/rts_filter.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_var.h"
#include "kernel_names.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

extern "C" {
void rts_dfw_msg_init(void *);
extern struct protosw routesw[];
int rtsm_spares(void);
void rts_filter_kern_init(void *);
int __wrap_halvern_printf(const char *, ...) { return 0; }
// The bulk-statistics thread is not started: each input drains its queue.
int __wrap_kthread_create(void (*)(void *), void *, struct proc **, int, int, const char *, ...) { return 0; }
// No thread to sleep on and no engine that answers: a question that waits
// for the engines sleeps out its time at once.
struct pfestat_req;
int __wrap_pfestat_req_sleep(struct pfestat_req *, int) { return EWOULDBLOCK; }
}

namespace {

// No engine answers: a question that did not wait times out as the clock
// runs past its life.
void engine_questions_time_out() {
  if (pfestat_stats.in_table == 0) return;
  ticks += pfestat_timo_lifetime * hz + 1;
  softclock(nullptr);
}

struct socket so;
uint32_t refused, answered;

// A small interface hierarchy for the interface messages to name: the
// .local. device, device 5 ("ge-0/0/0") and its unit 70, and the flow
// collector's device 6 ("cp-1/0/0").
ifd_t dev5, dev6;
ifl_t unit70;
// A VPLS routing instance's table and the bridge domains' one.
struct rtb mg_table;
// The bridge domains' instance, in the VPLS family's table record.
struct vpls_table bd_record;
struct rtb &bd_table = bd_record.vt_rtb;

void interfaces_start() {
  patricia_root_init(&ifd_root, 1, IFD_NAMELEN, 0);
  ift_init(&ifdevtable, 1, 1);
  strcpy(ifd_local.ifd_name, ".local.");
  ifd_local.ifd_flags = IFDF_INTERNAL;
  (void)ift_insert(&ifdevtable, &ifd_local, 0);
  ifd_add(&ifd_local);
  // The per-family tables the interface layer's start makes.
  for (unsigned af = 0; af < IF_NAF; af++) {
    iftable[af] = itable32_create(0, 0);
    rt_table_if[af] = itable32_create(0, 0);
    itable32_set_packed(rt_table_if[af], 1);
  }
  strcpy(dev5.ifd_name, "ge-0/0/0");
  dev5.ifd_index = 5;
  (void)ift_insert(&ifdevtable, &dev5, 5);
  ifd_add(&dev5);
  unit70.ifl_index = 70;
  ifl_add(&dev5, &unit70);
  uint32_t index = 70;
  (void)itable32_insert(iftable[0], &unit70, &index);
  strcpy(dev6.ifd_name, "cp-1/0/0");
  dev6.ifd_index = 6;
  (void)ift_insert(&ifdevtable, &dev6, 6);
  ifd_add(&dev6);
}

[[noreturn]] void die(const char *what, const uint8_t *d, size_t n) {
  fprintf(stderr, "rtsock_msg_fuzz: %s; input:", what);
  for (size_t i = 0; i < n; i++) fprintf(stderr, "%02x", d[i]);
  fprintf(stderr, "\n");
  abort();
}

void start() {
  static bool done;
  if (done) return;
  done = true;
  // Questions to the engines that do not wait take pool callouts; a kernel
  // without start-up parameters sizes no pool. The wheel is made now (the
  // clock's first run makes it), not inside a request whose memory is counted.
  if (callwheel == nullptr && ncallout == 0) ncallout = 64;
  softclock(nullptr);
  mbuf_zones_start();
  if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
  mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
  so.so_proto = routesw;
  so.so_type = SOCK_SEQPACKET;
  so.so_count = 1;
  so.so_rcv.sb_hiwat = RTS_RECVSPACE;
  so.so_rcv.sb_mbmax = 8 * RTS_RECVSPACE;
  so.so_lrid = 255;
  rts_init();
  rts_filter_kern_init(nullptr);
  // The change queue with the kinds the requests create.
  rts_ifstate_init(50, 4);
  rts_ntbl_ifstate_init(nullptr);
  rts_gencfg_init(nullptr);
  rts_gencfg_ifstate_init(nullptr);
  rts_cos_ifstate_init(nullptr);
  rts_cos_msg_init(nullptr);
  rts_dfw_ifstate_init(nullptr);
  rts_dfw_msg_init(nullptr);
  dfw_init();  // the filter store, as the interface layer's start makes it
  rts_dulvo_cfg_ifstate_init(nullptr);
  rts_dulvo_msg_init(nullptr);
  rts_cp_ifstate_init(nullptr);
  rts_cp_msg_init(nullptr);
  rts_cp_stats_msg_init(nullptr);
  rts_aggr_ifstate_init(nullptr);
  rts_aggr_msg_init(nullptr);
  rts_aggr_init();  // the aggregators' tables, which their first request makes
  // The query tables of the cards and engines, which their first query
  // makes (an unprivileged query may take a slot before it is refused).
  struct {
    int (*take)(int *);
    void (*give)(int, int);
  } const query_tables[] = {{cp_query_alloc, cp_query_free}, {mon_query_alloc, mon_query_free},
                            {aggr_query_alloc, aggr_query_free}};
  for (const auto &t : query_tables) {
    int slot;
    if (t.take(&slot) == 0) t.give(slot, 0);
  }
  rts_l2tp_ifstate_init(nullptr);
  rts_l2tp_msg_init(nullptr);
  rts_sample_ifstate_init(nullptr);
  rts_sample_msg_init(nullptr);
  rts_monitor_ifstate_init(nullptr);
  rts_monitor_msg_init(nullptr);
  rts_pic_ifstate_init(nullptr);
  rts_pic_msg_init(nullptr);
  rts_stp_ifstate_init(nullptr);
  rts_stp_msg_init(nullptr);
  rts_ksdb_ifstate_init(nullptr);
  rts_ksdb_msg_init(nullptr);
  rts_mesh_group_ifstate_init(nullptr);
  rts_mesh_group_msg_init(nullptr);
  // A VPLS routing instance's table for the mesh groups.
  mg_table.rtb_af = 25;
  mg_table.rtb_id = 7;
  mg_table.rtb_seqno = 1;
  (void)rt_ift_insert(&rt_table_list[25], &mg_table, 7);
  rts_bd_ifstate_init(nullptr);
  rts_bd_msg_init(nullptr);
  // The bridge domains' routing instance.
  bd_table.rtb_af = 50;
  bd_table.rtb_id = 7;
  (void)rt_ift_insert(&rt_table_list[50], &bd_table, 7);
  rts_ifbd_ifstate_init(nullptr);
  rts_ifbd_msg_init(nullptr);
  rts_bulkstats_msg_init(nullptr);
  // Unit 70's VPLS family, and bridge domain 12 that its bindings name.
  struct vpls_iff_aux fam = {};
  fam.ifl = 70;
  fam.setting1 = 100;
  fam.stp_index = 4;
  (void)vpls_iff_aux_add(&fam);
  bridge_domain_init_index(nullptr);
  vpls_rtb_of(&bd_table)->vrtb_flags |= VRTB_F_BD;
  {
    struct bd_params p = {};
    struct bridge_domain *bd12 = nullptr;
    qrv_cap_p->replica = 1;
    (void)bd_alloc_index(12, "bd-12", 7, &p, &bd12);
    qrv_cap_p->replica = 0;
  }
  if (ksdb_client_session_table == nullptr) ksdb_init();
  if (qrv_router_max_fpc_slots == 0) qrv_router_max_fpc_slots = 16;
  if (pic_table == nullptr) pic_table_init();
  rts_ipsec_ifstate_init(nullptr);
  rts_sadb_msg_init(nullptr);
  rts_pkcs_msg_init(nullptr);
  rts_pfeinfo_msg_init(nullptr);
  interfaces_start();
  dev5.ifd_cos_max_sched = 4;
  // The next-hop index space the next-hop and composite requests name.
  if_nh_tables_init(320, 192);
}

// A fresh block, as attach leaves it for the superuser or for anybody
// else, with its statistics on (so that statistics requests are answered
// and every request is counted).
struct rtcb *attach(bool priv) {
  auto *rp = static_cast<struct rtcb *>(kern_malloc(sizeof(struct rtcb), M_PCB, M_WAITOK | M_ZERO));
  rp->rtcb_stats = static_cast<rts_stats_t *>(kern_malloc(sizeof(rts_stats_t), M_IFSTAT, M_WAITOK | M_ZERO));
  rp->rtcb_socket = &so;
  rp->rtcb_rtsid = 3;
  rp->rtcb_slave_perms = RTS_SLAVE_PERMS_DEFAULT;
  rp->rtcb_master_perms = RTS_MASTER_PERMS_DEFAULT;
  rp->rtcb_flags = priv ? RTCB_F_PRIV : 0;
  rtcb_list_t::of(routecb_list).insert_tail(rp);
  so.so_pcb = rp;
  return rp;
}

// The protocol's own detach: everything the block took goes back.
void detach() {
  if (routesw[0].pr_usrreqs->pru_detach(&so) != 0) die("detach", nullptr, 0);
}

struct mbuf *chain_of(const std::vector<uint8_t> &b, size_t cut) {
  struct mbuf *head = m_gethead(M_WAITOK, MT_DATA);
  head->m_len = 0;
  head->m_pkthdr.len = 0;
  if (!b.empty() && m_append(head, static_cast<int>(cut), b.data()) != 1) die("append", b.data(), b.size());
  if (cut < b.size()) {
    struct mbuf *tail = m_getm(nullptr, static_cast<int>(b.size() - cut), M_WAITOK, MT_DATA);
    struct mbuf *t = tail;
    size_t off = cut;
    for (; t != nullptr; t = t->m_next) {
      int n = static_cast<int>(std::min<size_t>(b.size() - off, static_cast<size_t>(m_trailingspace(t))));
      memcpy(t->m_data + t->m_len, b.data() + off, static_cast<size_t>(n));
      t->m_len += n;
      off += static_cast<size_t>(n);
    }
    struct mbuf *last = head;
    while (last->m_next != nullptr) last = last->m_next;
    last->m_next = tail;
  }
  head->m_pkthdr.len = static_cast<int>(b.size());
  return head;
}

struct counts {
  uint32_t mbufs, clusters;
  int64_t pcb, ifstat, temp, rtsmsg, rtable;
  int spares;
  bool operator==(const counts &) const = default;
};
counts now() {
  return {mbstat.ms_mbufs,          mbstat.ms_clusters,       kmem::blocks(M_PCB),  kmem::blocks(M_IFSTAT),
          kmem::blocks(M_TEMP),     kmem::blocks(M_RTSMSG),   kmem::blocks(M_RTABLE), rtsm_spares()};
}

// Everything a request of a block without the superuser's rights could
// change, taken whole.
struct change_record {
  const struct rts_ifstate *rec;
  uint64_t add, chg, del;
  uint16_t refs, child_refs;
  bool operator==(const change_record &) const = default;
};
struct reachable {
  std::vector<kmem::holding> memory;
  uint32_t mbufs, clusters;
  int spares;
  std::vector<change_record> queue;
  std::vector<const struct rtcb *> blocks;
  uint32_t global_stats[3];
  uint32_t ifs_with, ifs_without;
  std::vector<uint8_t> fixture;  // the interfaces' and tables' records
  bool operator==(const reachable &) const = default;
};

template <typename T>
void bytes_of(std::vector<uint8_t> &out, const T &v) {
  auto *p = reinterpret_cast<const uint8_t *>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

reachable everything() {
  reachable r{kmem::holdings(), mbstat.ms_mbufs, mbstat.ms_clusters, rtsm_spares(), {}, {}, {}, rts_ifs_stats.with_object,
              rts_ifs_stats.without_object, {}};
  for (const struct rts_ifstate *i = rts_ifstate_head; i != nullptr; i = i->rts_ifs_next)
    r.queue.push_back({i, i->rts_ifs_add, i->rts_ifs_chg, i->rts_ifs_del, i->rts_ifs_refcnt, i->rts_ifs_child_refcnt});
  for (struct rtcb *rp : iterate(rtcb_list_t::of(routecb_list))) r.blocks.push_back(rp);
  memcpy(r.global_stats, rts_global_stats, sizeof r.global_stats);
  bytes_of(r.fixture, ifd_local);
  bytes_of(r.fixture, dev5);
  bytes_of(r.fixture, dev6);
  bytes_of(r.fixture, unit70);
  bytes_of(r.fixture, mg_table);
  bytes_of(r.fixture, bd_record);
  return r;
}

// What a refused request may leave: spares kept, and the mbufs parked there.
void forgive_spares(uint32_t &mbufs, uint32_t &clusters, int &spares, int spares_before) {
  mbufs -= static_cast<uint32_t>(spares - spares_before);
  clusters -= static_cast<uint32_t>(spares - spares_before);
  spares = spares_before;
}

// The request on a block without the superuser's rights.
void run_unprivileged(const std::vector<uint8_t> &msg, size_t cut, const uint8_t *data, size_t size) {
  sbflush(&so.so_rcv);
  reachable before = everything();
  attach(false);
  (void)rts_output(chain_of(msg, cut), &so);
  bulkstats_drain();
  engine_questions_time_out();
  sbflush(&so.so_rcv);
  detach();
  reachable after = everything();
  forgive_spares(after.mbufs, after.clusters, after.spares, before.spares);
  if (after == before) return;
  const char *what = after.queue != before.queue                 ? "the change queue"
                     : after.blocks != before.blocks             ? "the control blocks"
                     : after.fixture != before.fixture           ? "the interfaces or route tables"
                     : memcmp(after.global_stats, before.global_stats, sizeof before.global_stats) != 0 ||
                             after.ifs_with != before.ifs_with || after.ifs_without != before.ifs_without
                         ? "the statistics"
                     : after.mbufs != before.mbufs || after.clusters != before.clusters ? "the mbufs in use"
                                                                                        : "malloc memory";
  if (after.memory != before.memory)
    for (const kmem::holding &a : after.memory) {
      int64_t blocks = 0;
      for (const kmem::holding &b : before.memory)
        if (b.type == a.type) blocks = b.blocks;
      if (a.blocks != blocks) fprintf(stderr, "rtsock_msg_fuzz: %s %+lld blocks\n", a.type->short_name,
                                      static_cast<long long>(a.blocks - blocks));
    }
  fprintf(stderr, "rtsock_msg_fuzz: %s changed\n", what);
  die("a request without the superuser's rights changed the kernel", data, size);
}

void run(const uint8_t *data, size_t size) {
  start();
  if (size < 1) return;
  const uint8_t sel = data[0];
  std::vector<uint8_t> msg(data + 1, data + size);
  if (sel & 1) {
    uint32_t magic = (sel & 2) ? RTS_IDL_MAGIC_IDR : RTS_IDL_MAGIC_TLV, first = 0;
    if (msg.size() >= 4) memcpy(&first, msg.data(), 4);
    if (first != RTS_IDL_MAGIC_TLV && first != RTS_IDL_MAGIC_IDR) {
      uint8_t env[12];
      uint32_t len = static_cast<uint32_t>(msg.size()), type = 0;
      memcpy(env, &magic, 4);
      memcpy(env + 4, &len, 4);
      memcpy(env + 8, &type, 4);
      msg.insert(msg.begin(), env, env + 12);
    }
  }
  if (msg.empty()) return;
  const size_t cut = std::min(msg.size(), static_cast<size_t>(1 + (sel >> 2) * 37));
  run_unprivileged(msg, cut, data, size);
  attach(true);
  sbflush(&so.so_rcv);
  counts before = now();
  int error = rts_output(chain_of(msg, cut), &so);
  bulkstats_drain();
  engine_questions_time_out();
  if (error > 0) {
    refused++;
    // Spares may only have been kept, mbufs only parked there.
    counts after = now();
    forgive_spares(after.mbufs, after.clusters, after.spares, before.spares);
    if (!(after == before)) die("a refused request changed the kernel's memory", data, size);
  }
  bool input_has_fill = false;
  for (uint8_t c : msg) input_has_fill |= c == 0xa5;
  for (struct mbuf *rec = so.so_rcv.sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
    answered++;
    int run = 0;
    for (struct mbuf *m = rec; m != nullptr; m = m->m_next)
      for (int i = 0; i < m->m_len; i++) {
        run = m->m_data[i] == 0xa5 ? run + 1 : 0;
        if (run >= 4 && !input_has_fill) die("a reply holds unwritten kernel memory", data, size);
      }
  }
  sbflush(&so.so_rcv);
  detach();
}

std::vector<uint8_t> legacy(uint8_t type, uint8_t op, uint8_t version, uint32_t len) {
  std::vector<uint8_t> b(len, 0);
  b[4] = version;
  b[5] = type;
  b[6] = op;
  memcpy(&b[8], &len, 4);
  return b;
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> out;
  auto add = [&](uint8_t sel, std::vector<uint8_t> b) {
    b.insert(b.begin(), sel);
    out.push_back(b);
  };
  // The statistics request: start, get, clear, stop.
  for (uint8_t op : {1, 4, 6, 3}) {
    auto b = legacy(26, op, 97, 432);
    b[20] = 32;
    b[23] = 26;
    b[24] = 400 & 0xff;
    b[25] = 400 >> 8;
    add(static_cast<uint8_t>(op == 4 ? 0x40 : 0), b);
  }
  add(0, legacy(9, 1, 0, 24));
  // Opaque messages: a kernel subtype, an engine query, a platform event.
  for (uint8_t subtype : {10, 5}) {
    auto b = legacy(79, 1, 96, 40);
    b[20] = 32;
    b[23] = subtype;
    b[28] = 6;
    b[32] = 7;
    add(0, b);
  }
  add(0, legacy(80, 1, 96, 32));
  add(0, legacy(30, 1, 96, 2049));
  // Interface statistics, alarms, device types and MAC requests naming
  // device 5, unit 70 or the device by name.
  auto put16 = [](std::vector<uint8_t> &b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); };
  auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
  for (uint8_t op : {4, 6}) {
    auto b = legacy(15, op, 97, 52);
    b[20] = 52;
    put16(b, 26, 5);
    add(0, b);
    b = legacy(16, op, 98, 68);
    b[20] = 68;
    put32(b, 32, 70);
    add(0, b);
  }
  {
    auto b = legacy(15, 4, 97, 64);
    b[20] = 52;
    b[31] = 9;
    memcpy(&b[52], "ge-0/0/0", 9);
    put16(b, 46, 0x401);
    put16(b, 48, 3);
    add(0x40, b);
    b = legacy(70, 4, 98, 48);
    b[20] = 48;
    put32(b, 32, 70);
    b[38] = 2;
    b[41] = 50;
    add(0, b);
    b = legacy(20, 4, 99, 48);
    b[20] = 48;
    put16(b, 24, 5);
    add(0, b);
    b = legacy(17, 5, 97, 28);
    b[20] = 24;
    b[23] = 4;
    memcpy(&b[24], "tst", 4);
    add(0, b);
    b = legacy(51, 4, 99, 64);
    b[20] = 64;
    put16(b, 32, 5);
    put16(b, 46, 0x401);
    put32(b, 48, 3);
    add(0, b);
    b = legacy(51, 6, 99, 76);
    b[20] = 64;
    b[29] = 9;
    memcpy(&b[64], "ge-0/0/0", 9);
    add(0, b);
    b = legacy(52, 4, 99, 352);
    b[20] = 352 & 0xff;
    b[21] = 352 >> 8;
    put32(b, 28, 70);
    add(0x80, b);
  }
  // Class of service: a table bound to unit 70 in one add, the code of
  // type 5, rewrites, fragmentation maps, drop profiles (one the engines
  // answer), the fabric table, the global container, policers, shapers,
  // policies of the unit and of the fabric, and the information clear.
  for (uint8_t op : {1, 4, 5, 2, 3}) {
    auto b = legacy(34, op, 96, 52);
    b[20] = 44;
    put32(b, 28, 70);
    put16(b, 32, 8);
    put16(b, 34, 2);
    put16(b, 40, 2);
    put16(b, 42, 8);
    add(0, b);
    b = legacy(34, op, 96, 48);
    b[20] = 44;
    put32(b, 28, 70);
    put16(b, 34, 5);
    put16(b, 40, 1);
    put16(b, 42, 4);
    put16(b, 44, 0x2e);
    add(0, b);
    b = legacy(37, op, 97, 58);
    b[20] = 48;
    put32(b, 28, 70);
    put16(b, 32, 4);
    put16(b, 34, 3);
    put16(b, 36, 2);
    put16(b, 42, 1);
    put16(b, 44, 10);
    add(0, b);
    b = legacy(71, op, 96, 68);
    b[20] = 48;
    put32(b, 28, 70);
    put32(b, 32, 6);
    put32(b, 36, 1);
    put32(b, 44, 20);
    add(0, b);
    for (uint16_t profile : {7, 1000}) {
      b = legacy(36, op, 96, 44);
      b[20] = 40;
      put16(b, 28, profile);
      put16(b, 30, 2);
      put16(b, 32, 4);
      add(0, b);
    }
    b = legacy(32, op, 96, 36);
    b[20] = 32;
    put16(b, 28, 1);
    put16(b, 30, 4);
    add(0, b);
    b = legacy(55, op, 96, 48);
    b[20] = 36;
    put32(b, 28, 12);
    put16(b, 36, 1);
    add(0, b);
    for (uint8_t type : {38, 39}) {
      b = legacy(type, op, 96, 40);
      b[20] = 40;
      put32(b, 28, 70);
      put32(b, 32, 1000);
      add(0, b);
    }
    for (uint32_t st : {0u, 1u, 2u}) {
      b = legacy(35, op, 97, 148 + 56);
      b[20] = 148;
      put32(b, 28, 6);
      put32(b, 36, 0xffffffffu);
      put32(b, 40, st == 2 ? 0xffffffffu : 70);
      put32(b, 44, 0xffffffffu);
      put32(b, 48, st);
      put32(b, 128, 1);
      put32(b, 136, 56);
      put16(b, 148 + 34, 7);
      add(0x80, b);
    }
  }
  for (uint8_t op : {4, 3}) {
    auto b = legacy(31, op, 96, 28);
    b[20] = 28;
    add(0, b);
  }
  // An encoded type-0 message, both forms (the bytes after the envelope
  // are the header record the codecs expect).
  std::vector<uint8_t> hdr(40, 0);
  hdr[4] = 96;
  hdr[6] = 4;
  add(1, hdr);
  add(3, hdr);
  // Encoded requests whose records are typed: synchronisation (change,
  // connect, get) and commit proposals (attach, move, detach all).
  auto encoded = [&](uint32_t type, void *rec) {
    struct rts_msg msg = {};
    msg.type = type;
    msg.u.ptr = rec;
    std::vector<uint8_t> b(4096);
    b.resize(idr_encode_rts_msg_0(&msg, b.data(), static_cast<uint32_t>(b.size())));
    add(static_cast<uint8_t>(1 | (b.size() > 200 ? 0x80 : 0)), b);
  };
  // Forwarding-queue statistics of slots 1 and 2, engine 0, and a fresh refresh.
  for (uint16_t flags : {0, 2}) {
    struct rt_cos_fqstats_msg q = {};
    q.hdr.version = 97;
    q.hdr.type = 33;
    q.hdr.op = 4;
    q.slot1 = 1;
    q.slot2 = 2;
    q.word6 = flags;
    encoded(33, &q);
  }
  for (auto [op, flags] : {std::pair<int, int>{2, 0}, {2, 1}, {2, 4}, {4, 0}}) {
    struct ksync_msg k = {};
    k.hdr.version = 98;
    k.hdr.type = 69;
    k.hdr.op = static_cast<uint8_t>(op);
    k.flags = static_cast<uint16_t>(flags);
    k.seqno = flags ? 0 : 0x10002;
    encoded(69, &k);
  }
  // Name-table requests: add with a name and data, get, get-next by name,
  // delete by index.
  for (int op : {1, 4, 5, 3}) {
    static uint8_t name[] = "gold", data[] = {1, 2, 3};
    struct ntbl_msg n = {};
    n.hdr.version = 97;
    n.hdr.type = 28;
    n.hdr.op = static_cast<uint8_t>(op);
    n.tbl = 1;
    n.idx = static_cast<uint16_t>(op == 3 ? 129 : 0);
    if (op != 3) {
      n.name = name;
      n.name_len = sizeof name;
    }
    if (op == 1) {
      n.data = data;
      n.data_len = sizeof data;
    }
    encoded(28, &n);
  }
  // Next-hop statistics: by index with each source, and a list detail of
  // two members.
  for (uint8_t mode : {1, 3, 0x13}) {
    struct rnhs_msg r = {};
    r.hdr.version = 99;
    r.hdr.type = 21;
    r.hdr.op = 4;
    r.nh.idx = 300;
    r.req_flags = mode;
    r.af = 2;
    r.type = 2;
    encoded(21, &r);
  }
  {
    static struct rnhlist_info members[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
      members[i].len = 108;
      members[i].type = 2;
      members[i].nh.idx = 300 + i;
    }
    struct rnhs_msg r = {};
    r.hdr.version = 99;
    r.hdr.type = 21;
    r.hdr.op = 4;
    r.req_flags = 1;
    r.af = 2;
    r.type = 3;
    r.info.type = 3;
    r.info.u.rnh_info_unilist.members = members;
    r.info.u.rnh_info_unilist.members_count = 2;
    r.rnhs_f12 = 216;
    encoded(21, &r);
  }
  for (int op : {1, 2, 7}) {
    struct rts_commit_msg c = {};
    c.hdr.version = 97;
    c.hdr.type = 49;
    c.hdr.op = static_cast<uint8_t>(op);
    c.hdr.msglen = 1928;
    c.peer_type = 1;
    c.peer_index = 2;
    c.commit_seq = 0x10003;
    c.flags = static_cast<uint8_t>(op == 2 ? 3 : 8);
    encoded(49, &c);
  }
  // Generic configuration: a keyed blob added, one depending on it, get,
  // get-next within the major type, change-and-get, delete; and the
  // statistics request for it.
  for (auto [op, flags] : {std::pair<int, uint32_t>{1, 0x002}, {1, 0x007}, {4, 0x002}, {5, 0x102}, {9, 0x202},
                           {3, 0x002}}) {
    static uint8_t key[] = {'c', 'f', 'g'}, blob[] = {9, 8, 7, 6, 5};
    static uint8_t depkey[] = {'c', 'f', 'g'};
    static struct gencfg_depinfo dep = {0x22, 39, 10, 1, 0, depkey, sizeof depkey};
    static struct gencfg_peerinfo ifs[] = {{5, 1}, {2, 16}};
    struct gencfg_msg g = {};
    g.hdr.version = 101;
    g.hdr.type = 72;
    g.hdr.op = static_cast<uint8_t>(op);
    g.major = 10;
    g.minor = 1;
    g.flags = flags;
    g.key = key;
    g.key_len = sizeof key;
    g.blob = blob;
    g.blob_len = sizeof blob;
    if (flags & 4) {
      g.deps = &dep;
      g.deps_count = 1;
    }
    g.peers = ifs;
    g.peers_count = 2;
    encoded(72, &g);
  }
  // Device messages naming device 5 or a name: get, get-next, a change
  // the device cannot take, an add of a name no device type owns (60
  // characters and more), and generic infos of each kind.
  {
    static uint8_t name5[] = "ge-0/0/0", info_data[] = {1, 2, 3, 4, 5, 6, 7, 8};
    static uint8_t long_name[64];
    memset(long_name, 'x', sizeof long_name);
    static struct ifmedia media = {};
    static struct rts_msg_info generic = {};
    static struct rts_msg_info *infos[] = {&generic};
    generic.type = 0x70000ff;
    generic.u.iftlv_generic.data = info_data;
    generic.u.iftlv_generic.data_len = sizeof info_data;
    struct {
      int op;
      bool by_name, long_add, info;
      uint8_t tag;
    } devs[] = {{4, false, false, false, 0}, {5, false, false, false, 0}, {4, true, false, false, 0},
                {9, false, false, true, 1},  {2, false, false, true, 255}, {8, false, true, false, 0},
                {3, false, false, false, 0}};
    for (const auto &d : devs) {
      struct ifdev_msg m = {};
      m.hdr.version = 103;
      m.hdr.type = 5;
      m.hdr.op = static_cast<uint8_t>(d.op);
      m.hdr.seqno = 0x505;
      m.index = d.by_name || d.long_add ? 0 : 5;
      if (d.by_name) {
        m.name = name5;
        m.name_len = sizeof name5;
      }
      if (d.long_add) {
        m.name = long_name;
        m.name_len = sizeof long_name;
      }
      m.media = &media;
      m.media_count = 1;
      m.info_tag = d.tag;
      if (d.info) {
        m.hdr.info = infos;
        m.hdr.info_count = 1;
      }
      encoded(5, &m);
    }
  }
  // Unit messages naming unit 70: get, get-next, and adds whose address
  // is empty or whose settings are shorter than the two words the layers
  // read.
  {
    static uint8_t name5[] = "ge-0/0/0", settings[8] = {}, empty_sa[16] = {0, 2};
    static struct sockaddr_idl empty_addr = {};
    empty_addr.addr = reinterpret_cast<struct sockaddr *>(empty_sa);
    struct {
      int op;
      uint32_t index, settings_len;
      bool empty;
    } units[] = {{4, 70, 8, false}, {5, 0, 0, false}, {8, 71, 0, true}, {1, 71, 4, false}, {9, 70, 8, false}};
    for (const auto &u : units) {
      struct ifl_msg m = {};
      m.hdr.version = 103;
      m.hdr.type = 6;
      m.hdr.op = static_cast<uint8_t>(u.op);
      m.hdr.seqno = 0x606;
      m.ifl.idx = u.index;
      m.ifd_index = 5;
      m.ifd_name = name5;
      m.ifd_name_len = sizeof name5;
      m.settings = u.settings_len != 0 ? settings : nullptr;
      m.settings_len = u.settings_len;
      if (u.empty) {
        m.addr = &empty_addr;
        m.addr_count = 1;
      }
      encoded(6, &m);
    }
  }
  // Family, address, destination, circuit and path requests naming unit
  // 70 of device 5 or the device by name, with the prefixes too short for
  // their lengths that must be refused before any layer reads them.
  // These travel in one buffer, so that they reach their handlers.
  auto whole = [&](uint32_t type, void *rec) {
    struct rts_msg msg = {};
    msg.type = type;
    msg.u.ptr = rec;
    std::vector<uint8_t> b(4096);
    b.resize(idr_encode_rts_msg_0(&msg, b.data(), static_cast<uint32_t>(b.size())));
    add(0xfd, b);
  };
  static uint8_t devname[] = "ge-0/0/0";
  static uint8_t sub[4] = {10, 1, 2, 0}, loc[4] = {10, 1, 2, 3};
  for (int op : {8, 4, 5, 3}) {
    struct iff_msg f = {};
    f.hdr.version = 100;
    f.hdr.type = 7;
    f.hdr.op = static_cast<uint8_t>(op);
    f.ifl.idx = op == 3 ? 0 : 70;
    f.ifd_index = 5;
    f.af = 2;
    f.mtu = 1500;
    f.ifd_name = devname;
    f.ifd_name_len = sizeof devname;
    whole(7, &f);
  }
  {
    static struct sockaddr empty = {};
    static struct sockaddr_idl el = {};
    el.addr = &empty;
    struct iff_msg f = {};
    f.hdr.version = 100;
    f.hdr.type = 7;
    f.hdr.op = 1;
    f.ifl.idx = 70;
    f.af = 28;
    f.addr = &el;
    f.addr_count = 1;
    f.has_filter = 64;
    f.filter.flt1 = 0x2;
    f.filter.flt3 = 7;
    whole(7, &f);
  }
  for (auto [op, sublen] : {std::pair<int, uint32_t>{8, 4}, {4, 3}, {1, 2}, {9, 0}}) {
    struct ifa_msg a = {};
    a.hdr.version = 99;
    a.hdr.type = 8;
    a.hdr.op = static_cast<uint8_t>(op);
    a.ifl.idx = 70;
    a.af = 2;
    a.plen = 24;
    a.subnet = {24, sub, sublen};
    a.local = {32, loc, 4};
    whole(8, &a);
  }
  for (auto [op, len] : {std::pair<int, uint32_t>{4, 4}, {5, 0}, {2, 4}, {1, 4}, {4, 1}}) {
    struct ifdest_msg d = {};
    d.hdr.version = 97;
    d.hdr.type = 18;
    d.hdr.op = static_cast<uint8_t>(op);
    d.ifd_index = 5;
    d.unit = 70;
    d.af = 2;
    d.dest_flag = 1;
    d.dest = {static_cast<uint16_t>(len != 0 ? 32 : 0), loc, len};
    whole(18, &d);
  }
  for (int op : {4, 5, 6, 2, 3}) {
    struct ifvc_msg v = {};
    v.hdr.version = 110;
    v.hdr.type = 27;
    v.hdr.op = static_cast<uint8_t>(op);
    v.ifl.idx = op == 5 ? 0 : 70;
    v.ifd_index = 5;
    v.unit = 70;
    v.vc = op == 5 ? 0xffffffffu : 33;
    v.relay_id = 1;
    v.cflags = 2;
    whole(27, &v);
  }
  for (int op : {4, 1, 7}) {
    struct ifvp_msg v = {};
    v.hdr.version = 97;
    v.hdr.type = 46;
    v.hdr.op = static_cast<uint8_t>(op);
    v.ifd_index = static_cast<uint16_t>(op == 1 ? 0 : 5);
    v.vpi = 3;
    v.shape_len = 20;
    v.ifd_name = devname;
    v.ifd_name_len = sizeof devname;
    whole(46, &v);
  }
  // Next-hop requests: a discard next hop made, read, walked and deleted;
  // a list by its member entries; a get by interface list; a service
  // change; and composite next hops made of two members, read and walked.
  static uint8_t gw[8] = {8, 2, 0, 0, 10, 1, 2, 9};
  static struct sockaddr_idl gwel = {{}, reinterpret_cast<struct sockaddr *>(gw)};
  static struct rnhlist_info members[2] = {};
  members[0].len = members[1].len = 108;
  members[0].type = members[1].type = 2;
  members[0].ifl.idx = members[1].ifl.idx = 70;
  members[0].gw = &gwel;
  members[0].gw_count = 1;
  members[1].nh.idx = 400;
  static uint32_t ifls[2] = {70, 71};
  static uint8_t service[216] = {};
  const struct {
    uint8_t op, type;
    uint32_t index, kind, len;
  } nh_reqs[] = {{8, 0, 400, 0, 0}, {4, 0, 400, 0, 0}, {5, 0, 0, 0, 0},    {1, 3, 0, 3, 216},
                 {4, 2, 0, 1, 0},   {4, 2, 9, 1, 8},   {2, 22, 0, 5, 216}, {3, 0, 400, 0, 0}};
  for (const auto &r : nh_reqs) {
    struct rnh_msg n = {};
    n.hdr.version = 104;
    n.hdr.type = 10;
    n.hdr.op = r.op;
    n.nh.idx = r.index;
    n.ifl.idx = 70;
    n.af = 2;
    n.type = r.type;
    n.info.type = r.kind;
    n.info_len = r.len;
    if (r.kind == 3) n.info.u.rnh_info_unilist = {members, 2};
    if (r.kind == 1) n.info.u.rnh_info_iflist = {ifls, 2};
    if (r.kind == 5) n.info.u.rnh_info_generic = {service, sizeof service};
    whole(10, &n);
  }
  static uint32_t comp_nhs[2] = {400, 401};
  static struct rts_msg_info func_item = {}, nhs_item = {};
  func_item.type = RNH_COMP_TLV_FUNC;
  func_item.u.nh_comp_func.func = RNH_COMP_FUNC_CHAIN;
  nhs_item.type = RNH_COMP_TLV_NHS;
  nhs_item.u.nh_comp_nh_list_idl = {comp_nhs, 2};
  static struct rts_msg_info *items[2] = {&func_item, &nhs_item};
  for (auto [op, index] : {std::pair<int, uint32_t>{8, 0}, {4, 500}, {5, 0}, {9, 500}, {3, 500}, {6, 500}}) {
    struct rnhc_msg c = {};
    c.hdr.version = 96;
    c.hdr.type = 83;
    c.hdr.op = static_cast<uint8_t>(op);
    c.nh.idx = index;
    c.af = 2;
    if (op == 8 || op == 9) {
      c.hdr.info = items;
      c.hdr.info_count = 2;
    }
    whole(83, &c);
  }
  // Route statistics: a /24 get and get-next, an old 24-byte layout.
  for (uint8_t op : {4, 5}) {
    auto b = legacy(4, op, 99, 52);
    b[20] = 48;
    b[23] = 1;   // kernel counters
    b[28] = 2;   // family
    b[29] = 1;   // route type
    b[34] = 24;  // prefix length
    b[48] = 10;
    b[51] = 0;
    add(0, b);
  }
  {
    auto b = legacy(4, 4, 98, 48);
    b[20] = 24;
    b[23] = 3;
    b[28] = 2;
    put16(b, 44, 2);
    put16(b, 42, 0x401);
    add(0, b);
  }
  // Route-class statistics: all destination classes of a unit named by
  // its device, one source class by name, a reverse-path clear.
  {
    auto b = legacy(29, 4, 98, 60);
    b[20] = 48;
    put32(b, 32, 0);
    b[36] = 2;
    b[38] = 9;
    b[39] = 2;
    memcpy(&b[48], "ge-0/0/0", 9);
    add(0, b);
    b = legacy(29, 4, 98, 56);
    b[20] = 48;
    put32(b, 24, 70);
    b[36] = 2;
    b[37] = 5;
    b[39] = 1;
    memcpy(&b[48], "gold", 5);
    add(0, b);
    b = legacy(29, 6, 98, 48);
    b[20] = 48;
    put32(b, 24, 70);
    b[39] = 3;
    add(0, b);
  }
  for (uint8_t op : {4, 6, 3}) {
    auto b = legacy(86, op, 101, 68);
    b[20] = 64;
    b[24] = 10;  // major
    b[26] = 1;   // minor
    b[28] = 3;   // key length
    b[30] = 64;  // key offset
    b[48] = 2;   // find by key
    b[64] = 'c';
    b[65] = 'f';
    b[66] = 'g';
    add(0, b);
  }
  // Route requests: an add-and-get through a gateway, a list whose length
  // names more members than came, resolve parameters, a 16-byte detail of
  // two index lists, a short label and a reverse-path list; a table get
  // by name and a table add; a route match; a next-hop get; and binding
  // requests of both record sizes.
  {
    static uint8_t dst[4] = {10, 9, 8, 0}, gwsa[8] = {8, 2, 0, 0, 10, 0, 0, 1}, label[20] = {3};
    static uint32_t ifls[2] = {70, 71};
    static rnhlist_info members[2] = {};
    static sockaddr_idl gw = {};
    gw.addr = reinterpret_cast<struct sockaddr *>(gwsa);
    for (int variant = 0; variant < 6; variant++) {
      struct rt_msg r = {};
      r.hdr.version = 101;
      r.hdr.type = 2;
      r.hdr.op = static_cast<uint8_t>(variant == 0 ? 8 : 1);
      r.af = 2;
      r.rt_f5 = 1;
      r.nh_type = 2;
      r.dest = {24, dst, 3};
      r.gw = &gw;
      r.gw_count = 1;
      r.out.idx = 70;
      switch (variant) {
        case 1:
          r.nh_type = 3;
          r.info.type = 3;
          r.info.u.rnh_info_unilist = {members, 2};
          r.info_len = 3 * 108;
          break;
        case 2:
          r.nh_type = 7;
          r.info.type = 2;
          r.info.u.rtr_parameters = {32, 4, 10};
          r.info_len = 4;
          break;
        case 3:
          r.info.type = 12;
          r.info.u.rnh_info_comp_mrt = {ifls, 2, ifls, 1};
          r.info_len = 16;
          break;
        case 4:
          r.tag = label;
          r.tag_len = sizeof label;
          break;
        case 5:
          r.ifls = ifls;
          r.ifls_count = 2;
          r.iflist_nh.idx = 900;
          break;
      }
      whole(2, &r);
    }
    static uint8_t tname[] = "inet.0";
    for (int op : {4, 1}) {
      struct rtb_msg t = {};
      t.hdr.version = 96;
      t.hdr.type = 1;
      t.hdr.op = static_cast<uint8_t>(op);
      t.table = op == 4 ? 0xffff : 5;
      t.af = 2;
      t.name = tname;
      t.name_len = sizeof tname;
      whole(1, &t);
    }
    // Multicast groups: an add of a two-word member bitmap, a get, a
    // delete.
    static uint8_t bitmap[8] = {0x05, 0, 0, 0, 0x80, 0, 0, 0};
    for (int op : {1, 4, 3}) {
      struct mgr_msg g = {};
      g.hdr.version = RTS_MGR_VERSION;
      g.hdr.type = 13;
      g.hdr.op = static_cast<uint8_t>(op);
      g.af = 2;
      g.nh.idx = 900;
      g.nbits = 64;
      g.bitmap = bitmap;
      g.bitmap_len = sizeof bitmap;
      whole(13, &g);
    }
    struct rtm_msg mm = {};
    mm.hdr.version = 101;
    mm.hdr.type = 12;
    mm.hdr.op = 4;
    mm.af = 2;
    mm.mode = 1;
    mm.dest = {32, dst, 4};
    whole(12, &mm);
    struct rnh_msg nh = {};
    nh.hdr.version = 101;
    nh.hdr.type = 10;
    nh.hdr.op = 4;
    nh.nh.idx = 900;
    nh.af = 2;
    whole(10, &nh);
    for (auto [version, len] : {std::pair<uint8_t, uint32_t>{96, 168}, {95, 36}}) {
      auto b = legacy(30, 4, version, len);
      uint16_t fix = static_cast<uint16_t>(len);
      memcpy(&b[20], &fix, 2);
      b[24] = 70;
      b[30] = 2;
      add(0, b);
    }
  }
  // Security associations: add with a name, a 160-bit key and two
  // addresses, get, get-next, delete; counters of unit 70 and an unknown one.
  for (uint8_t op : {1, 4, 5, 3}) {
    auto b = legacy(41, op, 97, 88 + 8 + 24 + 8 + 8);
    put16(b, 20, 88);
    put16(b, 28, 9);
    put32(b, 36, 70);
    b[44] = 2;
    put16(b, 48, 2);
    put16(b, 52, 2);
    b[68] = 50;
    b[69] = 5;
    memcpy(&b[88], "sa-9", 5);
    put16(b, 70, 24);
    put16(b, 96 + 2, 160);
    b[76] = 8;
    b[77] = 8;
    b[120] = 8;
    b[128] = 8;
    add(static_cast<uint8_t>(op == 1 ? 0x20 : 0), b);
  }
  {
    auto b = legacy(50, 4, 97, 40);
    put16(b, 20, 32);
    put16(b, 24, 2);
    put16(b, 26, 8);
    put32(b, 32, 70);
    put32(b, 36, 12345);
    add(0, b);
  }
  // PKCS: an RSA signature over a 16-byte operand and a Diffie-Hellman
  // generation over two, then the signature named as a read (which once let
  // an ordinary user's socket submit it).
  for (auto [optype, op] : {std::pair{2u, 1}, {9u, 1}, {2u, 4}}) {
    auto b = legacy(42, static_cast<uint8_t>(op), 97, 68 + 16 + 8);
    put16(b, 20, 68);
    put32(b, 24, 77);
    put32(b, 28, optype);
    put16(b, 40, 16);
    put16(b, 42, optype == 9 ? 8 : 0);
    for (int i = 0; i < 24; i++) b[68 + i] = static_cast<uint8_t>(i + 1);
    add(0, b);
  }
  // Engine information, statistics (waiting and not) and a down-map probe.
  {
    auto b = legacy(24, 4, 97, 28);
    put16(b, 20, 28);
    b[22] = 1;
    b[23] = 0;
    add(0, b);
  }
  for (uint16_t flags : {0, 1}) {
    auto b = legacy(25, 4, 98, 36);
    put16(b, 20, 32);
    b[22] = 6;
    b[23] = 1;
    put16(b, 26, 4);
    put16(b, 28, flags);
    add(0, b);
  }
  {
    auto b = legacy(81, 4, 96, 112);
    put16(b, 20, 40);
    put16(b, 24, 72);
    put32(b, 28, 5);
    b[32] = 128;
    b[35] = 1;
    put32(b, 76, 70);
    add(0x40, b);
  }
  // Services-card blobs (no blob address, so every copy faults), the
  // cards' IPsec type, monitoring configuration and state.
  for (uint8_t op : {1, 4, 5, 2, 3}) {
    auto b = legacy(53, op, 99, 40);
    b[20] = 40;
    put32(b, 24, op == 1 ? 16 : 0);
    put16(b, 34, 7);
    put16(b, 36, 1);
    add(0, b);
  }
  add(0, legacy(54, 1, 97, 28));
  // L2TP: a global node, a group, a tunnel on ge-0/0/0 (no IPv4 family, so
  // no flow route), a session, their gets and deletes; and the refusals
  // that must change nothing: a name that does not end in the request,
  // socket addresses beyond it, a group blob and a delete blob above
  // 16 bits, a family other than 2, and the kernel-only type 57.
  {
    auto l2tp = [&](uint8_t op, uint8_t kind, uint32_t len) {
      auto b = legacy(56, op, 100, len);
      b[20] = 60;
      b[23] = kind;
      b[28] = 2;
      put16(b, 30, 1);
      put16(b, 34, 2);
      put16(b, 36, 7);
      put16(b, 38, 3);
      if (len >= 76) {
        b[60] = 16;
        b[61] = 2;
        b[62] = 0x06;
        b[63] = 0xa5;
        b[64] = 10;
        b[67] = 1;
      }
      return b;
    };
    auto tunnel_add = [&](size_t cut_name) {
      static const char dev[] = "ge-0/0/0";
      auto b = l2tp(1, 1, static_cast<uint32_t>(92 + sizeof dev - cut_name));
      b[32] = 1;
      b[76] = 16;
      b[77] = 2;
      b[80] = 10;
      b[83] = 2;
      memcpy(&b[92], dev, sizeof dev - cut_name);
      return b;
    };
    add(0, l2tp(1, 4, 60));
    add(0, l2tp(1, 3, 60));
    add(0, tunnel_add(0));
    add(0, l2tp(1, 2, 76));
    for (uint8_t kind : {4, 3, 1, 2}) {
      add(0, l2tp(4, kind, kind == 1 ? 76 : kind == 2 ? 76 : 60));
      add(0, l2tp(5, kind, kind == 1 ? 92 : 60));
    }
    add(0, tunnel_add(1));
    add(0, l2tp(4, 1, 70));
    add(0, l2tp(1, 2, 60));
    auto big = l2tp(1, 3, 60);
    put32(big, 40, 65536);
    add(0, big);
    auto delbig = l2tp(3, 2, 76);
    put32(delbig, 40, 70000);
    add(0, delbig);
    auto af = l2tp(1, 4, 60);
    af[28] = 28;
    add(0, af);
    for (uint8_t kind : {2, 1, 3, 4}) add(0, l2tp(3, kind, kind <= 2 ? 76 : 60));
    add(0, legacy(57, 1, 98, 28));
  }
  for (uint8_t op : {1, 4, 5, 3}) {
    auto b = legacy(43, op, 99, 276 + 12 + 4 + 4);
    put16(b, 20, 276);
    put32(b, 28, 2);
    put32(b, 80, 1);
    put16(b, 84, 9);
    put32(b, 216, 20);
    put16(b, 272, 0);
    put16(b, 274, 4);
    memcpy(&b[276], "mo-0/0/0", 9);
    memcpy(&b[276 + 16], "exp", 4);
    add(0, b);
  }
  for (uint8_t op : {4, 6}) {
    auto b = legacy(44, op, 97, 44);
    b[20] = 44;
    put32(b, 32, 5);
    add(0, b);
  }
  for (int op : {1, 4, 5, 2, 3}) {
    static struct sample_msg sm = {};
    sm.hdr.version = 97;
    sm.hdr.type = 40;
    sm.hdr.op = static_cast<uint8_t>(op);
    sm.sample_class = 1;
    sm.inst_id = 3;
    sm.clip_size = 64;
    memcpy(sm.inst_name, "inst", 5);
    whole(40, &sm);
  }
  for (int op : {1, 4, 5, 2, 3}) {
    struct pic_msg pm = {};
    pm.hdr.version = 97;
    pm.hdr.type = 68;
    pm.hdr.op = static_cast<uint8_t>(op);
    pm.addr = 6;
    pm.type = 0x0e01;
    pm.flags = 1;
    pm.app_mode = 4;
    pm.req_flags = op == 2 ? 1 : 0;
    whole(68, &pm);
  }
  // Spanning-tree entries: add-and-get, reads, a change, the group deletes
  // and one without interface record.
  for (int op : {8, 1, 4, 5, 2, 3, 3, 3, 4}) {
    static int n = 0;
    struct stp_msg st = {};
    st.hdr.version = 96;
    st.hdr.type = 82;
    st.hdr.op = static_cast<uint8_t>(op);
    st.index = op == 3 ? (n == 0 ? 1 : n == 1 ? 0x1FFF : 0) : 1;
    if (op == 3) n++;
    st.inst_size = n == 3 ? 0 : 20;
    memcpy(st.inst.name, "ge-0/0/0", 9);
    st.inst.instance = op == 1 ? 0xFFFF : 2;
    st.state = op == 2 ? 255 : 1;
    st.byte13 = 1;
    whole(82, &st);
  }
  // Sessions: add-and-get with services, a change, reads, the deletes by
  // session and of everything, and a short message.
  for (int op : {8, 9, 4, 5, 3, 1, 3, 4}) {
    static int n = 0;
    static struct ksdb_service_info sv[2] = {{10, 1, 2, 3, 0, 3}, {11, 4, 5, 6, 3, 3}};
    static struct rts_msg_info si = {};
    static struct rts_msg_info *sis[1] = {&si};
    si.type = 226;
    si.u.ksdb_service_info_seq.services = sv;
    si.u.ksdb_service_info_seq.services_count = 2;
    struct ksdb_msg km = {};
    km.hdr.version = 96;
    km.hdr.type = 91;
    km.hdr.op = static_cast<uint8_t>(op);
    km.hdr.msglen = n == 7 ? 40 : 48;
    km.session_id = op == 3 && n > 4 ? 0 : 5;
    km.ifl.idx = 70;
    if (op == 8 || op == 9 || op == 1) {
      km.hdr.info = sis;
      km.hdr.info_count = 1;
    }
    n++;
    whole(91, &km);
  }
  // Mesh groups: add-and-get with a chosen index, a named add, reads by
  // index and name, a change, deletes, a 40-character name and a short
  // message.
  static uint8_t mgname[] = "mg-a", mglong[] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";
  for (int op : {8, 1, 4, 5, 9, 3, 1, 4}) {
    static int n = 0;
    struct mesh_group_msg mg = {};
    mg.hdr.version = 96;
    mg.hdr.type = 87;
    mg.hdr.op = static_cast<uint8_t>(op);
    mg.hdr.msglen = n == 7 ? 59 : 60;
    mg.gidx = op == 8 || op == 5 ? 0xFFFF : 3;
    mg.name = n == 6 ? mglong : mgname;
    mg.name_len = n == 6 ? sizeof mglong : sizeof mgname;
    mg.af = 25;
    mg.table = 7;
    mg.flags = 0x12;
    n++;
    whole(87, &mg);
  }
  // Bridge domains: add-and-get, reads by index and by key, a point
  // change-and-get with its records, a plain change, a delete.
  static uint8_t bdname[] = "bd-a", bdtext[] = "bridge domain a";
  for (int op : {8, 4, 5, 4, 9, 2, 3}) {
    static int n = 0;
    static struct rts_msg_info bi[2] = {};
    static struct rts_msg_info *bis[2] = {&bi[0], &bi[1]};
    bi[0].type = 0x8000001;
    bi[0].u.bdtlv_filter_index = {1, 2, {3, 4, 5, 6}};
    bi[1].type = 0x8000003;
    bi[1].u.bdtlv_config_flags = {1, 3};
    struct bd_msg bm = {};
    bm.hdr.version = 96;
    bm.hdr.type = 89;
    bm.hdr.op = static_cast<uint8_t>(op);
    bm.hdr.msglen = 100;
    bm.idx = n == 3 ? 0xFFFF : 3;
    bm.table = 7;
    bm.name = bdname;
    bm.name_len = sizeof bdname;
    bm.text = bdtext;
    bm.text_len = sizeof bdtext;
    bm.flags = op == 9 ? 1 : 0;
    if (op == 9) {
      bm.hdr.info = bis;
      bm.hdr.info_count = 2;
    }
    n++;
    whole(89, &bm);
  }
  // Bindings: add-and-get, reads, change-and-get with default selectors,
  // a delete, and one for a unit without the VPLS family.
  for (int op : {8, 4, 5, 9, 3, 1}) {
    static int n = 0;
    struct ifbd_msg ib = {};
    ib.hdr.version = 97;
    ib.hdr.type = 90;
    ib.hdr.op = static_cast<uint8_t>(op);
    ib.key.ifl.idx = n == 5 ? 71 : 70;
    ib.key.bd_index = op == 5 ? 0 : 12;
    ib.vlan = 10;
    ib.opt_select = 3;
    ib.opts = 1;
    ib.value_select = op == 9 ? 0x1F : 0x05;
    ib.default_select = op == 9 ? 0x02 : 0;
    ib.max_learn = 9;
    ib.stp_index = 3;
    n++;
    whole(90, &ib);
  }
  // Bulk statistics: at once and queued, of units 70 and an unknown one,
  // another kind, op 5 and a short message.
  for (int i = 0; i < 5; i++) {
    static uint32_t units[2] = {70, 4000};
    struct bulkstats_msg bs = {};
    bs.hdr.version = 96;
    bs.hdr.type = 92;
    bs.hdr.op = i == 3 ? 5 : 4;
    bs.hdr.msglen = i == 4 ? 56 : 60;
    bs.kind = i == 2 ? 2 : 1;
    bs.flags = i == 1 ? 0 : 1;
    bs.cookie = 9;
    bs.ifls = units;
    bs.ifls_count = 2;
    whole(92, &bs);
  }
  // Filter programs: a first chunk with a head, a continuation, reads of
  // the head and of the whole image, deletes with and without a head.
  static uint8_t head[344] = {0xef, 0xbe, 0xd2, 0xfe};
  for (int op : {1, 1, 4, 5, 3}) {
    static int n = 0;
    struct dfw_msg f = {};
    f.hdr.version = 98;
    f.hdr.type = 14;
    f.hdr.op = static_cast<uint8_t>(op);
    f.af = 2;
    f.index = 7;
    f.total_len = 400;
    f.offset = (op == 1 && n++ == 1) ? 344 : 0;
    f.piece = op == 4 ? 1 : 0;
    f.data = head;
    f.data_len = op == 4 || op == 5 ? 0 : (op == 3 ? 343 : 344);
    whole(14, &f);
  }
  // Filter counters, policers and log: by index, by name, a reset.
  for (uint8_t op : {4, 5, 6}) {
    auto b = legacy(22, op, 103, 60);
    b[20] = 52;
    b[22] = op == 5 ? 1 : 0;
    b[23] = 1;
    b[24] = 2;
    b[28] = op == 4 ? 7 : 0;
    b[33] = op == 4 ? 0 : 2;
    b[52] = 'f';
    add(0, b);
  }
  for (uint8_t op : {4, 5}) {
    auto b = legacy(23, op, 99, 52);
    b[20] = 52;
    b[23] = 1;
    b[24] = op == 5;
    b[40] = 7;
    b[46] = 2;
    add(0, b);
  }
  // Flow collector: parameters and the commit marker (instance 3 refused),
  // a file-specification table of five entries over several buffers and
  // one announcing more than it carries, a map of fifteen entries and one
  // whose entries lie beyond the request, the file-specification map by
  // collector, and the statistics requests by name and by index.
  for (uint8_t op : {1, 4, 2, 5, 3}) {
    for (uint32_t inst : {2u, 3u}) {
      auto b = legacy(58, op, 98, 1980);
      put16(b, 20, 1980);
      put32(b, 28, inst);
      memcpy(&b[1636], "ftp://x", 8);
      add(0x80, b);
      put32(b, 1976, 1);
      add(0, b);
    }
    auto b = legacy(60, op, 97, 36 + 5 * 524);
    put16(b, 20, 36);
    put32(b, 28, 1);
    put32(b, 32, 5 * 524);
    for (size_t i = 36; i < b.size(); i++) b[i] = static_cast<uint8_t>(i);
    add(0x40, b);
    b = legacy(60, op, 97, 36 + 100);
    put16(b, 20, 36);
    put32(b, 32, 600);
    add(0, b);
    b = legacy(59, op, 97, 160 + 15 * 128);
    put16(b, 20, 160);
    put32(b, 28, 15);
    put32(b, 32, 15 * 128);
    memcpy(&b[36], "ge-0/0/0.70", 12);
    add(0xfc, b);
    b = legacy(59, op, 97, 160 + 128);
    put16(b, 20, 160);
    put32(b, 28, 3);
    put32(b, 32, 3 * 128);
    memcpy(&b[36], "ge-0/0/0", 9);
    add(0, b);
    b = legacy(61, op, 97, 408);
    put16(b, 20, 408);
    memcpy(&b[32], "cp-1/0/0", 9);
    memcpy(&b[92], op == 4 ? "" : "ge-0/0/0.70", op == 4 ? 1 : 12);
    memcpy(&b[152], "spec", 5);
    add(0, b);
  }
  for (uint8_t op : {4, 5}) {
    auto b = legacy(66, op, 97, 612);
    put16(b, 20, 612);
    memcpy(&b[552], "cp-", 4);
    add(0, b);
    put32(b, 540, 6);
    add(0, b);
    b = legacy(67, op, 97, 280);
    put16(b, 20, 280);
    put32(b, 96, 6);
    add(0, b);
  }
  // Flow aggregator: histograms (250 bucket bytes, slot 1 undefined),
  // instances and filters with ops 8 and 9, a fast-filter table of 33
  // entries and one of 2, a card configuration, and instance statistics by
  // name and by id.
  auto name_at = [](std::vector<uint8_t> &b, size_t at, const char *s) { memcpy(&b[at], s, strlen(s) + 1); };
  for (uint8_t op : {1, 4, 5, 2, 8, 9, 3}) {
    auto b = legacy(73, op, 98, 40 + 8 + 250);
    put16(b, 20, 40);
    b[36] = 5;
    b[37] = 250;
    name_at(b, 40, "hist");
    add(0, b);
    b = legacy(74, op, 98, 844 + 8 + 4 + 4);
    put16(b, 20, 844);
    put32(b, 824, op == 2 ? 3 : 2);
    put32(b, 832, 6);
    put32(b, 836, 3);
    put32(b, 840, 2);
    name_at(b, 844, "inst1");
    name_at(b, 852, "fs");
    name_at(b, 856, "f");
    add(0, b);
    b = legacy(75, op, 98, 40 + 4 + 8);
    put16(b, 20, 40);
    put32(b, 32, 4);
    put32(b, 36, 8);
    name_at(b, 40, "flt");
    add(0, b);
    for (uint32_t n : {33u, 2u}) {
      b = legacy(76, op, 98, 32 + 16 * 2);
      put16(b, 20, 32);
      put32(b, 28, n);
      add(0, b);
    }
    b = legacy(77, op, 98, 44 + 12);
    put16(b, 20, 44);
    put32(b, 28, 6);
    put32(b, 40, 9);
    name_at(b, 44, "sp-0/0/0");
    add(0, b);
  }
  for (uint8_t op : {4, 5}) {
    auto b = legacy(78, op, 97, 44 + 8 + 12);
    put16(b, 20, 44);
    put32(b, 24, 1);
    put32(b, 32, 6);
    put32(b, 36, 9);
    name_at(b, 44, "inst1");
    name_at(b, 52, "ge-0/0/0");
    add(0, b);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 500);
  std::vector<fuzz::Input> all = seeds();
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 0, 64); });
  printf("rtsock_msg_fuzz: %zu seeds, %u mutations each, %u refused, %u replies\n", all.size(), rounds, refused,
         answered);
  return 0;
}
#endif
