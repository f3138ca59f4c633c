// The resource data of one ISA Plug and Play logical device: its item
// stream becomes the candidate configurations the ISA bus chooses from, one
// for a device without dependent functions, else one per dependent
// function with the device's independent resources merged in.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include "isa/pnpvar.h"

namespace {

constexpr int kMaxDesc = 99;

// An item's fields, read from a zeroed copy so that a short item reads its
// missing bytes as 0.
struct item_bytes {
  u_char b[17] = {};
  item_bytes(const u_char *res, int len) { memcpy(b, res, static_cast<size_t>(len < 17 ? len : 17)); }
  uint32_t u16(int at) const { return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8; }
  uint32_t u32(int at) const { return u16(at) | u16(at + 2) << 16; }
};

uint32_t logical_id(device_t dev) { return isa_get_logicalid(dev); }

device_t bus_of(device_t dev) { return device_get_parent(dev); }

// A full list takes nothing more: the message, and the item stream stops.
bool list_full(device_t dev, int32_t count, int max, const char *msg) {
  if (count < max) return false;
  pnp_printf(logical_id(dev), "%s", msg);
  return true;
}

// Appends a descriptor's range: a full list stops the item stream, a length
// of 0 keeps its slot empty. The verbose message names the range and shows
// the alignment as the item stores it.
int add_range(device_t dev, struct isa_range *list, int32_t *count, int max, const char *full, const char *what,
              struct isa_range r, uint32_t shown_align) {
  if (list_full(dev, *count, max, full)) return 1;
  if (r.ir_size == 0) {
    list[(*count)++] = {};
    return 0;
  }
  if (bootverbose)
    pnp_printf(logical_id(dev), "adding %s %#x-%#x, size=%#x, align=%#x\n", what, r.ir_start, r.ir_end, r.ir_size,
               shown_align);
  list[(*count)++] = r;
  return 0;
}

// Appends an IRQ or DRQ mask; an empty mask keeps its slot too.
int add_mask(device_t dev, uint32_t *list, int32_t *count, int max, const char *full, const char *what, uint32_t mask) {
  if (list_full(dev, *count, max, full)) return 1;
  if (bootverbose && mask != 0) pnp_printf(logical_id(dev), "adding %s mask %#02x\n", what, mask);
  list[(*count)++] = mask;
  return 0;
}

int parse_small(device_t dev, u_char tag, const item_bytes &it, struct isa_pnp_config *config, int ldn) {
  int name = PNP_SRES_NAME(tag);
  switch (name) {
    case PNP_TAG_VERSION:
    case PNP_TAG_VENDOR:
      return 0;
    case PNP_TAG_LOGICAL_DEVICE:
    case PNP_TAG_START_DEPENDANT:
    case PNP_TAG_END_DEPENDANT:
      if (bootverbose) pnp_printf(logical_id(dev), "unexpected small tag %d\n", name);
      return 1;
    case PNP_TAG_COMPAT_DEVICE:
      if (isa_get_compatid(dev) == 0) (void)isa_set_compatid(dev, it.u32(0));
      return 0;
    case PNP_TAG_IRQ_FORMAT:
      return add_mask(dev, config->ic_irqmask, &config->ic_nirq, ISA_NIRQ, "too many irqs\n", "irq", it.u16(0));
    case PNP_TAG_DMA_FORMAT:
      return add_mask(dev, config->ic_drqmask, &config->ic_ndrq, ISA_NDRQ, "too many drqs\n", "dma", it.b[0]);
    case PNP_TAG_IO_RANGE: {
      uint32_t min = it.u16(1), max = it.u16(3), align = it.b[5], len = it.b[6];
      if (add_range(dev, config->ic_port, &config->ic_nport, ISA_NPORT, "too many ports\n", "io range",
                    {min, max + len - 1, len, align != 0 ? align : 1}, align))
        return 1;
      if (len != 0) pnp_check_quirks(isa_get_vendorid(dev), logical_id(dev), ldn, config);
      return 0;
    }
    case PNP_TAG_IO_FIXED: {
      uint32_t base = it.u16(0), len = it.b[2];
      return add_range(dev, config->ic_port, &config->ic_nport, ISA_NPORT, "too many ports\n", "fixed io range",
                       {base, base + len - 1, len, 1}, 1);
    }
    case PNP_TAG_END:
      if (bootverbose) pnp_printf(logical_id(dev), "end config\n");
      return 1;
    default:
      pnp_printf(logical_id(dev), "unexpected small tag %d\n", name);
      return 0;
  }
}

// The device's description from an identifier string: trailing spaces,
// control characters and bytes of 0x80 and above go.
void set_description(device_t dev, const u_char *text, int len) {
  char buf[kMaxDesc + 1];
  int n = len < kMaxDesc ? len : kMaxDesc;
  memcpy(buf, text, static_cast<size_t>(n));
  while (n > 0 && static_cast<signed char>(buf[n - 1]) <= 0x20) n--;
  buf[n] = '\0';
  device_set_desc_copy(dev, buf);
}

int parse_large(device_t dev, u_char tag, const u_char *res, int len, struct isa_pnp_config *config) {
  item_bytes it(res, len);
  const char *full = "too many memory ranges\n";
  switch (PNP_LRES_NAME(tag)) {
    case PNP_TAG_MEMORY_RANGE: {
      uint32_t min = it.u16(1), max = it.u16(3), align = it.u16(5), size = it.u16(7);
      return add_range(dev, config->ic_mem, &config->ic_nmem, ISA_NMEM, full, "memory range",
                       {min << 8, ((max + size) << 8) - 1, size << 8, align != 0 ? align : 0x10000}, align);
    }
    case PNP_TAG_ID_ANSI:
      set_description(dev, res, len);
      return 0;
    case PNP_TAG_ID_UNICODE:
    case PNP_TAG_LARGE_VENDOR:
      return 0;
    case PNP_TAG_MEMORY32_RANGE: {
      uint32_t min = it.u32(1), max = it.u32(5), align = it.u32(9), size = it.u32(13);
      return add_range(dev, config->ic_mem, &config->ic_nmem, ISA_NMEM, full, "memory32 range",
                       {min, max + size - 1, size, align}, align);
    }
    case PNP_TAG_MEMORY32_FIXED: {
      uint32_t base = it.u32(1), size = it.u32(5);
      if (list_full(dev, config->ic_nmem, ISA_NMEM, full)) return 1;
      // Unlike the other memory items, an empty one takes no slot.
      if (size == 0) return 0;
      if (bootverbose)
        pnp_printf(logical_id(dev), "adding fixed memory32 range %#x-%#x, size=%#x\n", base, base + size - 1, size);
      config->ic_mem[config->ic_nmem++] = {base, base + size - 1, size, 1};
      return 0;
    }
    default:
      pnp_printf(logical_id(dev), "unexpected large tag %d\n", tag >> 3);
      return 0;
  }
}

}  // namespace

