#pragma once
// Device nodes of providers, as the rest of the kernel reaches them.

#include "sys/cdefs.h"

struct cdev;
struct g_class;
struct g_provider;

__BEGIN_DECLS
extern struct g_class g_dev_class;
// The provider behind a node of the "DEV" class, or null for any other node.
struct g_provider *g_dev_getprovider(struct cdev *dev);
// Prints the names of every node's geom, newest first, and a newline.
void g_dev_print(void);
__END_DECLS
