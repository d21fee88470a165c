# The product's sources by module, the fixture builder's, and the warnings our own code is
# built with: one list for the main build and for fuzz/. Entries are relative to the
# repository root; the lists hold them as absolute paths.
get_filename_component(ZANKU_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

set(ZANKU_DECODER_SOURCES
  decoder/instruction_length.cpp)
set(ZANKU_PATTERN_SOURCES
  select/pattern.cpp)
if(WIN32)
  set(ZANKU_PLATFORM_SOURCES
    platform/file_win32.cpp
    platform/find_win32.cpp
    platform/host_win32.cpp
    platform/names_win32.cpp)
else()
  set(ZANKU_PLATFORM_SOURCES
    platform/file_posix.cpp
    platform/find_ahead_posix.cpp
    platform/find_posix.cpp
    platform/host_posix.cpp
    platform/ring_posix.cpp)
endif()
# The scan's output: report lines, formats, tally, progress, summary, exit status.
set(ZANKU_OUTPUT_SOURCES
  output/buffer.cpp
  output/carve_report.cpp
  output/diagnostic.cpp
  output/disk_image_report.cpp
  output/exit_status.cpp
  output/json.cpp
  output/progress.cpp
  output/report.cpp
  output/shown.cpp
  output/summary.cpp
  output/tally.cpp)

# The examination of one PE image: its bytes, the tracer, the verdict.
set(ZANKU_ANALYSIS_SOURCES
  analysis/examine.cpp
  analysis/image_file.cpp
  analysis/tracer.cpp)
# Carving: programs found by their headers inside a larger region, each checked as a file.
set(ZANKU_CARVE_SOURCES
  carve/carve.cpp)
# Recognising archives and disk images by their bytes, in every scan: the standard library
# only.
set(ZANKU_PROBE_SOURCES
  probe/archive_probe.cpp
  probe/disk_image_probe.cpp)
# One file and what is inside it: the file's check, the archives' and disk images' checks and
# their reader children's side.
set(ZANKU_CHECK_SOURCES
  check/carve_check.cpp
  check/check_file.cpp
  check/facts.cpp)
set(ZANKU_WALKER_SOURCES
  select/walker.cpp)
# --exclude and its counts, for the walk and the check inside disk images.
set(ZANKU_EXCLUDE_SOURCES
  select/exclude.cpp)
# Who checks the selected files: the walking thread, or workers (the C++ library's threads)
# while it walks, on every host.
set(ZANKU_SCHEDULER_SOURCES
  scheduler/scheduler.cpp)

# Reading archives member by member, through libarchive. The Windows build takes the static
# libraries that tools/win_deps.sh cross-builds into ZANKU_WIN_DEPS, and reads archives when
# they are there. Code that must know sees ZANKU_ARCHIVES=1.
if(WIN32)
  set(ZANKU_WIN_DEPS ${ZANKU_ROOT}/build-win-deps CACHE PATH
    "The libraries tools/win_deps.sh cross-builds for Windows")
  if(EXISTS ${ZANKU_WIN_DEPS}/lib/libarchive.a)
    set(zanku_win_archives ON)
  else()
    set(zanku_win_archives OFF)
  endif()
  option(ZANKU_ARCHIVES "Look inside archives (needs libarchive)" ${zanku_win_archives})
  if(ZANKU_ARCHIVES AND NOT zanku_win_archives)
    message(FATAL_ERROR "ZANKU_ARCHIVES needs ${ZANKU_WIN_DEPS}/lib/libarchive.a: run tools/win_deps.sh")
  endif()
else()
  option(ZANKU_ARCHIVES "Look inside archives (needs libarchive)" ON)
endif()
set(ZANKU_ARCHIVE_SOURCES
  archive/archive_scan.cpp)
# Containers read in child processes under a seccomp filter (libseccomp; without it the
# children are isolated by process only) on Linux; on Windows in a job object, by the program
# itself started in its reader mode.
if(WIN32)
  set(ZANKU_SANDBOX_SOURCES
    sandbox/sandbox_win32.cpp
    sandbox/record.cpp
    sandbox/writer.cpp)
else()
  option(ZANKU_SECCOMP "Read containers under a seccomp filter (needs libseccomp)" ON)
  set(ZANKU_SANDBOX_SOURCES
    sandbox/sandbox.cpp
    sandbox/child.cpp
    sandbox/shared_read.cpp
    sandbox/spawner.cpp
    sandbox/record.cpp
    sandbox/writer.cpp
    sandbox/filter.cpp)
endif()
# Reading disk images file by file, through The Sleuth Kit's library. The Windows build takes
# the static libtsk that tools/win_deps.sh cross-builds, which reads raw images only (no E01,
# VMDK, VHD, qcow, XFS or LVM), and links it into the program. Code that must know sees
# ZANKU_IMAGES=1, and ZANKU_IMAGE_CONTAINERS=1 where E01 and VMDK sets are read.
if(WIN32)
  if(EXISTS ${ZANKU_WIN_DEPS}/lib/libtsk.a)
    set(zanku_win_images ON)
  else()
    set(zanku_win_images OFF)
  endif()
  option(ZANKU_IMAGES "Look inside raw disk images (needs libtsk)" ${zanku_win_images})
  if(ZANKU_IMAGES AND NOT zanku_win_images)
    message(FATAL_ERROR "ZANKU_IMAGES needs ${ZANKU_WIN_DEPS}/lib/libtsk.a: run tools/win_deps.sh")
  endif()
else()
  option(ZANKU_IMAGES "Look inside disk images (needs libtsk)" ON)
endif()
set(ZANKU_DISK_IMAGE_SOURCES
  disk_image/container_open.cpp
  disk_image/directory_walk.cpp
  disk_image/disk_image_scan.cpp
  disk_image/ext_dir.cpp
  disk_image/ext_inode.cpp
  disk_image/ext_map.cpp
  disk_image/file_data.cpp
  disk_image/probe.cpp
  disk_image/lvm.cpp
  disk_image/qcow.cpp
  disk_image/unallocated.cpp
  disk_image/xfs.cpp)
# Test images from readable source, for the tests, the example tree, the fuzzers' seeds and
# the benchmark trees.
set(ZANKU_PE_BUILDER_SOURCES
  tests/support/pe_builder.cpp)

# The SHA-256 of each file reported in JSON: OpenSSL's libcrypto on Linux, where it is found,
# the system's BCrypt on Windows. Without it (ZANKU_SHA256 off) the field is left out. Code
# that must know sees ZANKU_SHA256=1; ZANKU_SHA256_LIBS is what links it.
if(WIN32)
  option(ZANKU_SHA256 "SHA-256 of reported files in JSON (BCrypt)" ON)
  set(ZANKU_SHA256_SOURCES platform/sha256_win32.cpp)
  set(ZANKU_SHA256_LIBS bcrypt)
else()
  find_package(OpenSSL COMPONENTS Crypto QUIET)
  option(ZANKU_SHA256 "SHA-256 of reported files in JSON (needs OpenSSL's libcrypto)" ${OpenSSL_FOUND})
  if(ZANKU_SHA256)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  endif()
  set(ZANKU_SHA256_SOURCES platform/sha256_openssl.cpp)
  set(ZANKU_SHA256_LIBS OpenSSL::Crypto)
endif()
if(ZANKU_SHA256)
  list(APPEND ZANKU_CHECK_SOURCES ${ZANKU_SHA256_SOURCES})
  add_compile_definitions(ZANKU_SHA256=1)
else()
  set(ZANKU_SHA256_LIBS)
endif()

set(ZANKU_MODULES DECODER PATTERN PLATFORM OUTPUT ANALYSIS CARVE PROBE CHECK EXCLUDE WALKER SCHEDULER)
if(ZANKU_ARCHIVES AND WIN32)
  # Under the name pkg-config gives the Linux build's, so that one target links it.
  add_library(PkgConfig::LIBARCHIVE INTERFACE IMPORTED)
  set_target_properties(PkgConfig::LIBARCHIVE PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${ZANKU_WIN_DEPS}/include
    INTERFACE_COMPILE_DEFINITIONS "LIBARCHIVE_STATIC;LZMA_API_STATIC")
  set(zanku_win_libs)
  foreach(lib archive lzma zstd lz4 bz2 z)
    list(APPEND zanku_win_libs ${ZANKU_WIN_DEPS}/lib/lib${lib}.a)
  endforeach()
  # libarchive's Windows code takes its digests and random bytes from the system.
  set_target_properties(PkgConfig::LIBARCHIVE PROPERTIES
    INTERFACE_LINK_LIBRARIES "${zanku_win_libs};bcrypt;advapi32")
elseif(ZANKU_ARCHIVES)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
endif()
if(ZANKU_ARCHIVES)
  list(APPEND ZANKU_MODULES ARCHIVE)
  # --archives: the check of each member, through the reader.
  list(APPEND ZANKU_CHECK_SOURCES check/archive_check.cpp)
  add_compile_definitions(ZANKU_ARCHIVES=1)
endif()
# Either kind of container is read in reader children.
if(ZANKU_ARCHIVES OR ZANKU_IMAGES)
  if(NOT WIN32)
    find_package(PkgConfig REQUIRED)
  endif()
  list(APPEND ZANKU_MODULES SANDBOX)
  if(ZANKU_SECCOMP)
    pkg_check_modules(LIBSECCOMP REQUIRED IMPORTED_TARGET libseccomp)
  endif()
  list(APPEND ZANKU_CHECK_SOURCES check/readers.cpp check/check_report.cpp check/records.cpp
    check/image_share.cpp check/not_opened.cpp)
endif()
if(ZANKU_IMAGES AND WIN32)
  add_library(PkgConfig::LIBTSK INTERFACE IMPORTED)
  set_target_properties(PkgConfig::LIBTSK PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${ZANKU_WIN_DEPS}/include
    INTERFACE_LINK_LIBRARIES "${ZANKU_WIN_DEPS}/lib/libtsk.a")
  set(ZANKU_DISK_IMAGE_LIBRARIES)
elseif(ZANKU_IMAGES)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBTSK REQUIRED IMPORTED_TARGET tsk)
  # E01 sets and VMDK extents are handed to their libraries as descriptors, not names.
  pkg_check_modules(LIBEWF REQUIRED IMPORTED_TARGET libewf)
  pkg_check_modules(LIBVMDK REQUIRED IMPORTED_TARGET libvmdk libbfio)
  add_compile_definitions(ZANKU_IMAGE_CONTAINERS=1)
  # Kinds The Sleuth Kit does not read, each through a library of its own, on where found;
  # without one its kind is named in a line, not read.
  pkg_check_modules(LIBQCOW QUIET IMPORTED_TARGET libqcow)
  pkg_check_modules(LIBFSXFS QUIET IMPORTED_TARGET libfsxfs)
  pkg_check_modules(LIBVSLVM QUIET IMPORTED_TARGET libvslvm)
  option(ZANKU_QCOW "Read qcow and qcow2 disk images (needs libqcow)" ${LIBQCOW_FOUND})
  option(ZANKU_XFS "Read XFS file systems in disk images (needs libfsxfs)" ${LIBFSXFS_FOUND})
  option(ZANKU_LVM "Read LVM2 logical volumes in disk images (needs libvslvm)" ${LIBVSLVM_FOUND})
  set(ZANKU_DISK_IMAGE_LIBRARIES)
  set(library_of_QCOW QCOW)
  set(library_of_XFS FSXFS)
  set(library_of_LVM VSLVM)
  foreach(kind QCOW XFS LVM)
    if(ZANKU_${kind})
      set(library ${library_of_${kind}})
      if(NOT LIB${library}_FOUND)
        message(FATAL_ERROR "ZANKU_${kind} needs lib${library}")
      endif()
      list(APPEND ZANKU_DISK_IMAGE_LIBRARIES PkgConfig::LIB${library})
      add_compile_definitions(ZANKU_${kind}=1)
    endif()
  endforeach()
  if(ZANKU_DISK_IMAGE_LIBRARIES)
    pkg_check_modules(LIBBFIO REQUIRED IMPORTED_TARGET libbfio)
    list(APPEND ZANKU_DISK_IMAGE_LIBRARIES PkgConfig::LIBBFIO)
    list(APPEND ZANKU_DISK_IMAGE_SOURCES disk_image/bfio.cpp)
  endif()
