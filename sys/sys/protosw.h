#pragma once
// The protocol switch: one entry per protocol of a domain.

#include "sys/cdefs.h"
#include "sys/types.h"

struct domain;
struct pr_usrreqs;
struct sockaddr;
struct socket;
struct sockopt;

struct protosw {
  int16_t pr_type;
  struct domain *pr_domain;
  int16_t pr_protocol;
  uint16_t pr_flags;
  void (*pr_input)(void);
  int (*pr_output)(void);
  void (*pr_ctlinput)(int cmd, struct sockaddr *sa, void *arg);
  int (*pr_ctloutput)(struct socket *so, struct sockopt *sopt);
  int (*pr_ousrreq)(void);
  void (*pr_init)(void);
  void (*pr_fasttimo)(void);
  void (*pr_slowtimo)(void);
  void (*pr_drain)(void);
  struct pr_usrreqs *pr_usrreqs;
};
