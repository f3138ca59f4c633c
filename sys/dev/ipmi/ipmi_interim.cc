// interim: the IPMI driver (controller attachment, worker and interfaces)
// is not built; requests can be made but no controller exists to run them.

#include "dev/ipmi/ipmivars.h"

#include "sys/errno.h"
#include "sys/malloc.h"

MALLOC_DEFINE(M_IPMI, "ipmi", "ipmi");

extern "C" struct ipmi_request *ipmi_alloc_request(struct ipmi_device *dev, long msgid, uint8_t addr,
                                                   uint8_t command, size_t requestlen, size_t replylen) {
  auto *req = static_cast<struct ipmi_request *>(
      malloc(sizeof(struct ipmi_request) + requestlen + replylen, M_IPMI, M_WAITOK | M_ZERO));
  req->ir_owner = dev;
  req->ir_msgid = msgid;
  req->ir_addr = addr;
  req->ir_command = command;
  if (requestlen != 0) {
    req->ir_request = reinterpret_cast<uint8_t *>(&req[1]);
    req->ir_requestlen = static_cast<int>(requestlen);
  }
  if (replylen != 0) {
    req->ir_reply = reinterpret_cast<uint8_t *>(&req[1]) + requestlen;
    req->ir_replybuflen = static_cast<int>(replylen);
  }
  return req;
}

extern "C" void ipmi_free_request(struct ipmi_request *req) { free(req, M_IPMI); }

extern "C" int ipmi_submit_driver_request(struct ipmi_softc *, struct ipmi_request *, int) { return ENXIO; }
