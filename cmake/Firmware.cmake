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

# The module's objects compiled into OBJECT_DIR with the fixed flags and EXTRA flags.
function(firmware_objects OUT OBJECT_DIR EXTRA)
  set(objects)
  foreach(source IN LISTS FIRMWARE_SOURCES)
    file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${source})
    set(object ${OBJECT_DIR}/${name}.o)
    get_filename_component(object_dir ${object} DIRECTORY)
    file(MAKE_DIRECTORY ${object_dir})
    add_custom_command(OUTPUT ${object}
      COMMAND ${FIRMWARE_CXX} ${FIRMWARE_CXX_FLAGS} ${EXTRA} -MD -MF ${object}.d -c ${source}
              -o ${object}
      DEPENDS ${source} DEPFILE ${object}.d
      COMMENT "Compiling ${name} for the firmware image${ARGN}" VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(${OUT} ${objects} PARENT_SCOPE)
endfunction()

# Only what the entry point reaches is kept; --emit-relocs keeps the relocations that peipack
# turns into the base-relocation table (those of the debug sections it leaves alone).
function(firmware_link ELF MAP OBJECTS)
  add_custom_command(OUTPUT ${ELF} ${MAP}
    COMMAND ${FIRMWARE_LD} -m elf_i386 -T ${CMAKE_SOURCE_DIR}/cmake/Firmware.ld --emit-relocs
            --gc-sections --build-id=none -e _ModuleEntryPoint -Map=${MAP} -o ${ELF} ${OBJECTS}
    DEPENDS ${OBJECTS} ${CMAKE_SOURCE_DIR}/cmake/Firmware.ld
    COMMENT "Linking the module image ${ELF}" VERBATIM)
endfunction()

# The shipped image is linked from objects with debug information (line table, types, locals),
# which stays in module.elf for a debugger and for coverage; peipack copies only the allocated
# sections, so the PE32, TE, FFS and FV bytes are those of a build without it. A twin built
# without debug information (in nodebug/) lets a test hold that.
firmware_objects(FIRMWARE_OBJECTS ${FIRMWARE_OBJECT_DIR} -g)
firmware_objects(FIRMWARE_NODEBUG_OBJECTS ${FIRMWARE_OBJECT_DIR}/nodebug ""
                 " (without debug information)")
file(MAKE_DIRECTORY ${FIRMWARE_DIR} ${FIRMWARE_DIR}/nodebug)
firmware_link(${FIRMWARE_DIR}/module.elf ${FIRMWARE_DIR}/module.map "${FIRMWARE_OBJECTS}")
firmware_link(${FIRMWARE_DIR}/nodebug/module.elf ${FIRMWARE_DIR}/nodebug/module.map
              "${FIRMWARE_NODEBUG_OBJECTS}")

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
# module.elf in DIR packed as the PE32 image, the TE image, the PEIM file and the volume.
function(firmware_pack DIR)
  add_custom_command(OUTPUT ${DIR}/module.efi
    COMMAND ${peipack} pe32 ${DIR}/module.elf -o ${DIR}/module.efi
    DEPENDS peipack ${DIR}/module.elf VERBATIM)
  add_custom_command(OUTPUT ${DIR}/module.ffs ${DIR}/module.te
    COMMAND ${peipack} peim --pe ${DIR}/module.efi --name ${FIRMWARE_MODULE_GUID}
            --ui ${FIRMWARE_MODULE_NAME} ${FIRMWARE_DEPEX} --first-in-fv ${FIRMWARE_VOLUME_BASE}
            -o ${DIR}/module.ffs --te ${DIR}/module.te
    DEPENDS peipack ${DIR}/module.efi VERBATIM)
  add_custom_command(OUTPUT ${DIR}/GraphicsFile1.ffs ${DIR}/GraphicsFile2.ffs
    COMMAND ${peipack} freeform --name ${FIRMWARE_GRAPHICS_FILE1_GUID} --pattern 0x1000:0x11
            -o ${DIR}/GraphicsFile1.ffs
    COMMAND ${peipack} freeform --name ${FIRMWARE_GRAPHICS_FILE2_GUID} --pattern 0x800:0x22
            --large-section -o ${DIR}/GraphicsFile2.ffs
    DEPENDS peipack VERBATIM)
  add_custom_command(OUTPUT ${DIR}/module.fv
    COMMAND ${peipack} fv --base ${FIRMWARE_VOLUME_BASE} --block-size 0x1000
            -o ${DIR}/module.fv ${DIR}/module.ffs ${DIR}/GraphicsFile1.ffs
            ${DIR}/GraphicsFile2.ffs
    DEPENDS peipack ${DIR}/module.ffs ${DIR}/GraphicsFile1.ffs ${DIR}/GraphicsFile2.ffs
    VERBATIM)
endfunction()
firmware_pack(${FIRMWARE_DIR})
firmware_pack(${FIRMWARE_DIR}/nodebug)

add_custom_target(firmware_image ALL
  DEPENDS ${FIRMWARE_DIR}/module.fv ${FIRMWARE_DIR}/module.te ${FIRMWARE_DIR}/module.efi
          ${FIRMWARE_DIR}/module.syms ${FIRMWARE_DIR}/nodebug/module.fv
          ${FIRMWARE_DIR}/nodebug/module.te)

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
