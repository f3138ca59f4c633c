/* The i386 kernel image: the multiboot shim at its physical address, then
 * the kernel linked at KERNBASE + 0x400000 and loaded at 0x400000. */
OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(mb_entry)

KERNBASE = 0xc0000000;
KERNLOAD = 0x400000;

SECTIONS
{
  /* The shim: first in the file, so that the multiboot header lies in its
   * first 8 KiB. */
  . = 0x100000;
  .mbshim : {
    KEEP(*(.multiboot))
    *(.mbshim.text)
    *mb_shim.cc.o(.text .text.* .rodata .rodata.* .data .data.*)
    *(.mbshim.data)
  }
  .mbshim.bss (NOLOAD) : {
    *(.mbshim.bss)
    *mb_shim.cc.o(.bss .bss.* COMMON)
  }

  . = KERNBASE + KERNLOAD;
  mb_image_start = . - KERNBASE;
  .text : AT(ADDR(.text) - KERNBASE) {
    *(.text.btext)
    *(.text .text.* .gnu.linkonce.t.*)
    etext = .;
  }
  .rodata : AT(ADDR(.rodata) - KERNBASE) {
    *(.rodata .rodata.* .gnu.linkonce.r.*)
  }
  . = ALIGN(4096);
  .data : AT(ADDR(.data) - KERNBASE) {
    *(.data .data.* .gnu.linkonce.d.*)
    *(.got .got.plt)
  }
  /* Linker sets ("set_<name>") follow as orphans, with their __start_ and
   * __stop_ symbols. */
  .bss : AT(ADDR(.bss) - KERNBASE) {
    edata = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
  }
  . = ALIGN(4096);
  end = .;
  mb_image_end = . - KERNBASE;

  /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}
