// ISA Plug and Play: the resource-data parser's configurations, handed to a
// bus that records them; and the cards of the hosted board found by the
// isolation protocol, made into ISA children and programmed with the
// configuration the ISA bus chose.
#include "bus_fixture.h"

#include <map>

#include "board_isa.h"
#include "isa/pnpvar.h"
#include "pnp_items.h"
#include "sys/errno.h"
#include "kernel_names.h"
#include "sys/malloc.h"

namespace {

using namespace pnp_items;

// A configuration as lists: memory and port ranges as {start, end, size,
// alignment}, then the masks.
struct config {
  std::vector<std::vector<uint32_t>> mem, port;
  std::vector<uint32_t> irq, drq;
  // Member-wise and in order: two configurations with the same ranges or masks in a different
  // sequence are unequal, which lets the tests check the order of merging.
  bool operator==(const config &) const = default;
};
// Lets a failed comparison print both configurations in hex instead of raw bytes. Each range must
// have its four values, as lists and the expected tables give them.
std::ostream &operator<<(std::ostream &os, const config &c) {
  auto ranges = [&](const char *what, const std::vector<std::vector<uint32_t>> &rs) {
    os << what << "{";
    for (auto &r : rs) os << std::hex << "[" << r[0] << "-" << r[1] << " " << r[2] << " " << r[3] << "]";
    os << "}";
  };
  ranges("mem", c.mem);
  ranges(" port", c.port);
  os << " irq{";
  for (uint32_t m : c.irq) os << std::hex << m << " ";
  os << "} drq{";
  for (uint32_t m : c.drq) os << std::hex << m << " ";
  return os << "}";
}
// Copies just the entries the counts cover, so leftovers in the fixed arrays past ic_nmem,
// ic_nport, ic_nirq and ic_ndrq don't reach a comparison.
config lists(const isa_pnp_config &c) {
  config out;
  for (int i = 0; i < c.ic_nmem; i++)
    out.mem.push_back({c.ic_mem[i].ir_start, c.ic_mem[i].ir_end, c.ic_mem[i].ir_size, c.ic_mem[i].ir_align});
  for (int i = 0; i < c.ic_nport; i++)
    out.port.push_back({c.ic_port[i].ir_start, c.ic_port[i].ir_end, c.ic_port[i].ir_size, c.ic_port[i].ir_align});
  out.irq.assign(c.ic_irqmask, c.ic_irqmask + c.ic_nirq);
  out.drq.assign(c.ic_drqmask, c.ic_drqmask + c.ic_ndrq);
  return out;
}

// The ISA bus with its configurations recorded here instead of kept.
using handed = std::vector<std::pair<int, config>>;  // priority and configuration, in order
// Keyed by device pointer. TearDown empties it, since a device of a later test could get the same
// address and would then appear to have configurations already.
std::map<device_t, handed> *recorded = new std::map<device_t, handed>;
// Stands in for the bus's own method. It takes a full copy of the lists, so the record doesn't
// depend on how long the parser keeps cfg, and appends it, so the order of the calls is preserved.
int record_config(device_t bus, device_t child, int priority, struct isa_pnp_config *cfg) {
  (*recorded)[child].emplace_back(priority, lists(*cfg));
  return 0;
}
const kobj_method_entry recording_methods[] = {KOBJMETHOD(isa_add_config, record_config), KOBJMETHOD_END};
// With the ISA driver as base class, methods other than isa_add_config are inherited, so children
// and their ids are handled by the real bus code.
kobj_class_t recording_bases[] = {&isa_driver, nullptr};
kobj_class recording_isa = {"isa", recording_methods, 0, recording_bases, 0, nullptr};

// The ids are held with the first byte of the card's data lowest: CTL0031 is sent as 0e 8c 00 31.
// That is why the visible digits stand at the top of the constant, and why le32 writes them back
// in the right order.
constexpr uint32_t CTL0042 = 0x42008c0e, CTL0021 = 0x21008c0e, CTL0031 = 0x31008c0e;
constexpr uint32_t PNPB02F = 0x2fb0d041, PNPB030 = 0x30b0d041;

class pnp_resources : public BusMachine {
 protected:
  device_t bus = nullptr;
  // The bus is added after configure() has run and gets its driver by hand, so the parser's
  // results go to recording_isa and not to the machine's own ISA bus.
  void SetUp() override {
    machine();
    (void)configure();
    bus = device_add_child(root_bus, "tpnpisa", 0);
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(device_set_driver(bus, &recording_isa), 0);
  }
  void TearDown() override {
    // A failed assertion can leave a test before it resets this global, so it is cleared here for
    // the tests that follow.
    bootverbose = 0;
    recorded->clear();
    BusMachine::TearDown();
  }
  // The ids have to be set before the data is parsed: the logical id selects the extra port ranges
  // of CTL0021 and is the prefix of the parser's messages.
  device_t child(uint32_t vendor, uint32_t logical) {
    device_t dev = BUS_ADD_CHILD(bus, ISA_ORDER_PNP, nullptr, -1);
    EXPECT_NE(dev, nullptr);
    (void)isa_set_vendorid(dev, vendor);
    (void)isa_set_logicalid(dev, logical);
    return dev;
  }
};

struct parse_case {
  const char *name;
  bytes data;
  // Expected calls in the order they are made, each with its priority first. Data without
  // dependent functions gives one entry with priority 0.
  std::vector<std::pair<int, config>> configs;
  const char *message = nullptr;  // printed somewhere in the parse
  bool verbose = false;
  uint32_t vendor = CTL0042, logical = CTL0031;
};

// What io(0x220, 0x280, 0x20, 0x10) becomes. The item names the highest base, while the range ends
// at the last port: 0x280 + 0x10 - 1 = 0x28f.
std::vector<std::vector<uint32_t>> port220 = {{0x220, 0x28f, 0x10, 0x20}};

std::vector<parse_case> parse_cases() {
  bytes nine;
  // Function i has the single IRQ bit i, so the masks 0x01 to 0x80 of the expected list show that
  // the first eight arrived in order. The ninth, with 0x100, must be missing.
  for (int i = 0; i < 9; i++) nine = cat({nine, start_dep(0), irq(1u << i)});
  // Two conversions recur in the table. 24-bit memory items count in 256 bytes, so base 0xd00 and
  // length 0x40 become 0xd0000-0xd3fff. An alignment of 0 is recorded as 1 for ports but as
  // 0x10000 for 24-bit memory, although the verbose message still prints align=0.
  return {
      {"IndependentResourcesOnly", cat({irq(0x0020), io(0x220, 0x280, 0x20, 0x10), dma(0x02), end()}),
       {{0, {{}, port220, {0x20}, {0x02}}}}},
      {"DependentFunctionsGetTheIndependentMaskFirst",
       cat({irq(0x0020), start_dep(0), irq(0x0400), io(0x220, 0x280, 0x20, 0x10), start_dep(2), dma(0x01), end_dep(),
            end()}),
       {{0, {{}, port220, {0x20, 0x400}, {}}}, {2, {{}, {}, {0x20}, {0x01}}}}},
      {"StartWithoutBytesHasPriorityOne", cat({start_dep(), irq(0x8), end_dep(), end()}), {{1, {{}, {}, {0x8}, {}}}}},
      {"NinthFunctionEndsTheWalk", cat({nine, end_dep(), end()}),
       {{0, {{}, {}, {0x01}, {}}}, {0, {{}, {}, {0x02}, {}}}, {0, {{}, {}, {0x04}, {}}}, {0, {{}, {}, {0x08}, {}}},
        {0, {{}, {}, {0x10}, {}}}, {0, {{}, {}, {0x20}, {}}}, {0, {{}, {}, {0x40}, {}}}, {0, {{}, {}, {0x80}, {}}}},
       "too many dependant configs (8)\n"},
      {"EndDependentWithoutStart", cat({irq(0x8), end_dep(), irq(0x10), end()}), {{0, {{}, {}, {0x8}, {}}}},
       "malformed resources\n"},
      // Independent items after the end-dependent item are merged at the end.
      {"IndependentItemsAfterTheFunctions", cat({irq(0x8), start_dep(1), dma(0x1), end_dep(), dma(0x4), end()}),
       {{1, {{}, {}, {0x8}, {0x1, 0x4}}}}},
      {"AlignmentZero", cat({io(0x300, 0x300, 0, 8), mem24(0xd00, 0xd00, 0, 0x40), end()}),
       {{0, {{{0xd0000, 0xd3fff, 0x4000, 0x10000}}, {{0x300, 0x307, 8, 1}}, {}, {}}}},
       "adding memory range 0xd0000-0xd3fff, size=0x4000, align=0\n", true},
      {"EmptyDescriptorsKeepTheirSlots",
       cat({io(0x300, 0x300, 1, 0), fixed_io(0x378, 0), mem24(0, 0, 0, 0), mem32(0, 0, 0, 0), fixed_mem32(0xe0000, 0),
            fixed_io(0x3f8, 8), fixed_mem32(0xe0000, 0x100), irq(0), dma(0), end()}),
       {{0,
         {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0xe0000, 0xe00ff, 0x100, 1}},
          {{0, 0, 0, 0}, {0, 0, 0, 0}, {0x3f8, 0x3ff, 8, 1}},
          {0},
          {0}}}}},
      {"Memory32Ranges", cat({mem32(0x100000, 0x1f0000, 0x10000, 0x10000), end()}),
       {{0, {{{0x100000, 0x1fffff, 0x10000, 0x10000}}, {}, {}, {}}}}},
      // The sound card's logical device owns two more ranges than it says.
      {"QuirkAddsRangesForItsDevice", cat({io(0x220, 0x280, 0x20, 0x10), end()}),
       {{0, {{}, {{0x220, 0x28f, 0x10, 0x20}, {0x620, 0x68f, 0x10, 0x20}, {0xa20, 0xa8f, 0x10, 0x20}}, {}, {}}}},
       nullptr, false, CTL0042, CTL0021},
      // The mend: data that ends inside a function closes it, and each
      // function gets the independent mask once.
      {"EndTagInsideAFunction", cat({irq(0x20), start_dep(0), dma(0x1), start_dep(1), dma(0x2), end()}),
       {{0, {{}, {}, {0x20}, {0x1}}}, {1, {{}, {}, {0x20}, {0x2}}}}, "malformed resources\n"},
      {"DataEndsInsideAFunction", cat({irq(0x20), start_dep(0), dma(0x1), start_dep(1), dma(0x2), {0x22, 0x01}}),
       {{0, {{}, {}, {0x20}, {0x1}}}, {1, {{}, {}, {0x20}, {0x2}}}}},
      // Items shorter than their descriptor read the missing bytes as 0.
      {"ShortItemsReadMissingBytesAsZero", cat({small(8, {1, 0x20, 0x03}), small(4, {0x20}), small(3, {0x41}), end()}),
       {{0, {{}, {{0, 0, 0, 0}}, {0x20}, {}}}}},
      {"UnexpectedItemsStopOrAreSkipped", cat({small(12, {1, 2}), irq(0x8), large(0x70, {1}), logical(0x1), irq(0x10)}),
       {{0, {{}, {}, {0x8}, {}}}}, "unexpected large tag 30\n"},
  };
}

