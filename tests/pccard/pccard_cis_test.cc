// The 16-bit card CIS: a whole card parsed and printed, long links and the
// multi-function link table, the 4 KiB window bound, checksums, structural
// errors, MANFID and VERS_1 edges, and the quirk table.
#include <gtest/gtest.h>

#include <string>

#include "../devfw/capture.h"
#include "cis_image.h"
#include "dev/pccard/pccard_cis.h"
#include "sys/kernel.h"

namespace {

using cis_image::bytes;
using cis_image::card_memory;
using cis_image::image_window;

// Runs the CIS parser, the quirk table and the CIS device over card memory built in the tests, and
// compares the resulting lists, counters and printed text. A test fills a card_memory, and read()
// puts a window over it and parses into the softc held here, keeping the text the parse printed.
// The function list has to be initialised before a parse and is freed afterwards, so a table row
// takes a fresh object. The device tests at the end bypass this type: they scan into a flat buffer
// or call the device's entry points directly.
struct parsed {
  pccard_softc sc{};
  std::string out;
  parsed() { pccard_function_list::of(sc.card.pf_head).init(); }
  ~parsed() { pccard_free_functions(&sc.card); }
  void read(card_memory &m) {
    image_window w(&m);
    // The first take() throws away text left by earlier work, so `out` holds only what this parse
    // printed.
    capture::take();
    pccard_read_cis_window(&sc, &w.w);
    out = capture::take();
  }
  // Copies the list into a vector in list order, so a test can check the count and index it. The
  // pointers still belong to the softc and die with this object.
  std::vector<pccard_function *> functions() {
    std::vector<pccard_function *> v;
    auto &l = pccard_function_list::of(sc.card.pf_head);
    for (pccard_function *pf = l.first(); pf; pf = pccard_function_list::next(pf)) v.push_back(pf);
    return v;
  }
  static std::vector<pccard_config_entry *> entries(pccard_function *pf) {
    std::vector<pccard_config_entry *> v;
    auto &l = pccard_cfe_list::of(pf->cfe_head);
    for (pccard_config_entry *e = l.first(); e; e = pccard_cfe_list::next(e)) v.push_back(e);
    return v;
  }
  // Prints the parsed card again on demand; this text is separate from `out`, which keeps the
  // messages of the parse itself.
  std::string printed() {
    capture::take();
    pccard_print_card(&sc.card);
    return capture::take();
  }
};

// A serial card: version strings, ids, one function with its CCRs and two
// configuration entries, the second inheriting from the first (the default).
const bytes kModem = {
    0x01, 0x03, 0xD9, 0x01, 0xFF,                                      // DEVICE: funcspec, 250ns
    0x15, 0x0C, 0x05, 0x00, 'A', 'c', 'm', 'e', 0x00, 'M', 'o', 'd', 0x00, 0xFF,  // VERS_1 5.0
    0x20, 0x04, 0x34, 0x12, 0x78, 0x56,                                // MANFID 0x1234 / 0x5678
    0x21, 0x02, 0x02, 0x00,                                            // FUNCID serial
    0x1A, 0x05, 0x01, 0x23, 0xF8, 0x03, 0x63,                          // CONFIG base 0x3F8 mask 0x63
    // Entry 0x20, default, interface I/O; I/O lines 3, two ranges 0x2F8+8 and 0x3F8+8 (start 2 bytes,
    // length 1 byte); IRQ mask 0x8EB8; misc audio, twins 1.
    0x1B, 0x0F, 0xE0, 0x01, 0x98, 0xA3, 0x61, 0xF8, 0x02, 0x07, 0xF8, 0x03, 0x07, 0x30, 0xB8, 0x8E, 0x09,
    0x1B, 0x01, 0x21,  // entry 0x21 from the default
    0xFF};

TEST(pccard_cis, ParsesAWholeCardAndPrintsIt) {
  card_memory m;
  m.put_attr(0, kModem);
  parsed p;
  p.read(m);
  EXPECT_EQ(p.sc.card.error, 0);
  EXPECT_EQ(p.sc.card.cis1_major, 5);
  EXPECT_EQ(p.sc.card.cis1_minor, 0);
  ASSERT_NE(p.sc.card.cis1_info[1], nullptr);
  EXPECT_STREQ(p.sc.card.cis1_info[0], "Acme");
  EXPECT_STREQ(p.sc.card.cis1_info[1], "Mod");
  EXPECT_EQ(p.sc.card.cis1_info[2], nullptr);
  // MANFID is little-endian: the bytes 0x34 0x12 make 0x1234, and 0x78 0x56 make 0x5678.
  EXPECT_EQ(p.sc.card.manufacturer, 0x1234);
  EXPECT_EQ(p.sc.card.product, 0x5678);
  auto f = p.functions();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->function, PCCARD_FUNCTION_SERIAL);
  // The CONFIG size byte 0x01 announces two address bytes and one mask byte, so 0xF8 0x03 is the
  // base and 0x63 the mask; the 0x23 between them is the last index.
  EXPECT_EQ(f[0]->ccr_base, 0x3F8u);
  EXPECT_EQ(f[0]->ccr_mask, 0x63u);
  EXPECT_EQ(f[0]->last_config_index, 0x23);
  auto e = parsed::entries(f[0]);
  ASSERT_EQ(e.size(), 2u);
  // Both entries must pass the same checks: the second tuple's body is the single byte 0x21, so
  // everything but its number comes from the default entry.
  for (pccard_config_entry *c : e) {
    SCOPED_TRACE(c->number);
    EXPECT_EQ(c->iftype, PCCARD_IFTYPE_IO);
    EXPECT_EQ(c->num_iospace, 2);
    EXPECT_EQ(c->iospace[0].start, 0x2F8u);
    // The tuple stores the length less one: 0x07 means 8 ports, printed as 2f8-2ff.
    EXPECT_EQ(c->iospace[0].length, 8u);
    EXPECT_EQ(c->iospace[1].start, 0x3F8u);
    EXPECT_EQ(c->irqmask, 0x8EB8);
    EXPECT_EQ(c->maxtwins, 1);
  }
  // The low six bits of the index byte are the number; the upper two mark an interface byte and
  // the default: 0xE0 is 0x80 + 0x40 + 0x20. The print shows it in decimal, as 32.
  EXPECT_EQ(e[0]->number, 0x20);
  EXPECT_EQ(e[1]->number, 0x21);
  EXPECT_EQ(p.printed(),
            "CIS version PC Card Standard 5.0\n"
            "CIS info: Acme, Mod\n"
            "Manufacturer code 0x1234, product 0x5678\n"
            "function 0: serial port, ccr addr 3f8 mask 63\n"
            "function 0, config table entry 32: I/O card; irq mask 8eb8; iomask 3, iospace 2f8-2ff 3f8-3ff; "
            "maxtwins 1; io8 irqlevel audio\n"
            "function 0, config table entry 33: I/O card; irq mask 8eb8; iomask 3, iospace 2f8-2ff 3f8-3ff; "
            "maxtwins 1; io8 irqlevel audio\n");
}

