// A CardBus card function's CIS: found through its CIS pointer in
// configuration space, behind a BAR or in an expansion-ROM image, walked
// tuple by tuple; the BARs the card declares go into the function's
// resource list, its ids and LAN node id into its record.

#include "dev/cardbus/cardbus_cis.h"

#include "dev/pci/pcireg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// cardbus_do_cis turns one function's CIS into entries of its resource list and fields of its
// cardbus_devinfo. cardbus_parse_cis maps the space the pointer names, then reads and decodes
// tuples in turn until the end tuple or an error, and unmaps the space on the way out. An offset
// shared by the read calls marks the next tuple, and the callback table picks the handler.
// Handlers return 0 to go on; a positive errno ends the walk but keeps the function, while a
// negative value makes the caller give it up.
int cardbus_cis_debug = 0;
// cardbus.cc hangs its own debug knob on this node, so the node must stay defined here.
SYSCTL_NODE(_hw, OID_AUTO, cardbus, CTLFLAG_RD, nullptr, "CardBus parameters");
TUNABLE_INT("hw.cardbus.cis_debug", &cardbus_cis_debug);
SYSCTL_INT(_hw_cardbus, OID_AUTO, cis_debug, CTLFLAG_RW, &cardbus_cis_debug, 0, "CardBus CIS debug");

#define DPRINTF(...)                            \
  do {                                          \
    if (cardbus_cis_debug) printf(__VA_ARGS__); \
  } while (0)

