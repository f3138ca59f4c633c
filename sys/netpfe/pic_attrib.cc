// PIC and port attributes. Per-PIC support code describes each kind of PIC
// and each kind of port on it by numbered blobs in the attribute store;
// the drivers read the few they need through the readers here. An absent
// attribute is normal, so every reader has a fallback, and a blob too short
// for the bytes a reader takes from it is treated as absent rather than
// read past its end.

#include "netpfe/pic_attrib.h"

#include "net/if_pic.h"
#include "netpfe/if_pfe_attrib.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/pic_pfe.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

struct attrib_key make_key(uint32_t kind, uint32_t id, uint32_t attr) {
  struct attrib_key k;
  memset(&k, 0, sizeof k);
  k.ak_kind = kind;
  k.ak_id = id;
  k.ak_attr = static_cast<uint16_t>(attr);
  return k;
}

struct attrib_key pic_key(uint32_t pic_type_id, uint32_t attr) {
  return make_key(ATTRIB_KIND_PIC, pic_type_id & 0xffff, attr);
}

struct attrib_key port_key(uint32_t pic_type_id, uint32_t port_type, uint32_t attr) {
  return make_key(ATTRIB_KIND_PORT, (pic_type_id & 0xffff) << 16 | (port_type & 0xffff), attr);
}

// The blob, or NULL when it is absent or shorter than need bytes.
const uint8_t *blob(const struct attrib_key &k, uint16_t need) {
  struct attrib_value v;
  if (attrib_get(&k, &v) != 0 || v.av_data == nullptr || v.av_len < need) return nullptr;
  return static_cast<const uint8_t *>(v.av_data);
}

const uint8_t *pic_blob(uint32_t pic_type_id, uint32_t attr, uint16_t need) {
  return blob(pic_key(pic_type_id, attr), need);
}

const uint8_t *port_blob(uint32_t pic_type_id, uint32_t port_type, uint32_t attr, uint16_t need) {
  return blob(port_key(pic_type_id, port_type, attr), need);
}

uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The 32-bit word at off of a PIC attribute, with found set when it is there.
uint32_t pic_word(uint32_t pic_type_id, uint32_t attr, uint16_t off, bool *found) {
  const uint8_t *b = pic_blob(pic_type_id, attr, off + 4);
  if (found != nullptr) *found = b != nullptr;
  return b != nullptr ? rd32(b + off) : 0;
}

uint32_t port_word(uint32_t pic_type_id, uint32_t port_type, uint32_t attr, uint16_t off, bool *found) {
  const uint8_t *b = port_blob(pic_type_id, port_type, attr, off + 4);
  if (found != nullptr) *found = b != nullptr;
  return b != nullptr ? rd32(b + off) : 0;
}

bool pic_bit(uint16_t pic_type, uint32_t attr, uint16_t byte, uint8_t mask) {
  const uint8_t *b = pic_blob(pic_type, attr, byte + 1);
  return b != nullptr && (b[byte] & mask) != 0;
}

uint16_t ifd_pic_type(const ifd_t *ifd) { return ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_id : 0; }

// Channel count and channels per group of PIC attribute 9.
bool channel_attr(uint32_t pic_type_id, uint16_t *count, uint16_t *per_group) {
  const uint8_t *b = pic_blob(pic_type_id, ATTRIB_PIC_CHANNEL, 4);
  if (b == nullptr) return false;
  *count = rd16(b);
  *per_group = rd16(b + 2);
  return true;
}

}  // namespace

