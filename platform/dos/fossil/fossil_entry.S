// INT 14h of TQFOSSIL.EXE: the FOSSIL installation signature at offset 6 of
// the handler, then every register saved, a switch to the driver's own
// stack (the stack the program started on: once resident, nothing else uses
// it), the caller's registers in a block for FossilBody, and the block put
// back into the caller's registers. FossilBody returns 0 when it served the
// call, anything else for a port it does not serve: the call then goes on,
// untouched, to the handler that was there before (the BIOS's).

        .code16
        .text
        .globl  FossilEntry
FossilEntry:
        jmp     .Lstart                 // two bytes
        .word   0                       // offsets 2..5
        .word   0
        .word   0x1954                  // offset 6: the signature
        .byte   0x1B                    // offset 8: the highest function
        .byte   0
.Lstart:
        pushal                          // eax ecx edx ebx esp ebp esi edi
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        // The caller's frame, from its SP: gs 0, fs 2, es 4, ds 6, edi 8,
        // esi 12, ebp 16, esp 20, ebx 24, edx 28, ecx 32, eax 36, then IP 40,
        // CS 42, FLAGS 44.
        movw    %ss, %bx
        movl    %esp, %ecx
        movw    %cs:dosDataSegment, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $__stack_top, %esp
        pushl   %ecx
        pushl   %ebx
        subl    $20, %esp               // the block: ax bx cx dx si di ds es flags
        movw    %bx, %fs
        movzwl  %cx, %esi               // a 16-bit stack: only SP counts
        movw    %fs:36(%esi), %ax
        movw    %ax, 0(%esp)
        movw    %fs:24(%esi), %ax
        movw    %ax, 2(%esp)
        movw    %fs:32(%esi), %ax
        movw    %ax, 4(%esp)
        movw    %fs:28(%esi), %ax
        movw    %ax, 6(%esp)
        movw    %fs:12(%esi), %ax
        movw    %ax, 8(%esp)
        movw    %fs:8(%esi), %ax
        movw    %ax, 10(%esp)
        movw    %fs:6(%esi), %ax
        movw    %ax, 12(%esp)
        movw    %fs:4(%esi), %ax
        movw    %ax, 14(%esp)
        movw    %fs:44(%esi), %ax
        movw    %ax, 16(%esp)
        movl    %esp, %eax
        pushl   %eax
        cld
        calll   FossilBody
        addl    $4, %esp
        movb    %al, %cs:fossilChain
        movl    20(%esp), %ebx          // the caller's SS
        movl    24(%esp), %ecx          // and ESP
        testb   %al, %al
        jnz     .Lback
        movw    %bx, %fs
        movzwl  %cx, %esi
        movw    0(%esp), %ax
        movw    %ax, %fs:36(%esi)
        movw    2(%esp), %ax
        movw    %ax, %fs:24(%esi)
        movw    4(%esp), %ax
        movw    %ax, %fs:32(%esi)
        movw    6(%esp), %ax
        movw    %ax, %fs:28(%esi)
        movw    8(%esp), %ax
        movw    %ax, %fs:12(%esi)
        movw    10(%esp), %ax
        movw    %ax, %fs:8(%esi)
        movw    12(%esp), %ax
        movw    %ax, %fs:6(%esi)
        movw    14(%esp), %ax
        movw    %ax, %fs:4(%esi)
.Lback:
        movw    %bx, %ss                // the next instruction runs before any interrupt
        movl    %ecx, %esp
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        cmpb    $0, %cs:fossilChain
        jne     .Lchain
        iret
.Lchain:
        ljmp    *%cs:fossilOldVector

// The handler that was there before, reached through CS whatever DS holds.
        .globl  fossilOldVector
        .balign 4
fossilOldVector:
        .long   0
fossilChain:
        .byte   0
        .section .note.GNU-stack,"",@progbits
