#pragma once
// Bits of the i386 control registers, the flags register and CPUID leaf 1.

#define CR0_PE 0x00000001u      // protection enable
#define CR0_MP 0x00000002u
#define CR0_TS 0x00000008u
#define CR0_NE 0x00000020u
#define CR0_WP 0x00010000u      // supervisor writes honour read-only pages
#define CR0_AM 0x00040000u
#define CR0_NW 0x20000000u
#define CR0_CD 0x40000000u
#define CR0_PG 0x80000000u      // paging enable

#define CR4_VME 0x00000001u     // virtual-8086 mode extensions
#define CR4_PSE 0x00000010u     // 4 MB pages
#define CR4_PGE 0x00000080u     // global pages

#define PSL_C 0x00000001u       // carry
#define PSL_RESERVED 0x00000002u // always reads as 1
#define PSL_Z 0x00000040u       // zero
#define PSL_I 0x00000200u       // interrupts enabled
#define PSL_VM 0x00020000u      // virtual-8086 mode
#define PSL_AC 0x00040000u      // alignment check
#define PSL_ID 0x00200000u      // CPUID available

#define CPUID_VME 0x00000002u   // leaf 1 EDX
#define CPUID_PSE 0x00000008u
#define CPUID_PGE 0x00002000u
