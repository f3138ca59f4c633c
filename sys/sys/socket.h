#pragma once
// What user programs and the kernel agree on about sockets: types, address
// families, option names, message flags and the records that cross the
// user boundary (socket addresses and control-message headers, in their
// i386 layouts).

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

// Socket types.
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_SEQPACKET 5

// Socket-level option names (so_options bits up to SO_LRID).
#define SO_DEBUG 0x00001
#define SO_ACCEPTCONN 0x00002
#define SO_REUSEADDR 0x00004
#define SO_KEEPALIVE 0x00008
#define SO_DONTROUTE 0x00010
#define SO_BROADCAST 0x00020
#define SO_USELOOPBACK 0x00040
#define SO_LINGER 0x00080
#define SO_OOBINLINE 0x00100
#define SO_REUSEPORT 0x00200
#define SO_TIMESTAMP 0x00400
#define SO_NOSIGPIPE 0x00800
#define SO_ACCEPTFILTER 0x01000
#define SO_BINTIME 0x02000
#define SO_TABLE_SRCADDR 0x04000
#define SO_RTS_ASYNC 0x08000
#define SO_CLOSE_ON_DISCONNECT 0x10000
#define SO_LRID 0x20000

// Socket-level options that are not bits.
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_LABEL 0x1009
#define SO_PEERLABEL 0x1010
#define SO_LISTENQLIMIT 0x1011
#define SO_LISTENQLEN 0x1012
#define SO_LISTENINCQLEN 0x1013
#define SO_OUTPUT_QUEUE 0x1020
#define SO_IPSEC_SA 0x1021
#define SO_PCB_ID 0x1022
#define SO_PLP 0x1023

#define SOL_SOCKET 0xffff

// The logical-router id of a socket bound to none.
#define SO_LRID_NONE 255

// Address families (the protocol families have the same numbers).
#define AF_UNSPEC 0
#define AF_LOCAL 1
#define AF_UNIX AF_LOCAL
#define AF_INET 2
#define AF_ISO 7
#define AF_SNA 11
#define AF_ROUTE 17
#define AF_KEY 27
#define AF_INET6 28
#define AF_ATM 30
#define AF_TAG 37
#define AF_TNP 38
#define AF_RAWIF 41
#define AF_VPLS 50
#define AF_MAX 51

#define PF_UNSPEC AF_UNSPEC
#define PF_LOCAL AF_LOCAL
#define PF_UNIX AF_UNIX
#define PF_INET AF_INET
#define PF_ISO AF_ISO
#define PF_SNA AF_SNA
#define PF_ROUTE AF_ROUTE
#define PF_KEY AF_KEY
#define PF_INET6 AF_INET6
#define PF_ATM AF_ATM
#define PF_TAG AF_TAG
#define PF_TNP AF_TNP
#define PF_RAWIF AF_RAWIF
#define PF_VPLS AF_VPLS

// Flags of send and receive.
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_EOR 0x8
#define MSG_TRUNC 0x10
#define MSG_CTRUNC 0x20
#define MSG_WAITALL 0x40
#define MSG_DONTWAIT 0x80
#define MSG_EOF 0x100
#define MSG_NBIO 0x4000
#define MSG_COMPAT 0x8000
#define MSG_SOCALLBCK 0x10000
#define MSG_NOSIGNAL 0x20000

// How of shutdown.
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

// The default and largest listen backlog.
#define SOMAXCONN 128

// Longest socket address a caller may pass.
#define SOCK_MAXADDRLEN 255

// A socket address: its length, its family, then family-specific data.
// A longer address of a family keeps the same two leading bytes.
struct sockaddr {
  uint8_t sa_len;
  uint8_t sa_family;
  char sa_data[14];
};
static_assert(sizeof(struct sockaddr) == 16);

// The old form: a 16-bit family and no length byte.
struct osockaddr {
  uint16_t sa_family;
  char sa_data[14];
};
static_assert(sizeof(struct osockaddr) == 16);

// Header of one control message; its data follows, padded to 4 bytes.
struct cmsghdr {
  uint32_t cmsg_len;  // header and data
  int32_t cmsg_level;
  int32_t cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == 12);

// Control-message types at SOL_SOCKET.
#define SCM_RIGHTS 0x01

#define CMSG_ALIGN(n) (((n) + 3u) & ~3u)
#define CMSG_DATA(cmsg) (reinterpret_cast<uint8_t *>(cmsg) + CMSG_ALIGN(sizeof(struct cmsghdr)))
#define CMSG_LEN(l) (CMSG_ALIGN(sizeof(struct cmsghdr)) + (l))
#define CMSG_SPACE(l) (CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(l))
