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

/* An instruction across a 16-byte boundary, for a symbol the tests move
 * inside it. */
        .globl  case_pair_long
        .type   case_pair_long, @function
        .p2align 4
case_pair_long:
        movl    $1, %eax
        movl    $2, %ecx
        movabsq $0x1122334455667788, %rdx
        ret
        .size   case_pair_long, .-case_pair_long
        .section .note.GNU-stack,"",@progbits
