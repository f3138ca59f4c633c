# Shared build rules: the kernel dialect flags, one OBJECT library per kernel
# directory, and the list of all of them for the executables that link the
# whole kernel (the halvern program and every test binary).

# <machine/...> names the headers of the target machine.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/sys)
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/sys/i386/include ${PROJECT_BINARY_DIR}/sys/machine SYMBOLIC)

add_library(halvern_kernel_flags INTERFACE)
# Kernel headers are included with quotes ("sys/systm.h", "machine/...") and
# found through -iquote, so that they never shadow the host's <sys/...>
# headers in test and board sources.
set(HALVERN_IQUOTE "SHELL:-iquote ${PROJECT_SOURCE_DIR}/sys" "SHELL:-iquote ${PROJECT_BINARY_DIR}/sys")
target_compile_options(halvern_kernel_flags INTERFACE ${HALVERN_IQUOTE})
target_compile_options(halvern_kernel_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  -fno-builtin $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>
  -fno-strict-aliasing -fno-common
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  -Werror=return-type -Werror=implicit-fallthrough
  # clang counts helpers in unnamed namespaces inside extern "C" blocks as
  # C functions returning C++ records; they have internal linkage.
  $<$<CXX_COMPILER_ID:Clang>:-Wno-return-type-c-linkage>)
# Diagnostic stack traces walk the saved frame pointers.
target_compile_options(halvern_kernel_flags INTERFACE -fno-omit-frame-pointer)
target_compile_definitions(halvern_kernel_flags INTERFACE _KERNEL)
if(HALVERN_INVARIANTS)
  target_compile_definitions(halvern_kernel_flags INTERFACE INVARIANTS)
endif()
if(HALVERN_TARGET STREQUAL "hosted")
  target_compile_definitions(halvern_kernel_flags INTERFACE HALVERN_HOSTED=1)
else()
  target_compile_definitions(halvern_kernel_flags INTERFACE HALVERN_I386=1)
  target_compile_options(halvern_kernel_flags INTERFACE
    -m32 -ffreestanding -fno-pie -mgeneral-regs-only -fno-stack-protector)
endif()

# The message of the day of every root image (its /etc/motd), which init
# passes through a pipe.
set(HALVERN_MOTD "Halvern: the root file system is mounted.\n")

# Headers shared by kernel code and tests (no kernel flags forced on users).
add_library(halvern_headers INTERFACE)
target_compile_options(halvern_headers INTERFACE ${HALVERN_IQUOTE})
# Host sources see the host C library first; kernel headers leave out the
# few declarations whose C++ forms there differ.
target_compile_definitions(halvern_headers INTERFACE _KERNEL HALVERN_HOST_CXX=1)
if(HALVERN_INVARIANTS)
  target_compile_definitions(halvern_headers INTERFACE INVARIANTS)
endif()
if(HALVERN_TARGET STREQUAL "hosted")
  target_compile_definitions(halvern_headers INTERFACE HALVERN_HOSTED=1)
endif()

# Kernel sources are compiled against one precompiled header of the headers
# most of them include, which saves a twentieth of the kernel's build (a
# larger set costs more to load than it saves). Every kernel directory
# reuses it: its flags are the kernel's. A source sees these headers before
# its own includes; they are self-contained and guarded, so its code is the
# same. GCC reads a precompiled header it cannot use as the plain headers.
set(HALVERN_KERNEL_PCH_HEADERS param.h systm.h kernel.h malloc.h lock.h mutex.h queue.h)
list(TRANSFORM HALVERN_KERNEL_PCH_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/sys/sys/)
set(HALVERN_KERNEL_PCH_SOURCE ${PROJECT_BINARY_DIR}/sys/kernel_pch.cc)
file(CONFIGURE OUTPUT ${HALVERN_KERNEL_PCH_SOURCE}
  CONTENT "// The object of the kernel's precompiled header; it defines nothing.\n")
add_library(halvern_kernel_pch OBJECT ${HALVERN_KERNEL_PCH_SOURCE})
target_link_libraries(halvern_kernel_pch PUBLIC halvern_kernel_flags)
target_precompile_headers(halvern_kernel_pch PRIVATE ${HALVERN_KERNEL_PCH_HEADERS})