TEST(pccard_cis, LinksAndTheMultiFunctionTable) {
  // A chain fit to be a link's target: it opens with the link target tuple and "CIS", then has a
  // FUNCID of type 6, a CONFIG and one configuration entry. Type 6 against the primary chain's 2
  // tells which chain was read last.
  const bytes function_chain = {0x13, 0x03, 'C', 'I', 'S', 0x21, 0x01, 0x06, 0x1A, 0x03, 0x00, 0x01, 0x00,
                                0x1B, 0x03, 0x01, 0x08, 0x04, 0xFF};
  // `common_cis` says whether common memory also has a chain at address 0, where the implied link
  // looks; `first_type` is the type function 0 must end up with.
  struct row {
    const char *what;
    bytes primary;
    bool common_cis;
    size_t functions;
    int first_type;
  };
  const row rows[] = {
      {"common memory without CIS: attribute memory alone", {0x21, 0x01, 0x02, 0xFF}, false, 1, 2},
      // A linked chain goes on with the current function.
      {"the implied link to common memory", {0x21, 0x01, 0x02, 0xFF}, true, 1, 6},
      {"no link cancels it", {0x14, 0x00, 0x21, 0x01, 0x02, 0xFF}, true, 1, 2},
      {"a link to attribute 0x400", {0x11, 0x04, 0x00, 0x04, 0x00, 0x00, 0x21, 0x01, 0x02, 0xFF}, false, 1, 6},
      // Count 2: chains at attribute 0x400 and common 0x800; what came before the first end goes.
      {"multi-function table",
       {0x21, 0x01, 0x02, 0x1A, 0x03, 0x00, 0x01, 0x00, 0x06, 0x0B, 0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00,
        0x08, 0x00, 0x00, 0x14, 0x00, 0xFF},
       false, 2, 6},
      {"multi-function table of bogus length", {0x06, 0x0A, 0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x08,
                                                0x00, 0x14, 0x00, 0x21, 0x01, 0x02, 0xFF},
       false, 1, 2},
      {"a link whose target is wrong", {0x11, 0x04, 0x00, 0x06, 0x00, 0x00, 0x21, 0x01, 0x02, 0xFF}, false, 1, 2},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    card_memory m;
    m.put_attr(0, c.primary);
    // These targets are present for all rows; a chain that no link leads to must not affect the
    // result.
    m.put_attr(0x400, function_chain);
    // This target says "CIX", so the link to it must be dropped: were it followed, the type would
    // turn from 2 into 6.
    m.put_attr(0x600, {0x13, 0x03, 'C', 'I', 'X', 0x21, 0x01, 0x06, 0xFF});
    m.put_common(0x800, function_chain);
    if (c.common_cis) m.put_common(0, function_chain);
    parsed p;
    p.read(m);
    EXPECT_EQ(p.sc.card.error, 0);
    auto f = p.functions();
    ASSERT_EQ(f.size(), c.functions);
    EXPECT_EQ(f[0]->function, c.first_type);
    // Numbers follow list order from 0, also when the functions come from different chains of the
    // multi-function table.
    for (size_t i = 0; i < f.size(); i++) EXPECT_EQ(f[i]->number, static_cast<int>(i));
    // Only the multi-function row meets both conditions. One entry in each function shows that the
    // two chains were not merged into one function.
    if (c.functions == 2 && c.first_type == 6) {
      EXPECT_EQ(parsed::entries(f[0]).size(), 1u);
      EXPECT_EQ(parsed::entries(f[1]).size(), 1u);
    }
  }
}

