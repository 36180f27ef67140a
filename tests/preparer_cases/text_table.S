/* A table of offsets in the text: a field measured from the table, in the
 * section of the function that reads it, to a function of another section.
 * The assembler keeps a PC-relative relocation for it, but no instruction
 * holds the field, and what it is measured from is the table's start. */
        .section .text.table,"ax",@progbits
        .globl  case_table_call
        .type   case_table_call, @function
        .p2align 4
case_table_call:
        leaq    .Ltable(%rip), %rax
        movslq  (%rax), %rdx
        addq    %rax, %rdx
        jmp     *%rdx
        .p2align 2
.Ltable:
        .long   case_table_target - .Ltable
        .size   case_table_call, .-case_table_call

        .section .text.table_target,"ax",@progbits
        .globl  case_table_target
        .hidden case_table_target
        .type   case_table_target, @function
        .p2align 4
case_table_target:
        movl    $42, %eax
        ret
        .size   case_table_target, .-case_table_target
        .section .note.GNU-stack,"",@progbits
