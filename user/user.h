#pragma once
// What hosted user programs call: the instructions they would execute on
// the processor. A program is a native function; its registers are the
// thread's trap frame, its memory is reached only through the accessors
// here (the processor's page walk), and it keeps no state in host globals.

#include <cstddef>
#include <cstdint>

// The result registers of a system call.
struct user_result {
  int32_t eax, edx;
  bool carry;  // set: eax is an error number
};

extern "C" {
// A program's entry and a signal handler as user addresses (native code).
typedef void user_entry_t(void);
typedef void user_handler_t(int32_t sig, int32_t info, uint32_t ucontext);
// A thread's or an upcall's entry: one argument word.
typedef void user_function_t(uint32_t arg);

// int 0x80 and lcall 7,0 with the argument words pushed on the user stack.
struct user_result user_syscall(int32_t code, int nargs, const int32_t *args);
struct user_result user_lcall(int32_t code, int nargs, const int32_t *args);

// The program's own loads and stores; a fault is taken as the processor
// takes it and the access is retried once the kernel returns to it.
void user_load(uint32_t va, void *dst, size_t len);
void user_store(uint32_t va, const void *src, size_t len);
uint32_t user_load32(uint32_t va);
void user_store32(uint32_t va, uint32_t v);

// Port I/O: allowed with IOPL 3 or by the thread's I/O permission bitmap,
// else a general protection fault.
uint8_t user_inb(uint16_t port);
void user_outb(uint16_t port, uint8_t v);

// Makes entry a program entry: a return to user mode at its address starts
// the program there.
void user_exec_register(user_entry_t *entry);

// Makes fn a function threads may start at: a return to user mode at its
// address calls it with the word above the return address on the user
// stack, on an empty native stack.
void user_function_register(user_function_t *fn);

// The user address of native code, for entries and handlers.
uint32_t user_code_address(const void *fn);

// The user stack pointer and general registers of the running program.
uint32_t user_esp(void);
void user_set_esp(uint32_t esp);

// Called when a program's entry returns or it can go nowhere (its
// trampoline's return call failed): the process would end; set by whoever
// runs programs. Without one the board stops.
extern void (*user_program_end)(int how);
#define USER_END_RETURNED 1
#define USER_END_STUCK 2
}
