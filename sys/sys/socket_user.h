#pragma once
// The records socket system calls exchange with user programs, in their
// i386 layout: 32-bit user addresses and lengths, little-endian.

#include "sys/cdefs.h"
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

// Header of one control message; its data follows.
struct cmsghdr {
  uint32_t cmsg_len;  // header included
  int32_t cmsg_level;
  int32_t cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == 12);

// Headers and trailers of sendfile.
struct sf_hdtr {
  uint32_t headers;  // user address of an iovec array
  int32_t hdr_cnt;
  uint32_t trailers;
  int32_t trl_cnt;
};
static_assert(sizeof(struct sf_hdtr) == 16);

// The old socket address: a 16-bit family and no length byte.
struct osockaddr {
  uint16_t sa_family;
  char sa_data[14];
};
static_assert(sizeof(struct osockaddr) == 16);

#define MSG_CTRUNC 0x20
#define MSG_COMPAT 0x8000
#define MSG_NOSIGNAL 0x20000

#ifndef SCM_RIGHTS
#define SCM_RIGHTS 0x01
#endif

#define SF_NODISKIO 0x1
