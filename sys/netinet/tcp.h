#pragma once
// The TCP header as it travels, network order.

#include "sys/types.h"

#define TH_FIN 0x01
#define TH_SYN 0x02
#define TH_RST 0x04
#define TH_PUSH 0x08
#define TH_ACK 0x10
#define TH_URG 0x20

#define TCP_MAXOLEN 40  // option bytes a header can carry

struct __attribute__((packed)) tcphdr {
  uint16_t th_sport;
  uint16_t th_dport;
  uint32_t th_seq;
  uint32_t th_ack;
  uint8_t th_off;  // data offset in words, high nibble
  uint8_t th_flags;
  uint16_t th_win;
  uint16_t th_sum;
  uint16_t th_urp;
};
static_assert(sizeof(struct tcphdr) == 20);

static inline int tcp_hdrlen(const struct tcphdr *th) { return (th->th_off >> 4) << 2; }
