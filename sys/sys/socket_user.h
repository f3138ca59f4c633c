#pragma once
// The records socket system calls exchange with user programs, in their
// i386 layout: 32-bit user addresses and lengths, little-endian.

#include "sys/cdefs.h"
#include "sys/socket.h"
#include "sys/types.h"

// sendmsg and recvmsg.
struct msghdr {
  uint32_t msg_name;        // user address of the socket address
  uint32_t msg_namelen;
  uint32_t msg_iov;         // user address of the iovec array
  int32_t msg_iovlen;
  uint32_t msg_control;     // user address of the control data
  uint32_t msg_controllen;
  int32_t msg_flags;
};
static_assert(sizeof(struct msghdr) == 28);

// The old message of osendmsg and orecvmsg: access rights in place of
// control data, no flags.
struct omsghdr {
  uint32_t msg_name;
  int32_t msg_namelen;
  uint32_t msg_iov;
  int32_t msg_iovlen;
  uint32_t msg_accrights;
  int32_t msg_accrightslen;
};
static_assert(sizeof(struct omsghdr) == 24);

// Headers and trailers of sendfile.
struct sf_hdtr {
  uint32_t headers;  // user address of an iovec array
  int32_t hdr_cnt;
  uint32_t trailers;
  int32_t trl_cnt;
};
static_assert(sizeof(struct sf_hdtr) == 16);

// The SO_LINGER value.
struct linger {
  int32_t l_onoff;
  int32_t l_linger;  // seconds
};
static_assert(sizeof(struct linger) == 8);

#define SF_NODISKIO 0x1
