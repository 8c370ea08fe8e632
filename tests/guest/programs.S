# Guest programs for the guest CPU tests: IA-32, position independent (the test copies the bytes
# from guest_programs_begin to guest_programs_end into guest RAM), cdecl, arguments on the stack.
# They live in a data section: the host never runs them.
  .section .rodata.guest_programs, "a"
  .code32
  .p2align 4

  .globl guest_programs_begin
guest_programs_begin:

# uint32 guest_loop(uint32 n): n passes of a 3-instruction loop: 3n + 3 instructions, returns n.
  .globl guest_loop
guest_loop:
  xor %eax, %eax
  mov 4(%esp), %ecx
1:
  add $1, %eax
  dec %ecx
  jnz 1b
  ret

# void guest_hardware(uint32 port, uint32 mmio, uint8* out): one access of each kind and width,
# the values read stored at out.
  .globl guest_hardware
guest_hardware:
  push %ebx
  push %esi
  push %edi
  mov 16(%esp), %edx
  mov 20(%esp), %esi
  mov 24(%esp), %edi
  inb %dx, %al
  mov %al, 0(%edi)
  inw %dx, %ax
  mov %ax, 2(%edi)
  inl %dx, %eax
  mov %eax, 4(%edi)
  mov $0x11, %al
  outb %al, %dx
  mov $0x2222, %ax
  outw %ax, %dx
  mov $0x33333333, %eax
  outl %eax, %dx
  inb $0x84, %al
  mov %al, 8(%edi)
  inw $0x86, %ax
  mov %ax, 10(%edi)
  inl $0x88, %eax
  mov %eax, 12(%edi)
  mov $0x44, %al
  outb %al, $0x84
  mov $0x5555, %ax
  outw %ax, $0x86
  mov $0x66666666, %eax
  outl %eax, $0x88
  movb (%esi), %al
  mov %al, 16(%edi)
  movw 2(%esi), %ax
  mov %ax, 18(%edi)
  movl 4(%esi), %eax
  mov %eax, 20(%edi)
  movb $0x77, (%esi)
  movw $0x8888, 2(%esi)
  movl $0x99999999, 4(%esi)
  mov $0xCE, %ecx
  rdmsr
  mov %eax, 24(%edi)
  mov %edx, 28(%edi)
  mov $0x610, %ecx
  mov $0x12345678, %eax
  mov $0x9ABCDEF0, %edx
  wrmsr
  mov $0x123, %ecx
  rdmsr
  mov %eax, 32(%edi)
  mov %edx, 36(%edi)
  rdtsc
  mov %eax, 40(%edi)
  mov %edx, 44(%edi)
  mov $1, %eax
  cpuid
  mov %eax, 48(%edi)
  mov %ebx, 52(%edi)
  mov %ecx, 56(%edi)
  mov %edx, 60(%edi)
  rdtsc
  mov %eax, 64(%edi)
  mov %edx, 68(%edi)
  pop %edi
  pop %esi
  pop %ebx
  ret

# Single accesses at an address: guest_read8/16/32(address) -> value,
# guest_write8/16/32(address, value), guest_read64(address) -> EDX:EAX and
# guest_write64(address, low, high) through an MMX register (one 8-byte access).
  .globl guest_read8, guest_read16, guest_read32, guest_write8, guest_write16, guest_write32
  .globl guest_read64, guest_write64
guest_read8:
  mov 4(%esp), %edx
  movzbl (%edx), %eax
  ret
guest_read16:
  mov 4(%esp), %edx
  movzwl (%edx), %eax
  ret
guest_read32:
  mov 4(%esp), %edx
  movl (%edx), %eax
  ret
guest_write8:
  mov 4(%esp), %edx
  mov 8(%esp), %eax
  movb %al, (%edx)
  ret
guest_write16:
  mov 4(%esp), %edx
  mov 8(%esp), %eax
  movw %ax, (%edx)
  ret
