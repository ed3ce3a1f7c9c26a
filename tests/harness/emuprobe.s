# Writes the CPU's brand string (48 bytes, nothing when the CPU has none) and exits 0.
# Assembled twice, 32-bit and 64-bit (--defsym BITS64=1): a CPU emulator running only
# the 32-bit one answers with its own name, the real CPU with the other.
    .globl _start
    .text
_start:
    movl $0x80000000, %eax
    cpuid
    movl $0, %edx
    cmpl $0x80000004, %eax
    jb out
    movl $brand, %edi
    movl $0x80000002, %esi
1:  movl %esi, %eax
    cpuid
    movl %eax, 0(%edi)
    movl %ebx, 4(%edi)
    movl %ecx, 8(%edi)
    movl %edx, 12(%edi)
    addl $16, %edi
    incl %esi
    cmpl $0x80000004, %esi
    jbe 1b
    movl $48, %edx
out:
.ifdef BITS64
    movl $1, %eax               # write(1, brand, edx)
    movl $1, %edi
    movl $brand, %esi
    syscall
    movl $60, %eax              # exit(0)
    xorl %edi, %edi
    syscall
.else
    movl $4, %eax               # write(1, brand, edx)
    movl $1, %ebx
    movl $brand, %ecx
    int $0x80
    movl $1, %eax               # exit(0)
    xorl %ebx, %ebx
    int $0x80
.endif
    .bss
brand: .space 48
