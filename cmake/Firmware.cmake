# The module as firmware: freestanding, no runtime library, linked into one relocatable
# object whose undefined symbols must be only the hardware-access entry points.
file(GLOB_RECURSE FW_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/module/*.cpp ${CMAKE_SOURCE_DIR}/pi/*.cpp)
add_library(module_fw OBJECT ${FW_SOURCES})
target_include_directories(module_fw PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(module_fw PRIVATE PEI_FIRMWARE_BUILD=1)
target_compile_options(module_fw PRIVATE -ffreestanding -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-stack-protector -fno-pic -fno-builtin -nostdlib -Os
  -ffunction-sections -fdata-sections
  # IA-32 PEI code needs no more than 4-byte stack alignment (no SSE); it saves ~900 bytes.
  -mpreferred-stack-boundary=2)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/module.o
  # Only what the entry point reaches is kept, as the final firmware link would keep it.
  COMMAND ld -m elf_i386 -r --gc-sections -e _ModuleEntryPoint -o ${CMAKE_BINARY_DIR}/module.o
          $<TARGET_OBJECTS:module_fw>
  DEPENDS module_fw $<TARGET_OBJECTS:module_fw> COMMAND_EXPAND_LISTS
  COMMENT "Linking the relocatable module object")
add_custom_target(firmware ALL DEPENDS ${CMAKE_BINARY_DIR}/module.o)
add_custom_target(firmware-check
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/firmware-check ${CMAKE_BINARY_DIR}/module.o
  DEPENDS firmware)
