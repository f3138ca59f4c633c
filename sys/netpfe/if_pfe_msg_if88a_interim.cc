// interim: what the engine interface messages call of the attribute
// store, the route-update module and the filter programming: the attribute store is a small table, the discard-sample sender
// sends nothing, filter bindings carry no apply information. The transit
// knob already answers as specified.

#include "net/if_var.h"
#include "netpfe/if_pfe_msg_if88a_interim.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_local.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

bool pic_class_media(uint16_t t) {
  switch (t) {
    case 77: case 88: case 89: case 109: case 110: case 111: case 112: case 113: case 114: case 115: case 123:
    case 124:
      return true;
    default:
      return false;
  }
}

struct pic_attr {
  uint32_t pic, attr;
  uint16_t len;
  uint8_t value[16];
  bool used;
};
pic_attr pic_attrs[16];

pic_attr *pic_attr_find(uint32_t pic, uint32_t attr) {
  for (pic_attr &a : pic_attrs)
    if (a.used && a.pic == pic && a.attr == attr) return &a;
  return nullptr;
}

}  // namespace

extern "C" {





__attribute__((weak)) int if_pfe_platform_supports_storm_control(void) {
  return qrv_product_type >= 35 && qrv_product_type <= 46;
}

__attribute__((weak)) int attrib_pic_get(uint32_t pic, uint32_t attr, uint16_t *len, void **value) {
  pic_attr *a = pic_attr_find(pic, attr);
  if (a == nullptr) return ENOENT;
  *len = a->len;
  *value = a->value;
  return 0;
}

__attribute__((weak)) int attrib_pic_store(uint32_t pic, uint32_t attr, uint16_t len, const void *value) {
  if (pic_attr_find(pic, attr) != nullptr) return 0;
  if (len > sizeof(pic_attrs[0].value)) return ENOMEM;
  for (pic_attr &a : pic_attrs)
    if (!a.used) {
      a = {pic, attr, len, {}, true};
      memcpy(a.value, value, len);
      return 0;
    }
  return ENOMEM;
}

__attribute__((weak)) int attrib_pic_delete(uint32_t pic, uint32_t attr) {
  pic_attr *a = pic_attr_find(pic, attr);
  if (a == nullptr) return ENOENT;
  a->used = false;
  return 0;
}

__attribute__((weak)) int rt_msg_discard_sample(struct pfe_peer *) { return 0; }

__attribute__((weak)) int rt_msg_set_transit_knob(struct pfe_peer *peer) {
  if (!peer_need_send(peer, 9, 9, 255, 0, 0)) return 0;
  return pfe_msg_set_knob(peer, 1, static_cast<uint32_t>(rt_pfe_transit_host));
}


__attribute__((weak)) int dfw_pfe_build_apply_info(uint8_t *, int, const void *) { return 0; }

}  // extern "C"
