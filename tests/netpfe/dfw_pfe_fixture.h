#pragma once
// Filter programs installed for the engine cases: an image whose header's
// section sizes add up to its length, in the filter table, with its
// replication record.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libkern/itable.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/dfw.h"
#include "net/dfw_store.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock_dfw_msg.h"

namespace tnpt {

// An installed program of n bytes with its replication record: the
// header's section sizes add up to the rest, the rest is a pattern.
struct program {
  std::vector<uint8_t> image;
  struct dfw_t rec = {};
  program(uint32_t n, uint32_t index, uint8_t targets = 1) : image(n) {
    for (size_t i = sizeof(dfw_program_header); i < n; i++) image[i] = static_cast<uint8_t>(i * 13 + 1);
    auto *h = reinterpret_cast<dfw_program_header *>(image.data());
    memset(h, 0, sizeof *h);
    h->dph_kind = targets;
    memcpy(h->dph_name, "edge-in", 8);
    h->dph_namelen = 7;
    h->dph_entry_size = n - static_cast<uint32_t>(sizeof *h);
    rec.dfw_program = image.data();
    rec.dfw_index = index;
    rec.dfw_af = 2;
    rec.dfw_gen = 1;
    rts_dfw_ifstate_attach(&rec);
    uint32_t key = index;
    EXPECT_EQ(itable32_insert(dfw_tables, &rec, &key), 0);
  }
  ~program() { remove(); }
  // Out of the table; the record the peer has read keeps the delete
  // snapshot until the peer has had the delete.
  void remove(struct pfe_peer *seen_by = nullptr) {
    if (rec.dfw_ifstate == nullptr) return;
    if (seen_by != nullptr) rts_ifstate_clear_ops(ifs(), seen_by->peer_ifs_client);
    uint32_t key = rec.dfw_index;
    itable32_remove(dfw_tables, &key);
    snapshot = seen_by != nullptr ? ifs() : nullptr;
    rts_dfw_ifstate_detach(&rec);
    rec.dfw_ifstate = nullptr;
  }
  struct rts_ifstate *ifs() const { return static_cast<struct rts_ifstate *>(rec.dfw_ifstate); }
  void *owner() { return &rec.dfw_ifstate; }
  struct rts_ifstate *snapshot = nullptr;
};

}  // namespace tnpt