TEST(pccard_cis, TheWindowBoundsTheWalk) {
  struct row {
    const char *what;
    uint32_t at;       // tuple index of the last tuple
    uint8_t length;
  };
  // A chain of 4-byte tuples reaching past 4063 bytes, and tuples whose
  // bodies would run past the 4096-byte window.
  const row rows[] = {{"a long chain", 0, 0}, {"a body past the window", 2000, 60}, {"a long body", 1900, 255}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    card_memory m;
    bytes chain;
    // `at` 0 selects the long chain: 600 tuples of 4 bytes are 2400 tuple bytes. Attribute memory
    // uses every second address, so the 4096-byte window holds just 2048 of them.
    if (c.at == 0) {
      for (int i = 0; i < 600; i++) chain.insert(chain.end(), {0x21, 0x02, 0x02, 0x00});
    } else {
      chain.assign(c.at, 0x00);  // null tuples up to there
      // Only the code and length are stored, as the length alone takes the body over the limit of
      // 2048: 2000 + 2 + 60 is 2062, and 1900 + 2 + 255 is 2157.
      chain.insert(chain.end(), {0x15, c.length});
    }
    m.put_attr(0, chain);
    m.attr.resize(0x2000);  // the window ends where attribute memory ends
    // Common memory full of 0xFF has no link target at its start, so the implied link adds nothing
    // to the walk.
    m.common.assign(0x10, 0xFF);
    parsed p;
    p.read(m);
    EXPECT_NE(p.out.find("CIS is too long -- truncating\n"), std::string::npos);
    // Truncation is only reported in the text; it does not count as an error of the card.
    EXPECT_EQ(p.sc.card.error, 0);
  }
}

