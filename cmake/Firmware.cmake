# The module as firmware: the freestanding module and the IA-32 hardware layer (pi/ia32/),
# linked into a PE32 image that peipack converts to its TE form, packs as a PEIM file and puts
# in the module's firmware volume with the two graphics files.
#
# The freestanding compile and the link call GCC and ld directly with the fixed flags below, not
# through the preset's compiler and flags, so every preset (sanitizers, fuzzing, build type) and
# every machine writes the same bytes. Outputs go to FIRMWARE_DIR: the build directory itself in
# the firmware preset, <build>/firmware in the others.
if(PEISIM_FIRMWARE_ONLY)
  set(FIRMWARE_DIR ${CMAKE_BINARY_DIR})
else()
  set(FIRMWARE_DIR ${CMAKE_BINARY_DIR}/firmware)
endif()
set(FIRMWARE_OBJECT_DIR ${CMAKE_BINARY_DIR}/firmware-objects)

find_program(FIRMWARE_CXX NAMES g++ REQUIRED)
find_program(FIRMWARE_LD NAMES ld REQUIRED)
set(FIRMWARE_CXX_FLAGS
  -m32 -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-stack-protector -fno-pie -fno-pic -fno-builtin -nostdlib -Os -ffunction-sections
  -fdata-sections
  # IA-32 PEI code needs no more than 4-byte stack alignment (no SSE); it saves ~900 bytes.
  -mpreferred-stack-boundary=2 -fomit-frame-pointer
  # Data keeps its ABI alignment (at most 4 bytes here) rather than 32 for large arrays: every
  # FFS file's data is 8-byte aligned, so the image executes in place wherever a volume puts it.
  -malign-data=abi
  -Wall -Wextra -Werror -Wno-restrict
  -DPEI_FIRMWARE_BUILD=1 -I${CMAKE_SOURCE_DIR})

