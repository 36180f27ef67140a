/* A table of offsets, each from its own entry, in read-only data after a
 * base that moved code refers to: read from that base, its entries would
 * point elsewhere in the text, so both readings must stay true. */
        .section .text.case_self_relative,"ax",@progbits
        .globl  case_self_relative
        .type   case_self_relative, @function
        .p2align 4
case_self_relative:
        leaq    case_self_table(%rip), %rax
        leaq    (%rax,%rdi,4), %rax
        movslq  (%rax), %rdx
        addq    %rax, %rdx
        jmp     *%rdx
        .size   case_self_relative, .-case_self_relative

        .section .rodata.case_self_table,"a",@progbits
        .globl  case_self_table
        .hidden case_self_table
        .type   case_self_table, @object
        .p2align 2
case_self_table:
        .long   case_self_0 - .
        .long   case_self_1 - .
        .long   case_self_2 - .
        .long   case_self_3 - .
        .size   case_self_table, .-case_self_table

#define TARGET(name, value)             \
        .section .text.name,"ax",@progbits; \
        .globl name;                    \
        .hidden name;                   \
        .type name, @function;          \
        .p2align 4;                     \
name:   movl $value, %eax;              \
        ret;                            \
        .size name, .-name

TARGET(case_self_0, 100)
TARGET(case_self_1, 101)
TARGET(case_self_2, 102)
TARGET(case_self_3, 103)
TARGET(case_self_other, 104)

        .section .note.GNU-stack,"",@progbits
