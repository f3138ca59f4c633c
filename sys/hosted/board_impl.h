#pragma once
// Shared between the files of the hosted board; not an interface of it.

#include <cstdint>

// Physical memory.
void board_mem_create(uint64_t size);
void board_mem_destroy();
// The kernel window of host addresses, reserved once per process.
void board_reserve_window();
// Sets the host pages of the kernel window from the page tables of the
// kernel's directory (paging on), or clears them all (paging off). Later
// entry stores reach the board through board_pte_stored.
struct board_paging {
  bool on;
  uint32_t cr0, cr3, cr4;
};
void board_mirror_all(const board_paging &p);
// A CR3 load with paging on: remaps UPTmap for the loaded user directory.
void board_mem_cr3_loaded(uint32_t cr3);
// Resets the CPU to its power-on state.
void board_cpu_reset();
[[noreturn]] void board_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Takes the fixed host range of the user-mode stack: 0, or the errno.
extern "C" int board_user_stack_take(void);
// The CPU's control registers, as the kernel loaded them.
extern "C" {
uint32_t board_rcr0(void);
uint32_t board_rcr3(void);
uint32_t board_rcr4(void);
}
// A processor exception without an error code, taken at once through its
// IDT gate by the code that called into the board.
void board_cpu_exception(int vector);

// The memory model's part of a host fault at kernel-window address `va`,
// called in signal context before the fault becomes a trap: true when it
// fixed the host page and the access is retried.
extern bool (*board_mem_fault_hook)(uint32_t va, bool write);
// Turns host faults in kernel code into processor exceptions (idempotent).
void board_install_fault_handler();
