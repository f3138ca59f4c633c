#pragma once
// The blob and opaque-query part of the channel fuzz target: messages of
// the blob major (27) and the asynchronous opaque major (30) from the
// input into their receive handlers while a blob statistics request and an
// opaque query wait for the replies of peers 0-3.
//
// A record's control byte: bit 2 the opaque major rather than the blob
// one, bit 1 the error byte set, bit 3 the reply names the waiting
// request (its id written over the input's), bits 4-5 the replying peer.
//
// Every result is 0, 2, 22 or 45; afterwards no buffer, query slot or
// request is left and the blob's statistics record is released.

#include <cstdint>
#include <cstring>
#include <vector>

#include "netpfe/async_opaque.h"
#include "netpfe/gencfg_pfe.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/rtsock_gencfg.h"
#include "sys/errno.h"
#include "kernel_names.h"
#include "sys/malloc.h"

namespace pfe_channel_blob {

inline gencfg_t &the_blob() {
  static gencfg_t b = [] {
    gencfg_t g{};
    g.gencfg_major_type = GENCFG_MAJOR_IFLSET;
    g.gencfg_minor_type = 2;
    g.gencfg_flags = GENCFG_F_ID;
    g.gencfg_id = 7;
    return g;
  }();
  return b;
}
inline gencfg_t *get_blob(const struct gencfg_req *req) {
  return req->gr_major == GENCFG_MAJOR_IFLSET ? &the_blob() : nullptr;
}
inline const struct gencfg_procs_t procs = {get_blob, nullptr, nullptr, nullptr, nullptr, nullptr};

struct pending {
  struct pfestat_req *stats = nullptr;
  struct async_opaque_pfe_query *query = nullptr;
  struct pfestat_req *query_req = nullptr;
};

inline void set_up() {
  pfestat_init(nullptr);
  gencfg_procs[GENCFG_MAJOR_IFLSET] = &procs;
}

// The waiting blob statistics request and opaque query.
inline pending begin() {
  pending p;
  const struct pfestat_info info = {0, 0, RTS_GENCFG_STATS_QUERY_TYPE, 0};
  p.stats = gencfg_stats_req_alloc(&info, &the_blob());
  if (p.stats != nullptr)
    (void)pfestat_req_expect(p.stats, GENCFG_IPC_MAJOR, GENCFG_STATS_SUBTYPE, 1, 0xf, 0);
  p.query = async_opaque_query_alloc();
  if (p.query != nullptr && query_pfestat_req_alloc(&p.query_req, ASYNC_OPAQUE_TRACKER_TYPE, p.query) == 0)
    for (uint16_t st : {5, 11}) (void)pfestat_req_expect(p.query_req, 30, st, 0, 0xf, 0);
  return p;
}

// One record into its handler: the handler's result.
inline int run_one(const pending &p, uint8_t ctl, uint8_t subtype, const uint8_t *body, size_t len) {
  len = len < IF_PFE_MSG_BUF_PAYLOAD ? len : IF_PFE_MSG_BUF_PAYLOAD;
  std::vector<uint8_t> msg(8 + len, 0);
  const bool opaque = ctl & 0x04;
  const struct ipc_msg_hdr h = {static_cast<uint16_t>(opaque ? 30 : 27), subtype, static_cast<uint16_t>(len), 0xa1,
                                static_cast<uint8_t>((ctl & 0x02) ? subtype | 1 : 0)};
  memcpy(msg.data(), &h, 8);
  if (len != 0) memcpy(msg.data() + 8, body, len);
  // The id field of a statistics reply is at 14, of an opaque reply at 2.
  struct pfestat_req *named = opaque ? p.query_req : p.stats;
  const size_t at = 8 + (opaque ? 2 : 14);
  if ((ctl & 0x08) && named != nullptr && msg.size() >= at + 2) {
    const uint16_t id = static_cast<uint16_t>(pfestat_req_id(named));
    msg[at] = static_cast<uint8_t>(id >> 8);
    msg[at + 1] = static_cast<uint8_t>(id);
  }
  auto *m = reinterpret_cast<struct ipc_msg_hdr *>(msg.data());
  const int index = (ctl >> 4) & 3;
  return opaque ? async_opaque_msg_handler(m, index) : gencfg_pfe_msg_handler(m, index);
}

// The waiting requests go; false when something was left behind.
inline bool end(pending &p) {
  if (p.stats != nullptr) pfestat_req_destroy(p.stats);
  if (p.query_req != nullptr) pfestat_req_destroy(p.query_req);
  async_opaque_query_free(p.query);
  p = {};
  bool clean = true;
  if (async_opaque_queries != nullptr)
    for (int i = 0; i < ASYNC_OPAQUE_QUERIES; i++) clean &= !async_opaque_queries[i].aq_inuse;
  for (struct pfestat_req *r : pfestat_table) clean &= r == nullptr;
  if (struct gencfg_stats_rec *s = the_blob().gencfg_stats) {
    kern_free(s->gs_data1, M_GENCFG);
    kern_free(s->gs_data2, M_GENCFG);
    kern_free(s, M_GENCFG);
    the_blob().gencfg_stats = nullptr;
  }
  return clean;
}

}  // namespace pfe_channel_blob