guest_write32:
  mov 4(%esp), %edx
  mov 8(%esp), %eax
  movl %eax, (%edx)
  ret
guest_read64:
  mov 4(%esp), %edx
  movq (%edx), %mm0
  sub $8, %esp
  movq %mm0, (%esp)
  emms
  pop %eax
  pop %edx
  ret
guest_write64:
  mov 4(%esp), %edx
  movq 8(%esp), %mm0
  movq %mm0, (%edx)
  emms
  ret

# void guest_rep_ins(uint32 port, void* buffer, uint32 count): rep insb.
# void guest_rep_outs(uint32 port, const void* buffer, uint32 count): rep outsw.
  .globl guest_rep_ins, guest_rep_outs
guest_rep_ins:
  push %edi
  mov 8(%esp), %edx
  mov 12(%esp), %edi
  mov 16(%esp), %ecx
  cld
  rep insb
  pop %edi
  ret
guest_rep_outs:
  push %esi
  mov 8(%esp), %edx
  mov 12(%esp), %esi
  mov 16(%esp), %ecx
  cld
  rep outsw
  pop %esi
  ret

# uint32 guest_services_pointer(void): the word just below the IDT base.
# uint32 guest_segments(uint16* out): CS, DS, ES, SS, FS, GS at out; returns CR0.
  .globl guest_services_pointer, guest_segments
guest_services_pointer:
  sub $8, %esp
  sidt 2(%esp)
  mov 4(%esp), %eax
  mov -4(%eax), %eax
  add $8, %esp
  ret
guest_segments:
  mov 4(%esp), %edx
  movw %cs, 0(%edx)
  movw %ds, 2(%edx)
  movw %es, 4(%edx)
  movw %ss, 6(%edx)
  movw %fs, 8(%edx)
  movw %gs, 10(%edx)
  mov %cr0, %eax
  ret

# void guest_cpuid(uint32 leaf, uint32* out): EAX, EBX, ECX, EDX of the leaf at out.
  .globl guest_cpuid
guest_cpuid:
  push %ebx
  push %edi
  mov 12(%esp), %eax
  mov 16(%esp), %edi
  cpuid
  mov %eax, 0(%edi)
  mov %ebx, 4(%edi)
  mov %ecx, 8(%edi)
  mov %edx, 12(%edi)
  pop %edi
  pop %ebx
  ret

# int32 guest_self_modifying(void): rewrites an instruction of its own block before it runs:
# 1 when the new instruction ran (inc), -1 when the old one did (dec).
  .globl guest_self_modifying
guest_self_modifying:
  call 1f
1:
  pop %edx
  xor %eax, %eax
  movb $0x40, (2f - 1b)(%edx)
2:
  dec %eax
  ret

# uint32 guest_store16_then_call(address, value, fn): stores the 16-bit value at address, then
# tail-calls fn(): 4 instructions and fn's.
  .globl guest_store16_then_call
guest_store16_then_call:
  mov 4(%esp), %edx
  mov 8(%esp), %eax
  movw %ax, (%edx)
  jmp *12(%esp)

# uint32 guest_privileged_run(void): rdmsr of MSR 0xCE then rdtsc, each inside a longer
# block: 8 instructions.
  .globl guest_privileged_run
guest_privileged_run:
  mov $0xCE, %ecx
  rdmsr
  add $1, %eax
  add $1, %eax
  add $1, %eax
  rdtsc
  add $1, %eax
  ret

# void guest_long_block(void): 300 nops, rdmsr, 400 nops: a straight run longer than the
# emulator translates as one block; 702 instructions.
  .globl guest_long_block
guest_long_block:
  mov $0xCE, %ecx
  .rept 300
  nop
  .endr
  rdmsr
  .rept 399
  nop
  .endr
  ret

# uint64 guest_call3(fn, a, b, c): fn(a, b, c); 6 instructions and the host entry.
  .globl guest_call3
guest_call3:
  push 16(%esp)
  push 16(%esp)
  push 16(%esp)
  call *16(%esp)
  add $12, %esp
  ret

