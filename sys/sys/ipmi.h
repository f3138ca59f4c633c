#pragma once
// The IPMI character device's ioctls and their argument records, in the
// layout i386 programs pass them (user pointers and longs are 32 bits).

#include <cstdint>

#include "sys/ioccom.h"

constexpr int IPMI_MAX_ADDR_SIZE = 40;
constexpr int IPMI_RESPONSE_RECV_TYPE = 1;

struct ipmi_msg {
  uint8_t netfn;
  uint8_t cmd;
  uint16_t data_len;
  uint32_t data;  // user pointer
};
static_assert(sizeof(struct ipmi_msg) == 8);

struct ipmi_req {
  uint32_t addr;  // user pointer to an IPMI_MAX_ADDR_SIZE-byte address record
  uint32_t addr_len;
  int32_t msgid;
  struct ipmi_msg msg;
};
static_assert(sizeof(struct ipmi_req) == 20);

struct ipmi_recv {
  int32_t recv_type;
  uint32_t addr;  // user pointer
  uint32_t addr_len;
  int32_t msgid;
  struct ipmi_msg msg;
};
static_assert(sizeof(struct ipmi_recv) == 24);

#define IPMICTL_RECEIVE_MSG_TRUNC _IOWR('i', 11, struct ipmi_recv)
#define IPMICTL_RECEIVE_MSG _IOWR('i', 12, struct ipmi_recv)
#define IPMICTL_SEND_COMMAND _IOW('i', 13, struct ipmi_req)
#define IPMICTL_REGISTER_FOR_CMD _IOW('i', 14, uint16_t)
#define IPMICTL_UNREGISTER_FOR_CMD _IOW('i', 15, uint16_t)
#define IPMICTL_SET_GETS_EVENTS_CMD _IOW('i', 16, int32_t)
#define IPMICTL_SET_MY_ADDRESS_CMD _IOW('i', 17, uint32_t)
#define IPMICTL_GET_MY_ADDRESS_CMD _IOR('i', 18, uint32_t)
#define IPMICTL_SET_MY_LUN_CMD _IOW('i', 19, uint32_t)
#define IPMICTL_GET_MY_LUN_CMD _IOR('i', 20, uint32_t)

static_assert(IPMICTL_SEND_COMMAND == 0x8014690D);
static_assert(IPMICTL_RECEIVE_MSG_TRUNC == 0xC018690B);
static_assert(IPMICTL_RECEIVE_MSG == 0xC018690C);
static_assert(IPMICTL_REGISTER_FOR_CMD == 0x8002690E);
static_assert(IPMICTL_SET_GETS_EVENTS_CMD == 0x80046910);
static_assert(IPMICTL_GET_MY_LUN_CMD == 0x40046914);
