/* Two functions in one section, the first calling the second by a local
 * label: the assembler resolves the call itself and keeps no relocation
 * for it, so the two may only move together. */
        .section .text.pair,"ax",@progbits
        .globl  case_pair_outer
        .type   case_pair_outer, @function
        .p2align 4
case_pair_outer:
        call    .Linner
        addl    $1, %eax
        ret
        .size   case_pair_outer, .-case_pair_outer

        .globl  case_pair_inner
        .type   case_pair_inner, @function
        .p2align 4
case_pair_inner:
.Linner:
        movl    $41, %eax
        ret
        .size   case_pair_inner, .-case_pair_inner
        .section .note.GNU-stack,"",@progbits
