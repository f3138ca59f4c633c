// Fuzz target for the control messages other routing engines send: major-20
// messages of any bytes through re_msg_handler, from the backup engine, a
// line-card-chassis engine, a forwarding engine or an empty listener slot,
// with the replication information read in either encoding.
//
// Input: records of a control byte (bits 0-1 the sender's slot, bit 2 the
// upgrade window with this engine master, so that the backup's codes are
// read in TLV form, bit 3 another major type than 20, bit 4 the relay id
// of a close replaced by that of a request in progress), a subtype byte, a
// two-byte length and that many body bytes (fewer at the end of the input).
//
// Every result is 0, 2, 12, 22 or 45; afterwards no buffer is held.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "mbuf/mbuf_zones.h"
#include "net/nh_index.h"
#include "netpfe/peer_records.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/pfestat.h"
#include "netpfe/re_msg.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/reboot.h"

namespace {

fuzz::input_log input_log("re_msg_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return mbuf_buffers_in_use(); }

uint32_t results[5];

void set_up() {
  mbuf_zones_start();
  rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  peer_init(nullptr);
  qrv_router_max_fpc_slots = 16;
  fwdd_module_init(nullptr);
  pfpc_module_init(nullptr);
  rts_commit_ifstate_init(nullptr);
  pfestat_init(nullptr);
  nhid_init(nhid_reserved_size(4), NHID_PRIVATE_SIZE);
  nhid_set_maxidx(NHID_PUBLIC_MAX);
  // Slots 0..2: the backup engine, a line-card-chassis engine, a
  // forwarding engine; slot 3 stays empty. None has a connection: what
  // they would be sent is dropped.
  struct pfe_peer *bkup = peer_records::add(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE);
  if (bkup == nullptr || peer_records::add(PFE_PEER_TYPE_LCC_RE, 1, PFE_PEER_CLASS_RE) == nullptr ||
      peer_records::add(10, 0, PFE_PEER_CLASS_PFE) == nullptr)
    die("no peer record");
  slave_peer = bkup;
}

// A request in progress that awaits the close of both routing engines.
struct pfestat_req *awaiting() {
  const struct pfestat_info info = {PFESTAT_CF_NOWAIT, 0, 9, 21};
  struct pfestat_req *r = pfestat_req_create(sizeof(struct pfestat_req), &info, nullptr);
  if (r == nullptr || pfestat_req_expect(r, RE_MSG_MAJOR, RE_MSG_PFESTAT_CLOSE, 0, 3, 0) != 0) die("no request");
  return r;
}

int slot_of(int result) {
  switch (result) {
    case 0: return 0;
    case ENOENT: return 1;
    case ENOMEM: return 2;
    case EINVAL: return 3;
    case EOPNOTSUPP: return 4;
    default: return -1;
  }
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  kmem::log().clear();  // the kernel's messages of the last input
  const int64_t before = held();
  const uint16_t id = awaiting()->id;
  size_t off = 0;
  std::vector<uint8_t> msg;
  while (off + 4 <= size) {
    const uint8_t ctl = data[off];
    const uint8_t subtype = data[off + 1];
    size_t len = static_cast<size_t>(data[off + 2]) << 8 | data[off + 3];
    off += 4;
    len = std::min(len, size - off);
    qrv_cap_p->re_master = (ctl & 0x04) ? 1 : 0;
    issu_state = (ctl & 0x04) ? 100 : 0;
    msg.assign(8 + len, 0);
    const struct ipc_msg_hdr h = {static_cast<uint16_t>((ctl & 0x08) ? 19 : RE_MSG_MAJOR), subtype,
                                  static_cast<uint16_t>(len), 0xa1, 0};
    memcpy(msg.data(), &h, 8);
    memcpy(msg.data() + 8, data + off, len);
    if ((ctl & 0x10) && len >= 2) memcpy(msg.data() + 8, &id, 2);
    off += len;
    const int r = re_msg_handler(reinterpret_cast<struct ipc_msg_hdr *>(msg.data()), ctl & 3);
    const int s = slot_of(r);
    if (s < 0) die("a result other than 0, 2, 12, 22 or 45");
    results[s]++;
  }
  struct pfestat_req *left = nullptr;
  if (pfestat_req_get(id, &left) == 0) pfestat_req_destroy(left);
  if (held() != before) die("buffers left over");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    set_up();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {
void put16(std::vector<uint8_t> &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32be(std::vector<uint8_t> &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
void record(std::vector<uint8_t> &s, uint8_t ctl, uint8_t subtype, const std::vector<uint8_t> &body) {
  s.push_back(ctl);
  s.push_back(subtype);
  put16(s, static_cast<uint32_t>(body.size()));
  s.insert(s.end(), body.begin(), body.end());
}
}  // namespace

int main(int argc, char **argv) {
  // re_msg_fuzz [random inputs]
  static constexpr uint8_t kSubtypes[] = {3, 7, 9, 10, 1, 2, 4, 5, 8, 11, 0, 255};
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    for (uint32_t n = 1 + fuzz::next(x) % 4; n > 0; n--) {
      const uint8_t subtype = fuzz::next(x) % 5 == 0 ? static_cast<uint8_t>(fuzz::next(x))
                                                     : kSubtypes[fuzz::next(x) % 4];
      std::vector<uint8_t> body;
      if (subtype == RE_MSG_REPLICATION_INFO && fuzz::next(x) % 2 == 0) {
        // A code in either form; the code mostly not the stop report, which
        // logs.
        const uint32_t code = fuzz::next(x) % 4 == 0 ? 1 : fuzz::next(x) % 8;
        if (fuzz::next(x) % 2) {
          put32be(body, 1);
          put32be(body, 4);
        }
        put32be(body, code);
        if (fuzz::next(x) % 2) body.resize(fuzz::next(x) % (body.size() + 1));
      } else {
        for (uint32_t j = fuzz::next(x) % 24; j > 0; j--) body.push_back(static_cast<uint8_t>(fuzz::next(x)));
      }
      record(s, static_cast<uint8_t>(fuzz::next(x) & 0x1f), subtype, body);
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("re_msg_fuzz: %u inputs; results 0 %u, 2 %u, 12 %u, 22 %u, 45 %u\n", rounds, results[0], results[1],
         results[2], results[3], results[4]);
  return 0;
}
#endif
