#pragma once
// interim: the route message's construction, its codec and its request
// handler are not built yet; this is the decoded route request as the
// route layer reads it, with the fields the handler fills.

#include "sys/types.h"

struct rt_cos_uinfo;

// A prefix: its length in bits and the bytes that came with it.
struct rtmsg_prefix {
  uint16_t rp_len;
  const uint8_t *rp_bytes;
  uint32_t rp_nbytes;
};

// Next-hop detail: its kind, its bytes and their length.
struct rtmsg_nh_info {
  uint32_t ri_kind;
  const void *ri_data;
  uint32_t ri_len;
};

struct rt_msg {
  uint16_t rtmsg_table_id;
  uint8_t rtmsg_af;
  uint8_t rtmsg_rt_type;
  uint8_t rtmsg_nh_type;
  uint8_t rtmsg_nh_flags;
  uint8_t rtmsg_lrid;
  uint8_t rtmsg_rt_data_kind;
  uint8_t rtmsg_has_info;
  uint32_t rtmsg_ifl_index;
  uint32_t rtmsg_nh_index;
  uint32_t rtmsg_rpf_nh_index;
  uint32_t rtmsg_out_index;
  uint16_t rtmsg_rt_flags;
  uint16_t rtmsg_nh_msg_word;
  struct rtmsg_prefix rtmsg_prefix;
  struct rtmsg_nh_info rtmsg_nh_info;
  uint16_t rtmsg_req_val1;
  uint16_t rtmsg_req_val2;
  const uint8_t *rtmsg_gateway;  // a socket address: length byte, family byte, address
  const void *rtmsg_rt_data;     // opaque route data: 4-byte header, then the bytes
  uint32_t rtmsg_rt_data_len;
  const struct rt_cos_uinfo *rtmsg_cos;
  uint32_t rtmsg_owner_value;
  uint16_t rtmsg_nh_table_af;
  uint32_t rtmsg_nh_token;
};
