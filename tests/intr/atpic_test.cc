// The 8259A pair, the ELCR and the NMI decode against the board's chips.
#include "console.h"
#include "intr/intr_board.h"
#include "sys/errno.h"
#include "sys/kernel.h"

namespace {

// Checks the interrupt controller code by comparing the chips' own registers with the kernel's
// copies, imen and elcr_status. Each test boots a board, usually calls atpic_init to register the
// sources, then works through a source's pic methods or raises lines and lets deliver() run the
// handlers. The elcr setting is a bitmap with one bit per IRQ, set for level; leaving it out gives
// a board without an ELCR. Handlers share the counter runs, which a test must clear before use.
class Atpic : public IntrBoard {};

int runs;
void count_run(void *) { runs++; }

TEST_F(Atpic, StartupProgramsBothControllersAllMaskedButTheCascade) {
  boot();
  board_pic_state m = board_pic_peek(0), s = board_pic_peek(1);
  EXPECT_TRUE(m.initialised);
  EXPECT_TRUE(s.initialised);
  EXPECT_EQ(m.vector_base, 0x20);
  EXPECT_EQ(s.vector_base, 0x28);
  EXPECT_EQ(m.imr, 0xfb);
  EXPECT_EQ(s.imr, 0xff);
  // The second controller's mask is the high byte and the first one's the low: 0xff and 0xfb give
  // 0xfffb, with only bit 2, the cascade, open.
  EXPECT_EQ(imen, 0xfffb);
}

TEST_F(Atpic, WithoutElcrEdgeLinesStayUnmaskedLevelLinesAreMasked) {
  boot();
  ASSERT_EQ(elcr_found, 0);
  atpic_init(nullptr);
  // IRQ 2 carries the second controller, so it never becomes a source.
  EXPECT_EQ(intr_lookup_source(2), nullptr);
  struct {
    int irq;
    bool masked_after;
  } cases[] = {{1, false}, {5, true}, {8, false}, {13, false}, {10, true}};
  for (auto &c : cases) {
    struct intsrc *is = intr_lookup_source(c.irq);
    ASSERT_NE(is, nullptr) << c.irq;
    is->is_pic->pic_enable_source(is);
    EXPECT_EQ(imen & (1u << c.irq), 0u) << c.irq;
    // A level line would interrupt again at once while its device still asserts it, so it is
    // masked; an edge line can stay open.
    is->is_pic->pic_disable_source(is, PIC_NO_EOI);
    EXPECT_EQ((imen & (1u << c.irq)) != 0, c.masked_after) << c.irq;
    // IRQ 10 is chip 10 >> 3 = 1, bit 10 & 7 = 2.
    uint8_t imr = board_pic_peek(c.irq >> 3).imr;
    EXPECT_EQ((imr & (1u << (c.irq & 7))) != 0, c.masked_after) << c.irq;
  }
}

TEST_F(Atpic, ElcrProbeRejectsEdgeOnlyLinesAndReadsTriggers) {
  struct {
    const char *setting;  // nullptr: no ELCR
    int result;
  } cases[] = {{nullptr, ENXIO}, {"0x0001", ENXIO}, {"0x2000", ENXIO}, {"0x0e20", 0}};
  // 0x0001 marks IRQ 0 as level and 0x2000 IRQ 13, both edge-only, so the probe takes the register
  // for absent. 0x0e20 marks 5, 9, 10 and 11. That row must stay last, since the checks after the
  // loop read the state it leaves.
  for (auto &c : cases) {
    std::vector<std::pair<std::string, std::string>> s;
    if (c.setting != nullptr) s.push_back({"elcr", c.setting});
    boot(s);
    // Cleared so that the value checked below comes from this probe alone.
    elcr_found = 0;
    EXPECT_EQ(elcr_probe(), c.result) << (c.setting ? c.setting : "none");
    EXPECT_EQ(elcr_found, c.result == 0 ? 1 : 0);
  }
  EXPECT_EQ(elcr_read_trigger(5), INTR_TRIGGER_LEVEL);
  EXPECT_EQ(elcr_read_trigger(4), INTR_TRIGGER_EDGE);
  EXPECT_EQ(elcr_read_trigger(11), INTR_TRIGGER_LEVEL);
  // Writing one trigger writes only its byte.
  elcr_write_trigger(9, INTR_TRIGGER_LEVEL);
  // IRQ 9 was level already, so the bitmap stays the same.
  EXPECT_EQ(elcr_status, 0x0e20);
  elcr_write_trigger(4, INTR_TRIGGER_LEVEL);
  // Bit 4 joins bit 5: 0x20 | 0x10 = 0x30, while the second byte keeps 0x0e.
  EXPECT_EQ(inb(IO_ELCR1), 0x30);
  EXPECT_EQ(inb(IO_ELCR2), 0x0e);
}

TEST_F(Atpic, ConfigIntrRules) {
  struct {
    const char *elcr;
    int irq, trig, pol, result;
    const char *message;
  } cases[] = {
      {nullptr, 5, INTR_TRIGGER_LEVEL, INTR_POLARITY_HIGH, EINVAL,
       "atpic: Mismatched config for IRQ5: trigger level, polarity high\n"},
      {nullptr, 5, INTR_TRIGGER_EDGE, INTR_POLARITY_LOW, EINVAL,
       "atpic: Mismatched config for IRQ5: trigger edge, polarity low\n"},
      {nullptr, 5, INTR_TRIGGER_LEVEL, INTR_POLARITY_LOW, 0, ""},  // already level
      {nullptr, 5, INTR_TRIGGER_CONFORM, INTR_POLARITY_CONFORM, ENXIO, ""},
      {"0x0020", 1, INTR_TRIGGER_LEVEL, INTR_POLARITY_LOW, EINVAL, ""},
      {"0x0020", 5, INTR_TRIGGER_EDGE, INTR_POLARITY_HIGH, 0, ""},
  };
  // Level goes only with active low and edge with active high; other pairs are refused with a
  // message. Without an ELCR IRQ 5 counts as level, so asking for level, low changes nothing and
  // succeeds, while a real change gives ENXIO. IRQ 1 is edge-only even with an ELCR.
  for (auto &c : cases) {
    std::vector<std::pair<std::string, std::string>> s;
    if (c.elcr != nullptr) s.push_back({"elcr", c.elcr});
    boot(s);
    atpic_init(nullptr);
    console_capture cap;
    EXPECT_EQ(intr_config_intr(c.irq, c.trig, c.pol), c.result) << c.irq;
    EXPECT_EQ(cap.text(), c.message);
  }
  // The last one reached the register.
  EXPECT_EQ(inb(IO_ELCR1) & 0x20, 0);
  EXPECT_EQ(elcr_read_trigger(5), INTR_TRIGGER_EDGE);
}

TEST_F(Atpic, LinesReachTheirHandlersAndSpuriousSevenIsDropped) {
  boot({{"elcr", "0x0020"}});  // IRQ 5 level-triggered
  atpic_init(nullptr);
  runs = 0;
  ASSERT_EQ(intr_add_handler("h", 3, count_run, nullptr, INTR_FAST | INTR_TYPE_DULL, nullptr), 0);
  ASSERT_EQ(intr_add_handler("s", 12, count_run, nullptr, INTR_FAST | INTR_TYPE_DULL, nullptr), 0);
  board_irq_pulse(3);
  board_irq_pulse(12);
  EXPECT_EQ(deliver(), (std::vector<int>{3, 12}));
  EXPECT_EQ(runs, 2);
  // IRQ 12 arrives through the cascade and needs an end of interrupt at both chips; a bit left in
  // service would block later requests of equal or lower priority.
  EXPECT_EQ(board_pic_peek(0).isr, 0);  // acknowledged
  EXPECT_EQ(board_pic_peek(1).isr, 0);
  EXPECT_EQ(*intr_lookup_source(3)->is_count, 1u);

  // A level request that goes away before the acknowledge: IRQ 7 with its
  // in-service bit clear, not counted anywhere.
  struct intsrc *is5 = intr_lookup_source(5);
  is5->is_pic->pic_enable_source(is5);
  board_irq_set(5, true);
  ASSERT_TRUE(board_pic_intr());
  // The line must drop after the controller has raised its interrupt but before the acknowledge;
  // only then does the chip answer with its lowest-priority input, 7.
  board_irq_set(5, false);
  irq_frame f = {};
  f.vec = board_pic_acknowledge() - IDT_IO_INTS;
  EXPECT_EQ(f.vec, 7);
  atpic_handle_intr(reinterpret_cast<struct intrframe *>(&f));
  EXPECT_EQ(*intr_lookup_source(7)->is_count, 0u);
  EXPECT_EQ(*intr_lookup_source(7)->is_straycount, 0u);

  // A real IRQ 7 without handlers is a stray.
  struct intsrc *is7 = intr_lookup_source(7);
  // No handler was added, so nothing else has unmasked the line.
  is7->is_pic->pic_enable_source(is7);
  board_irq_pulse(7);
  EXPECT_EQ(deliver(), std::vector<int>{7});
  EXPECT_EQ(*is7->is_straycount, 1u);
  EXPECT_EQ(kmem::log().back().second, "stray irq7\n");
  // A stray is acknowledged too, or IRQ 7 would stay in service.
  EXPECT_EQ(board_pic_peek(0).isr, 0);
}

TEST_F(Atpic, PendingRequestsAreReadFromTheRequestRegisters) {
  boot();
  atpic_init(nullptr);
  board_irq_set(4, true);
  board_irq_set(10, true);
  // Neither line was enabled: the request registers record masked lines as well. The mask 0x0410
  // picks bits 4 and 10 and ignores other requests.
  EXPECT_EQ(isa_irq_pending() & 0x0410, 0x0410);
  struct intsrc *is = intr_lookup_source(10);
  EXPECT_NE(is->is_pic->pic_source_pending(is), 0);
  EXPECT_EQ(intr_lookup_source(9)->is_pic->pic_source_pending(intr_lookup_source(9)), 0);
}

TEST_F(Atpic, NmiDecodeLogsAndClearsTheLatchedError) {
  struct {
    const char *setting;
    int result;
    const char *log;
  } cases[] = {
      {"nmi_parity", 1, "RAM parity error, likely hardware failure.\n"},
      {"nmi_iochk", 1, "I/O channel check, likely hardware failure.\n"},
      {nullptr, 0, nullptr},
  };
  for (auto &c : cases) {
    std::vector<std::pair<std::string, std::string>> s;
    if (c.setting != nullptr) s.push_back({c.setting, "1"});
    boot(s);
    EXPECT_EQ(board_nmi_take(), c.setting != nullptr);
    EXPECT_EQ(isa_nmi(0), c.result);
    // Each case logs a first entry, even without an error; the second names the error found.
    ASSERT_GE(kmem::log().size(), 1u);
    EXPECT_EQ(kmem::log()[0].first, 2);
    if (c.log != nullptr) {
      ASSERT_EQ(kmem::log().size(), 2u);
      EXPECT_EQ(kmem::log()[1].second, c.log);
    }
    // Bits 7 and 6 of port 0x61 report the parity error and the channel check. Setting bits 2 and
    // 3 clears them but also holds the checks off, so those bits have to go back to 0 afterwards.
    EXPECT_EQ(inb(0x61) & 0xc0, 0) << "the error is cleared";
    EXPECT_EQ(inb(0x61) & 0x0c, 0) << "and the check enabled again";
  }
}

}  // namespace