TEST_F(pnp_resources, ConfigurationsHandedToTheBus) {
  for (const parse_case &c : parse_cases()) {
    SCOPED_TRACE(c.name);
    // A new child for each case keeps its record apart from those of earlier cases, since nothing
    // is cleared inside the loop.
    device_t dev = child(c.vendor, c.logical);
    bootverbose = c.verbose;
    // The table entry is const and the parser is given a writable pointer, so it works on a copy.
    bytes data = c.data;
    std::string out;
    {
      // The text has to be taken while the capture is alive. The inner block ends the capture
      // before the expectations below can report anything.
      console_capture cap;
      pnp_parse_resources(dev, data.data(), static_cast<int>(data.size()), 0);
      out = cap.text();
    }
    bootverbose = 0;
    // Indexing creates an empty list for a device that was handed nothing, so a lost hand-over
    // shows as a mismatch and not as a crash.
    EXPECT_EQ((*recorded)[dev], c.configs);
    if (c.message != nullptr) EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

TEST_F(pnp_resources, FullListsStopTheItemStream) {
  struct {
    const char *name;
    bytes item;
    const char *message;
    // Entries in the one list the case fills, which is also the total over the four lists.
    size_t kept;
    uint32_t logical = CTL0031;
  } cases[] = {
      {"irq", irq(0x8), "CTL0031: too many irqs\n", 50},
      {"drq", dma(0x1), "CTL0031: too many drqs\n", 50},
      {"port", fixed_io(0x300, 1), "CTL0031: too many ports\n", 50},
      {"memory", mem24(0xd0, 0xd0, 0, 1), "CTL0031: too many memory ranges\n", 50},
      {"fixed memory", fixed_mem32(0xd0000, 0x100), "CTL0031: too many memory ranges\n", 50},
      // The quirk's extra ranges stop at the full list too.
      {"quirk ports", io(0x220, 0x280, 0x20, 0x10), "CTL0021: too many ports\n", 50, CTL0021},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes data;
    // For the items that add one entry each, 51 is one more than the list holds: 50 are kept and
    // the last brings the message. The quirk's item adds up to three ports, so its list is full
    // sooner.
    for (int i = 0; i < 51; i++) data = cat({data, c.item});
    data = cat({data, irq(0x4), end()});  // never reached
    device_t dev = child(CTL0042, c.logical);
    console_capture cap;
    pnp_parse_resources(dev, data.data(), static_cast<int>(data.size()), 0);
    EXPECT_NE(cap.text().find(c.message), std::string::npos) << cap.text();
    auto &got = (*recorded)[dev];
    ASSERT_EQ(got.size(), 1u);
    const config &cfg = got[0].second;
    // The sum also proves that the stream stopped. In the drq, port and memory cases the trailing
    // irq(0x4) would still find room in its own list and make the total 51.
    EXPECT_EQ(cfg.irq.size() + cfg.drq.size() + cfg.port.size() + cfg.mem.size(), c.kept);
  }
}

TEST_F(pnp_resources, IdsAndDescriptions) {
  // Of the two compatible ids the first must win. The description ends in two spaces and two
  // unprintable bytes, which have to be cut off for it to read "Game port".
  bytes data = cat({compat(PNPB02F), compat(PNPB030), ansi("Game port  \x01\xff"), end()});
  device_t dev = child(CTL0042, CTL0031);
  pnp_parse_resources(dev, data.data(), static_cast<int>(data.size()), 0);
  EXPECT_EQ(isa_get_compatid(dev), PNPB02F);
  EXPECT_STREQ(device_get_desc(dev), "Game port");
  // The two low bytes hold three letters of five bits each, with A as 1: 0x0e, 0x8c gives 3, 20,
  // 12, or CTL. The two high bytes follow as lower-case hex digits, hence "CTL00f1".
  struct {
    uint32_t id;
    const char *text;
  } ids[] = {{0x26008c0e, "CTL0026"}, {0xf1008c0e, "CTL00f1"}, {0x00004d3e, "ORM0000"}, {0x0100561e, "GRV0001"}};
  for (auto &i : ids) EXPECT_STREQ(pnp_eisaformat(i.id), i.text);
  console_capture cap;
  pnp_printf(0x26008c0e, "x %d\n", 5);
  EXPECT_EQ(cap.text(), "CTL0026: x 5\n");
}

// The hosted board's cards, found and configured through the ISA bus.
class pnp_cards : public BusMachine {
 protected:
  device_t isa0 = nullptr;
  std::string out;
  // A card's place in the list is also the index that board_pnp_csn and board_pnp_reg take.
  // Identification runs inside isa_probe_children, so verbose output is switched on and captured
  // just around that call, and the text stays in out for the test.
  void plug(std::vector<std::string> cards, bool verbose = false) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (size_t i = 0; i < cards.size(); i++) settings.emplace_back("isapnp.card." + std::to_string(i), cards[i]);
    machine(settings);
    add("isa", &pnp_driver);
    (void)configure();
    isa0 = find("isa", 0);
    ASSERT_NE(isa0, nullptr);
    bootverbose = verbose;
    console_capture cap;
    isa_probe_children(isa0);
    out = cap.text();
    bootverbose = 0;
  }
  // Tells the cards' devices from the bus's other children by their nonzero vendor id, and keeps
  // the bus's order. The array comes from device_get_children and must be freed here.
  std::vector<device_t> pnp_children() {
    device_t *list;
    int n;
    EXPECT_EQ(device_get_children(isa0, &list, &n), 0);
    std::vector<device_t> out;
    for (int i = 0; i < n; i++)
      if (isa_get_vendorid(list[i]) != 0) out.push_back(list[i]);
    kern_free(list, M_TEMP);
    return out;
  }
};

// Builds a board setting of the form "vendor:serial data faults", with the serial in hex. A card
// with serial 1 holding just logical(CTL0031) and end() reads "CTL0042:1 150e8c0031007900".
std::string card(const char *vendor, uint32_t serial, const bytes &data, const char *faults = "") {
  char head[64];
  snprintf(head, sizeof head, "%s:%x ", vendor, serial);
  return head + hex(data) + (faults[0] ? " " : "") + faults;
}

TEST_F(pnp_cards, NoCardTriesEveryReadPort) {
  plug({}, true);
  // Each search starts where the last line was found, so the eight ports must appear in rising
  // order, 0x40 apart, and the completion message after them.
  size_t at = 0;
  for (const char *port : {"203", "243", "283", "2c3", "303", "343", "383", "3c3"}) {
    std::string line = std::string("pnp_identify: Trying Read_Port at ") + port + "\n";
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << out;
    at = found;
  }
  EXPECT_NE(out.find("PNP Identify complete\n", at), std::string::npos) << out;
  EXPECT_TRUE(pnp_children().empty());
}

TEST_F(pnp_cards, LogicalDevicesBecomeChildrenAndGetTheirConfiguration) {
  // The description stands before the first logical device and so belongs to the whole card: both
  // children must show it, without its trailing spaces. Items after a logical id belong to that
  // device.
  bytes data = cat({ansi("Test Audio  "), logical(CTL0021), irq(0x0020), io(0x220, 0x280, 0x20, 0x10),
                    logical(CTL0031), fixed_io(0x330, 2), dma(0x2), end()});
  plug({card("CTL0042", 0x1234, data)}, true);
  EXPECT_NE(out.find("pnp_identify: Trying Read_Port at 203\n"), std::string::npos);
  EXPECT_EQ(out.find("pnp_identify: Trying Read_Port at 243\n"), std::string::npos) << "found at the first port";
  std::vector<device_t> devs = pnp_children();
  ASSERT_EQ(devs.size(), 2u);
  for (size_t ldn = 0; ldn < 2; ldn++) {
    device_t dev = devs[ldn];
    EXPECT_EQ(isa_get_vendorid(dev), CTL0042);
    EXPECT_EQ(isa_get_serial(dev), 0x1234u);
    EXPECT_EQ(isa_get_logicalid(dev), ldn == 0 ? CTL0021 : CTL0031);
    EXPECT_EQ(isa_get_configattr(dev) & (ISACFGATTR_CANDISABLE | ISACFGATTR_DYNAMIC | ISACFGATTR_HINTS), 3u);
    EXPECT_STREQ(device_get_desc(dev), "Test Audio");
  }
  EXPECT_EQ(board_pnp_csn(0), 1);
  // Device 0: IRQ 5 of mask 0x0020 and the quirk's ranges at +0x400 and
  // +0x800; no DMA. Device 1: its port and DRQ 1.
  struct {
    // Port bases are written high byte first: 0x620 puts 0x06 in 0x62 and 0x20 in 0x63. Unused
    // slots are checked as well: a port base or IRQ reads 0, but a DMA slot reads 4, because 0
    // would be a real channel.
    int ldn, reg;
    uint8_t value;
  } regs[] = {
      {0, 0x60, 0x02}, {0, 0x61, 0x20}, {0, 0x62, 0x06}, {0, 0x63, 0x20}, {0, 0x64, 0x0a}, {0, 0x65, 0x20},
      {0, 0x66, 0x00}, {0, 0x70, 5},    {0, 0x71, 2},    {0, 0x72, 0},    {0, 0x73, 2},    {0, 0x74, 4},
      {0, 0x75, 4},    {0, 0x40, 0},    {0, 0x30, 1},    {1, 0x60, 0x03}, {1, 0x61, 0x30}, {1, 0x70, 0},
      {1, 0x74, 1},    {1, 0x75, 4},    {1, 0x30, 1},
  };
  for (auto &r : regs) EXPECT_EQ(board_pnp_reg(0, r.ldn, r.reg), r.value) << r.ldn << " " << std::hex << r.reg;
  EXPECT_TRUE(board_pnp_waiting_for_key());
  // The bus's view must agree with what register 0x70 was given.
  EXPECT_EQ(bus_get_resource_start(devs[0], SYS_RES_IRQ, 0), 5u);
  // Plug and Play children come after every ordinary device (order 40).
  device_t late = BUS_ADD_CHILD(isa0, ISA_ORDER_SPECULATIVE, "tlate", 0);
  device_t *list;
  int n;
  ASSERT_EQ(device_get_children(isa0, &list, &n), 0);
  std::vector<device_t> all(list, list + n);
  kern_free(list, M_TEMP);
  // If the late child were missing, its search would give the end of the list and the comparison
  // would fail.
  EXPECT_LT(std::find(all.begin(), all.end(), late), std::find(all.begin(), all.end(), devs[0]));
}

TEST_F(pnp_cards, AtMostSevenCardsAndAQuirkWrite) {
  std::vector<std::string> cards;
  for (uint32_t s = 1; s <= 8; s++)
    cards.push_back(card(s == 1 ? "GRV0001" : "CTL0042", s, cat({logical(CTL0031), end()})));
  plug(cards);
  int numbered = 0;
  // Counting alone would miss a number given twice. The set drops duplicates, so together with the
  // count it shows seven distinct numbers from 1 to 7.
  std::set<int> csns;
  for (int i = 0; i < 8; i++)
    if (board_pnp_csn(i) != 0) numbered++, csns.insert(board_pnp_csn(i));
  EXPECT_EQ(numbered, 7);
  EXPECT_EQ(csns, (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(pnp_children().size(), 7u);
  EXPECT_EQ(board_pnp_reg(0, 0, 0xf2), 0xff) << "the GRV0001 card's register";
}

TEST_F(pnp_cards, BadChecksumEndsTheRun) {
  // Isolation finds serial 1 before 2 before 4 (the first differing bit).
  bytes data = cat({logical(CTL0031), end()});
  // Serial numbers are sent lowest bit first and a 1 bit beats a 0 bit: serial 1 wins at bit 0,
  // then 2 at bit 1, then 4. The bad card is therefore met between two good ones.
  plug({card("CTL0042", 1, data), card("CTL0042", 2, data, "checksum=bad"), card("CTL0042", 4, data)});
  EXPECT_EQ(board_pnp_csn(0), 1);
  EXPECT_EQ(board_pnp_csn(1), 0);
  EXPECT_EQ(board_pnp_csn(2), 0) << "a card after the bad one is not found";
  ASSERT_EQ(pnp_children().size(), 1u);
  EXPECT_EQ(isa_get_serial(pnp_children()[0]), 1u);
}

TEST_F(pnp_cards, CardThatStopsReportingEndsTheRun) {
  bytes data = cat({logical(CTL0031), irq(0x8), end()});
  plug({card("CTL0042", 1, data, "stall=6")});
  EXPECT_NE(out.find("PnP device failed to report resource data\n"), std::string::npos) << out;
  // The logical device comes first in the data, yet no child may remain from a card whose data
  // could not be read to its end.
  EXPECT_TRUE(pnp_children().empty());
  EXPECT_TRUE(board_pnp_waiting_for_key());
}

TEST_F(pnp_cards, ConfigurationsAreCutToTheRegisters) {
  plug({card("CTL0042", 1, cat({logical(CTL0031), end()}))});
  // The single card was given number 1, and its one logical device is number 0.
  pnp_card_ref ref = {1, 0};
  isa_pnp_config cfg = {};
  cfg.ic_nirq = 3;
  // Bits 9 and 10 are set and the lowest is chosen, so register 0x70 must read 9. The empty second
  // mask gives 0 in 0x72.
  cfg.ic_irqmask[0] = 0x0600;
  cfg.ic_irqmask[1] = 0;
  cfg.ic_nmem = 5;
  cfg.ic_mem[0] = {0xd0000, 0xd3fff, 0x4000, 0x4000};
  cfg.ic_nport = 9;
  cfg.ic_ndrq = 3;
  std::string text;
  {
    console_capture cap;
    // The counts are cut in cfg itself, which the checks below rely on and the second call starts
    // from.
    pnp_set_config(&ref, &cfg, 1);
    text = cap.text();
  }
  for (const char *m : {"too many ISA memory ranges (5 > 4)\n", "too many ISA I/O ranges (9 > 8)\n",
                        "too many ISA IRQs (3 > 2)\n", "too many ISA DRQs (3 > 2)\n"})
    EXPECT_NE(text.find(m), std::string::npos) << m;
  EXPECT_EQ(cfg.ic_nmem, 4);
  EXPECT_EQ(cfg.ic_nport, 8);
  EXPECT_EQ(cfg.ic_nirq, 2);
  EXPECT_EQ(cfg.ic_ndrq, 2);
  // Memory registers take bits 23-16 and then 15-8: the start 0xd0000 gives 0x0d, 0x00 and the
  // size 0x4000 gives 0x00, 0x40.
  for (auto [reg, value] : std::vector<std::pair<int, uint8_t>>{
           {0x40, 0x0d}, {0x41, 0x00}, {0x43, 0x00}, {0x44, 0x40}, {0x70, 9}, {0x72, 0}, {0x74, 4}, {0x30, 1}})
    EXPECT_EQ(board_pnp_reg(0, 0, reg), value) << std::hex << reg;
  // A memory start the base registers cannot hold leaves the device off.
  cfg.ic_mem[0] = {0xd0080, 0xd407f, 0x4000, 0x80};
  {
    console_capture cap;
    pnp_set_config(&ref, &cfg, 1);
    text = cap.text();
  }
  EXPECT_NE(text.find("memory not on a 256-byte boundary, left inactive\n"), std::string::npos) << text;
  // The first call had set this register to 1, so refusing a configuration also switches off a
  // device that was active. The start 0xd0080 is refused because its low byte 0x80 has no
  // register.
  EXPECT_EQ(board_pnp_reg(0, 0, 0x30), 0);
  EXPECT_TRUE(board_pnp_waiting_for_key());
}

}  // namespace
