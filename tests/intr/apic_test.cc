// The local APIC and I/O APIC code against the board's register blocks.
#include "console.h"
#include "intr/intr_board.h"
#include "machine/apicreg.h"
#include "machine/apicvar.h"
#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/kclock.h"
#include "sys/kernel.h"

namespace {

// Boots a board with two I/O APICs and a virtual clock for each test, drives the APIC code through
// its public calls and through the pic methods of registered sources, and compares the modelled
// registers and console text with what is expected. The chip records and the vector table are
// global state, so SetUp resets the models before anything is created. Tests that enable or route
// an interrupt create local APIC 0 first, then an I/O APIC, then register its pins.
constexpr uintptr_t kLapic = 0xfee00000, kIoapic0 = 0xfec00000, kIoapic1 = 0xfec01000;

// Chip records are never freed; the tests keep every one reachable.
auto *chips = new std::vector<struct ioapic *>;
// A failed creation is pushed too, so chips may hold nullptr.
struct ioapic *create(uintptr_t addr, int32_t id, int base) {
  struct ioapic *io = ioapic_create(addr, id, base);
  chips->push_back(io);
  return io;
}

class Apic : public IntrBoard {
 protected:
  void SetUp() override {
    // The threadsafe style runs a death test by starting the binary again and repeating the test
    // up to the dying statement, rather than by continuing in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    boot({{"clock", "virtual"}, {"ioapics", "2"}});
    lapic_model_reset();
    ioapic_model_reset();
    // Comes after the resets, which would otherwise wipe what it programs.
    lapic_init(kLapic);
    hz = 1000;
    tick = 1000;
  }
  // Runs f with bootverbose on and returns its console output. A failed ASSERT inside f leaves
  // only f, so bootverbose is still restored.
  std::string verbose(const std::function<void()> &f) {
    int saved = bootverbose;
    bootverbose = 1;
    console_capture cap;
    f();
    bootverbose = saved;
    return cap.text();
  }
};

TEST_F(Apic, TimerRunsAtTwiceHzAndDividesTheClocks) {
  timer0_real_max_count = timer0_max_count = 0;
  ASSERT_EQ(lapic_setup_clock(), 1);
  EXPECT_EQ(lapic_timer_divisor, 2u);
  EXPECT_EQ(lapic_timer_hz, 2000u);
  // 100 MHz / 2 = 50 MHz, and 50,000,000 / 2000 interrupts a second = 25000 counts.
  EXPECT_EQ(lapic_timer_period, 25000u);  // 100 MHz, divisor 2
  // Both rates are whole divisions of the 2000 Hz timer: 2000 / 15 = 133 and 2000 / 3 = 666,
  // rounded down.
  EXPECT_EQ(stathz, 133);
  EXPECT_EQ(profhz, 666);
  uint32_t lvt = lapic_read32(LAPIC_LVT_TIMER);
  EXPECT_TRUE(lvt & APIC_LVTT_TM);
  EXPECT_FALSE(lvt & APIC_LVT_M);
  // A divide register of 0 encodes division by two.
  EXPECT_EQ(lapic_read32(LAPIC_DCR_TIMER), 0u);
  int start = ticks;
  // The timer runs at twice hz, so 2000 interrupts must advance ticks by 1000.
  for (int i = 0; i < 2000; i++) lapic_handle_timer(nullptr);
  EXPECT_EQ(ticks - start, 1000);
}

TEST_F(Apic, LvtSettersRefuseBadPinsAndConformValues) {
  lapic_create(0, 1);
  struct {
    int result;
    int (*call)();
  } cases[] = {
      {EINVAL, [] { return lapic_set_lvt_polarity(0, LVT_LINT0, INTR_POLARITY_CONFORM); }},
      {EINVAL, [] { return lapic_set_lvt_triggermode(0xff, LVT_LINT1, INTR_TRIGGER_CONFORM); }},
      {EINVAL, [] { return lapic_set_lvt_mask(0, 6, 1); }},
      {0, [] { return lapic_set_lvt_polarity(0, LVT_LINT0, INTR_POLARITY_LOW); }},
      {0, [] { return lapic_set_lvt_mode(0, LVT_LINT1, APIC_LVT_DM_NMI); }},
  };
  // The rows run in order on shared state: the two that succeed leave LINT0 active low and LINT1
  // as NMI, which the register checks below depend on.
  for (auto &c : cases) EXPECT_EQ(c.call(), c.result);
  lapic_setup(1);
  // LINT0: the default ExtINT, masked, now active low on this APIC; LINT1 NMI.
  EXPECT_EQ(lapic_read32(LAPIC_LVT_LINT0) & 0x1ffff, APIC_LVT_M | APIC_LVT_IIPP | APIC_LVT_DM_EXTINT);
  // 0x1ffff keeps bits 0 to 16, the last being the mask bit, and drops the timer mode in bit 17.
  // Equality therefore also shows that LINT1 is unmasked.
  EXPECT_EQ(lapic_read32(LAPIC_LVT_LINT1) & 0x1ffff, APIC_LVT_DM_NMI);
  EXPECT_EQ(lapic_read32(LAPIC_LVT_TIMER) & 0x1ffff, APIC_LVT_M | APIC_TIMER_INT);
  EXPECT_EQ(lapic_read32(LAPIC_SVR) & 0x3ff, APIC_SVR_SWEN | APIC_SPURIOUS_INT);
  // A level-triggered NMI pin is forced back to edge.
  ASSERT_EQ(lapic_set_lvt_triggermode(0, LVT_LINT1, INTR_TRIGGER_LEVEL), 0);
  console_capture cap;
  // The setter accepted the level trigger with 0; the correction and its message come from this
  // call.
  lapic_setup(0);
  EXPECT_EQ(cap.text(), "lapic0: Forcing LINT1 to edge trigger\n");
  EXPECT_EQ(lapic_read32(LAPIC_LVT_LINT1) & APIC_LVT_TM, 0u);
}

TEST_F(Apic, VectorsSkipTheSystemCallAndRunOut) {
  u_int last = 0;
  // Vectors 0x30 to 0xee are 191 values; without 0x80 that leaves 190, so this loop uses up the
  // whole range.
  for (u_int irq = 0; irq < 190; irq++) {
    u_int v = apic_alloc_vector(irq % 200);
    EXPECT_NE(v, 0x80u);
    EXPECT_GE(v, 0x30u);
    EXPECT_LT(v, 0xefu);
    EXPECT_GT(v, last);
    last = v;
  }
  // The panic happens in a child process, so the full table here is unchanged for the next steps.
  EXPECT_DEATH(apic_alloc_vector(7), "Couldn't find an APIC vector for IRQ 7");
  // This opens the only hole in a full table, so the next allocation has to return 0x31, now owned
  // by IRQ 9 instead of IRQ 1.
  apic_free_vector(0x31);
  EXPECT_EQ(apic_alloc_vector(9), 0x31u);
  EXPECT_EQ(apic_idt_to_irq(0x31), 9u);
}

TEST_F(Apic, IoapicDefaultsAndRegistration) {
  std::string out = verbose([] { ASSERT_NE(create(kIoapic0, -1, 0), nullptr); });
  EXPECT_NE(out.find("ioapic0: intpin 17 -> PCI IRQ 17 (level, low)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ioapic0: intpin 0 -> ExtINT (edge, high)\n"), std::string::npos);
  EXPECT_NE(out.find("ioapic0: intpin 3 -> ISA IRQ 3 (edge, high)\n"), std::string::npos);
  // Each pin has two 32-bit registers, the low word at 2 * pin and the high word after it. Pin 3
  // is at index 6, and its vector byte must still be the 0x23 found there.
  for (int pin = 0; pin < 24; pin++) {
    EXPECT_TRUE(board_ioapic_redir(0, 2 * pin) & IOART_INTMASK) << pin;  // masked whatever firmware left
    EXPECT_EQ(board_ioapic_redir(0, 2 * pin) & 0xff, static_cast<uint32_t>(0x20 + pin)) << "no vector written";
  }
}

TEST_F(Apic, IoapicCreationMessagesAndBases) {
  struct ioapic *io0 = nullptr, *io1 = nullptr;
  console_capture cap;
  io0 = create(kIoapic0, 5, 0);
  // A base of -1 asks for the next free one: the first chip covers 0 to 23, so this one gets 24 to
  // 47.
  io1 = create(kIoapic1, -1, -1);
  ASSERT_NE(io0, nullptr);
  ASSERT_NE(io1, nullptr);
  EXPECT_EQ(create(0xfec05000, -1, -1), nullptr);  // nothing answers there
  EXPECT_EQ(cap.text(), "ioapic0: Changing APIC ID to 5\nioapic1: Assuming intbase of 24\n");
  EXPECT_EQ(board_ioapic_id(0), 5u << 24);
  EXPECT_EQ(ioapic_get_vector(io1, 0), 24);
  EXPECT_EQ(ioapic_get_vector(io1, 23), 47);
  EXPECT_EQ(ioapic_get_vector(io1, 24), -1);

  // Restarts the chip numbering and the expected base, so the next chips are ioapic0 and ioapic1
  // again.
  ioapic_model_reset();
  console_capture cap2;
  ASSERT_NE(create(kIoapic0, -1, 0), nullptr);
  // An explicit base that leaves a gap is kept despite the warning, and later chips follow from
  // it: 32 + 24 pins = 56.
  struct ioapic *io2 = create(kIoapic1, -1, 32);
  ASSERT_NE(io2, nullptr);
  EXPECT_EQ(cap2.text(), "ioapic1: WARNING: intbase 32 != expected base 24\n");
  EXPECT_EQ(ioapic_get_vector(io2, 0), 32);
  console_capture cap3;
  ASSERT_NE(create(kIoapic0, -1, -1), nullptr);
  EXPECT_EQ(cap3.text(), "ioapic2: Assuming intbase of 56\n");
}

TEST_F(Apic, IoapicRegistersItsOrdinaryPins) {
  struct ioapic *io = create(kIoapic0, -1, 0);
  ASSERT_NE(io, nullptr);
  console_capture cap;
  ioapic_register(io);
  EXPECT_EQ(cap.text(), "ioapic0 <Version 1.1> irqs 0-23 on motherboard\n");
  int sources = 0;
  for (int irq = 0; irq < 255; irq++) sources += intr_lookup_source(irq) != nullptr;
  EXPECT_EQ(sources, 23);
  EXPECT_EQ(intr_lookup_source(0), nullptr);  // pin 0 is ExtINT
  // The 8259A pair then registers none of its lines.
  atpic_init(nullptr);
  // Comparing the pointers works only while the struct pic lies at the start of struct ioapic.
  EXPECT_EQ(intr_lookup_source(1)->is_pic, reinterpret_cast<struct pic *>(io));
}

TEST_F(Apic, IoapicPinConfigurationRules) {
  struct ioapic *io = create(kIoapic0, -1, 0);
  ASSERT_NE(io, nullptr);
  struct {
    const char *what;
    int result;
    int (*call)(struct ioapic *);
  } cases[] = {
      {"nmi", 0, [](struct ioapic *i) { return ioapic_set_nmi(i, 5); }},
      {"nmi again", 0, [](struct ioapic *i) { return ioapic_set_nmi(i, 5); }},
      {"smi over nmi", EINVAL, [](struct ioapic *i) { return ioapic_set_smi(i, 5); }},
      {"polarity of special", EINVAL, [](struct ioapic *i) { return ioapic_set_polarity(i, 5, INTR_POLARITY_LOW); }},
      {"remap special", EINVAL, [](struct ioapic *i) { return ioapic_remap_vector(i, 5, 9); }},
      {"disable", 0, [](struct ioapic *i) { return ioapic_disable_pin(i, 6); }},
      {"disable again", EINVAL, [](struct ioapic *i) { return ioapic_disable_pin(i, 6); }},
      {"pin out of range", EINVAL, [](struct ioapic *i) { return ioapic_set_bus(i, 24, APIC_BUS_ISA); }},
      {"bus above PCI", EINVAL, [](struct ioapic *i) { return ioapic_set_bus(i, 7, 3); }},
      {"bus negative", EINVAL, [](struct ioapic *i) { return ioapic_set_bus(i, 7, -1); }},
      {"conform trigger", EINVAL, [](struct ioapic *i) { return ioapic_set_triggermode(i, 7, INTR_TRIGGER_CONFORM); }},
      {"negative IRQ", EINVAL, [](struct ioapic *i) { return ioapic_remap_vector(i, 7, -1); }},
      {"eisa bus", 0, [](struct ioapic *i) { return ioapic_set_bus(i, 9, APIC_BUS_EISA); }},
  };
  // Row order matters: pin 5 must become NMI before the rows that expect a special pin to be
  // refused, and the second disable of pin 6 fails only because of the first.
  for (auto &c : cases) EXPECT_EQ(c.call(io), c.result) << c.what;
  EXPECT_EQ(ioapic_get_vector(io, 5), IRQ_NMI);
  EXPECT_EQ(ioapic_get_vector(io, 6), IRQ_DISABLED);
}

TEST_F(Apic, IoapicProgrammingKeepsTheHighWordAndOneVector) {
  lapic_create(0, 1);
  struct ioapic *io = create(kIoapic0, -1, 0);
  ASSERT_NE(io, nullptr);
  // Set before registration; the bus type is what later makes the pin ignore a request for active
  // low.
  ASSERT_EQ(ioapic_set_bus(io, 9, APIC_BUS_EISA), 0);
  ioapic_register(io);
  struct intsrc *is9 = intr_lookup_source(9);
  struct intsrc *is3 = intr_lookup_source(3);
  // Before a vector exists, a change only keeps the entry masked.
  ASSERT_EQ(is3->is_pic->pic_config_intr(is3, INTR_TRIGGER_LEVEL, INTR_POLARITY_LOW), 0);
  EXPECT_EQ(board_ioapic_redir(0, 6) & 0xff, 0x23u);
  EXPECT_TRUE(board_ioapic_redir(0, 6) & IOART_INTMASK);

  is9->is_pic->pic_enable_intr(is9);
  // A second enable must not take another vector; 0x31 still mapping to IRQ 0 below shows that it
  // didn't.
  is9->is_pic->pic_enable_intr(is9);
  uint32_t low = board_ioapic_redir(0, 18);
  EXPECT_EQ(low & 0xff, 0x30u);  // the first vector, once
  EXPECT_EQ(apic_idt_to_irq(0x31), 0u);
  // Enabling the interrupt assigns the vector but leaves the pin masked until pic_enable_source.
  EXPECT_TRUE(low & IOART_INTMASK);
  EXPECT_EQ(board_ioapic_redir(0, 19), 0x00abcdefu);  // destination 0, low bits kept
  is9->is_pic->pic_assign_cpu(is9, 3);
  // The destination is the top byte of the high word, so only 0x00 changes to 0x03.
  EXPECT_EQ(board_ioapic_redir(0, 19), 0x03abcdefu);

  // An EISA pin stays active high; repeating the same config writes nothing.
  console_capture cap;
  int saved = bootverbose;
  bootverbose = 1;
  EXPECT_EQ(is9->is_pic->pic_config_intr(is9, INTR_TRIGGER_EDGE, INTR_POLARITY_LOW), 0);
  bootverbose = saved;
  EXPECT_EQ(cap.text(), "");
  EXPECT_FALSE(board_ioapic_redir(0, 18) & IOART_INTALO);

  // An edge pin is never masked by disable_source; the EOI only when asked.
  is9->is_pic->pic_enable_source(is9);
  uint32_t eois = board_lapic_eoi_count();
  // An edge that arrives while an I/O APIC pin is masked is lost, so the pin has to stay open
  // here.
  is9->is_pic->pic_disable_source(is9, PIC_NO_EOI);
  EXPECT_FALSE(board_ioapic_redir(0, 18) & IOART_INTMASK);
  EXPECT_EQ(board_lapic_eoi_count(), eois);
  is9->is_pic->pic_disable_source(is9, PIC_EOI);
  EXPECT_EQ(board_lapic_eoi_count(), eois + 1);

  // Delivery through the local APIC's in-service vector.
  static int ran;
  // ran is static so that the handler needs no capture and converts to a plain function pointer;
  // being static it also needs this reset.
  ran = 0;
  ASSERT_EQ(intr_add_handler("x", 9, [](void *) { ran++; }, nullptr, INTR_FAST | INTR_TYPE_DULL, nullptr), 0);
  board_lapic_request(0x30);
  irq_frame f = {};
  f.vec = board_lapic_accept();
  lapic_handle_intr(reinterpret_cast<struct intrframe *>(&f));
  EXPECT_EQ(ran, 1);
  // Each in-service register covers 32 vectors and they lie 0x10 apart: 0x30 is 48, so bit 16 of
  // the second one.
  EXPECT_EQ(lapic_read32(LAPIC_ISR0 + 0x10), 0u);  // acknowledged
}

}  // namespace