endif()
if(ZANKU_IMAGES)
  list(APPEND ZANKU_MODULES DISK_IMAGE)
  # --images: the check of each file in a disk image, through the reader.
  list(APPEND ZANKU_CHECK_SOURCES check/disk_image_check.cpp check/disk_image_job.cpp
    check/disk_image_carve.cpp)
  if(WIN32)
    list(APPEND ZANKU_CHECK_SOURCES check/disk_image_sets_win32.cpp)
  else()
    list(APPEND ZANKU_CHECK_SOURCES check/disk_image_sets.cpp)
  endif()
  add_compile_definitions(ZANKU_IMAGES=1)
endif()
foreach(list ${ZANKU_MODULES} PE_BUILDER)
  list(TRANSFORM ZANKU_${list}_SOURCES PREPEND ${ZANKU_ROOT}/)
endforeach()
set(ZANKU_SOURCES)
foreach(module ${ZANKU_MODULES})
  list(APPEND ZANKU_SOURCES ${ZANKU_${module}_SOURCES})
endforeach()

# Warnings are fatal for our own code only; third-party headers are included as system headers.
if(MSVC)
  set(ZANKU_WARNING_FLAGS /W4 /WX)
else()
  set(ZANKU_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Werror)
endif()
function(zanku_warnings target)
  target_compile_options(${target} PRIVATE ${ZANKU_WARNING_FLAGS})
endfunction()
