/* A call that a straight decode does not see: the jump skips one byte,
 * which decoded from the start is a mov whose immediate swallows the call
 * to the function after it, in the same section and without a relocation. */
        .section .text.case_hidden,"ax",@progbits
        .globl  case_hidden_caller
        .type   case_hidden_caller, @function
        .p2align 4
case_hidden_caller:
        jmp     1f
        .byte   0xb8
1:      call    .Lcallee
        ret
        ret
        .size   case_hidden_caller, .-case_hidden_caller

        .globl  case_hidden_callee
        .type   case_hidden_callee, @function
        .p2align 4
case_hidden_callee:
.Lcallee:
        movl    $7, %eax
        ret
        .size   case_hidden_callee, .-case_hidden_callee

        .globl  case_hidden_other
        .type   case_hidden_other, @function
        .p2align 4
case_hidden_other:
        movl    $8, %eax
        ret
        .size   case_hidden_other, .-case_hidden_other

        .section .note.GNU-stack,"",@progbits
