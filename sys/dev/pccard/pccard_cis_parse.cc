// The CIS parser: the callback of the walk that fills the card record, and
// the printer of what it found.

#include "dev/pccard/pccard_cis.h"

#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Builds the card record from the tuples of a CIS walk and prints that record.
// pccard_read_cis_window empties the old record, then runs the walk with pccard_parse_cis_tuple as
// callback and a cis_state as its argument. The state carries the current function and the default
// configuration entry from tuple to tuple, so the result depends on tuple order: a function id or
// configuration tuple opens a function, and later tuples add to it. Functions and their entries
// are heap blocks owned by the card's lists until pccard_free_functions releases them. The
// printing half works from the stored record alone and doesn't touch the card.
SYSCTL_NODE(_hw, OID_AUTO, pccard, CTLFLAG_RD, nullptr, "PCCARD parameters");

#define DPRINTF(...)                           \
  do {                                         \
    if (pccard_cis_debug) printf(__VA_ARGS__); \
  } while (0)

namespace {

// Parser state for one walk. default_cfe points either at temp_cfe, which is in no list and isn't
// freed, or at an entry in the current function's list, so it must be dropped whenever those
// entries are freed.
struct cis_state {
  int count;
  int gotmfc;  // 0 none, 1 a multi-function link seen, 2 the primary chain ended after it
  pccard_config_entry temp_cfe;
  pccard_config_entry *default_cfe;
  pccard_card *card;
  pccard_function *pf;
};

constexpr pccard_config_entry default_cfe_template() {
  pccard_config_entry e{};
  // Entry numbers from the card run from 0 to 63, so -1 matches none of them and the first entry
  // after a configuration tuple gets its own allocation.
  e.number = -1;
  e.flags = PCCARD_CFE_RDYBSY_ACTIVE | PCCARD_CFE_WP_ACTIVE | PCCARD_CFE_BVD_ACTIVE;
  e.iftype = PCCARD_IFTYPE_MEMORY;
  return e;
}

// Maps a two-bit size code to a byte count; code 3 means four bytes, not three.
constexpr int kIoSizes[4] = {0, 1, 2, 4};
constexpr int kVers1Bytes = 252;

// Appends a zeroed function to the card and makes it current. The allocation doesn't wait, so it
// can fail; the state is then unchanged and no number is used up.
pccard_function *new_function(cis_state *st) {
  auto *pf = static_cast<pccard_function *>(malloc(sizeof(pccard_function), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (pf == nullptr) return nullptr;
  pf->number = st->count++;
  pf->last_config_index = -1;
  pf->function = PCCARD_FUNCTION_UNSPEC;
  pf->cfe_head.init();
  pccard_function_list::of(st->card->pf_head).insert_tail(pf);
  st->pf = pf;
  return pf;
}

const char *device_type_name(int t) {
  static constexpr const char *names[16] = {"null",     "rom",      "otprom",   "eprom",    "eeprom",   "flash",
                                            "sram",     "dram",     "reserved", "reserved", "reserved", "reserved",
                                            "reserved", "funcspec", "extend",   "reserved"};
  // The mask keeps any argument inside the table.
  return names[t & 0xF];
}
const char *device_speed_name(int s) {
  static constexpr const char *names[8] = {"null", "250ns", "200ns", "150ns", "100ns", "reserved", "reserved", "ext"};
  return names[s & 7];
}

// Splits the version text into strings that end in a zero byte. The pointers in cis1_info refer to
// the card's own buffer, so a plain copy of the record would still point into the original. Text
// cut off by 0xFF before its zero byte gets no pointer.
void parse_vers_1(const pccard_tuple *t, pccard_card *card) {
  if (t->length < 6) {
    DPRINTF("CISTPL_VERS_1 too short %d\n", t->length);
    return;
  }
  card->cis1_major = pccard_tuple_read_1(t, 0);
  card->cis1_minor = pccard_tuple_read_1(t, 1);
  int start = 0, count = 0;
  const uint32_t first = static_cast<uint32_t>(t->mult) * (t->ptr + 2 + 2);
  for (int i = 0; i < kVers1Bytes && count < PCCARD_CIS_STRINGS; i++) {
    // Reads past the window return 0, which would look like a string of no length, so the loop has
    // to stop before them.
    if (first + static_cast<uint32_t>(t->mult * i) >= t->size) break;
    uint8_t ch = pccard_tuple_read_1(t, 2 + i);
    if (ch == 0xFF) break;
    card->cis1_info_buf[i] = static_cast<char>(ch);
    if (ch == 0) {
      // For the text A B 0 C 0 the first pointer is buffer + 0 and the second is buffer + 3.
      card->cis1_info[count++] = card->cis1_info_buf + start;
      start = i + 1;
    }
  }
  DPRINTF("CISTPL_VERS_1\n");
}

void parse_config(const pccard_tuple *t, cis_state *st) {
  if (t->length < 3) {
    DPRINTF("CISTPL_CONFIG too short %d\n", t->length);
    return;
  }
  const uint8_t reg = pccard_tuple_read_1(t, 0);
  // The size byte packs three widths: 0x05 gives a 2-byte address, a 2-byte mask and no reserved
  // bytes. The address and mask widths are stored less one, so neither can be 0.
  const int rasz = (reg & 0x03) + 1, rmsz = ((reg >> 2) & 0x0F) + 1, rfsz = (reg >> 6) & 0x03;
  if (t->length < rasz + rmsz + rfsz) {
    DPRINTF("CISTPL_CONFIG (%d,%d,%d) too short %d\n", rasz, rmsz, rfsz, t->length);
    return;
  }
  // A card may describe its configuration without a function id before it; the function opened
  // here then stays of unspecified type until an id arrives.
  if (st->pf == nullptr && new_function(st) == nullptr) return;
  pccard_function *pf = st->pf;
  pf->last_config_index = pccard_tuple_read_1(t, 1);
  pf->ccr_base = pccard_tuple_read_n(t, rasz, 2);
  pf->ccr_mask = 0;
  // The mask may have up to 16 bytes, and i % 4 keeps the shift inside the 32-bit field.
  for (int i = 0; i < rmsz; i++)
    pf->ccr_mask |= static_cast<uint32_t>(pccard_tuple_read_1(t, 2 + rasz + i)) << (8 * (i % 4));
  // Starting again from the template keeps entries from inheriting values that belong to an
  // earlier configuration tuple. It also enables parse_cftable_entry, which ignores entries while
  // there is no default.
  st->temp_cfe = default_cfe_template();
  st->default_cfe = &st->temp_cfe;
  DPRINTF("CISTPL_CONFIG\n");
}

// The configuration-table entry, field group by field group; false ends the
// tuple early.
bool parse_cfe_io(const pccard_tuple *t, cis_state *st, pccard_config_entry *cfe, int &idx) {
  if (idx >= t->length) {
    DPRINTF("ran out of space before TCPE_IO\n");
    return false;
  }
  uint8_t reg = pccard_tuple_read_1(t, idx++);
  // The entry began as a copy of the default, so inherited bits must be cleared before the card's
  // own are set. The other field groups do the same.
  cfe->flags &= ~(PCCARD_CFE_IO8 | PCCARD_CFE_IO16);
  if (reg & 0x20) cfe->flags |= PCCARD_CFE_IO8;
  if (reg & 0x40) cfe->flags |= PCCARD_CFE_IO16;
  cfe->iomask = reg & 0x1F;
  // Without a range descriptor the number of decoded address lines gives the size: 5 lines mean
  // one space of 32 bytes at 0.
  if (!(reg & 0x80)) {
    cfe->num_iospace = 1;
    cfe->iospace[0].start = 0;
    cfe->iospace[0].length = 1ul << cfe->iomask;
    return true;
  }
  const uint8_t range = pccard_tuple_read_1(t, idx++);
  const int count = (range & 0x0F) + 1;
  if (count > PCCARD_MAX_IOSPACES) {
    DPRINTF("too many io spaces %d", count);
    st->card->error++;
    return false;
  }
  // A range byte of 0x61 means two spaces, each with a 2-byte start and a 1-byte length, six bytes
  // in all.
  const int start_size = kIoSizes[(range >> 4) & 3], length_size = kIoSizes[(range >> 6) & 3];
  for (int i = 0; i < count; i++) {
    cfe->iospace[i].start = pccard_tuple_read_n(t, start_size, idx);
    idx += start_size;
    // Lengths are stored less one, so 0x1F means 32 ports. With a length width of 0 the read gives
    // 0 and the space is one port long.
    cfe->iospace[i].length = static_cast<u_long>(pccard_tuple_read_n(t, length_size, idx)) + 1;
    idx += length_size;
  }
  cfe->num_iospace = count;
  return true;
}

bool parse_cfe_irq(const pccard_tuple *t, pccard_config_entry *cfe, int &idx) {
  if (idx >= t->length) {
    DPRINTF("ran out of space before TCPE_IR\n");
    return false;
  }
  uint8_t reg = pccard_tuple_read_1(t, idx++);
  cfe->flags &= ~(PCCARD_CFE_IRQSHARE | PCCARD_CFE_IRQPULSE | PCCARD_CFE_IRQLEVEL);
  if (reg & 0x80) cfe->flags |= PCCARD_CFE_IRQSHARE;
  if (reg & 0x40) cfe->flags |= PCCARD_CFE_IRQPULSE;
  if (reg & 0x20) cfe->flags |= PCCARD_CFE_IRQLEVEL;
  // Either a 16-bit mask of usable interrupts follows, or the low four bits name a single one:
  // 0x25 is level triggered on interrupt 5, mask 0x20.
  if (reg & 0x10) {
    cfe->irqmask = pccard_tuple_read_2(t, idx);
    idx += 2;
  } else {
    cfe->irqmask = 1 << (reg & 0x0F);
  }
  return true;
}

// Decodes the memory group for kinds 1 to 3; the caller handles 0. Kind 1 holds one length, kind 2
// adds a card address, and kind 3 starts with a descriptor for several spaces. Lengths and
// addresses are in units of 256 bytes, so 0x0010 stands for 4096.
bool parse_cfe_mem(const pccard_tuple *t, cis_state *st, pccard_config_entry *cfe, int kind, int &idx) {
  if (idx >= t->length) {
    DPRINTF("ran out of space before TCPE_MS\n");
    return false;
  }
  if (kind == 1 || kind == 2) {
    cfe->num_memspace = 1;
    cfe->memspace[0].length = 256ul * pccard_tuple_read_2(t, idx);
    idx += 2;
    cfe->memspace[0].cardaddr = 0;
    if (kind == 2) {
      cfe->memspace[0].cardaddr = 256ul * pccard_tuple_read_2(t, idx);
      idx += 2;
    }
    cfe->memspace[0].hostaddr = cfe->memspace[0].cardaddr;
    return true;
  }
  const uint8_t d = pccard_tuple_read_1(t, idx++);
  const int count = (d & 7) + 1;
  if (count > PCCARD_MAX_MEMSPACES) {
    DPRINTF("too many mem spaces %d", count);
    st->card->error++;
    return false;
  }
  // A descriptor of 0x29 means two spaces with a 1-byte length and a 1-byte card address each.
  // Without bit 0x80 the host address has width 0 and reads as 0, which print_entry leaves out.
  const int lengthsize = (d >> 3) & 3, cardaddrsize = (d >> 5) & 3, hostaddrsize = (d & 0x80) ? cardaddrsize : 0;
  // Parsing goes on after this error, and each space then has length 0 and counts once more: two
  // spaces add three errors in total.
  if (lengthsize == 0) {
    DPRINTF("cfe memspace lengthsize == 0");
    st->card->error++;
  }
  for (int i = 0; i < count; i++) {
    cfe->memspace[i].length = 256ul * pccard_tuple_read_n(t, lengthsize, idx);
    idx += lengthsize;
    cfe->memspace[i].cardaddr = 256ul * pccard_tuple_read_n(t, cardaddrsize, idx);
    idx += cardaddrsize;
    cfe->memspace[i].hostaddr = 256ul * pccard_tuple_read_n(t, hostaddrsize, idx);
    idx += hostaddrsize;
    if (cfe->memspace[i].length == 0) {
      DPRINTF("cfe->memspace[%d].length == 0", i);
      st->card->error++;
    }
  }
  cfe->num_memspace = count;
  return true;
}

// Takes the flags and maxtwins from the first byte, then steps over extension bytes for as long as
// bit 0x80 is set and the body lasts.
bool parse_cfe_misc(const pccard_tuple *t, pccard_config_entry *cfe, int &idx) {
  if (idx >= t->length) {
    DPRINTF("ran out of space before TCPE_MI\n");
    return false;
  }
  uint8_t reg = pccard_tuple_read_1(t, idx++);
  cfe->flags &= ~(PCCARD_CFE_POWERDOWN | PCCARD_CFE_READONLY | PCCARD_CFE_AUDIO);
  if (reg & 0x20) cfe->flags |= PCCARD_CFE_POWERDOWN;
  if (reg & 0x10) cfe->flags |= PCCARD_CFE_READONLY;
  if (reg & 0x08) cfe->flags |= PCCARD_CFE_AUDIO;
  cfe->maxtwins = reg & 7;
  while ((reg & 0x80) && idx < t->length) reg = pccard_tuple_read_1(t, idx++);
  return true;
}

// Parses one entry, moving idx through the groups. No group records its own position, so they must
// be read in this order, and even unused ones must be stepped over exactly.
void parse_cftable_entry(const pccard_tuple *t, cis_state *st) {
  if (st->pf == nullptr || st->default_cfe == nullptr) return;
  int idx = 0;
  uint8_t reg = pccard_tuple_read_1(t, idx++);
  const int num = reg & 0x3F;
  const bool def = reg & 0x40, intface = reg & 0x80;
  pccard_config_entry *cfe;
  if (num != st->default_cfe->number) {
    // The block needn't be zeroed, because the default entry is copied over all of it.
    cfe = static_cast<pccard_config_entry *>(malloc(sizeof(pccard_config_entry), M_DEVBUF, M_NOWAIT));
    if (cfe == nullptr) {
      DPRINTF("no memory for config entry\n");
      return;
    }
    *cfe = *st->default_cfe;
    cfe->number = num;
    // The entry is listed before its fields are parsed. If the tuple ends early it stays in the
    // list with the groups read so far and inherited values for the rest.
    pccard_cfe_list::of(st->pf->cfe_head).insert_tail(cfe);
    // cfe and the default are now the same object, so the groups parsed below also pass to later
    // entries.
    if (def) st->default_cfe = cfe;
  } else {
    // A repeat of the default's number without the default bit is parsed into temp_cfe, which
    // becomes the new default; an entry already in the list keeps its values.
    if (!def) {
      st->temp_cfe = *st->default_cfe;
      st->default_cfe = &st->temp_cfe;
    }
    cfe = st->default_cfe;
  }
  if (intface) {
    reg = pccard_tuple_read_1(t, idx++);
    cfe->flags &= ~(PCCARD_CFE_MWAIT_REQUIRED | PCCARD_CFE_RDYBSY_ACTIVE | PCCARD_CFE_WP_ACTIVE |
                    PCCARD_CFE_BVD_ACTIVE);
    if (reg & 0x80) cfe->flags |= PCCARD_CFE_MWAIT_REQUIRED;
    if (reg & 0x40) cfe->flags |= PCCARD_CFE_RDYBSY_ACTIVE;
    if (reg & 0x20) cfe->flags |= PCCARD_CFE_WP_ACTIVE;
    if (reg & 0x10) cfe->flags |= PCCARD_CFE_BVD_ACTIVE;
    cfe->iftype = reg & 0x0F;
  }
  reg = pccard_tuple_read_1(t, idx++);
  const int power = reg & 0x03, memspace = (reg >> 5) & 0x03;
  const bool timing = reg & 0x04, iospace = reg & 0x08, irq = reg & 0x10, misc = reg & 0x80;
  // Power values aren't kept; the loop is there to move idx past them. Each set bit among the low
  // seven of a selector stands for one parameter, so 0x03 is followed by two.
  for (int i = 0; i < power; i++) {
    const uint8_t sel = pccard_tuple_read_1(t, idx++);
    for (int bit = 0; bit < 7; bit++) {
      if (!(sel & (1 << bit))) continue;
      // A parameter and its extension bytes.
      while (idx < t->length && (pccard_tuple_read_1(t, idx++) & 0x80)) {
      }
    }
  }
  if (timing) {
    reg = pccard_tuple_read_1(t, idx++);
    // A scale field of all ones has no value byte. For 0xFC the first two fields are all ones and
    // the last is not, so one byte is skipped.
    if ((reg & 0xE0) != 0xE0) idx++;
    if ((reg & 0x1C) != 0x1C) idx++;
    if ((reg & 0x03) != 0x03) idx++;
  }
  if (iospace && !parse_cfe_io(t, st, cfe, idx)) return;
  if (irq && !parse_cfe_irq(t, cfe, idx)) return;
  // An absent memory group clears the inherited spaces, whereas absent I/O and interrupt groups
  // leave the inherited values in place.
  if (memspace == 0) cfe->num_memspace = 0;
  else if (!parse_cfe_mem(t, st, cfe, memspace, idx)) return;
  if (misc && !parse_cfe_misc(t, cfe, idx)) return;
  DPRINTF("CISTPL_CFTABLE_ENTRY\n");
}

}  // namespace

extern "C" {

// Frees the entries before their function, since the list head lives inside it. Each item is
// unlinked before it is freed, and both lists end up empty. Pointers kept in a cis_state are stale
// afterwards.
void pccard_free_functions(pccard_card *card) {
  auto &functions = pccard_function_list::of(card->pf_head);
  while (pccard_function *pf = functions.first()) {
    auto &entries = pccard_cfe_list::of(pf->cfe_head);
    while (pccard_config_entry *cfe = entries.first()) {
      entries.remove(cfe);
      free(cfe, M_DEVBUF);
    }
    functions.remove(pf);
    free(pf, M_DEVBUF);
  }
}

// The type byte is interpreted by the kind of function, so the function id must have been parsed
// first. The caller makes sure that at least two body bytes are present.
void decode_funce(const pccard_tuple *t, pccard_function *pf) {
  const int type = pccard_tuple_read_1(t, 0);
  if (pf->function == PCCARD_FUNCTION_DISK && type == 1) {
    pf->pf_u.pf_funce_disk.pf_disk_interface = pccard_tuple_read_1(t, 1);
  } else if (pf->function == PCCARD_FUNCTION_NETWORK && type == 4) {
    const int n = pccard_tuple_read_1(t, 1);
    // A 6-byte address needs a length of at least 8. Addresses over 8 bytes are ignored and leave
    // the stored one unchanged.
    if (t->length < n + 2 || n > 8) return;
    for (int i = 0; i < n; i++) pf->pf_u.pf_funce_lan.pf_lan_nid[i] = pccard_tuple_read_1(t, 2 + i);
    pf->pf_u.pf_funce_lan.pf_lan_nidlen = static_cast<uint16_t>(n);
  }
}

// Returns 0 in every case, so a malformed tuple is skipped and doesn't end the walk.
int pccard_parse_cis_tuple(const pccard_tuple *t, void *arg) {
  auto *st = static_cast<cis_state *>(arg);
  switch (t->code) {
    case CISTPL_LONGLINK_MFC:
      st->gotmfc = 1;
      break;
    case CISTPL_END:
      if (st->gotmfc == 1) {
        // The real functions follow in the linked chains.
        pccard_free_functions(st->card);
        pccard_function_list::of(st->card->pf_head).init();
        // Functions from the linked chains are numbered from 0 again.
        st->count = 0;
        st->gotmfc = 2;
        st->pf = nullptr;
        st->default_cfe = nullptr;  // it may have been one of the entries just released
      }
      break;
    case CISTPL_DEVICE:
    case CISTPL_DEVICE_A: {
      const uint8_t b = pccard_tuple_read_1(t, 0);
      DPRINTF("CISTPL_DEVICE%s type=%s speed=%s\n", t->code == CISTPL_DEVICE ? "" : "_A", device_type_name(b >> 4),
              device_speed_name(b & 7));
      break;
    }
    case CISTPL_VERS_1:
      parse_vers_1(t, st->card);
      break;
    case CISTPL_MANFID:
      if (t->length < 4) {
        DPRINTF("CISTPL_MANFID too short %d\n", t->length);
        break;
      }
      st->card->manufacturer = pccard_tuple_read_2(t, 0);
      st->card->product = pccard_tuple_read_2(t, 2);
      if (t->length == 5) st->card->prodext = pccard_tuple_read_1(t, 4);
      DPRINTF("CISTPL_MANFID\n");
      break;
    case CISTPL_FUNCID:
      if (t->length < 1) {
        DPRINTF("CISTPL_FUNCID too short %d\n", t->length);
        break;
      }
      // In a single-chain card a second id overwrites the type of the current function. Once the
      // multi-function chains are being read, each id opens a new function.
      if ((st->pf == nullptr || st->gotmfc == 2) && new_function(st) == nullptr) break;
      st->pf->function = pccard_tuple_read_1(t, 0);
      DPRINTF("CISTPL_FUNCID\n");
      break;
    case CISTPL_FUNCE:
      // Type 0, multi-function, is refused along with an unspecified one, as neither tells how to
      // read the extension.
      if (st->pf == nullptr || st->pf->function <= 0) {
        DPRINTF("CISTPL_FUNCE is not followed by valid CISTPL_FUNCID\n");
        break;
      }
      if (t->length >= 2) decode_funce(t, st->pf);
      DPRINTF("CISTPL_FUNCE\n");
      break;
    case CISTPL_CONFIG:
      parse_config(t, st);
      break;
    case CISTPL_CFTABLE_ENTRY:
      parse_cftable_entry(t, st);
      break;
    default:
      DPRINTF("unhandled CISTPL %x\n", t->code);
      break;
  }
  return 0;
}

void pccard_read_cis_window(pccard_softc *sc, pccard_cis_window *w) {
  pccard_card *card = &sc->card;
  // The old functions must be freed before the record is cleared, or their list would be lost. The
  // card's list head must therefore be valid, or zeroed, on entry.
  pccard_free_functions(card);
  *card = pccard_card{};
  // 0 is a possible value for these fields, so -1 marks a tuple that wasn't found.
  card->cis1_major = card->cis1_minor = -1;
  card->manufacturer = card->product = -1;
  pccard_function_list::of(card->pf_head).init();
  cis_state st{};
  st.card = card;
  int r = w != nullptr ? pccard_scan_cis_window(w, pccard_parse_cis_tuple, &st)
                       : pccard_scan_cis(device_get_parent(sc->dev), sc->dev, pccard_parse_cis_tuple, &st);
  // Clearing the record also reset the error count, so it covers this read alone.
  if (r == -1) card->error++;
}

void pccard_read_cis(pccard_softc *sc) { pccard_read_cis_window(sc, nullptr); }

}  // extern "C"

namespace {

const char *function_name(int type) {
  static constexpr const char *names[] = {"multi-function",
                                          "memory",
                                          "serial port",
                                          "parallel port",
                                          "fixed disk",
                                          "video adapter",
                                          "network adapter",
                                          "auto incrementing mass storage",
                                          "SCSI bridge",
                                          "Security services",
                                          "Instrument"};
  if (type == PCCARD_FUNCTION_UNSPEC) return "unspecified";
  if (type >= 0 && type < static_cast<int>(sizeof names / sizeof names[0])) return names[type];
  return nullptr;
}

// The position of each word is the bit number of its flag, so the order must follow the
// PCCARD_CFE_ values.
constexpr const char *kFlagWords[] = {"mwait_required", "rdybsy_active", "wp_active", "bvd_active",
                                      "io8",            "io16",          "irqshare",  "irqpulse",
                                      "irqlevel",       "powerdown",     "readonly",  "audio"};

void print_version(const pccard_card *card) {
  printf("CIS version ");
  if (card->cis1_major == 4) {
    if (card->cis1_minor == 0) printf("PCCARD 1.0\n");
    else if (card->cis1_minor == 1) printf("PCCARD 2.0 or 2.1\n");
  } else if (card->cis1_major >= 5) {
    printf("PC Card Standard %d.%d\n", card->cis1_major, card->cis1_minor);
  } else {
    printf("unknown (major=%d, minor=%d)\n", card->cis1_major, card->cis1_minor);
  }
}

void print_entry(const pccard_function *pf, const pccard_config_entry *cfe) {
  printf("function %d, config table entry %d: ", pf->number, cfe->number);
  if (cfe->iftype == PCCARD_IFTYPE_MEMORY) printf("memory card");
  else if (cfe->iftype == PCCARD_IFTYPE_IO) printf("I/O card");
  else printf("card type unknown");
  printf("; irq mask %x", cfe->irqmask);
  if (cfe->num_iospace) {
    printf("; iomask %lx, iospace", cfe->iomask);
    for (int i = 0; i < cfe->num_iospace && i < PCCARD_MAX_IOSPACES; i++) {
      printf(" %lx", cfe->iospace[i].start);
      // Ranges are printed with their last address: start 0x3f8 and length 8 give 3f8-3ff. A
      // length of 0 has no last address, so the start stands alone.
      if (cfe->iospace[i].length) printf("-%lx", cfe->iospace[i].start + cfe->iospace[i].length - 1);
    }
  }
  if (cfe->num_memspace) {
    printf("; memspace");
    for (int i = 0; i < cfe->num_memspace && i < PCCARD_MAX_MEMSPACES; i++) {
      printf(" %lx", cfe->memspace[i].cardaddr);
      if (cfe->memspace[i].length) printf("-%lx", cfe->memspace[i].cardaddr + cfe->memspace[i].length - 1);
      if (cfe->memspace[i].hostaddr) printf("@%lx", cfe->memspace[i].hostaddr);
    }
  }
  if (cfe->maxtwins) printf("; maxtwins %d", cfe->maxtwins);
  printf(";");
  for (int bit = 0; bit < static_cast<int>(sizeof kFlagWords / sizeof kFlagWords[0]); bit++)
    if (cfe->flags & (1u << bit)) printf(" %s", kFlagWords[bit]);
  printf("\n");
}

}  // namespace

extern "C" void pccard_print_card(pccard_card *card) {
  print_version(card);
  printf("CIS info: ");
  // The pointer array has no end marker when all its places are in use, so the index is tested
  // before the pointer.
  for (int i = 0; i < PCCARD_CIS_STRINGS && card->cis1_info[i] != nullptr; i++)
    printf("%s%s", i ? ", " : "", card->cis1_info[i]);
  printf("\n");
  printf("Manufacturer code 0x%x, product 0x%x\n", card->manufacturer, card->product);
  auto &functions = pccard_function_list::of(card->pf_head);
  for (pccard_function *pf = functions.first(); pf != nullptr; pf = pccard_function_list::next(pf)) {
    printf("function %d: ", pf->number);
    if (const char *name = function_name(pf->function)) printf("%s", name);
    else printf("unknown (%d)", pf->function);
    printf(", ccr addr %x mask %x\n", pf->ccr_base, pf->ccr_mask);
    auto &entries = pccard_cfe_list::of(pf->cfe_head);
    for (pccard_config_entry *cfe = entries.first(); cfe != nullptr; cfe = pccard_cfe_list::next(cfe))
      print_entry(pf, cfe);
  }
  if (card->error) printf("%d errors found while parsing CIS\n", card->error);
}

// Shows what the last read stored, so the output is as old as that read.
extern "C" void pccard_print_cis(device_t dev) {
  auto *sc = static_cast<pccard_softc *>(device_get_softc(dev));
  pccard_print_card(&sc->card);
}
