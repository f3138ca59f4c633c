#pragma once
// The hosted board: a small virtual PC for the kernel process.
//
// The kernel reaches it only through the machine interface (port I/O, the
// interrupt flag, control registers, halt); tests and the halvern program
// set it up and start the kernel through the calls below.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Exit status of the halvern process.
enum board_exit_status {
  BOARD_EXIT_HALT = 0,    // the kernel halted or powered off
  BOARD_EXIT_ERROR = 1,   // bad arguments, a board failure, or the kernel gave control back to the loader
  BOARD_EXIT_RESET = 2,   // the kernel reset the machine
  BOARD_EXIT_PANIC = 3,   // the kernel halted after a panic
};

extern "C" {
// Starts the kernel as the boot loader would; does not return.
[[noreturn]] void board_boot(int argc, char **argv);
// Ends the process with the given status.
[[noreturn]] void board_exit(int status);
// A test program's word on that status (a case whose checks failed before
// the kernel stopped the board must not end the process with success);
// null in the halvern program.
extern int (*board_exit_status_of)(int status);
}

// What the loader stand-in is asked to load (the halvern command line).
struct board_module {
  std::string type;  // "elf module", "md_image", ...
  std::string path;
};
struct board_config {
  uint64_t memsize = 256u << 20;        // -m
  uint32_t howto = 0;                   // -h
  std::vector<std::string> env;         // -e name=value, in order
  std::vector<board_module> modules;    // -M [type:]file
  std::string root_image;               // -r (kept for the root file system)
  // -b name=value: settings of the board's own models (memory map, clock,
  // firmware tables, ...); a later setting of a name replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> settings;
  // The console line's far end (the halvern program: its standard input);
  // -1: none, a line that has ended.
  int console_input = -1;
};

// Where the loader stand-in put things (physical addresses).
struct board_layout {
  uint32_t sp;              // stack at entry: return address, then six words
  uint32_t bootinfo;        // the boot-information record
  uint32_t kernelname;      // the kernel file name
  uint32_t image;           // image region; its first page is the page of btext
  uint32_t image_edata;     // end of initialised data
  uint32_t image_end;       // end of the image
  uint32_t symtab, esymtab; // loaded symbol area
  std::vector<uint32_t> module_addr;  // each -M file, in order
  uint32_t envp;            // environment block
  uint32_t modulep;         // module metadata
  uint32_t kernend;         // end of everything loaded
};

// CPU parts the board can answer as when the kernel probes the CPU.
enum class board_cpu_model { native, i386, nexgen, i486, cyrix };

// Parses the halvern command line; false (with a message on stderr) on an
// error.
bool board_parse_args(int argc, char **argv, board_config *cfg);
// Parses a memory size: a number with an optional k, m or g suffix.
bool board_parse_size(const char *s, uint64_t *out);
// Builds fresh physical memory and lays out the loader's state in it; a
// previous board is torn down first (paging off, memory released). Fails
// loudly and exits when something cannot be loaded.
const board_layout &board_load(const board_config &cfg);
const board_layout &board_loaded();
const board_config &board_configured();
// The value of board setting `name` of the configured board, or nullptr.
const char *board_setting(const char *name);
// A setting read as a number (strtoull base 0, k/m/g suffixes as -m); the
// default when the setting is absent. A setting that is not such a number
// stops the board with a message naming it.
uint64_t board_setting_u64(const char *name, uint64_t dflt);
// The board's view of physical memory (tests may change any word before
// entry); an access beyond memory stops the machine.
extern "C" void *board_phys(uint64_t pa, size_t len);
// Makes the pages of [addr, addr + size) of the program's text writable (or
// read-only again); 0 or -1.
extern "C" int board_text_writable(uintptr_t addr, size_t size, int writable);
// The nesting of host faults turned into traps, and its return to an older
// value after a jump out of a trap handler.
extern "C" int board_fault_nesting(void);
extern "C" void board_fault_unwind(int nesting);
uint32_t &board_phys32(uint64_t pa);
uint64_t board_memsize();
// Device memory above the board's memory: [base, base + size) is the file
// fd from offset 0 wherever the kernel maps it.
void board_devmem_register(uint64_t base, uint64_t size, int fd);
// The memfd that holds physical memory (for test stand-ins that map pages).
int board_memfd();
// Host calls the board has made so far to change what the host shows in the
// kernel window (maps, protection changes, dropped entries).
uint64_t board_window_host_calls();
// Enters the kernel at btext; returns only when the kernel gives control
// back to the loader, with the value it returned.
int board_enter();
void board_set_cpu_model(board_cpu_model m);

// Interrupt delivery. The interrupt-controller model answers the acknowledge
// cycle: the vector the CPU takes next, or -1 when no line is pending; it is
// called on the CPU's thread at an interrupt window (interrupts enabled by
// enable_intr or a flags write, a halt with interrupts on, a return to user
// mode) with IF set.
extern int (*board_intr_ack)(void);
// Called by a halt with interrupts on while nothing is pending, in place of
// waiting for board_cpu_wake (a virtual clock can move on here).
extern void (*board_halt_idle)(void);
// Any host thread: an interrupt line changed or a device's descriptor has
// input; wakes a halted CPU.
void board_cpu_wake(void);
// The halted CPU's wait (board_halt_idle, on the CPU's thread): until
// board_cpu_wake or `ns` host nanoseconds pass; true when woken. A wake
// that came since the last wait ends this one at once.
bool board_cpu_wait(uint64_t ns);
// Takes pending interrupts while IF is set; `ret` is the interrupted
// kernel code's address.
void board_intr_window(uint32_t ret);
extern "C" void board_enable_intr_and_halt(void);
