#pragma once
// IGMP host side (version 2, with version 1 routers understood): reports
// of the groups joined on each unit, answers to queries, leaves, and the
// statistics record.

#include "netinet/in.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct iff;
struct in_ifmulti;
struct in_grentry;

#define IGMP_MINLEN 8
#define IGMP_MEMBERSHIP_QUERY 0x11
#define IGMP_V1_MEMBERSHIP_REPORT 0x12
#define IGMP_V2_MEMBERSHIP_REPORT 0x16
#define IGMP_V2_LEAVE_GROUP 0x17

// The message as it travels, after the IPv4 header.
struct __attribute__((packed)) igmp {
  uint8_t igmp_type;
  uint8_t igmp_code;  // maximum response time in deciseconds
  uint16_t igmp_cksum;
  struct in_addr igmp_group;
};
static_assert(sizeof(struct igmp) == IGMP_MINLEN);

struct igmpstat {
  uint32_t igmps_received;
  uint32_t igmps_too_short;
  uint32_t igmps_bad_checksum;
  uint32_t igmps_queries;
  uint32_t igmps_bad_queries;
  uint32_t igmps_reports;
  uint32_t igmps_bad_reports;
  uint32_t igmps_group_reports;
  uint32_t igmps_reports_sent;
};
static_assert(sizeof(struct igmpstat) == 36);

__BEGIN_DECLS
extern struct igmpstat igmpstat;
extern uint32_t igmp_next_time;  // deciseconds of uptime the timer is armed for; 0 unarmed
extern struct callout_handle igmp_timeout_thandle;
extern int igmp_timer_fudge;

void igmp_joingroup(struct in_ifmulti *inm, struct in_grentry *ge);
void igmp_leavegroup(struct in_ifmulti *inm, struct in_grentry *ge);
void igmp_ifchange(struct iff *iff);
// dst and group in network order.
void igmp_sendmsg(uint32_t ifl_index, struct in_addr dst, int type, struct in_addr group);
void igmp_timeout(void *arg);
void igmp_timer_set(uint32_t t);
__END_DECLS