extern "C" int pnp_parse_desc(device_t dev, u_char tag, u_char *res, int len, struct isa_pnp_config *config,
                              int ldn) {
  if (tag & PNP_RES_LARGE) return parse_large(dev, tag, res, len, config);
  return parse_small(dev, tag, item_bytes(res, len), config, ldn);
}

extern "C" u_char *pnp_scan_resources(device_t dev, u_char *resources, int len, struct isa_pnp_config *config,
                                      int ldn, pnp_scan_cb *cb) {
  u_char *p = resources, *end = resources + len;
  while (p < end) {
    u_char tag = *p++;
    if (tag & PNP_RES_LARGE) {
      if (end - p < 2) return nullptr;
      int l = p[0] | p[1] << 8;
      p += 2;
      if (end - p < l) return nullptr;
      u_char *res = p;
      p += l;
      if (cb(dev, tag, res, l, config, ldn)) return p;
      continue;
    }
    int l = PNP_SRES_LEN(tag);
    if (end - p < l) return nullptr;
    u_char *res = p;
    p += l;
    if (cb(dev, tag, res, l, config, ldn) || PNP_SRES_IS_END(tag)) return p;
  }
  return nullptr;
}

extern "C" void pnp_parse_dependant(device_t dev, u_char *resources, int len, struct isa_pnp_config *config,
                                    int ldn) {
  (void)pnp_scan_resources(dev, resources, len, config, ldn, pnp_parse_desc);
}

namespace {

// Appends n entries of one list to another; false (after the message on the
// ISA bus) when the list fills up.
template <typename T>
bool append_all(device_t dev, const T *from, int32_t n, T *to, int32_t *count, int max, const char *full) {
  for (int i = 0; i < n; i++) {
    if (*count >= max) {
      device_printf(bus_of(dev), "%s", full);
      return false;
    }
    to[(*count)++] = from[i];
  }
  return true;
}

}  // namespace

extern "C" void pnp_merge_resources(device_t dev, const struct isa_pnp_config *from, struct isa_pnp_config *to) {
  if (!append_all(dev, from->ic_mem, from->ic_nmem, to->ic_mem, &to->ic_nmem, ISA_NMEM, "too many memory ranges\n"))
    return;
  if (!append_all(dev, from->ic_port, from->ic_nport, to->ic_port, &to->ic_nport, ISA_NPORT, "too many port ranges\n"))
    return;
  if (!append_all(dev, from->ic_irqmask, from->ic_nirq, to->ic_irqmask, &to->ic_nirq, ISA_NIRQ,
                  "too many irq ranges\n"))
    return;
  (void)append_all(dev, from->ic_drqmask, from->ic_ndrq, to->ic_drqmask, &to->ic_ndrq, ISA_NDRQ,
                   "too many drq ranges\n");
}

