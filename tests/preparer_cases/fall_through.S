/* A function that runs on into the next one of its section, with no
 * branch between them: the two may only move together. Others around them
 * give the order something to choose. */
        .section .text.fall,"ax",@progbits
        .globl  case_fall_entry
        .type   case_fall_entry, @function
        .p2align 4
case_fall_entry:
        movl    $40, %eax
        .p2align 4, 0x90
        .size   case_fall_entry, .-case_fall_entry
        .globl  case_fall_rest
        .type   case_fall_rest, @function
case_fall_rest:
        addl    $2, %eax
        ret
        .size   case_fall_rest, .-case_fall_rest

        .irp    n, 1, 2, 3, 4, 5, 6
        .section .text.fall_other\n,"ax",@progbits
        .globl  case_fall_other\n
        .type   case_fall_other\n, @function
        .p2align 4
case_fall_other\n:
        movl    $\n, %eax
        ret
        .size   case_fall_other\n, .-case_fall_other\n
        .endr
/* A function that ends in a call that does not return, inside its FDE: the
 * next function may move apart from it. */
        .section .text.fall_noreturn,"ax",@progbits
        .globl  case_fall_noreturn
        .type   case_fall_noreturn, @function
        .p2align 4
case_fall_noreturn:
        .cfi_startproc
        subq    $8, %rsp
        .cfi_def_cfa_offset 16
        call    abort@PLT
        .cfi_endproc
        .size   case_fall_noreturn, .-case_fall_noreturn
        .globl  case_fall_after
        .type   case_fall_after, @function
        .p2align 4
case_fall_after:
        .cfi_startproc
        ret
        .cfi_endproc
        .size   case_fall_after, .-case_fall_after
        .section .note.GNU-stack,"",@progbits
