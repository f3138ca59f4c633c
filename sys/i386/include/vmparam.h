#pragma once
// The i386 user address-space layout (the same on every target).

#define VM_MAXUSER_ADDRESS 0xbfc00000u  // top of user space
#define KUSHMEM_ADDRESS 0xbfbff000u     // the kernel-user shared page
#define VM_USER_KERNBASE 0xc0000000u    // where a user address becomes a kernel one
