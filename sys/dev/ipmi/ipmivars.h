#pragma once
// The IPMI driver's in-kernel requests: a request to the baseboard
// management controller and its synchronous submission.

#include "sys/bus.h"
#include "sys/types.h"

#include <cstdint>

struct ipmi_softc;

struct ipmi_request {
  struct ipmi_device *ir_owner;  // null for kernel requests
  uint8_t *ir_request;
  int ir_requestlen;
  uint8_t *ir_reply;
  int ir_replybuflen;
  int ir_replylen;
  int ir_error;
  long ir_msgid;
  uint8_t ir_addr;  // network function << 2 | LUN
  uint8_t ir_command;
  uint8_t ir_compcode;
};

constexpr uint8_t IPMI_ADDR(uint8_t netfn, uint8_t lun) { return static_cast<uint8_t>(netfn << 2 | (lun & 3)); }

constexpr uint8_t IPMI_APP_REQUEST = 0x06;
constexpr uint8_t IPMI_RESET_WDOG = 0x22;
constexpr uint8_t IPMI_SET_WDOG = 0x24;
constexpr uint8_t IPMI_GET_MSG_FLAGS = 0x31;

__BEGIN_DECLS
struct ipmi_request *ipmi_alloc_request(struct ipmi_device *dev, long msgid, uint8_t addr, uint8_t command,
                                        size_t requestlen, size_t replylen);
void ipmi_free_request(struct ipmi_request *req);
[[nodiscard]] int ipmi_submit_driver_request(struct ipmi_softc *sc, struct ipmi_request *req, int timo);
__END_DECLS
