// The registration points of the media layers loaded as modules. The
// modules set their tables when they load, before they create interfaces;
// the forwarding side only reads the pointers.

#include "netpfe/if_pfe_media.h"

#include "net/if_pic.h"

namespace {

const struct if_pfe_ml_apis *ml_drv_apis;
const struct if_pfe_ether_apis *ether_drv_apis;
const struct if_pfe_dl_apis *dl_drv_apis;
const struct if_pfe_atm_apis *atm_drv_apis;
const struct if_pfe_sul_apis *sul_drv_apis;
const struct if_pfe_sonet_apsg_apis *sonet_apsg_drv_apis;
const struct if_pfe_controller_apis *controller_drv_apis;

template <typename T>
const T *store(const T *&point, const T *apis) {
  point = apis;
  return apis;
}

}  // namespace

const struct if_pfe_ml_apis *if_pfe_drv_ml_set_apis(const struct if_pfe_ml_apis *apis) {
  return store(ml_drv_apis, apis);
}
const struct if_pfe_ml_apis *if_pfe_drv_ml_get_apis(void) { return ml_drv_apis; }

const struct if_pfe_ether_apis *if_pfe_drv_ether_set_apis(const struct if_pfe_ether_apis *apis) {
  return store(ether_drv_apis, apis);
}
const struct if_pfe_ether_apis *if_pfe_drv_ether_get_apis(void) { return ether_drv_apis; }

const struct if_pfe_dl_apis *if_pfe_drv_dl_set_apis(const struct if_pfe_dl_apis *apis) {
  return store(dl_drv_apis, apis);
}
const struct if_pfe_dl_apis *if_pfe_drv_dl_get_apis(void) { return dl_drv_apis; }

const struct if_pfe_atm_apis *if_pfe_drv_atm_set_apis(const struct if_pfe_atm_apis *apis) {
  return store(atm_drv_apis, apis);
}
const struct if_pfe_atm_apis *if_pfe_drv_atm_get_apis(void) { return atm_drv_apis; }

const struct if_pfe_sul_apis *if_pfe_drv_sul_set_apis(const struct if_pfe_sul_apis *apis) {
  return store(sul_drv_apis, apis);
}
const struct if_pfe_sul_apis *if_pfe_drv_sul_get_apis(void) { return sul_drv_apis; }

const struct if_pfe_sonet_apsg_apis *if_pfe_drv_sonet_apsg_set_apis(const struct if_pfe_sonet_apsg_apis *apis) {
  return store(sonet_apsg_drv_apis, apis);
}
const struct if_pfe_sonet_apsg_apis *if_pfe_drv_sonet_apsg_get_apis(void) { return sonet_apsg_drv_apis; }

const struct if_pfe_controller_apis *if_pfe_drv_controller_set_apis(const struct if_pfe_controller_apis *apis) {
  return store(controller_drv_apis, apis);
}
const struct if_pfe_controller_apis *if_pfe_drv_controller_get_apis(void) { return controller_drv_apis; }

void *if_pfe_get_pic_context(const struct pic *pic, uint32_t type_id) {
  if (pic == nullptr || pic->pic_port_contexts == nullptr) return nullptr;
  const uint16_t id = static_cast<uint16_t>(type_id);
  for (const struct pic_context_entry *e = pic->pic_port_contexts; e->context != nullptr; e++)
    if (e->id == id) return e->context;
  return nullptr;
}