# Sorted, so the link order (and the image) is the same everywhere.
file(GLOB_RECURSE FIRMWARE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/module/*.cpp ${CMAKE_SOURCE_DIR}/pi/*.cpp)
list(SORT FIRMWARE_SOURCES)
set(FIRMWARE_OBJECTS)
foreach(source IN LISTS FIRMWARE_SOURCES)
  file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${source})
  set(object ${FIRMWARE_OBJECT_DIR}/${name}.o)
  get_filename_component(object_dir ${object} DIRECTORY)
  file(MAKE_DIRECTORY ${object_dir})
  add_custom_command(OUTPUT ${object}
    COMMAND ${FIRMWARE_CXX} ${FIRMWARE_CXX_FLAGS} -MD -MF ${object}.d -c ${source} -o ${object}
    DEPENDS ${source} DEPFILE ${object}.d
    COMMENT "Compiling ${name} for the firmware image" VERBATIM)
  list(APPEND FIRMWARE_OBJECTS ${object})
endforeach()
file(MAKE_DIRECTORY ${FIRMWARE_DIR})

# Only what the entry point reaches is kept; --emit-relocs keeps the relocations that peipack
# turns into the base-relocation table.
add_custom_command(OUTPUT ${FIRMWARE_DIR}/module.elf ${FIRMWARE_DIR}/module.map
  COMMAND ${FIRMWARE_LD} -m elf_i386 -T ${CMAKE_SOURCE_DIR}/cmake/Firmware.ld --emit-relocs
          --gc-sections --build-id=none -e _ModuleEntryPoint -Map=${FIRMWARE_DIR}/module.map
          -o ${FIRMWARE_DIR}/module.elf ${FIRMWARE_OBJECTS}
  DEPENDS ${FIRMWARE_OBJECTS} ${CMAKE_SOURCE_DIR}/cmake/Firmware.ld
  COMMENT "Linking the module image" VERBATIM)

# The image's symbols, for naming guest addresses (an emulated boot's faults and pointers).
find_program(FIRMWARE_NM NAMES nm REQUIRED)
add_custom_command(OUTPUT ${FIRMWARE_DIR}/module.syms
  COMMAND sh -c "${FIRMWARE_NM} -C --defined-only ${FIRMWARE_DIR}/module.elf > ${FIRMWARE_DIR}/module.syms"
  DEPENDS ${FIRMWARE_DIR}/module.elf VERBATIM)

add_subdirectory(${CMAKE_SOURCE_DIR}/tools/peipack ${CMAKE_BINARY_DIR}/tools/peipack)

# The module's volume on the board, where the TE image executes in place.
set(FIRMWARE_VOLUME_BASE 0xFFE00000)
set(FIRMWARE_MODULE_NAME PeiPlatformModule)
set(FIRMWARE_MODULE_GUID 3754C43F-BB92-468F-8572-01B406A2B5AC)
# Dispatched once the CPU policy and the read-only variable PPIs are installed (docs/firmware.md).
set(FIRMWARE_DEPEX
  --depex F8D5438E-26E1-481D-B63C-30D6EFF4A420    # CpuPolicyPpi
  --depex 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4)   # EFI_PEI_READ_ONLY_VARIABLE2_PPI
set(FIRMWARE_GRAPHICS_FILE1_GUID 7E175642-F3AD-490A-9F8A-2E9FC6933DDD)
set(FIRMWARE_GRAPHICS_FILE2_GUID 52BF7D53-79CF-4555-A517-1E8BB3042332)

set(peipack $<TARGET_FILE:peipack>)
add_custom_command(OUTPUT ${FIRMWARE_DIR}/module.efi
  COMMAND ${peipack} pe32 ${FIRMWARE_DIR}/module.elf -o ${FIRMWARE_DIR}/module.efi
  DEPENDS peipack ${FIRMWARE_DIR}/module.elf VERBATIM)
add_custom_command(OUTPUT ${FIRMWARE_DIR}/module.ffs ${FIRMWARE_DIR}/module.te
  COMMAND ${peipack} peim --pe ${FIRMWARE_DIR}/module.efi --name ${FIRMWARE_MODULE_GUID}
          --ui ${FIRMWARE_MODULE_NAME} ${FIRMWARE_DEPEX} --first-in-fv ${FIRMWARE_VOLUME_BASE}
          -o ${FIRMWARE_DIR}/module.ffs --te ${FIRMWARE_DIR}/module.te
  DEPENDS peipack ${FIRMWARE_DIR}/module.efi VERBATIM)
add_custom_command(OUTPUT ${FIRMWARE_DIR}/GraphicsFile1.ffs ${FIRMWARE_DIR}/GraphicsFile2.ffs
  COMMAND ${peipack} freeform --name ${FIRMWARE_GRAPHICS_FILE1_GUID} --pattern 0x1000:0x11
          -o ${FIRMWARE_DIR}/GraphicsFile1.ffs
  COMMAND ${peipack} freeform --name ${FIRMWARE_GRAPHICS_FILE2_GUID} --pattern 0x800:0x22
          --large-section -o ${FIRMWARE_DIR}/GraphicsFile2.ffs
  DEPENDS peipack VERBATIM)
add_custom_command(OUTPUT ${FIRMWARE_DIR}/module.fv
  COMMAND ${peipack} fv --base ${FIRMWARE_VOLUME_BASE} --block-size 0x1000
          -o ${FIRMWARE_DIR}/module.fv ${FIRMWARE_DIR}/module.ffs
          ${FIRMWARE_DIR}/GraphicsFile1.ffs ${FIRMWARE_DIR}/GraphicsFile2.ffs
  DEPENDS peipack ${FIRMWARE_DIR}/module.ffs ${FIRMWARE_DIR}/GraphicsFile1.ffs
          ${FIRMWARE_DIR}/GraphicsFile2.ffs VERBATIM)
add_custom_target(firmware_image ALL
  DEPENDS ${FIRMWARE_DIR}/module.fv ${FIRMWARE_DIR}/module.te ${FIRMWARE_DIR}/module.efi
          ${FIRMWARE_DIR}/module.syms)

add_custom_target(firmware-check
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/firmware-check ${FIRMWARE_DIR}
  DEPENDS firmware_image VERBATIM)

if(NOT PEISIM_FIRMWARE_ONLY)
  # Debian's interpreter, which has python3-pefile (a PATH python3 may be another installation).
  find_program(FIRMWARE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  add_test(NAME firmware_image_check
    COMMAND ${FIRMWARE_PYTHON} ${CMAKE_SOURCE_DIR}/tests/firmware_image_check.py ${FIRMWARE_DIR}
            $<TARGET_FILE:peipack>)
endif()
