#pragma once

struct rtcb;

// The routing socket's rights as the interface tests steer them (the
// tests link with --wrap in place of the socket's own checks): every check
// admits unless a refusal is installed, which returns nonzero to refuse
// (obj NULL for a plain operation check); read mode 1 hides the
// private objects.
extern "C" int (*if_tst_refuse)(struct rtcb *rtcb, int priv, int op, void *obj, int type);
extern "C" int if_tst_read_mode;
