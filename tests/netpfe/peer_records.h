#pragma once
// Peer records made by the peer layer itself for cases that need a
// forwarding-engine or routing-engine peer of some type, index and class
// with a change-queue client, but no engine at the far end: the record is
// allocated in a listener slot, takes the peer information an engine would
// announce, registers its client of the queue and is attached, as a
// connection's first packet does it. Programs that use it link
// proxy_records.cc (the records' proxies never run) and wrap kthread_create.

#include <cstdint>

#include "netpfe/pfe_peer.h"

struct socket;

namespace peer_records {

struct spec {
  uint32_t type = 0;
  uint32_t index = 0;
  uint32_t cls = PFE_PEER_CLASS_PFE;
  uint64_t interests = 0;    // change types the engine announces in its receive table
  bool session = false;      // announces sessions (acknowledging engines ack)
  bool compressed_ack = false;
  bool ack = false;          // its client acknowledges, as a commit proposal turns on
  uint32_t slot = PFE_NO_SLOT;
  bool pic_attached = false;  // a PIC-class peer that names its PIC (by its index)
  struct socket *so = nullptr;  // the record's connection; none: a socketless record
  int32_t state = PFE_MGMT_STATE_ONLINE;
  uint32_t tnp_addr = 0;  // the engine's internal-network address
};

// The record, or nullptr when the peer layer refused it.
struct pfe_peer *add(const spec &s);
inline struct pfe_peer *add(uint32_t type, uint32_t index, uint32_t cls, uint64_t interests = 0) {
  return add({.type = type, .index = index, .cls = cls, .interests = interests});
}
// An engine of that type and index at a TNP address, ready for packets.
inline struct pfe_peer *engine(uint32_t type, uint32_t index, uint32_t tnp_addr) {
  return add({.type = type, .index = index, .tnp_addr = tnp_addr});
}
// Closes a record as a dropped connection does and frees it with its
// listener slot; its socket, if any, stays open for the case.
void remove(struct pfe_peer *peer);
// Removes every record, the peer types the cases registered and the
// backup engine's readiness.
void reset();

}  // namespace peer_records
