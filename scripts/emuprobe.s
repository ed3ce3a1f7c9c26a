# A 32-bit program that exits 1 when the CPU's brand string names QEMU, 0 otherwise.
    .globl _start
    .text
_start:
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000004, %eax
    jb native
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
    movl $brand, %esi
2:  movl (%esi), %eax
    cmpl $0x554d4551, %eax      # "QEMU"
    je emulated
    incl %esi
    cmpl $brand+44, %esi
    jbe 2b
native:
    movl $1, %eax
    xorl %ebx, %ebx
    int $0x80
emulated:
    movl $1, %eax
    movl $1, %ebx
    int $0x80
    .bss
brand: .space 52
