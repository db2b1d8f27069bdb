// Real-mode start-up and the machine-level entry points of the DOS runtime:
// program entry, software-interrupt calls with a register block, the four
// hardware interrupt entries of the serial driver, and the Ctrl-Break,
// Ctrl-C, critical-error and divide-error handlers.
//
// Everything here is plain 16-bit code (.code16) with explicit operand
// sizes; the compiled C++ around it is 32-bit-operand code for a 386
// (g++ -m16), so calls into it use calll and pass arguments on the stack.

        .code16

// ---------------------------------------------------------------------------
// Program entry. DOS starts us with CS:IP = load segment:0, DS = ES = PSP.
        .section .dos_entry,"ax",@progbits
        .globl  _start
_start:
        movw    %ds, %bp                // the PSP segment, kept until .bss is clear

        // Processor check with 8086 instructions only. FLAGS bits 12-15
        // cannot be cleared on an 8086/8088 and cannot be set in real mode
        // on a 286; a 386 lets bits 12-14 be set.
        pushfw
        popw    %ax
        movw    %ax, %cx                // the flags as they were
        andw    $0x0FFF, %ax
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        andw    $0xF000, %ax
        cmpw    $0xF000, %ax
        je      .Lnot386
        movw    %cx, %ax
        orw     $0x7000, %ax
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        testw   $0x7000, %ax
        jz      .Lnot386
        pushw   %cx
        popfw
        .globl  DosProcessorChecked     // from here on, 386 code
DosProcessorChecked:

        // DS = ES = SS = CS + the code's paragraphs; the stack at the top of
        // the data segment.
        movw    %cs, %ax
        addw    $__code_paragraphs, %ax
        cli
        movw    %ax, %ss
        movl    $__stack_top, %esp
        sti
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %cs:dosDataSegment

        // Clear .bss (DOS does not promise zeroed memory).
        cld
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorw    %ax, %ax
        rep stosb

        movw    %bp, dosPspSegment
        xorl    %eax, %eax
        xorl    %ebx, %ebx
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %esi, %esi
        xorl    %edi, %edi
        xorl    %ebp, %ebp
        calll   DosRuntimeStart         // never returns

.Lnot386:
        .globl  DosNot386
DosNot386:
        pushw   %cx
        popfw
        pushw   %cs
        popw    %ds
        movw    $.Lnot386Text, %dx
        movb    $0x09, %ah              // DOS: write $-terminated text
        int     $0x21
        movw    $0x4C01, %ax            // DOS: exit with code 1
        int     $0x21
        .globl  DosNot386Text
DosNot386Text:
.Lnot386Text:
        .ascii  "This program needs an 80386 or later processor.\r\n$"

// The data segment, kept in the code segment so that interrupt entries can
// find it whatever DS holds when they run.
        .globl  dosDataSegment
dosDataSegment:
        .word   0

// Set by the Ctrl-Break (INT 1Bh) and Ctrl-C (INT 23h) handlers; read and
// cleared by the runtime's polls.
        .globl  dosBreakPending
dosBreakPending:
        .byte   0
        .balign 2

// ---------------------------------------------------------------------------
// Software interrupt calls: void DosIntNN(DosRegisters* r).
// DosRegisters is { ax, bx, cx, dx, si, di, ds, es, flags }, 16 bits each.
// All of the block is loaded (DS and ES too), the interrupt is raised, and
// the registers and flags after it are stored back. %ebp addresses the
// block through SS, which stays our data segment while DS may not.
        .text
        .macro  INTCALL num
        .globl  DosInt\num
DosInt\num:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    20(%esp), %ebp
        pushw   %ds
        pushw   %es
        pushl   %ebp
        movw    0(%ebp), %ax
        movw    2(%ebp), %bx
        movw    4(%ebp), %cx
        movw    6(%ebp), %dx
        movw    8(%ebp), %si
        movw    10(%ebp), %di
        movw    14(%ebp), %es
        movw    12(%ebp), %ds
        int     $0x\num
        pushfw
        movl    %ss:2(%esp), %ebp
        popw    16(%ebp)
        movw    %ax, 0(%ebp)
        movw    %bx, 2(%ebp)
        movw    %cx, 4(%ebp)
        movw    %dx, 6(%ebp)
        movw    %si, 8(%ebp)
        movw    %di, 10(%ebp)
        movw    %ds, 12(%ebp)
        movw    %es, 14(%ebp)
        popl    %ebp
        popw    %es
        popw    %ds
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        cld
        retl
        .endm

        INTCALL 10
        INTCALL 14
        INTCALL 15
        INTCALL 16
        INTCALL 1A
        INTCALL 21
        INTCALL 2F

// ---------------------------------------------------------------------------
// Hardware interrupt entries 1..4. Each saves every register, switches to
// the interrupt stack in the data segment, calls the bound body (kept in
// dosInterruptBodies[k-1]) with interrupts still disabled, switches back and
// returns from the interrupt. The body sends its own end-of-interrupt.
// Bodies never enable interrupts, so the entries never nest and one
// interrupt stack serves all four.
        .macro  IRQENTRY k
        .globl  DosInterruptEntry\k
DosInterruptEntry\k:
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movw    %cs:dosDataSegment, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ss, %bx
        movl    %esp, %ecx
        movw    %ax, %ss
        movl    $dosInterruptStackTop, %esp
        pushl   %ecx
        pushl   %ebx
        cld
        movl    dosInterruptBodies + 4 * (\k - 1), %eax
        testl   %eax, %eax
        jz      1f
        calll   *%eax
1:      popl    %ebx
        popl    %ecx
        movw    %bx, %ss
        movl    %ecx, %esp
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        iret
        .endm

        IRQENTRY 1
        IRQENTRY 2
        IRQENTRY 3
        IRQENTRY 4

// ---------------------------------------------------------------------------
// INT 1Bh (BIOS Ctrl-Break) and INT 23h (DOS Ctrl-C): note the request and
// carry on; the runtime ends the program in an orderly way at its next
// keyboard poll or delay, with every exit step run and every vector put back.
        .globl  DosBreakHandler
DosBreakHandler:
        movb    $1, %cs:dosBreakPending
        iret

// INT 24h (critical error): answer "fail", so that the DOS call returns an
// error to the program instead of DOS ending it behind the exit steps' back.
        .globl  DosCriticalErrorHandler
DosCriticalErrorHandler:
        movb    $3, %al
        iret

// INT 0 (divide error): end the program through the exit steps with exit
// code 200, on a fresh stack; the faulting code is never resumed.
        .globl  DosDivideErrorHandler
DosDivideErrorHandler:
        cli
        movw    %cs:dosDataSegment, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $__stack_top, %esp
        sti
        cld
        calll   DosDivideError          // never returns

// The code segment, for vector addresses made from the entries above.
        .globl  DosCodeSegment
DosCodeSegment:
        movw    %cs, %ax
        movzwl  %ax, %eax
        retl
        .section .note.GNU-stack,"",@progbits
