/*
 * Constants for programming both interrupt controllers. Local APIC registers are addressed
 * directly by offset, while an I/O APIC register takes two accesses that must stay paired: its
 * index goes to IOAPIC_REGSEL, then the data moves through IOAPIC_WINDOW.
 */
#pragma once
// Register layouts of the local APIC (byte offsets in its page) and of the
// I/O APIC (window offsets and register indexes).

// Local APIC.
#define LAPIC_ID 0x020
#define LAPIC_VERSION 0x030
#define LAPIC_TPR 0x080
#define LAPIC_EOI 0x0b0
#define LAPIC_LDR 0x0d0
#define LAPIC_DFR 0x0e0
#define LAPIC_SVR 0x0f0
// First of eight 32-bit words spaced 0x10 apart, as is LAPIC_IRR0; vector 0xef is bit 15 of the
// word at 0x170.
#define LAPIC_ISR0 0x100
#define LAPIC_IRR0 0x200
#define LAPIC_LVT_TIMER 0x320
#define LAPIC_LVT_THERMAL 0x330
#define LAPIC_LVT_PCINT 0x340
#define LAPIC_LVT_LINT0 0x350
#define LAPIC_LVT_LINT1 0x360
#define LAPIC_LVT_ERROR 0x370
#define LAPIC_ICR_TIMER 0x380
#define LAPIC_CCR_TIMER 0x390
#define LAPIC_DCR_TIMER 0x3e0
#define LAPIC_WINDOW_SIZE 0x400

#define APIC_VECTOR_MASK 0x000000ffu
#define APIC_LVT_DM 0x00000700u
// Zero, so selecting it means clearing APIC_LVT_DM; ORing it in keeps the old mode.
#define APIC_LVT_DM_FIXED 0x00000000u
#define APIC_LVT_DM_SMI 0x00000200u
#define APIC_LVT_DM_NMI 0x00000400u
#define APIC_LVT_DM_INIT 0x00000500u
#define APIC_LVT_DM_EXTINT 0x00000700u
#define APIC_LVT_IIPP 0x00002000u  // active low
#define APIC_LVT_TM 0x00008000u    // level
#define APIC_LVT_M 0x00010000u     // masked
#define APIC_LVTT_TM 0x00020000u   // timer periodic
#define APIC_SVR_SWEN 0x00000100u
#define APIC_SVR_FOCUS_OFF 0x00000200u
#define APIC_TPR_PRIO 0x000000ffu

// I/O APIC.
#define IOAPIC_REGSEL 0x00
#define IOAPIC_WINDOW 0x10
#define IOAPIC_WINDOW_SIZE 0x20
#define IOAPIC_ID 0x00
#define IOAPIC_VER 0x01
// Each pin's 64-bit entry spans two registers: pin 3 uses 0x16 and 0x17.
#define IOAPIC_REDTBL_LO(pin) (0x10 + 2 * (pin))
#define IOAPIC_REDTBL_HI(pin) (0x11 + 2 * (pin))
#define IOART_INTMASK 0x00010000u
#define IOART_TRGRLVL 0x00008000u
#define IOART_INTALO 0x00002000u
#define IOART_DESTLOG 0x00000800u
#define IOART_DELFIXED 0x00000000u
#define IOART_DELSMI 0x00000200u
#define IOART_DELNMI 0x00000400u
#define IOART_DELEXINT 0x00000700u
// Applies to the high word, unlike the other IOART bits.
#define IOART_DEST 0xff000000u