namespace {

constexpr int CISTPL_LINKTARGET = 0x13;
constexpr int CISTPL_END = 0xFF;
constexpr int kRomSignature = 0xAA55;
constexpr uint32_t kRomImageUnit = 512;
// The same number as the index of the network entry in funcnames.
constexpr int kNetworkFunction = 6;
constexpr int kLanNidType = 4;

// Indexed by the function id byte of the FUNCID tuple, so the order matters.
constexpr const char *funcnames[] = {"Multi-Functioned", "Memory",         "Serial Port", "Parallel Port",
                                     "Fixed Disk",       "Video Adaptor", "Network Adaptor", "AIMS",
                                     "SCSI",             "Security"};

cardbus_devinfo *devinfo(device_t child) { return static_cast<cardbus_devinfo *>(device_get_ivars(child)); }

uint32_t lowest_bit(uint32_t v) { return v & (~v + 1); }

// Reads the mapped space directly, using the bus handle as an address; volatile keeps each read a
// real access to the card. The offset is not checked here, so callers compare it with the size of
// the resource first.
uint8_t mem_byte(rman_resource *res, uint32_t off) {
  return *reinterpret_cast<volatile uint8_t *>(rman_get_bushandle(res) + off);
}
// Low byte first: the bytes 0x55, 0xAA give 0xAA55. Both off and off + 1 must lie inside the
// mapping.
uint16_t mem_word(rman_resource *res, uint32_t off) {
  return static_cast<uint16_t>(mem_byte(res, off) | mem_byte(res, off + 1) << 8);
}

void dump_bytes(int len, const uint8_t *data) {
  for (int i = 0; i < len; i++) {
    // Only a body longer than 16 bytes is split into rows, each headed by its offset.
    if (i % 16 == 0 && len > 16) DPRINTF("\n       0x%02x:", i);
    DPRINTF(" %02x", data[i]);
  }
  DPRINTF("\n");
}

// Prints a tuple nobody interprets and returns 0, so unknown tuples never stop the walk. A null
// info means that no table row matched, and the id is printed in place of a name.
int decode_tuple_generic(device_t, device_t, int id, int len, uint8_t *tupledata, uint32_t, uint32_t *,
                         const tuple_callbacks *info) {
  if (!cardbus_cis_debug) return 0;
  if (info != nullptr) printf("TUPLE: %s [%d]:", info->name, len);
  else printf("TUPLE: Unknown(0x%02x) [%d]:", id, len);
  dump_bytes(len, tupledata);
  return 0;
}

// Accepts only a body of exactly the three letters CIS. Anything else gives EINVAL, which ends the
// walk: the pointer most likely did not lead to a CIS.
int decode_tuple_linktarget(device_t cbdev, device_t child, int id, int len, uint8_t *tupledata, uint32_t start,
                            uint32_t *off, const tuple_callbacks *info) {
  dump_bytes(len, tupledata);
  if (len != 3 || tupledata[0] != 'C' || tupledata[1] != 'I' || tupledata[2] != 'S') {
    printf("Invalid data for CIS Link Target!\n");
    decode_tuple_generic(cbdev, child, id, len, tupledata, start, off, info);
    return EINVAL;
  }
  return 0;
}

// Only prints. Bytes 0 and 1 are the version, then come strings ended by zero bytes, up to 0xFF or
// the end of the body. A body shorter than two bytes shows 0 for the missing numbers.
int decode_tuple_vers_1(device_t, device_t, int, int len, uint8_t *tupledata, uint32_t, uint32_t *,
                        const tuple_callbacks *) {
  if (!cardbus_cis_debug) return 0;
  printf("Product version: %d.%d\n", len > 0 ? tupledata[0] : 0, len > 1 ? tupledata[1] : 0);
  printf("Product name: ");
  for (int i = 2; i < len && tupledata[i] != 0xFF; i++) {
    if (tupledata[i] == 0) printf(" | ");
    else printf("%c", tupledata[i]);
  }
  printf("\n");
  return 0;
}

// Prints every function id in the body but keeps only the first. decode_tuple_funce looks at the
// kept one, so this tuple has to come before the extensions it governs.
int decode_tuple_funcid(device_t, device_t child, int, int len, uint8_t *tupledata, uint32_t, uint32_t *,
                        const tuple_callbacks *) {
  DPRINTF("Functions: ");
  for (int i = 0; i < len; i++) {
    // The id comes from the card, so it is compared with the table's length before it is used as
    // an index.
    if (tupledata[i] < sizeof funcnames / sizeof funcnames[0]) DPRINTF("%s", funcnames[tupledata[i]]);
    else DPRINTF("Unknown(%d)", tupledata[i]);
    if (i < len - 1) DPRINTF(", ");
  }
  DPRINTF("\n");
  if (len > 0) devinfo(child)->funcid = tupledata[0];
  return 0;
}

int decode_tuple_manfid(device_t, device_t child, int, int len, uint8_t *tupledata, uint32_t, uint32_t *,
                        const tuple_callbacks *) {
  DPRINTF("Manufacturer ID: ");
  for (int i = 0; i < len; i++) DPRINTF("%02x", tupledata[i]);
  DPRINTF("\n");
  // Other lengths are printed but not kept. Byte 0 is skipped, and two little-endian words follow:
  // bytes 0x34, 0x12 at offsets 1 and 2 give an mfrid of 0x1234.
  if (len == 5) {
    devinfo(child)->mfrid = static_cast<uint16_t>(tupledata[1] | tupledata[2] << 8);
    devinfo(child)->prodid = static_cast<uint16_t>(tupledata[3] | tupledata[4] << 8);
  }
  return 0;
}

// Handles extensions of network functions only. Byte 0 is the extension type, and for a node id
// byte 1 is its length with the id after it. The types seen are collected as bits in fepresent, so
// type 4 sets 0x10.
int decode_tuple_funce(device_t, device_t child, int, int len, uint8_t *tupledata, uint32_t, uint32_t *,
                       const tuple_callbacks *) {
  DPRINTF("Function Extension: ");
  for (int i = 0; i < len; i++) DPRINTF("%02x", tupledata[i]);
  DPRINTF("\n");
  cardbus_devinfo *d = devinfo(child);
  if (len < 2 || d->funcid != kNetworkFunction) return 0;
  const int type = tupledata[0];
  if (type == kLanNidType) {
    const int n = tupledata[1];
    // An id longer than the field is ignored whole, and its present bit stays clear too.
    if (n > static_cast<int>(sizeof d->lan_nid)) return 0;
    for (int i = 0; i < n; i++) d->lan_nid[i] = tupledata[2 + i];
  }
  // Extension types beyond the present bits' width are not recorded.
  if (type < 32) d->fepresent |= 1u << type;
  return 0;
}

// Enters one BAR in the resource list with the type the tuple gives and a size, but no address;
// cardbus_alloc_resources picks that later. The entry also keeps cardbus_add_map from probing the
// same register again.
int decode_tuple_bar(device_t cbdev, device_t child, int, int len, uint8_t *tupledata, uint32_t, uint32_t *,
                     const tuple_callbacks *) {
  if (len != 6) {
    device_printf(cbdev, "CIS BAR length not 6 (%d)\n", len);
    return EINVAL;
  }
  const uint8_t reg = tupledata[0];
  // The low three bits count BARs from 1: a value of 2 is the second BAR, at register 0x14. Zero
  // names none.
  const int bar = reg & 0x07;
  if (bar == 0) {
    device_printf(cbdev, "Invalid BAR type 0 in CIS\n");
    return EINVAL;
  }
  if (bar == 7) return 0;  // the expansion ROM
  const int type = (reg & 0x10) ? SYS_RES_IOPORT : SYS_RES_MEMORY;
  // Four bytes, lowest first: 00 10 00 00 is 0x1000.
  uint32_t length = static_cast<uint32_t>(tupledata[2]) | static_cast<uint32_t>(tupledata[3]) << 8 |
                    static_cast<uint32_t>(tupledata[4]) << 16 | static_cast<uint32_t>(tupledata[5]) << 24;
  const int barreg = PCIR_BAR(bar - 1);
  cardbus_devinfo *d = devinfo(child);
  // Bit 0 stands for the first BAR. cardbus.cc reads these bits to choose between the prefetchable
  // and the other memory block.
  if (type == SYS_RES_MEMORY && (reg & 0x60)) d->mprefetchable |= static_cast<uint8_t>(1 << (bar - 1));
  // What the BAR itself says of its size overrides the tuple.
  PCI_WRITE_CONFIG(cbdev, child, barreg, 0xffffffff, 4);
  uint32_t probe = PCI_READ_CONFIG(cbdev, child, barreg, 4);
  // With neither pattern can a size be worked out, so the tuple's length stands.
  if (probe != 0 && probe != 0xffffffff) {
    // I/O BARs have two flag bits at the bottom and memory BARs four; left in, they would pass for
    // size bits. A memory probe of 0xFFFFF008 becomes 0xFFFFF000, hence 0x1000 bytes.
    probe &= type == SYS_RES_IOPORT ? ~0x3u : ~0xFu;
    length = lowest_bit(probe);
  }
  DPRINTF("Opening BAR: type=%s, bar=%02x, len=%04x%s%s\n", type == SYS_RES_MEMORY ? "MEM" : "IO", barreg, length,
          type == SYS_RES_MEMORY && (d->mprefetchable & (1 << (bar - 1))) ? " (Prefetchable)" : "",
          type == SYS_RES_MEMORY ? ((d->mbelow1mb & (1 << (bar - 1))) ? " (Below 1Mb)" : "")
                                 : (d->ibelow1mb ? " (Below 1Mb)" : ""));
  // The bounds from 0 to 0xffffffff leave the address open.
  resource_list_add(&d->pci.resources, type, barreg, 0, 0xffffffff, length);
  PCI_ENABLE_IO(cbdev, child, type);
  return 0;
}

// The walk ends because cardbus_parse_cis tests the tuple id, not because of anything returned
// here.
int decode_tuple_end(device_t, device_t, int, int, uint8_t *, uint32_t, uint32_t *, const tuple_callbacks *) {
  DPRINTF("CIS reading done\n");
  return 0;
}

// For tuples that lead to a CIS elsewhere, which this code does not follow. The negative value is
// what cardbus_do_cis passes on as a failure, so cardbus_attach_card drops the function.
int decode_tuple_unhandled(device_t, device_t, int, int len, uint8_t *, uint32_t, uint32_t *,
                           const tuple_callbacks *info) {
  printf("TUPLE: %s [%d] is unhandled! Bailing...", info->name, len);
  return -1;
}


// Takes the first row with a matching id and hands the row itself to the handler, which can print
// its name. The row with id -1 only ends the search; an id without a row goes to the generic
// handler with a null info.
int decode_tuple(device_t cbdev, device_t child, int tupleid, int len, uint8_t *tupledata, uint32_t start,
                 uint32_t *off, const tuple_callbacks *callbacks) {
  for (int i = 0; callbacks[i].id != -1; i++)
    if (callbacks[i].id == tupleid)
      return callbacks[i].func(cbdev, child, tupleid, len, tupledata, start, off, &callbacks[i]);
  return decode_tuple_generic(cbdev, child, tupleid, len, tupledata, start, off, nullptr);
}

// Walks the ROM images to the one the CIS pointer names; the CIS start in
// it, or false (with the resource released by the caller) when the images
// end, are malformed or leave the mapped ROM.
bool find_rom_image(device_t cbdev, rman_resource *res, uint32_t ptr, uint32_t *start) {
  const uint32_t size = rman_get_size(res);
  // The top four bits number the image and the middle bits are the offset in it: a pointer of
  // 0x10000047 means image 1, offset 0x40.
  const uint32_t want = ptr >> 28;
  uint32_t base = 0;
  for (uint32_t image = 0;; image++) {
    // The two signature bytes must lie inside the ROM. For a size below 2 the subtraction wraps
    // around, which the second test catches.
    if (base > size - 2 || size < 2) {
      device_printf(cbdev, "Cannot find CIS in Option ROM\n");
      return false;
    }
    const uint16_t sig = mem_word(res, base);
    if (sig != kRomSignature) {
      device_printf(cbdev, "Bad header in rom %d: [%x] %04x\n", image, base, sig);
      return false;
    }
    // The signature is checked before this, so the wanted image needs a valid header as well.
    if (image == want) {
      *start = base + (ptr & CARDBUS_CIS_ADDRMASK);
      return true;
    }
    // The word at 0x18 ends at 0x1A, hence the bound.
    if (base + 0x1A > size) {
      device_printf(cbdev, "Cannot find CIS in Option ROM\n");
      return false;
    }
    // The word at 0x18 locates the PCI data structure relative to its own image, not to the ROM.
    const uint32_t pcir = base + mem_word(res, base + 0x18);
    // The last byte read from the structure is at 0x15, so 0x16 bytes must be mapped.
    if (pcir + 0x16 > size) {
      device_printf(cbdev, "Cannot find CIS in Option ROM\n");
      return false;
    }
    uint32_t imagesz = mem_word(res, pcir + 0x10);
    if (imagesz == 0) {
      device_printf(cbdev, "Warning, size of Option ROM image %d is 0 bytes, assuming 512 bytes.\n", image);
      // Without this, base would not move and the loop would read the same image again.
      imagesz = 1;
    }
    // Bit 7 marks the last image, so the wanted one does not exist.
    if (mem_byte(res, pcir + 0x15) & 0x80) {
      device_printf(cbdev, "Cannot find CIS in Option ROM\n");
      return false;
    }
    // The length counts units of 512 bytes: a value of 2 puts the next header 0x400 bytes on.
    base += imagesz * kRomImageUnit;
  }
}

}  // namespace

