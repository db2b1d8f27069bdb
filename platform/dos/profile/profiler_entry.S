// The timer interrupt of TQPROF.EXE: counts where the processor was when the
// timer fired, then ends the interrupt itself or, every 256th time, hands it
// to the BIOS's handler (the timer runs 256 times its normal rate, so the
// BIOS tick count keeps its pace).
//
// Our own code is counted per two-byte address in the histogram segment;
// the BIOS segment (F000h) and everything else get one counter each.

        .code16
        .text
        .globl  DosProfileTick
DosProfileTick:
        pushw   %ax
        pushw   %bx
        pushw   %bp
        pushw   %ds
        movw    %sp, %bp                // ds, bp, bx, ax, then IP, CS, FLAGS
        movw    %cs:dosDataSegment, %ax
        movw    %ax, %ds
        movw    10(%bp), %ax            // the interrupted CS
        movw    %cs, %bx
        cmpw    %bx, %ax
        jne     .Lnotours
        movw    8(%bp), %bx             // the interrupted IP
        andw    $0xFFFE, %bx
        movw    dosProfileSegment, %ax
        movw    %ax, %ds
        incw    (%bx)
        jnz     .Lcounted
        decw    (%bx)                   // a full counter stays full
.Lcounted:
        movw    %cs:dosDataSegment, %ax
        movw    %ax, %ds
        jmp     .Ldone
.Lnotours:
        cmpw    $0xF000, %ax
        jne     .Lother
        addl    $1, dosProfileBiosSamples
        jmp     .Ldone
.Lother:
        addl    $1, dosProfileOtherSamples
.Ldone:
        incb    dosProfileTickCount
        jz      .Lchain
        movb    $0x20, %al              // end of interrupt
        outb    %al, $0x20
        popw    %ds
        popw    %bp
        popw    %bx
        popw    %ax
        iret
.Lchain:
        popw    %ds
        popw    %bp
        popw    %bx
        popw    %ax
        ljmp    *%cs:dosProfileOldVector

// The BIOS's timer handler, reached through CS whatever DS holds.
        .globl  dosProfileOldVector
        .balign 4
dosProfileOldVector:
        .long   0
        .section .note.GNU-stack,"",@progbits