TEST(pccard_cis, ChecksumsAreCheckedAndIgnored) {
  struct row {
    uint8_t sum;
    bool failed;
  };
  // 0x21 + 0x02 is 0x23, so the first row matches and the second is off by one.
  for (const row &c : {row{0x23, false}, row{0x24, true}}) {
    card_memory m;
    // FUNCID at 0; CHECKSUM at tuple index 4: offset -4 and length 2 sum the
    // image's bytes 0 and 2 (every second byte): 0x21 + 0x02.
    m.put_attr(0, {0x21, 0x02, 0x02, 0x00, 0x10, 0x05, 0xFC, 0xFF, 0x02, 0x00, c.sum, 0xFF});
    parsed p;
    p.read(m);
    EXPECT_EQ(p.out.find("CIS checksum failed\n") != std::string::npos, c.failed);
    // A wrong sum gives a message, but the function already read stays in the list.
    EXPECT_EQ(p.functions().size(), 1u);
  }
}

TEST(pccard_cis, StructuralErrorsAndEdges) {
  struct row {
    const char *what;
    bytes cis;
    int errors;
    int prodext;
    int strings;
  };
  // The entry rows need a CONFIG before them, since an entry without one is ignored and would
  // raise no error.
  const bytes head = {0x21, 0x01, 0x02, 0x1A, 0x03, 0x00, 0x01, 0x00};
  // Puts `head` before the tail and an end tuple after it, so a row lists only the tuple it is
  // about.
  auto with = [&](bytes tail) {
    bytes b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    b.push_back(0xFF);
    return b;
  };
  const row rows[] = {
      {"five I/O ranges", with({0x1B, 0x08, 0x01, 0x08, 0x80, 0x14, 0x01, 0x02, 0x03, 0x04}), 1, 0, 0},
      {"three memory spaces", with({0x1B, 0x04, 0x01, 0x60, 0x0A, 0x00}), 1, 0, 0},
      {"a memory space of zero length", with({0x1B, 0x05, 0x01, 0x60, 0x08, 0x00, 0x00}), 1, 0, 0},
      {"MANFID of five bytes", with({0x20, 0x05, 0x01, 0x01, 0x02, 0x02, 0x07}), 0, 7, 0},
      {"MANFID of four", with({0x20, 0x04, 0x01, 0x01, 0x02, 0x02, 0x07}), 0, 0, 0},
      {"five version strings", with({0x15, 0x0C, 0x04, 0x01, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 'E', 0}), 0, 0, 4},
      {"an entry before CONFIG is ignored", {0x21, 0x01, 0x02, 0x1B, 0x03, 0x81, 0x08, 0x80, 0x14, 0xFF}, 0, 0, 0},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    card_memory m;
    m.put_attr(0, c.cis);
    parsed p;
    p.read(m);
    EXPECT_EQ(p.sc.card.error, c.errors);
    // The extension is the fifth body byte of MANFID. With length 4 the 0x07 lies outside the body
    // and the value stays 0.
    EXPECT_EQ(p.sc.card.prodext, c.prodext);
    // Counts strings up to the first null pointer, but no further than the four slots; a card with
    // five strings fills them all and leaves no null to stop at.
    int n = 0;
    while (n < 4 && p.sc.card.cis1_info[n]) n++;
    EXPECT_EQ(n, c.strings);
    // The fourth slot must hold the fourth string: the surplus "E" is dropped and does not replace
    // "D".
    if (c.strings == 4) EXPECT_STREQ(p.sc.card.cis1_info[3], "D");
  }
}

TEST(pccard_cis, UnmappableWindowCountsAnError) {
  card_memory m;
  // With `refuse` set the window can't be mapped, so the parse has to stop before it reads a
  // tuple.
  m.refuse = true;
  parsed p;
  p.read(m);
  EXPECT_EQ(p.sc.card.error, 1);
  EXPECT_NE(p.out.find("can't alloc memory to read attributes\n"), std::string::npos);
}