// Searched from the top by decode_tuple; new rows go before the one with id -1, as nothing after
// it is reached.
extern "C" const tuple_callbacks cardbus_cis_table[] = {
    {0x02, "LONGLINK_CB", decode_tuple_unhandled}, {0x03, "INDIRECT", decode_tuple_unhandled},
    {0x06, "LONGLINK_MFC", decode_tuple_unhandled}, {0x07, "BAR", decode_tuple_bar},
    {0x11, "LONGLINK_A", decode_tuple_unhandled},  {0x12, "LONGLINK_C", decode_tuple_unhandled},
    {0x13, "LINKTARGET", decode_tuple_linktarget}, {0x15, "VERS_1", decode_tuple_vers_1},
    {0x20, "MANFID", decode_tuple_manfid},         {0x21, "FUNCID", decode_tuple_funcid},
    {0x22, "FUNCE", decode_tuple_funce},           {0xFF, "END", decode_tuple_end},
    {-1, "GENERIC", decode_tuple_generic},
};

extern "C" {

// Makes the CIS readable. On entry *start is the raw pointer; on success it is the offset of the
// first tuple in the space returned. The low three bits choose the space: 0 is configuration
// space, 1 to 6 a BAR and 7 the ROM. A non-null result must go to cardbus_read_tuple_finish with
// the rid.
rman_resource *cardbus_read_tuple_init(device_t cbdev, device_t child, uint32_t *start, int *rid) {
  const uint32_t ptr = *start;
  const int space = ptr & 7;
  if (space == 0) {
    *start = ptr & CARDBUS_CIS_ADDRMASK;
    *rid = 0;
    return CARDBUS_CIS_CONFIG_SPACE;
  }
  const int reg = space == 7 ? PCIR_BIOS : PCIR_BAR(space - 1);
  PCI_WRITE_CONFIG(cbdev, child, reg, 0xffffffff, 4);
  const uint32_t testval = PCI_READ_CONFIG(cbdev, child, reg, 4);
  // In a BAR, bit 0 marks I/O space; in the ROM register it is the enable bit, so the ROM is not
  // tested.
  if (space != 7 && (testval & 1)) {
    device_printf(cbdev, "CIS Space is IO, expecting memory.\n");
    return nullptr;
  }
  uint32_t size = lowest_bit(testval & 0x0FFFFFF0);
  // At least 4096 bytes are mapped, even if the BAR decodes fewer or its probe gave no size.
  if (size < 4096) size = 4096;
  *rid = reg;
  rman_resource *res = bus_alloc_resource(child, SYS_RES_MEMORY, rid, 0, 0xffffffff, size,
                                          rman_make_alignment_flags(size) | RF_ACTIVE);
  if (res == nullptr) {
    device_printf(cbdev, "Unable to allocate resource to read CIS.\n");
    return nullptr;
  }
  // The address must be in the register before memory decoding is switched on. The ROM also needs
  // its own enable bit, bit 0.
  PCI_WRITE_CONFIG(cbdev, child, reg, rman_get_start(res) | (space == 7 ? 1u : 0u), 4);
  PCI_ENABLE_IO(cbdev, child, SYS_RES_MEMORY);
  if (space == 7) {
    if (!find_rom_image(cbdev, res, ptr, start)) {
      // The caller sees only null and could not release the mapping, so it is done here.
      cardbus_read_tuple_finish(cbdev, child, *rid, res);
      return nullptr;
    }
  } else {
    *start = ptr & CARDBUS_CIS_ADDRMASK;
  }
  return res;
}

// Reads the tuple at start + *off: one byte of id, one of length, then the body. *off moves past
// it only on success. Configuration space is read in aligned 32-bit words and the wanted byte
// shifted out: offset 0x45 reads the word at 0x44 and shifts by 8.
int cardbus_read_tuple_conf(device_t cbdev, device_t child, uint32_t start, uint32_t *off, int *tupleid, int *len,
                            uint8_t *tupledata) {
  uint32_t at = start + *off;
  auto byte = [&](uint32_t n) {
    return static_cast<uint8_t>(PCI_READ_CONFIG(cbdev, child, static_cast<int>(n & ~3u), 4) >> (8 * (n & 3)));
  };
  // Configuration space ends at 256 bytes; the card's pointer and lengths
  // must not lead a read past it.
  if (at + 2 > CARDBUS_CONFIG_SIZE) return ENXIO;
  *tupleid = byte(at);
  *len = byte(at + 1);
  // The length is known only now, so the body needs a check of its own.
  if (at + 2 + static_cast<uint32_t>(*len) > CARDBUS_CONFIG_SIZE) return ENXIO;
  for (int i = 0; i < *len; i++) tupledata[i] = byte(at + 2 + static_cast<uint32_t>(i));
  *off += static_cast<uint32_t>(*len) + 2;
  return 0;
}

// Same layout and results as cardbus_read_tuple_conf, but read from mapped memory. The sums are 64
// bits wide so that a large start cannot wrap around and pass the size checks.
int cardbus_read_tuple_mem(device_t, rman_resource *res, uint32_t start, uint32_t *off, int *tupleid, int *len,
                           uint8_t *tupledata) {
  const uint64_t size = rman_get_size(res);
  const uint64_t at = static_cast<uint64_t>(start) + *off;
  // The card's pointer and lengths must not lead a read past the mapped space.
  if (at + 2 > size) return ENXIO;
  *tupleid = mem_byte(res, static_cast<uint32_t>(at));
  *len = mem_byte(res, static_cast<uint32_t>(at + 1));
  if (at + 2 + static_cast<uint64_t>(*len) > size) return ENXIO;
  for (int i = 0; i < *len; i++) tupledata[i] = mem_byte(res, static_cast<uint32_t>(at + 2 + i));
  *off += static_cast<uint32_t>(*len) + 2;
  return 0;
}

int cardbus_read_tuple(device_t cbdev, device_t child, rman_resource *res, uint32_t start, uint32_t *off,
                       int *tupleid, int *len, uint8_t *tupledata) {
  // The marker is no real resource and must be told apart before anything uses it as one.
  if (res == CARDBUS_CIS_CONFIG_SPACE)
    return cardbus_read_tuple_conf(cbdev, child, start, off, tupleid, len, tupledata);
  return cardbus_read_tuple_mem(cbdev, res, start, off, tupleid, len, tupledata);
}

// Undoes cardbus_read_tuple_init for a mapped space; a CIS in configuration space has nothing to
// undo. The rid doubles as the register number, so it also says which BAR to clear.
void cardbus_read_tuple_finish(device_t cbdev, device_t child, int rid, rman_resource *res) {
  if (res == CARDBUS_CIS_CONFIG_SPACE || res == nullptr) return;
  bus_release_resource(child, SYS_RES_MEMORY, rid, res);
  PCI_WRITE_CONFIG(cbdev, child, rid, 0, 4);
  PCI_DISABLE_IO(cbdev, child, SYS_RES_MEMORY);
}

// Returns 0 once the end tuple is decoded, ENXIO if the CIS cannot be reached or read, or else the
// value of the handler that stopped the walk. Entries and ids stored before an error stay in the
// record.
int cardbus_parse_cis(device_t cbdev, device_t child, const tuple_callbacks *callbacks) {
  const uint32_t ptr = PCI_READ_CONFIG(cbdev, child, CARDBUS_CIS_POINTER, 4);
  if (ptr == 0) {
    device_printf(cbdev, "CIS pointer is 0!\n");
    return ENXIO;
  }
  uint32_t start = ptr;
  int rid = 0;
  rman_resource *res = cardbus_read_tuple_init(cbdev, child, &start, &rid);
  if (res == nullptr) {
    device_printf(cbdev, "Unable to allocate resources for CIS\n");
    return ENXIO;
  }
  // A tuple's length is a single byte, so a body has at most 255 bytes and fits.
  uint8_t tupledata[CARDBUS_CIS_BODY_SIZE];
  uint32_t off = 0;
  int tupleid, len;
  bool first = true;
  int ret = 0;
  // Each tuple read moves off on by at least 2, so a CIS without an end tuple runs into the limit
  // of its space and ends with ENXIO.
  do {
    if (cardbus_read_tuple(cbdev, child, res, start, &off, &tupleid, &len, tupledata) != 0) {
      device_printf(cbdev, "Failed to read CIS.\n");
      ret = ENXIO;
      break;
    }
    // The first tuple must be the link target, which shows that the pointer led to a CIS before
    // other tuples are believed.
    if (first && tupleid != CISTPL_LINKTARGET) {
      device_printf(cbdev, "Expecting link target, got 0x%x\n", tupleid);
      ret = EINVAL;
      break;
    }
    first = false;
    ret = decode_tuple(cbdev, child, tupleid, len, tupledata, start, &off, callbacks);
    if (ret != 0) {
      device_printf(cbdev, "Parsing failed with %d\n", ret);
      break;
    }
  } while (tupleid != CISTPL_END);
  // The breaks above all lead here, so the mapping is released on errors too.
  cardbus_read_tuple_finish(cbdev, child, rid, res);
  return ret;
}

int cardbus_do_cis(device_t cbdev, device_t child) {
  int ret = cardbus_parse_cis(cbdev, child, cardbus_cis_table);
  // A missing or unreadable CIS leaves the BARs found by probing; only a
  // tuple that cannot be handled gives the function up.
  return ret < 0 ? ret : 0;
}

}  // extern "C"
