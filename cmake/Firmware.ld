/* The module's PE32 image, linked at 0 so that addresses are RVAs. The first 0x200 bytes hold
   the PE headers that peipack writes; every section starts on the image's 0x20-byte section
   alignment, and file offset == RVA. The three module-state words are the only writable data. */
ENTRY(_ModuleEntryPoint)
PHDRS
{
  text PT_LOAD FLAGS(5);
  rdata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
}
SECTIONS
{
  . = 0x200;
  .text ALIGN(0x20) : { *(.text .text.*) } :text
  .rdata ALIGN(0x20) : { *(.rodata .rodata.*) } :rdata
  .data ALIGN(0x20) : { *(module_state) *(.data .data.*) *(.bss .bss.* COMMON) } :data
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