# uint32 guest_nest(fn, n): fn(n) with EBX, ESI, EDI and EBP holding marks; fn's result, or
# 0xBAD when a mark changed across the call.
  .globl guest_nest
guest_nest:
  push %ebx
  push %esi
  push %edi
  push %ebp
  mov $0x0B0B0B0B, %ebx
  mov $0x05050505, %esi
  mov $0x0D0D0D0D, %edi
  mov $0x0E0E0E0E, %ebp
  push 24(%esp)
  call *24(%esp)
  add $4, %esp
  cmp $0x0B0B0B0B, %ebx
  jne 1f
  cmp $0x05050505, %esi
  jne 1f
  cmp $0x0D0D0D0D, %edi
  jne 1f
  cmp $0x0E0E0E0E, %ebp
  je 2f
1:
  mov $0xBAD, %eax
2:
  pop %ebp
  pop %edi
  pop %esi
  pop %ebx
  ret

# uint32 guest_clobber(x): 2x + 1, with EBX, ESI, EDI and EBP changed (no cdecl function would).
  .globl guest_clobber
guest_clobber:
  mov 4(%esp), %eax
  lea 1(%eax,%eax), %eax
  xor %ebx, %ebx
  xor %esi, %esi
  xor %edi, %edi
  xor %ebp, %ebp
  ret

# guest_call_then(fn, target, operand): fn(), then a jump to target with EAX = operand.
  .globl guest_call_then
guest_call_then:
  call *4(%esp)
  mov 12(%esp), %eax
  jmp *8(%esp)

# Fault targets for guest_call_then.
  .globl guest_fault_ud, guest_fault_int3, guest_fault_gp, guest_fault_hlt, guest_fault_read
  .globl guest_fault_write, guest_fault_jump, guest_fault_stack, guest_spin
guest_fault_ud:
  ud2
guest_fault_int3:
  int3
  ret
guest_fault_gp:
  mov $0x1234, %cx
  mov %cx, %ds
  ret
guest_fault_hlt:
  hlt
  ret
guest_fault_read:
  mov (%eax), %eax
  ret
guest_fault_write:
  movl $1, (%eax)
  ret
guest_fault_jump:
  jmp *%eax
guest_fault_stack:
  mov %eax, %esp
  ud2
guest_spin:
  jmp guest_spin

# Loops for the speed figures, n passes each.
# guest_repeat_in(n, port), guest_repeat_read(n, address), guest_repeat_rdmsr(n, index),
# guest_repeat_call(n, fn), guest_repeat_store(n, address), guest_return().
  .globl guest_repeat_in, guest_repeat_read, guest_repeat_rdmsr, guest_repeat_call
  .globl guest_repeat_store, guest_return
guest_repeat_in:
  push %esi
  mov 8(%esp), %esi
  mov 12(%esp), %edx
1:
  inl %dx, %eax
  dec %esi
  jnz 1b
  pop %esi
  ret
guest_repeat_read:
  push %esi
  mov 8(%esp), %esi
  mov 12(%esp), %edx
1:
  movl (%edx), %eax
  dec %esi
  jnz 1b
  pop %esi
  ret
guest_repeat_rdmsr:
  push %esi
  mov 8(%esp), %esi
1:
  mov 12(%esp), %ecx
  rdmsr
  dec %esi
  jnz 1b
  pop %esi
  ret
guest_repeat_call:
  push %esi
  mov 8(%esp), %esi
1:
  call *12(%esp)
  dec %esi
  jnz 1b
  pop %esi
  ret
guest_repeat_store:
  push %esi
  mov 8(%esp), %esi
  mov 12(%esp), %edx
1:
  movl %esi, (%edx)
  dec %esi
  jnz 1b
  pop %esi
  ret
guest_return:
  ret

  .globl guest_programs_end
guest_programs_end:

  .section .note.GNU-stack, "", @progbits