extern "C" {

// ---- access ----

int attrib_pic_get(uint32_t pic_type_id, uint32_t attr, uint16_t *len, void **value) {
  const struct attrib_key k = pic_key(pic_type_id, attr);
  struct attrib_value v;
  if (int e = attrib_get(&k, &v); e != 0) return e;
  *len = v.av_len;
  *value = v.av_data;
  return 0;
}

int attrib_pic_store(uint32_t pic_type_id, uint32_t attr, uint16_t len, const void *value) {
  const struct attrib_key k = pic_key(pic_type_id, attr);
  const struct attrib_value v = {len, const_cast<void *>(value)};
  return attrib_store(&k, &v);
}

int attrib_pic_delete(uint32_t pic_type_id, uint32_t attr) {
  const struct attrib_key k = pic_key(pic_type_id, attr);
  return attrib_delete(&k);
}

int attrib_port_get(uint32_t pic_type_id, uint32_t port_type, uint32_t attr, uint16_t *len, void **value) {
  const struct attrib_key k = port_key(pic_type_id, port_type, attr);
  struct attrib_value v;
  if (int e = attrib_get(&k, &v); e != 0) return e;
  *len = v.av_len;
  *value = v.av_data;
  return 0;
}

int attrib_port_store(uint32_t pic_type_id, uint32_t port_type, uint32_t attr, uint16_t len, const void *value) {
  const struct attrib_key k = port_key(pic_type_id, port_type, attr);
  const struct attrib_value v = {len, const_cast<void *>(value)};
  return attrib_store(&k, &v);
}

int attrib_port_delete(uint32_t pic_type_id, uint32_t port_type, uint32_t attr) {
  const struct attrib_key k = port_key(pic_type_id, port_type, attr);
  return attrib_delete(&k);
}

// ---- flag readers ----

uint32_t attrib_pic_get_generic_flags(uint32_t fpc_slot, uint32_t pic_slot) {
  return pic_word(pic_pfe_get_id(fpc_slot, pic_slot), ATTRIB_PIC_GENERIC, 0, nullptr);
}

uint32_t attrib_pic_get_fr_flags(uint32_t fpc_slot, uint32_t pic_slot) {
  uint32_t flags = 0, range = 0;
  return attrib_pic_get_fr_range(pic_pfe_get_id(fpc_slot, pic_slot), &flags, &range) ? flags : 0;
}

int attrib_pic_get_fr_range(uint32_t pic_type_id, uint32_t *flags, uint32_t *range) {
  // Both words or neither: a blob without its range is no DLCI attribute.
  const uint8_t *b = pic_blob(pic_type_id, ATTRIB_PIC_FR, 8);
  if (b == nullptr) return 0;
  *flags = rd32(b);
  *range = rd32(b + 4);
  return 1;
}

int attrib_pic_get_pppoe_flags(uint32_t fpc_slot, uint32_t pic_slot, uint32_t *flags) {
  const uint16_t type = pic_pfe_get_id(fpc_slot, pic_slot);
  bool found = false;
  const uint32_t v = pic_word(type, ATTRIB_PIC_PPPOE, 0, &found);
  if (!found) {
    kern_log(LOG_ERR, "%s: Attribute not found for pic_type %d attr %p\n", __func__, type, nullptr);
    return 0;
  }
  *flags = v;
  return 1;
}

int attrib_pic_get_otn_flags(uint32_t fpc_slot, uint32_t pic_slot, uint32_t *flags) {
  bool found = false;
  const uint32_t v = pic_word(pic_pfe_get_id(fpc_slot, pic_slot), ATTRIB_PIC_OTN, 0, &found);
  if (!found) return 0;
  *flags = v;
  return 1;
}

int is_pic_inserts_src_mac(const ifd_t *ifd) {
  return ifd != nullptr && pic_bit(ifd_pic_type(ifd), ATTRIB_PIC_ETHER, 0, 0x40);
}

bool attrib_pic_accept_src_mac_configurable(uint16_t pic_type) { return pic_bit(pic_type, ATTRIB_PIC_ETHER, 36, 0x01); }
bool attrib_pic_two_vlan_tags(uint16_t pic_type) { return pic_bit(pic_type, ATTRIB_PIC_ETHER, 44, 0x10); }
bool attrib_pic_native_vlan(uint16_t pic_type) { return pic_bit(pic_type, ATTRIB_PIC_ETHER, 44, 0x80); }

bool attrib_pic_needs_ppp_info(uint16_t pic_type) {
  return (pic_word(pic_type, ATTRIB_PIC_PPP, 0, nullptr) & 0x1) != 0;
}

uint32_t attrib_port_get_generic_flags(uint32_t pic_type_id, uint32_t port_type) {
  return port_word(pic_type_id, port_type, ATTRIB_PORT_GENERIC, 0, nullptr);
}

uint32_t attrib_port_get_medias(uint32_t pic_type_id, uint32_t port_type) {
  return port_word(pic_type_id, port_type, ATTRIB_PORT_GENERIC, 4, nullptr);
}

int attrib_port_get_dlci_vlan_range(uint32_t pic_type_id, uint32_t port_type, uint32_t *range) {
  uint16_t len = 0;
  void *value = nullptr;
  if (attrib_port_get(pic_type_id, port_type, ATTRIB_PORT_RANGE_SEL, &len, &value) != 0) return 0;
  bool found = false;
  const uint32_t v = port_word(pic_type_id, port_type, ATTRIB_PORT_RANGE, 0, &found);
  *range = found ? v : PORT_DEFAULT_DLCI_VLAN_RANGE;
  return 1;
}

// ---- limits ----

int if_pfe_max_channels(const struct pic *pic) {
  uint16_t count = 0, per_group = 0;
  const uint16_t type = pic != nullptr ? pic->pic_id : 0;
  return channel_attr(type, &count, &per_group) ? count : PIC_DEFAULT_CHANNELS;
}

int if_pfe_channel_per_group(const ifd_t *ifd) {
  uint16_t count = 0, per_group = 0;
  const uint16_t type = ifd_pic_type(ifd);
  if (!channel_attr(type, &count, &per_group) || per_group == 0) {
    kern_log(LOG_ERR, "%s %d Error in getting channel number per group pic with id: %x\n", __func__, 1984, type);
    return PIC_DEFAULT_CHAN_PER_GROUP;
  }
  return per_group;
}

int if_pfe_max_channel_groups(const ifd_t *ifd) {
  if (attrib_pic_get_generic_flags(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic) & PIC_GFLAG_NO_GROUPS)
    return 1;
  uint16_t count = 0, per_group = 0;
  if (!channel_attr(ifd_pic_type(ifd), &count, &per_group) || per_group == 0) return PIC_DEFAULT_CHANNEL_GROUPS;
  return count / per_group;
}

int if_pfe_max_chan(const ifd_t *ifd) {
  if (ifd->ifd_porttype == 0)
    panic("Assertion %s (file %s, line %d) failed!", "ifd->ifd_porttype != IFDP_UNKNOWN", __FILE__, __LINE__);
  const uint16_t type = ifd_pic_type(ifd);
  bool found = false;
  if (ifd->ifd_options & IFD_OPT_PER_UNIT_SCHED) {
    const uint32_t v = port_word(type, ifd->ifd_porttype, ATTRIB_PORT_CHANNEL_PUS, 0, &found);
    if (found) return static_cast<int>(v);
  }
  const uint32_t v = port_word(type, ifd->ifd_porttype, ATTRIB_PORT_CHANNEL, 0, &found);
  if (found) return static_cast<int>(v);
  kern_log(LOG_DEBUG, "%s %d %s can't find attribute ATTRIB_PORT_CHANNEL\n", __func__, 1372, ifd->ifd_name);
  return PORT_DEFAULT_CHANNELS;
}

int if_pfe_maxifd(const ifd_t *ifd) {
  const uint16_t type = ifd_pic_type(ifd);
  bool found = false;
  const uint32_t v = port_word(type, ifd->ifd_porttype, ATTRIB_PORT_MAXIFD, 0, &found);
  if (found) return static_cast<int>(v);
  kern_log(LOG_CRIT, "%s: %d unable to find the maxifd attr for %s pic id %d port type %d.\n", __func__, 1767,
           ifd->ifd_name, type, ifd->ifd_porttype);
  return 0;
}

}  // extern "C"
