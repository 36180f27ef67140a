/* A library whose text is a single function (linked without the start
 * files, which would add theirs): nothing to reorder. */
        .text
        .globl  case_only
        .type   case_only, @function
        .p2align 4
case_only:
        movl    .Lvalue(%rip), %eax
        ret
        .size   case_only, .-case_only

        .section .rodata
.Lvalue:
        .long   1

        .section .note.GNU-stack,"",@progbits