# halvern_kernel_dir(<name> [FIRST file...])
# Builds every .cc and .S file of the current directory into the OBJECT
# library <name>. Files named after FIRST come first, in the given order:
# link order decides the order of linker-set entries, and with it the order in
# which start-up records of equal keys run.
function(halvern_kernel_dir name)
  cmake_parse_arguments(ARG "" "" "FIRST" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(SORT srcs)
  set(ordered "")
  foreach(f IN LISTS ARG_FIRST)
    list(APPEND ordered ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  list(REMOVE_ITEM srcs ${ordered})
  list(PREPEND srcs ${ordered})
  if(NOT srcs)
    return()
  endif()
  add_library(${name} OBJECT ${srcs})
  target_link_libraries(${name} PUBLIC halvern_kernel_flags)
  target_precompile_headers(${name} REUSE_FROM halvern_kernel_pch)
  # Kernel headers include the generated codec headers, often through other
  # headers: every directory is compiled after they are written.
  add_dependencies(${name} halvern_idl)
  set_property(GLOBAL APPEND PROPERTY HALVERN_KERNEL_OBJECTS ${name})
endfunction()

# The kernel's own dynamic section and symbol tables, in i386 form, generated
# once from the symbols the kernel objects define (tools/ksymgen.py) and
# linked into every program that links the kernel (the i386 image too).
function(halvern_ksyms_library)
  get_property(done GLOBAL PROPERTY HALVERN_KSYMS_DONE)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY HALVERN_KSYMS_DONE 1)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(objs GLOBAL PROPERTY HALVERN_KERNEL_OBJECTS)
  set(objfiles "")
  foreach(o IN LISTS objs)
    list(APPEND objfiles $<TARGET_OBJECTS:${o}>)
  endforeach()
  set(out ${PROJECT_BINARY_DIR}/sys/halvern_ksyms.S)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/ksymgen.py --nm ${CMAKE_NM} --out ${out} ${objfiles}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/ksymgen.py ${objs} ${objfiles}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Listing the kernel's symbols")
  add_library(halvern_ksyms OBJECT ${out})
  if(NOT HALVERN_TARGET STREQUAL "hosted")
    target_link_libraries(halvern_ksyms PRIVATE halvern_kernel_flags)
  endif()
endfunction()

# What every program that links the kernel links with it, found once.
if(HALVERN_TARGET STREQUAL "hosted")
  # zlib inflates compressed disk images and writes the gzip streams of
  # compressed core files.
  find_package(ZLIB REQUIRED)
  # SHA-1 and SHA-256 of verified execution.
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  # Every test program links the whole kernel: lld does it in half the
  # time of the default linker.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld HALVERN_HAVE_LLD)
endif()

# halvern_kernel_object(<out>): <out> is the path of the kernel's objects
# linked once into one relocatable object (in HALVERN_KERNEL_OBJECTS order),
# which programs linked by lld take in their place: each of their links
# reads one object instead of every kernel source's, and the build lists
# the kernel's objects once instead of once per program. lld gives a
# wrapped symbol's references inside one object to the wrapper as it does
# those between objects, and the order of the objects' sections, which
# orders the linker sets, is the order of the objects, so each program is
# linked as it was from the objects themselves.
function(halvern_kernel_object out)
  set(file ${PROJECT_BINARY_DIR}/sys/halvern_kernel.o)
  set(${out} ${file} PARENT_SCOPE)
  if(TARGET halvern_kernel_object)
    return()
  endif()
  get_property(objs GLOBAL PROPERTY HALVERN_KERNEL_OBJECTS)
  set(objfiles "")
  foreach(o IN LISTS objs)
    list(APPEND objfiles $<TARGET_OBJECTS:${o}>)
  endforeach()
  add_custom_command(
    OUTPUT ${file}
    COMMAND ${CMAKE_CXX_COMPILER} -r -nostdlib -fuse-ld=lld -Wl,--threads=1 -o ${file} ${objfiles}
    DEPENDS ${objs} ${objfiles}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking the kernel's objects into one")
  add_custom_target(halvern_kernel_object DEPENDS ${file})
endfunction()

# halvern_link_kernel(<target>): links every kernel OBJECT library into target.
function(halvern_link_kernel target)
  if(HALVERN_TARGET STREQUAL "hosted" AND HALVERN_HAVE_LLD)
    halvern_kernel_object(kernel)
    target_sources(${target} PRIVATE ${kernel})
    add_dependencies(${target} halvern_kernel_object)
  else()
    get_property(objs GLOBAL PROPERTY HALVERN_KERNEL_OBJECTS)
    foreach(o IN LISTS objs)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${o}>)
    endforeach()
  endif()
  halvern_ksyms_library()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:halvern_ksyms>)
  # Every hosted program that runs the kernel without booting it (tests,
  # benchmarks, fuzz targets) has the kernel memory of a kernel that boots
  # no board (tests/support/boardless_kmem.cc); the booted kernel has none.
  if(HALVERN_TARGET STREQUAL "hosted" AND NOT target STREQUAL "halvern")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:halvern_boardless_kmem>)
  endif()
  target_link_libraries(${target} PRIVATE halvern_headers)
  if(HALVERN_TARGET STREQUAL "hosted")
    target_link_libraries(${target} PRIVATE ZLIB::ZLIB OpenSSL::Crypto)
  else()
    # The i386 image takes the distribution's 32-bit static zlib
    # (lib32z1-dev), whose 64-bit divisions come from libgcc.
    find_library(HALVERN_ZLIB32 libz.a PATHS /usr/lib32 NO_DEFAULT_PATH REQUIRED)
    # SHA-256 and AES of the random generator: the static libcrypto of
    # Debian's i386 architecture (libssl-dev:i386). The kernel supplies the
    # library's memory wipe, so that its processor probe, a start-up
    # routine the image never runs, is not linked.
    find_library(HALVERN_CRYPTO32 libcrypto.a PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
    target_link_libraries(${target} PRIVATE ${HALVERN_ZLIB32} ${HALVERN_CRYPTO32} gcc)
  endif()
  if(HALVERN_TARGET STREQUAL "hosted")
    target_link_options(${target} PRIVATE -no-pie)
    if(HALVERN_HAVE_LLD)
      # The build links hundreds of programs side by side: lld's own
      # threads would double the processor time of each link for no gain.
      target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--threads=1)
    endif()
  endif()
endfunction()

# Links the kernel into target once every directory has registered its
# objects (at the end of the top-level directory).
function(halvern_link_kernel_deferred target)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL halvern_link_kernel [[${target}]])")
endfunction()