TEST(pccard_cis_quirks, KnownCardsGetTheirTemplates) {
  struct row {
    // The vectors run in parallel: index i of each describes function i. Empty `lengths` marks a
    // card without a template, for which only type and base are checked.
    const char *what;
    bytes ids;
    std::vector<int> types;
    std::vector<uint32_t> bases;
    std::vector<u_long> lengths;
    std::vector<uint32_t> masks;
    std::vector<int> entries;  // configuration entry numbers
  };
  const row rows[] = {
      {"0x101/0x556", {0x20, 0x04, 0x01, 0x01, 0x56, 0x05}, {6, 2}, {0x1000, 0x1100}, {0x20, 8}, {0x267, 0x277},
       {0x07, 0x27}},
      {"0x101/0x35", {0x20, 0x04, 0x01, 0x01, 0x35, 0x00}, {6, 2}, {0x800, 0x900}, {0x10, 8}, {0x63, 0x63}, {0x07, 0x27}},
      {"SVEC by its strings",
       {0x15, 0x26, 0x04, 0x01, 'S', 'V', 'E', 'C', 0, 'F', 'D', '6', '0', '5', ' ', 'P', 'C', 'M', 'C', 'I', 'A', ' ',
        'E', 't', 'h', 'e', 'r', 'N', 'e', 't', ' ', 'C', 'a', 'r', 'd', 0, 'V', '1', '-', '1', 0, 0xFF},
       {6}, {0x100}, {0x20}, {0x1}, {0x01}},
      {"an unlisted card keeps its CIS", {0x20, 0x04, 0x01, 0x01, 0x57, 0x05}, {2}, {0}, {}, {}, {}},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    card_memory m;
    bytes cis = c.ids;
    // One serial function with base 0 follows the ids. The unlisted card keeps just that, while
    // the first two rows must end with two functions.
    cis.insert(cis.end(), {0x21, 0x01, 0x02, 0x1A, 0x03, 0x00, 0x01, 0x00, 0xFF});
    m.put_attr(0, cis);
    parsed p;
    p.read(m);
    // Runs after the parse, because a card is recognised by the ids or strings the parse stored.
    pccard_check_card_quirks(&p.sc.card);
    auto f = p.functions();
    ASSERT_EQ(f.size(), c.types.size());
    for (size_t i = 0; i < f.size(); i++) {
      EXPECT_EQ(f[i]->function, c.types[i]);
      EXPECT_EQ(f[i]->ccr_base, c.bases[i]);
      auto e = parsed::entries(f[i]);
      // The unlisted row has empty masks and entries too, so going on would index past their ends.
      if (c.lengths.empty()) continue;
      EXPECT_EQ(f[i]->ccr_mask, c.masks[i]);
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0]->number, c.entries[i]);
      EXPECT_EQ(e[0]->iospace[0].length, c.lengths[i]);
      EXPECT_EQ(e[0]->iftype, PCCARD_IFTYPE_IO);
    }
  }
}

}  // namespace

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/uio.h"
#include "../devfw/testbus.h"

namespace {

// Reads `n` bytes at `off` of the copy as a read of the device would.
std::vector<uint8_t> read_copy(cis_buffer *cis, int64_t off, int n) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  iovec iov{out.data(), static_cast<uint32_t>(n)};
  uio u{};
  u.vectors = &iov;
  u.vector_count = 1;
  u.offset = off;
  u.remaining = n;
  u.space = SEG_SYS;
  u.rw = DIR_READ;
  EXPECT_EQ(pccard_cis_copyout(cis, &u), 0);
  // The copy lowers `remaining` by what it moved, so the difference is the byte count: 100 asked
  // with 98 remaining leaves a vector of 2.
  out.resize(static_cast<size_t>(n - u.remaining));
  return out;
}

// Handed to the scan in place of a cis_buffer, so the length has to come first with the bytes
// right behind it.
struct cis_copy {
  uint32_t len;
  uint8_t buffer[2040];
};

