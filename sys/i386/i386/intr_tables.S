// The interrupt counter and name tables, each followed by its end symbol
// so that their copies run from the start to the end label.
	.bss
	.balign 16
	.globl intrcnt, eintrcnt, intrnames, eintrnames
intrcnt:
	.space 511 * 4
eintrcnt:
intrnames:
	.space 511 * 20
eintrnames:
	.section .note.GNU-stack,"",@progbits
