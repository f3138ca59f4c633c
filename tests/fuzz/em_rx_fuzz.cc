// Fuzz target for what a PRO/1000 controller hands the driver's receive
// side: frames of any size and error bits through the board's controller
// model, and descriptors the model writes with any status, error and
// length (split frames, lone EOP, missing DD), taken by the interrupt
// handler or the receive loop with any budget, with the diagnostic mode on
// and off, TBI compatibility on and off, and cluster allocations failing.
//
// Input: a list of operations, each an opcode byte and its arguments (see
// run_one). Checked: no crash or sanitizer report, every receive
// descriptor keeps a buffer, and once the port is stopped the packet and
// mbuf zones hold what they held before.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "em_rig.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "fuzz_script.h"
#include "mbuf/mbuf_zones.h"

namespace {

fuzz::input_log input_log("em_rx_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

em_rig::Rig *rig() {
  static em_rig::Rig *r = [] {
    mbuf_zones_start();
    auto *rig = new em_rig::Rig({0x100E}, 64);
    // Each input starts the port itself.
    mtx_lock(&rig->a->mtx);
    em_stop(rig->a.get());
    mtx_unlock(&rig->a->mtx);
    return rig;
  }();
  return r;
}

using fuzz::reader;

// A descriptor as the controller would write it at its head, when the
// ring has one free.
void write_descriptor(em_rig::Rig &r, uint8_t status, uint8_t errors, uint16_t length) {
  board_em *m = r.port.model;
  em_hw *hw = &r.a->hw;
  const uint32_t count = em_read_reg(hw, EM_RDLEN) / 16, head = em_read_reg(hw, EM_RDH),
                 tail = em_read_reg(hw, EM_RDT);
  if (count == 0 || (tail + count - head) % count == 0) return;
  em_rx_desc *d = &r.a->rx_desc_base[head];
  d->length = static_cast<uint16_t>(length % (MCLSIZE + 1));
  d->status = status;
  d->errors = errors;
  em_write_reg(hw, EM_RDH, (head + 1) % count);
  (void)m;
}

// What a test collected, released as the test that waited for it would.
void release_test_frames(em_adapter *a) {
  for (struct mbuf *&m : a->diag.frames) {
    if (m != nullptr) m_freem(m);
    m = nullptr;
  }
  a->diag.expected = 0;
}

void run_one(em_rig::Rig &r, reader in) {
  em_adapter *a = r.a.get();
  while (in.n > 0) {
    switch (in.byte() % 7) {
      case 0: {  // a frame from the cable: length, errors, fill byte
        const uint16_t len = static_cast<uint16_t>(in.word() % 9100);
        const uint8_t errors = in.byte(), fill = in.byte();
        em_rig::bytes f = em_rig::frame(len < 14 ? 14 : len, r.mac, fill);
        if (len < 14) f.resize(len);
        if (fill & 1) memset(f.data(), 0xFF, f.size() < 6 ? f.size() : 6);
        (void)board_em_receive(r.port.model, f.data(), f.size(), errors);
        break;
      }
      case 1: {  // a descriptor written as it stands
        const uint8_t status = in.byte(), errors = in.byte();
        write_descriptor(r, status, errors, in.word());
        break;
      }
      case 2:
        em_intr(a);
        break;
      case 3: {  // the receive loop with a budget (-1: all)
        const int budget = static_cast<int>(in.byte() % 8) - 1;
        mtx_lock(&a->mtx);
        em_process_receive_interrupts(a, budget);
        mtx_unlock(&a->mtx);
        break;
      }
      case 4: {  // diagnostic mode, with frames expected as a test starts
        release_test_frames(a);
        a->diag_flags ^= 1;
        a->diag.expected = in.byte() % 4;
        break;
      }
      case 5:
        a->hw.tbi_compatibility_on ^= 1;
        break;
      case 6:
        mbuf_zones_fail_nth(1 + in.byte() % 3, zone_pack);
        break;
    }
  }
  em_intr(a);
  mbuf_zones_fail_nth(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  em_rig::Rig &r = *rig();
  em_adapter *a = r.a.get();
  const int64_t packs = uma_zone_in_use(zone_pack), mbufs = uma_zone_in_use(zone_mbuf);
  em_init(a);
  a->diag.mtx = &a->mtx;
  a->diag.snd = &a->snd;
  run_one(r, {data, size});
  if (!r.every_descriptor_has_a_buffer()) die("a receive descriptor without a buffer");
  mtx_lock(&a->mtx);
  em_stop(a);
  mtx_unlock(&a->mtx);
  release_test_frames(a);
  a->diag_flags = 0;
  a->hw.tbi_compatibility_on = 0;
  r.in.clear();
  if (uma_zone_in_use(zone_pack) != packs) die("packet buffers leaked");
  if (uma_zone_in_use(zone_mbuf) != mbufs) die("mbufs leaked");
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // em_rx_fuzz [random inputs]
  const uint32_t rounds = fuzz::run_random_scripts(
      argc, argv, 200, 7, [](std::vector<uint8_t> &s, uint8_t op, uint32_t r, auto &next) {
    switch (op) {
      case 0: {  // mostly good frames of Ethernet sizes, some errored or long
        const uint16_t len = static_cast<uint16_t>(r % 4 == 0 ? r % 9100 : 14 + r % 1500);
        s.insert(s.end(), {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(r % 5 == 0 ? r >> 8 : 0), static_cast<uint8_t>(r >> 16)});
        break;
      }
      case 1:
        s.insert(s.end(), {static_cast<uint8_t>(r | 1), static_cast<uint8_t>(r % 3 == 0 ? r >> 8 : 0),
                           static_cast<uint8_t>(r >> 16), static_cast<uint8_t>((r >> 24) & 7)});
        break;
      default:
        s.push_back(static_cast<uint8_t>(r));
        break;
    }
  });
  printf("em_rx_fuzz: %u random inputs\n", rounds);
  return 0;
}
#endif