TEST(pccard_cis_device, TheCopyAndItsReads) {
  card_memory m;
  // A null tuple, a 7-byte FUNCID-and-CONFIG run, the end: 12 bytes.
  m.put_attr(0, {0x00, 0x21, 0x01, 0x02, 0x1A, 0x03, 0x00, 0x01, 0x00, 0xFF, 0x55});
  image_window w(&m);
  cis_copy copy{};
  auto *cis = reinterpret_cast<cis_buffer *>(&copy);
  EXPECT_EQ(pccard_scan_cis_window(&w.w, pccard_build_cis, cis), 0);
  // One byte for the null tuple, which has no length byte, then 3 for FUNCID, 5 for CONFIG and 1
  // for the end tuple make 10. The 0x55 behind the end is not copied.
  ASSERT_EQ(copy.len, 10u);
  EXPECT_EQ(bytes(copy.buffer, copy.buffer + 10), (bytes{0x00, 0x21, 0x01, 0x02, 0x1A, 0x03, 0x00, 0x01, 0x00, 0xFF}));
  // Sets the length by hand to test reads around the end: 2 bytes remain at offset 10, and at 12
  // or beyond a read succeeds with nothing.
  copy.len = 12;
  EXPECT_EQ(read_copy(cis, 10, 100).size(), 2u);
  EXPECT_EQ(read_copy(cis, 12, 100).size(), 0u);
  EXPECT_EQ(read_copy(cis, 40, 100).size(), 0u);
  EXPECT_EQ(read_copy(cis, 0, 4), (bytes{0x00, 0x21, 0x01, 0x02}));

  // Tuples beyond 2040 bytes stop the walk.
  card_memory big;
  bytes chain;
  // Each tuple takes 2 + 0xFE = 0x100 bytes. Seven make 1792; the eighth would reach 2048, over
  // the 2040 the buffer holds.
  for (int i = 0; i < 8; i++) {
    chain.insert(chain.end(), {0x90, 0xFE});
    chain.insert(chain.end(), 0xFE, 0x11);
  }
  chain.push_back(0xFF);
  big.put_attr(0, chain);
  big.attr.resize(0x2000);
  image_window bw(&big);
  cis_copy full{};
  capture::take();
  EXPECT_EQ(pccard_scan_cis_window(&bw.w, pccard_build_cis, &full), 1);
  // The tuple that does not fit is left out whole, so the length stays at the end of the seventh.
  EXPECT_EQ(full.len, 7u * 0x100);
}

TEST(pccard_cis_device, OpenOfAnEmptySocketAndASecondOpen) {
  pccard_softc sc{};
  sc.dev = testbus::add_child("pccard", -1);
  cdev dev{};
  // The entry points find their softc through this pointer, so it must be set before the first
  // open.
  dev.si_drv1 = &sc;
  EXPECT_EQ(pccard_cdevsw.d_open(&dev, 0, 0, nullptr), 0);
  EXPECT_EQ(pccard_cdevsw.d_open(&dev, 0, 0, nullptr), EBUSY);
  uint8_t b[4];
  iovec iov{b, sizeof b};
  uio u{};
  u.vectors = &iov;
  u.vector_count = 1;
  u.remaining = 4;
  u.space = SEG_SYS;
  u.rw = DIR_READ;
  EXPECT_EQ(pccard_cdevsw.d_read(&dev, &u, 0), 0);
  // With no card there is nothing to copy: the read succeeds and leaves `remaining` as it was.
  EXPECT_EQ(u.remaining, 4);  // end of file
  EXPECT_EQ(pccard_cdevsw.d_ioctl(&dev, 0, nullptr, 0, nullptr), ENOTTY);
  EXPECT_EQ(pccard_cdevsw.d_close(&dev, 0, 0, nullptr), 0);
  // Succeeds only if the close gave up the exclusive hold that made the second open fail with
  // EBUSY.
  EXPECT_EQ(pccard_cdevsw.d_open(&dev, 0, 0, nullptr), 0);
  EXPECT_EQ(pccard_cdevsw.d_close(&dev, 0, 0, nullptr), 0);
}

}  // namespace