namespace {

// The configurations of one logical device while its data is walked:
// configuration 0 collects the independent resources.
struct pnp_configs {
  struct isa_pnp_config cfg[PNP_MAX_CONFIGS];
  int priority[PNP_MAX_CONFIGS];
  int count;
  int cur;
  u_char *dep_start;  // the open dependent function's first item, or nullptr
};

// Ends the open dependent function at `end`: the independent resources so
// far come first, then the function's own.
void close_dependant(device_t dev, pnp_configs *c, u_char *end, int ldn) {
  pnp_merge_resources(dev, &c->cfg[0], &c->cfg[c->cur]);
  pnp_parse_dependant(dev, c->dep_start, static_cast<int>(end - c->dep_start), &c->cfg[c->cur], ldn);
  c->dep_start = nullptr;
}

// After an end-dependent item independent resources collect afresh: those
// before it are in every function already.
void end_dependants(pnp_configs *c) {
  c->cur = 0;
  bzero(&c->cfg[0], sizeof c->cfg[0]);
}

// Walks the items; returns where the walk ended, so that a function still
// open there can be closed.
u_char *walk(device_t dev, pnp_configs *c, u_char *resources, int len, int ldn) {
  u_char *p = resources, *end = resources + len;
  while (p < end) {
    u_char *item = p;
    u_char tag = *p++;
    if (tag & PNP_RES_LARGE) {
      if (end - p < 2) return item;
      int l = p[0] | p[1] << 8;
      p += 2;
      if (end - p < l) return item;
      if (c->dep_start == nullptr && pnp_parse_desc(dev, tag, p, l, &c->cfg[c->cur], ldn)) return nullptr;
      p += l;
      continue;
    }
    int l = PNP_SRES_LEN(tag);
    if (end - p < l) return item;
    switch (PNP_SRES_NAME(tag)) {
      case PNP_TAG_START_DEPENDANT:
        if (c->dep_start != nullptr) close_dependant(dev, c, item, ldn);
        if (c->count >= PNP_MAX_CONFIGS) {
          device_printf(bus_of(dev), "too many dependant configs (%d)\n", PNP_MAX_CONFIGS - 1);
          return nullptr;
        }
        c->dep_start = p + l;
        c->cur = c->count++;
        c->priority[c->cur] = l > 0 ? p[0] : 1;
        if (bootverbose) pnp_printf(logical_id(dev), "start dependent (%d)\n", c->priority[c->cur]);
        break;
      case PNP_TAG_END_DEPENDANT:
        if (c->dep_start == nullptr) {
          device_printf(bus_of(dev), "malformed resources\n");
          return nullptr;
        }
        close_dependant(dev, c, item, ldn);
        if (bootverbose) pnp_printf(logical_id(dev), "end dependent\n");
        end_dependants(c);
        break;
      case PNP_TAG_END:
        if (c->dep_start != nullptr) device_printf(bus_of(dev), "malformed resources\n");
        return item;
      default:
        if (c->dep_start == nullptr && pnp_parse_desc(dev, tag, p, l, &c->cfg[c->cur], ldn)) return nullptr;
        break;
    }
    p += l;
  }
  return p;
}

}  // namespace

extern "C" void pnp_parse_resources(device_t dev, u_char *resources, int len, int ldn) {
  auto *c = static_cast<pnp_configs *>(malloc(sizeof(pnp_configs), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (c == nullptr) {
    device_printf(bus_of(dev), "No memory to parse PNP data\n");
    return;
  }
  c->count = 1;
  u_char *stop = walk(dev, c, resources, len, ldn);
  // Data that ends inside a dependent function ends it as an end-dependent
  // item would, so the independent resources are merged into each function
  // once.
  if (stop != nullptr && c->dep_start != nullptr) {
    close_dependant(dev, c, stop, ldn);
    end_dependants(c);
  }
  device_t bus = bus_of(dev);
  if (c->count == 1) {
    (void)ISA_ADD_CONFIG(bus, dev, 0, &c->cfg[0]);
  } else {
    for (int i = 1; i < c->count; i++) {
      pnp_merge_resources(dev, &c->cfg[0], &c->cfg[i]);
      (void)ISA_ADD_CONFIG(bus, dev, c->priority[i], &c->cfg[i]);
    }
  }
  free(c, M_DEVBUF);
}
