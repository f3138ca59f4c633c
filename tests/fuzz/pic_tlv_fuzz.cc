// Fuzz target for the PIC requests' TLV lists and the walk over PIC TLV
// blocks.
//
// Input: eight bytes of settings, then the add's TLVs and the point
// change's TLVs, then a raw block.
//   byte 0: bits 0-1 the routine (0 add and delete, 1 add, point change and
//           delete, 2 the TLV walk over the raw block, 3 add, change, delete
//           with ifds attached, delete); bit 2 a backup engine; bit 3 the
//           platform vetoes PICs; bit 4 the TLVs come decoded (whole values).
//   byte 1: below 0x80 a PIC type id from the table below, else with byte 2
//           the raw type id.
//   byte 3: request flags (bit 7 also sets the high byte); byte 4: mode;
//   byte 5: FPC slot (bits 2-4) and PIC number (bits 0-1, bit 7 adds 4);
//   bytes 6, 7: TLV counts of the add and of the point change (at most 8).
//   Each TLV: a type byte (0-3 the four PIC TLV types, else a type of its
//   own), a length byte (at most 24) and that many value bytes.
// Each TLV is a host allocation of its type word and exactly its value
// bytes, and the raw block one of exactly its size, so the sanitizer sees
// any byte read past one. The rules checked: an added record has the
// online bit and at most the request bit beside it; a TLV of a known type
// too short for its value refuses the request and changes nothing; after
// each input no PIC memory is left; the walk returns entries inside the
// block in ascending order.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target; otherwise its
// main replays the committed corpus with seeded mutations, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "idl/rts_idl.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dev.h"
#include "net/if_pic.h"
#include "netpfe/pic_pfe.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {

fuzz::input_log input_log("pic_tlv_fuzz");
uint32_t added, changed, walked;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

constexpr size_t kHead = 8;
constexpr uint8_t kMaxTlvs = 8;
constexpr uint8_t kMaxLen = 24;
constexpr uint32_t kTypes[] = {PIC_TLV_MODE, PIC_TLV_ONLINE, PIC_TLV_KORRIN, PIC_TLV_VANDET};
// One id of each family and of none.
constexpr uint16_t kIds[] = {700, 534, 633, 668, 713, 617, 1548, 1577, 707, 709, 711, 718, 719,
                             659, 665, 678, 724, 1596, 690, 0};

void start() {
  static bool done;
  if (done) return;
  done = true;
  qrv_router_max_fpc_slots = 4;
  pic_table_init();
  rts_ifstate_init(50, 4);
  rts_pic_ifstate_init(nullptr);
  rts_pic_msg_init(nullptr);
}

int veto(uint32_t, uint32_t, uint32_t, int op) { return op == 1; }

// The TLVs of one request, each of its exact size.
struct tlv_list {
  std::vector<rts_msg_info *> ptrs;
  std::vector<uint16_t> lens;
  bool short_known = false;  // a known type without the bytes of its value

  ~tlv_list() {
    for (rts_msg_info *p : ptrs) free(p);
  }
  // Takes count TLVs from the input; false when it runs out.
  bool take(const uint8_t *&p, const uint8_t *end, uint8_t count, bool decoded) {
    for (uint8_t i = 0; i < count; i++) {
      if (end - p < 2) return false;
      const uint8_t sel = *p++;
      const uint8_t len = static_cast<uint8_t>(*p++ % (kMaxLen + 1));
      if (end - p < len) return false;
      const uint32_t type = sel < 4 ? kTypes[sel] : 0x1000000u | sel;
      const size_t size = decoded ? sizeof(rts_msg_info) : offsetof(rts_msg_info, u) + len;
      auto *t = static_cast<rts_msg_info *>(calloc(1, size));
      t->type = type;
      memcpy(&t->u, p, len);
      p += len;
      ptrs.push_back(t);
      lens.push_back(len);
      const uint16_t need = type == PIC_TLV_KORRIN ? PIC_KORRIN_OPTIONS_LEN : type == PIC_TLV_VANDET ? 0 : 1;
      if (!decoded && sel < 4 && len < need) short_known = true;
    }
    return true;
  }
  void fill(struct pic_request *r, bool decoded) {
    r->info = ptrs.empty() ? nullptr : ptrs.data();
    r->info_len = decoded || lens.empty() ? nullptr : lens.data();
    r->ninfo = static_cast<uint8_t>(ptrs.size());
  }
};

int request(int op, struct pic_request *r) {
  struct pic *o = nullptr;
  return pic_request(op, r, &o);
}

void clear_table() {
  qrv_cap_p->replica = 0;
  platform_vectors.pv_pic_config = nullptr;
  for (uint32_t f = 0; f < qrv_router_max_fpc_slots; f++)
    for (uint32_t n = 0; n < PIC_PER_FPC; n++)
      if (struct pic *p = pic_find(f, n)) {
        p->pic_ndevs = 0;
        struct pic_request d = {};
        d.fpc_slot = static_cast<uint16_t>(f);
        d.pic_slot = static_cast<uint16_t>(n);
        if (request(RTM_OP_DELETE, &d) != 0) die("a PIC without ifds was not deleted");
      }
}

