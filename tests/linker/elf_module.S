# A small i386 kernel module: one function with a GOT load, a call and an
# absolute load of its own data, data with an absolute and a relative
# reference, and a linker set of two entries.
	.text
	.globl	get
	.type	get,@function
get:
	call	1f
1:	popl	%ebx
	movl	ext_data@GOT(%ebx), %eax
	call	ext_func
	movl	abs_ref, %eax
	ret
	.size get, .-get
	.data
	.globl	abs_ref
abs_ref:
	.long	ext_data
local_ref:
	.long	local_ref
	.globl	__start_set_demo_set
	.globl	__stop_set_demo_set
__start_set_demo_set:
	.long	1
	.long	2
__stop_set_demo_set:
