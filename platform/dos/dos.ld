/* Small-model MZ executable for real-mode DOS.
 *
 * The file is a 32-byte MZ header with no relocations, the code segment
 * (.text at offset 0 of CS) and the data segment (.rodata and .data at
 * offset 0 of the paragraphs after the code). .bss, the heap and the stack
 * follow the data in the same segment; DOS allocates them as the header's
 * extra paragraphs. The start-up code sets DS = ES = SS = CS + code
 * paragraphs, so every near pointer the compiler makes is an offset into
 * that one 64 KB data segment.
 *
 * HEAP_SIZE and STACK_SIZE may be given on the linker command line with
 * --defsym.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
  __heap_size = DEFINED(HEAP_SIZE) ? HEAP_SIZE : 0x2800;
  __stack_size = DEFINED(STACK_SIZE) ? STACK_SIZE : 0x2000;

  .header 0 : AT(0)
  {
    SHORT(0x5A4D)                               /* "MZ" */
    SHORT(__file_size % 512)                    /* bytes in the last page */
    SHORT((__file_size + 511) / 512)            /* 512-byte pages */
    SHORT(0)                                    /* relocation entries */
    SHORT(2)                                    /* header paragraphs */
    SHORT(__extra_paragraphs)                   /* minimum extra paragraphs */
    SHORT(__extra_paragraphs)                   /* maximum: no more than needed */
    SHORT(__code_paragraphs)                    /* initial SS, load-relative */
    SHORT(__stack_top)                          /* initial SP */
    SHORT(0)                                    /* checksum */
    SHORT(0)                                    /* initial IP */
    SHORT(0)                                    /* initial CS, load-relative */
    SHORT(0x1C)                                 /* relocation table offset */
    SHORT(0)                                    /* overlay number */
    LONG(0)                                     /* pad to 32 bytes */
  }

  .text 0 : AT(32)
  {
    KEEP(*(.dos_entry))
    *(.text .text.*)
    . = ALIGN(16);
  }
  __code_paragraphs = SIZEOF(.text) / 16;

  .data 0 : AT(32 + SIZEOF(.text))
  {
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
    *(.data .data.*)
    . = ALIGN(16);
  }
  __data_image_size = SIZEOF(.data);

  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }

  __heap_start = __bss_end;
  __heap_end = __heap_start + __heap_size;
  __stack_bottom = __heap_end;
  __stack_top = __stack_bottom + __stack_size;

  __file_size = 32 + SIZEOF(.text) + SIZEOF(.data);
  __extra_paragraphs = (__stack_top - SIZEOF(.data) + 15) / 16;

  ASSERT(SIZEOF(.text) <= 0xFFF0, "code segment over 64 KB")
  ASSERT(__stack_top <= 0xFFF0, "data segment (data, bss, heap, stack) over 64 KB")

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.fini_array*) *(.dtors) }
}