void walk(const uint8_t *data, size_t size, uint8_t declared) {
  // The walker trusts the length it is given: never more than the block.
  const uint32_t len = static_cast<uint32_t>(size) - (declared < size ? declared : 0);
  auto *block = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (size != 0) memcpy(block, data, size);
  const uint8_t *cur = block;
  uint32_t rest = len;
  const uint8_t *last = nullptr;
  int steps = 0;
  while (const void *t = pic_pfe_tlv_getnext({1, 2}, &cur, &rest)) {
    const auto *b = static_cast<const uint8_t *>(t);
    if (b < block || b + 4 > block + len || (last != nullptr && b <= last)) die("the walk left the block");
    last = b;
    if (++steps > static_cast<int>(len / 4) + 1) die("the walk does not end");
  }
  walked++;
  free(block);
}

void run(const uint8_t *data, size_t size) {
  start();
  input_log.set(data, size);
  kmem::log().clear();
  if (size < kHead) return;
  const uint8_t routine = data[0] & 3;
  if (routine == 2) {
    walk(data + kHead, size - kHead, data[3]);
    return;
  }
  const bool decoded = data[0] & 0x10;
  struct pic_request r = {};
  r.i2c_id = data[1] < 0x80 ? kIds[data[1] % (sizeof kIds / sizeof kIds[0])]
                            : static_cast<uint16_t>(data[1] << 8 | data[2]);
  r.flags = static_cast<uint16_t>(data[3] | (data[3] & 0x80 ? 0xff00 : 0));
  r.app_mode = data[4] & 7;
  r.fpc_slot = static_cast<uint16_t>((data[5] >> 2) & 7);
  r.pic_slot = static_cast<uint16_t>((data[5] & 3) + (data[5] & 0x80 ? 4 : 0));
  r.value = data[2];
  const uint8_t *p = data + kHead;
  const uint8_t *end = data + size;
  tlv_list add_tlvs, point_tlvs;
  if (!add_tlvs.take(p, end, data[6] % (kMaxTlvs + 1), decoded)) return;
  if (!point_tlvs.take(p, end, data[7] % (kMaxTlvs + 1), decoded)) return;

  const int64_t held = kmem::bytes(M_PIC);
  if (data[0] & 0x4) qrv_cap_p->replica = 1;
  if (data[0] & 0x8) platform_vectors.pv_pic_config = veto;

  add_tlvs.fill(&r, decoded);
  const int e = request(RTM_OP_ADD, &r);
  struct pic *pic = pic_find(r.fpc_slot, r.pic_slot);
  if (e == 0) {
    added++;
    if (pic == nullptr) die("an add succeeded without a record");
    if (!(pic->pic_flags & PIC_ONLINE) || (pic->pic_flags & ~(PIC_ONLINE | PIC_REQ_FLAG)))
      die("an added record's flags are more than online and the request bit");
    if (add_tlvs.short_known) die("an add read a TLV too short for its value");
  } else if (pic != nullptr) {
    die("a failed add left a record");
  }

  if (pic != nullptr && routine == 1) {
    const uint16_t flags = pic->pic_flags;
    const uint8_t mode = pic->pic_mode;
    struct pic_request c = r;
    c.change_sel = PIC_CHANGE_POINT;
    point_tlvs.fill(&c, decoded);
    const int ce = request(RTM_OP_CHANGE, &c);
    if (point_tlvs.short_known && (ce != EINVAL || pic->pic_flags != flags || pic->pic_mode != mode))
      die("a point change read a TLV too short for its value");
    if (ce == 0) changed++;
  }
  if (pic != nullptr && routine == 3) {
    struct pic_request c = r;
    point_tlvs.fill(&c, decoded);
    (void)request(RTM_OP_CHANGE, &c);
    pic->pic_ndevs = 1;
    if (request(RTM_OP_DELETE, &c) != ENOTEMPTY || pic_find(r.fpc_slot, r.pic_slot) != pic)
      die("a PIC with ifds was deleted");
  }
  clear_table();
  if (kmem::bytes(M_PIC) != held) die("PIC memory was left behind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // pic_tlv_fuzz [mutations per input] [corpus directory]
  const uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> corpus;
  const size_t files = argc > 2 ? fuzz::read_corpus(argv[2], corpus, false) : 0;
  if (files == 0) {
    fprintf(stderr, "pic_tlv_fuzz: no corpus\n");
    return 1;
  }
  uint32_t x = fuzz::kSeed;
  fuzz::replay(corpus, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 0, 64); });
  printf("pic_tlv_fuzz: %zu corpus files, %u mutations each, %u added, %u point changes, %u walks\n", files, rounds,
         added, changed, walked);
  if (added == 0 || changed == 0 || walked == 0) {
    fprintf(stderr, "pic_tlv_fuzz: a routine was never reached\n");
    return 1;
  }
  return 0;
}
#endif
