// ISA Plug and Play cards: the isolation protocol that finds them and gives
// each a card select number, the reading of their resource data, one ISA
// child per logical device, and the writing of the configuration the ISA
// bus chose back into the card.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/stdarg.h"
#include "sys/systm.h"

#include "isa/pnpvar.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"

// Tries read ports in turn until isolation finds at least one card; the port that worked stays in
// pnp_rd_port, which the code for serial bits, status and resource data reads through. In each
// round a card is isolated, numbered, read into a shared buffer and turned into ISA children
// before the next card is woken. Each child carries a callback reference holding its card and
// logical device numbers, with which pnp_set_config can select the device again later. Register
// access depends on the card's state, so the key, wake and select writes must keep their order.
u_int pnp_rd_port;

namespace {

// Ids as the card stores them: the compressed text, little-endian.
constexpr uint32_t ID_GRV0001 = 0x0100561e;
constexpr uint32_t ID_CTL0021 = 0x21008c0e, ID_CTL0022 = 0x22008c0e;

// An entry with logical id 0 matches every logical device of its vendor id, and the entry with
// vendor id 0 ends the table. The last two fields are a register and its value for a write quirk,
// and two port offsets for an extra I/O quirk.
const struct pnp_quirk_entry pnp_quirks[] = {
    // The card decodes no resources until register 0xf2 says so.
    {ID_GRV0001, 0, PNP_QUIRK_WRITE_REG, 0xf2, 0xff},
    // The sound cards' logical device owns three I/O ranges 0x400 apart but
    // describes only the first.
    {0x26008c0e, ID_CTL0021, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0x42008c0e, ID_CTL0021, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0x44008c0e, ID_CTL0021, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0x49008c0e, ID_CTL0021, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0xf1008c0e, ID_CTL0021, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0xc1008c0e, ID_CTL0022, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0xc5008c0e, ID_CTL0022, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0xe4008c0e, ID_CTL0022, PNP_QUIRK_EXTRA_IO, 0x400, 0x800},
    {0, 0, 0, 0, 0},
};

// Delays of the protocol, in microseconds.
constexpr int kIsolationSettle = 1000;
constexpr int kSerialBitHalf = 250;
constexpr int kStatusPolls = 100;
// The resource buffer grows in these steps.
constexpr int kResourceChunk = 1024;
// Card names and descriptions keep at most this many characters.
constexpr int kMaxName = 99;
constexpr u_int kFirstRdPort = 0x80, kLastRdPort = 0xf0, kRdPortStep = 0x10;

// The stored value is bits 9-2 of the port address, with the low two bits set: 0x80 gives port
// 0x203 and 0xf0 gives 0x3c3.
u_int rd_data_port() { return (pnp_rd_port << 2) | 0x3; }

// Each byte is widened before its shift, as a top byte of 0x80 or more would otherwise be shifted
// into the sign bit of an int.
uint32_t le32(const u_char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// One step of the linear-feedback shift register the key and the checksum
// are made with; `in` is the identifier bit the checksum takes in.
u_char lfsr_step(u_char v, u_char in) {
  // The new top bit is the xor of the two lowest bits and `in`: 0x6a with `in` 0 shifts to 0x35,
  // its low bits 1 and 0 differ, and the result is 0xb5.
  return static_cast<u_char>((v >> 1) | (((v ^ (v >> 1) ^ in) << 7) & 0xff));
}

// ffs counts from 1, so mask 0x0a gives 2 and the result is 1. The caller picks what an empty mask
// yields.
int lowest_bit(uint32_t mask, int none) { return mask != 0 ? ffs(static_cast<int>(mask)) - 1 : none; }

}  // namespace

// The address port latches the register number, so the two writes must stay in this order and
// together.
extern "C" void pnp_write(int reg, u_char value) {
  outb(PNP_ADDRESS, static_cast<u_char>(reg));
  outb(PNP_WRITE_DATA, value);
}

extern "C" void pnp_send_initiation_key(void) {
  // Two zero writes put the cards' key detectors back at their start, so that a partly sent
  // earlier sequence can't spoil this one.
  outb(PNP_ADDRESS, 0);
  outb(PNP_ADDRESS, 0);
  u_char v = PNP_LFSR_SEED;
  for (int i = 0; i < 32; i++) {
    outb(PNP_ADDRESS, v);
    v = lfsr_step(v, 0);
  }
}

// The identifier is shifted out one bit per pair of reads: a card with a 1
// answers 0x55 then 0xAA, and cards with a 0 that see it drop out.
extern "C" int pnp_get_serial(u_char serial[PNP_SERIAL_LEN]) {
  bzero(serial, PNP_SERIAL_LEN);
  outb(PNP_ADDRESS, PNP_SERIAL_ISOLATION);
  bool valid = false;
  // The checksum starts from the same seed as the key and takes in the first 64 bits; the byte
  // after them, serial[8], must equal it.
  u_char sum = PNP_LFSR_SEED;
  for (int i = 0; i < PNP_SERIAL_LEN * 8; i++) {
    u_char first = inb(rd_data_port());
    DELAY(kSerialBitHalf);
    u_char second = inb(rd_data_port());
    DELAY(kSerialBitHalf);
    u_char bit = (first == 0x55 && second == 0xaa) ? 1 : 0;
    // Without a single 0x55, 0xAA pair no card has answered, and the result is 0 whatever the
    // checksum says. That is how the isolation loop learns that no card is left.
    if (bit) valid = true;
    if (i < 64) sum = lfsr_step(sum, bit);
    // Bits arrive lowest first: each enters at the top and moves down, so after eight rounds the
    // first one is bit 0.
    serial[i / 8] = static_cast<u_char>((serial[i / 8] >> 1) | (bit << 7));
  }
  return valid && serial[8] == sum ? 1 : 0;
}

// Returns the number of bytes read, which is below `len` if the card stops being ready. A null
// buffer still consumes the bytes from the card.
extern "C" int pnp_get_resource_info(u_char *buffer, int len) {
  for (int i = 0; i < len; i++) {
    outb(PNP_ADDRESS, PNP_STATUS);
    int j;
    // Every byte has its own wait of up to kStatusPolls polls, 1 microsecond apart, since data may
    // be read only once the status bit is set.
    for (j = 0; j < kStatusPolls; j++) {
      if (inb(rd_data_port()) & 0x1) break;
      DELAY(1);
    }
    if (j == kStatusPolls) {
      printf("PnP device failed to report resource data\n");
      return i;
    }
    outb(PNP_ADDRESS, PNP_RESOURCE_DATA);
    u_char b = inb(rd_data_port());
    if (buffer != nullptr) buffer[i] = b;
  }
  return len;
}

// Appends `amount` bytes to a buffer of *spacep bytes of which *lenp are filled. On failure *lenp
// is unchanged and the buffer, if there is one, still belongs to the caller, who frees it.
extern "C" int pnp_read_bytes(int amount, u_char **resourcesp, int *spacep, int *lenp) {
  if (*resourcesp == nullptr) {
    *resourcesp = static_cast<u_char *>(malloc(kResourceChunk, M_DEVBUF, M_NOWAIT));
    if (*resourcesp == nullptr) return ENOMEM;
    *spacep = kResourceChunk;
  }
  // With 1020 bytes filled and 10 wanted, 1030 exceeds 1024 and the space becomes 2048. The old
  // block is freed only after its bytes are copied, so a failed allocation loses nothing.
  if (*lenp + amount > *spacep) {
    int space = *spacep;
    while (*lenp + amount > space) space += kResourceChunk;
    auto *grown = static_cast<u_char *>(malloc(static_cast<size_t>(space), M_DEVBUF, M_NOWAIT));
    if (grown == nullptr) return ENOMEM;
    memcpy(grown, *resourcesp, static_cast<size_t>(*lenp));
    free(*resourcesp, M_DEVBUF);
    *resourcesp = grown;
    *spacep = space;
  }
  if (pnp_get_resource_info(*resourcesp + *lenp, amount) != amount) return EINVAL;
  *lenp += amount;
  return 0;
}

// Reads item by item up to and including the end tag. An existing buffer is reused from its start,
// so the previous card's data is overwritten.
extern "C" int pnp_read_resources(u_char **resourcesp, int *spacep, int *lenp) {
  *lenp = 0;
  for (;;) {
    if (int error = pnp_read_bytes(1, resourcesp, spacep, lenp)) return error;
    u_char tag = (*resourcesp)[*lenp - 1];
    if (tag & PNP_RES_LARGE) {
      if (int error = pnp_read_bytes(2, resourcesp, spacep, lenp)) return error;
      // The pointer is taken after the read, because growing the buffer may have moved it. The
      // length is low byte first: 0x05, 0x01 means 261 more bytes.
      const u_char *l = *resourcesp + *lenp - 2;
      if (int error = pnp_read_bytes(l[0] | l[1] << 8, resourcesp, spacep, lenp)) return error;
      continue;
    }
    // The body is read before the end test so that the end tag's own bytes are in the buffer too;
    // pnp_create_devices checks that they are there.
    if (int error = pnp_read_bytes(PNP_SRES_LEN(tag), resourcesp, spacep, lenp)) return error;
    if (PNP_SRES_IS_END(tag)) return 0;
  }
}

// The text lives in a static buffer that the next call overwrites, so it must be used or copied
// first. 0x0100561e has bytes 1e 56 00 01: letter values 7, 18 and 22 give "GRV", and the rest
// "0001".
extern "C" char *pnp_eisaformat(uint32_t id) {
  static char buf[8];
  static const char hex[] = "0123456789abcdef";
  u_char b0 = id & 0xff, b1 = (id >> 8) & 0xff, b2 = (id >> 16) & 0xff, b3 = id >> 24;
  buf[0] = static_cast<char>('@' + ((b0 >> 2) & 0x1f));
  buf[1] = static_cast<char>('@' + (((b0 & 0x3) << 3) | (b1 >> 5)));
  buf[2] = static_cast<char>('@' + (b1 & 0x1f));
  buf[3] = hex[b2 >> 4];
  buf[4] = hex[b2 & 0xf];
  buf[5] = hex[b3 >> 4];
  buf[6] = hex[b3 & 0xf];
  buf[7] = '\0';
  return buf;
}

extern "C" void pnp_printf(uint32_t id, const char *fmt, ...) {
  printf("%s: ", pnp_eisaformat(id));
  va_list ap;
  va_start(ap, fmt);
  (void)vprintf(fmt, ap);
  va_end(ap);
}

// Applies every matching entry, not just the first. Register quirks need the card to be selected
// already; with a null config they are the only ones applied.
extern "C" void pnp_check_quirks(uint32_t vendor_id, uint32_t logical_id, int ldn, struct isa_pnp_config *config) {
  for (const pnp_quirk_entry *q = pnp_quirks; q->vendor_id != 0; q++) {
    if (q->vendor_id != vendor_id || (q->logical_id != 0 && q->logical_id != logical_id)) continue;
    if (q->type == PNP_QUIRK_WRITE_REG) {
      pnp_write(PNP_SET_LDN, static_cast<u_char>(ldn));
      pnp_write(q->arg1, static_cast<u_char>(q->arg2 & 0xff));
    } else if (q->type == PNP_QUIRK_EXTRA_IO && config != nullptr) {
      const int offsets[] = {q->arg1, q->arg2};
      for (int offset : offsets) {
        // A full list takes no more ranges.
        if (offset == 0 || config->ic_nport >= ISA_NPORT) continue;
        // The copy keeps the first range's size and alignment and moves both bounds: a start of
        // 0x220 gains ranges at 0x620 and 0xa20.
        struct isa_range r = config->ic_port[0];
        r.ir_start += static_cast<uint32_t>(offset);
        r.ir_end += static_cast<uint32_t>(offset);
        config->ic_port[config->ic_nport++] = r;
      }
    }
  }
}

namespace {

// Cuts one kind of range or mask to what the card's registers hold.
void limit(int32_t *count, int max, const char *what) {
  // The cut is made in the caller's configuration itself, so the surplus entries stay out of its
  // counts afterwards.
  if (*count <= max) return;
  printf("too many ISA %s (%d > %d)\n", what, *count, max);
  *count = max;
}

// The memory base registers hold address bits 23-8 only.
bool memory_programmable(const struct isa_pnp_config *config) {
  // A start of 0xd0100 passes, while 0xd0080 would lose its low byte in the registers and decode
  // at the wrong address. Entries of size 0 are skipped, as they are written as 0.
  for (int i = 0; i < config->ic_nmem; i++)
    if (config->ic_mem[i].ir_size != 0 && (config->ic_mem[i].ir_start & 0xff) != 0) return false;
  return true;
}

}  // namespace

// `arg` is the reference add_logical_device allocated. The card was left waiting for the key, so
// the key comes first, then the wake that selects this card alone, then the logical device; the
// later writes reach whatever these selected.
extern "C" void pnp_set_config(void *arg, struct isa_pnp_config *config, int enable) {
  auto *ref = static_cast<pnp_card_ref *>(arg);
  pnp_send_initiation_key();
  pnp_write(PNP_WAKE, static_cast<u_char>(ref->csn));
  pnp_write(PNP_SET_LDN, static_cast<u_char>(ref->ldn));

  limit(&config->ic_nmem, PNP_NMEM, "memory ranges");
  limit(&config->ic_nport, PNP_NPORT, "I/O ranges");
  limit(&config->ic_nirq, PNP_NIRQ, "IRQs");
  limit(&config->ic_ndrq, PNP_NDRQ, "DRQs");
  if (enable && !memory_programmable(config)) {
    printf("pnp: card %d device %d: memory not on a 256-byte boundary, left inactive\n", ref->csn, ref->ldn);
    // Only activation is dropped: the registers are still written below and the card still goes
    // back to waiting for the key.
    enable = 0;
  }

  // All slots are written, not only those in use, so that unused ones are cleared of earlier
  // settings.
  for (int i = 0; i < PNP_NMEM; i++) {
    uint32_t start = 0, size = 0;
    if (i < config->ic_nmem && config->ic_mem[i].ir_size != 0) {
      start = config->ic_mem[i].ir_start;
      size = config->ic_mem[i].ir_size;
    }
    // The pair holds bits 23-16 and 15-8: start 0xd0000 is written as 0x0d, 0x00 and size 0x4000
    // as 0x00, 0x40.
    pnp_write(PNP_MEM_BASE_HIGH(i), static_cast<u_char>(start >> 16));
    pnp_write(PNP_MEM_BASE_LOW(i), static_cast<u_char>(start >> 8));
    pnp_write(PNP_MEM_RANGE_HIGH(i), static_cast<u_char>(size >> 16));
    pnp_write(PNP_MEM_RANGE_LOW(i), static_cast<u_char>(size >> 8));
  }
  for (int j = 0; j < PNP_NPORT; j++) {
    uint32_t start = 0;
    if (j < config->ic_nport && config->ic_port[j].ir_size != 0) start = config->ic_port[j].ir_start;
    pnp_write(PNP_IO_BASE_HIGH(j), static_cast<u_char>(start >> 8));
    pnp_write(PNP_IO_BASE_LOW(j), static_cast<u_char>(start));
  }
  for (int k = 0; k < PNP_NIRQ; k++) {
    // The lowest set bit is the interrupt number, so mask 0x0020 gives 5; 0 stands for no
    // interrupt.
    int irq = k < config->ic_nirq ? lowest_bit(config->ic_irqmask[k], 0) : 0;
    pnp_write(PNP_IRQ_LEVEL(k), static_cast<u_char>(irq));
    pnp_write(PNP_IRQ_TYPE(k), 2);
  }
  for (int l = 0; l < PNP_NDRQ; l++) {
    // Channel 0 is a real channel, so an empty mask or unused slot needs PNP_DMA_NONE instead of
    // 0.
    int drq = l < config->ic_ndrq ? lowest_bit(config->ic_drqmask[l], PNP_DMA_NONE) : PNP_DMA_NONE;
    pnp_write(PNP_DMA_CHANNEL(l), static_cast<u_char>(drq));
  }

  // Activation follows the resource registers, so the device doesn't start decoding with
  // half-written settings.
  pnp_write(PNP_ACTIVATE, enable ? 1 : 0);
  pnp_write(PNP_CONFIG_CONTROL, PNP_CONFIG_CONTROL_WAIT_FOR_KEY);
}

namespace {

// The card's name from an identifier-string item: at most kMaxName
// characters, without trailing spaces.
void card_name(char *buf, const u_char *text, int len) {
  // Room is needed for kMaxName characters and the terminator, which the caller's buffer has.
  int n = len < kMaxName ? len : kMaxName;
  memcpy(buf, text, static_cast<size_t>(n));
  while (n > 0 && buf[n - 1] == ' ') n--;
  buf[n] = '\0';
}

// Adds the ISA child of one logical device; nullptr ends the walk.
device_t add_logical_device(device_t parent, const u_char *serial, int csn, int ldn, uint32_t logical_id,
                            const char *card) {
  device_t dev = BUS_ADD_CHILD(parent, ISA_ORDER_PNP, nullptr, -1);
  if (dev == nullptr) return nullptr;
  // The description is copied because both sources are short-lived: the caller's stack buffer and
  // pnp_eisaformat's static one.
  device_set_desc_copy(dev, card != nullptr ? card : pnp_eisaformat(logical_id));
  (void)isa_set_vendorid(dev, le32(serial));
  (void)isa_set_serial(dev, le32(serial + 4));
  (void)isa_set_logicalid(dev, logical_id);
  (void)isa_set_configattr(dev, ISACFGATTR_CANDISABLE | ISACFGATTR_DYNAMIC);
  auto *ref = static_cast<pnp_card_ref *>(malloc(sizeof(pnp_card_ref), M_DEVBUF, M_NOWAIT));
  if (ref == nullptr) {
    device_printf(parent, "out of memory\n");
    return nullptr;
  }
  // The reference is handed to the bus as the callback's argument, so it must outlive this call
  // and isn't freed here.
  ref->csn = csn;
  ref->ldn = ldn;
  ISA_SET_CONFIG_CALLBACK(parent, dev, pnp_set_config, ref);
  return dev;
}

}  // namespace

// Items following a logical device tag belong to that device, so they are parsed only when the
// next such tag or the end tag shows where they stop. The result is 0 on all paths.
extern "C" int pnp_create_devices(device_t parent, const u_char serial[PNP_SERIAL_LEN], int csn, u_char *resources,
                                  int len) {
  char name[kMaxName + 1];
  bool named = false;
  device_t dev = nullptr;  // the logical device whose items are pending
  int ldn = 0;
  u_char *ldn_start = nullptr;
  uint32_t vendor_id = le32(serial);
  u_char *p = resources, *end = resources + len;
  while (p < end) {
    u_char *item = p;
    u_char tag = *p++;
    if (tag & PNP_RES_LARGE) {
      if (end - p < 2) break;
      int l = p[0] | p[1] << 8;
      p += 2;
      if (end - p < l) break;
      // Only a name ahead of the first logical device names the card, and it then describes all
      // its children; later strings are left to the device's own items.
      if (PNP_LRES_NAME(tag) == PNP_TAG_ID_ANSI && dev == nullptr) {
        card_name(name, p, l);
        named = true;
      }
      p += l;
      continue;
    }
    int l = PNP_SRES_LEN(tag);
    if (end - p < l) break;
    if (PNP_SRES_IS_END(tag)) {
      // `ldn` already counts the pending device, hence the `ldn - 1`; the span stops at the end
      // tag itself.
      if (dev == nullptr)
        device_printf(parent, "malformed resources\n");
      else
        pnp_parse_resources(dev, ldn_start, static_cast<int>(item - ldn_start), ldn - 1);
      return 0;
    }
    if (PNP_SRES_NAME(tag) == PNP_TAG_LOGICAL_DEVICE) {
      if (dev != nullptr) pnp_parse_resources(dev, ldn_start, static_cast<int>(item - ldn_start), ldn - 1);
      // A short item leaves the missing id bytes 0, and a longer one gives only its first four.
      u_char id[4] = {};
      memcpy(id, p, static_cast<size_t>(l < 4 ? l : 4));
      uint32_t logical_id = le32(id);
      // This must run while the card is still selected from the resource read, since a register
      // quirk writes to it.
      pnp_check_quirks(vendor_id, logical_id, ldn, nullptr);
      dev = add_logical_device(parent, serial, csn, ldn, logical_id, named ? name : nullptr);
      if (dev == nullptr) return 0;
      ldn++;
      ldn_start = p + l;
    }
    p += l;
  }
  return 0;
}

// Returns how many cards were numbered and read. Old card numbers are reset first, so every card
// takes part again.
extern "C" int pnp_isolation_protocol(device_t parent) {
  pnp_send_initiation_key();
  pnp_write(PNP_CONFIG_CONTROL, PNP_CONFIG_CONTROL_RESET_CSN);
  pnp_write(PNP_WAKE, 0);
  pnp_write(PNP_SET_RD_DATA, static_cast<u_char>(pnp_rd_port));

  u_char *resources = nullptr;  // shared by every card of the run
  int space = 0, len = 0;
  int found = 0;
  for (int csn = 1; csn <= PNP_MAX_CARDS; csn++) {
    outb(PNP_ADDRESS, PNP_SERIAL_ISOLATION);
    DELAY(kIsolationSettle);
    u_char serial[PNP_SERIAL_LEN];
    if (!pnp_get_serial(serial)) break;
    pnp_write(PNP_SET_CSN, static_cast<u_char>(csn));
    // A card whose resources can't be read ends the run uncounted; if it was the first, the result
    // is 0 and pnp_identify goes on to the next port.
    if (pnp_read_resources(&resources, &space, &len) != 0) break;
    (void)pnp_create_devices(parent, serial, csn, resources, len);
    found++;
    // The numbered card sleeps; the others isolate again.
    pnp_write(PNP_WAKE, 0);
  }

  pnp_write(PNP_CONFIG_CONTROL, PNP_CONFIG_CONTROL_WAIT_FOR_KEY);
  if (resources != nullptr) free(resources, M_DEVBUF);
  return found;
}

extern "C" void pnp_identify(driver_t *driver, device_t parent) {
  for (pnp_rd_port = kFirstRdPort; pnp_rd_port <= kLastRdPort; pnp_rd_port += kRdPortStep) {
    if (bootverbose) printf("pnp_identify: Trying Read_Port at %x\n", rd_data_port());
    if (pnp_isolation_protocol(parent) > 0) break;
  }
  if (bootverbose) printf("PNP Identify complete\n");
}

namespace {

// Identify is the only method supplied: the driver adds children for other drivers and has no
// probe or attach of its own.
const struct kobj_method_entry pnp_methods[] = {
    KOBJMETHOD(device_identify, pnp_identify),
    KOBJMETHOD_END,
};

devclass_t pnp_devclass;

}  // namespace

extern "C" {
DEFINE_CLASS_0(pnp, pnp_driver, pnp_methods, 1);
}
DRIVER_MODULE(pnp, isa, pnp_driver, pnp_devclass, nullptr, nullptr);
