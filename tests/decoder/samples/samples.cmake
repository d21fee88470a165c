# Code sections of real IA-32 objects for the decoder's cross-check and benchmark.
# zanku_decoder_samples(<target>) builds, in the calling directory's binary dir, the .text of
# each sample source compiled with several gcc flag sets (".m16." names hold gcc -m16 code,
# which runs in 16-bit mode), plus the .text of the system's 32-bit libc when there is one,
# and adds a target <target> that depends on them. The sample directory is returned in
# <target>_DIR.
function(zanku_decoder_samples target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/decoder_samples)
  set(src_dir ${PROJECT_SOURCE_DIR}/tests/decoder/samples)
  file(MAKE_DIRECTORY ${dir})
  set(outputs)
  set(variants "m32.O2|-m32 -O2" "m32.Os|-m32 -Os" "m32.O0|-m32 -O0" "m32.O3-fno-pic|-m32 -O3 -fno-pic"
               "m16.O2|-m16 -O2 -fno-pic" "m16.Os|-m16 -Os -fno-pic" "m16.O0|-m16 -O0 -fno-pic")
  foreach(name strings arith interp)
    foreach(v ${variants})
      string(REPLACE "|" ";" v "${v}")
      list(GET v 0 tag)
      list(GET v 1 flags)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      set(obj ${dir}/${name}.${tag}.o)
      set(out ${dir}/${name}.${tag}.text)
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_C_COMPILER} ${flags} -ffreestanding -fno-stack-protector -c ${src_dir}/${name}.c -o ${obj}
        COMMAND ${CMAKE_OBJCOPY} -O binary -j .text ${obj} ${out}
        DEPENDS ${src_dir}/${name}.c
        COMMENT "Decoder sample ${name}.${tag}"
        VERBATIM)
      list(APPEND outputs ${out})
    endforeach()
  endforeach()
  if(EXISTS /usr/lib32/libc.so.6)
    set(out ${dir}/libc32.m32.text)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_OBJCOPY} -O binary -j .text /usr/lib32/libc.so.6 ${out}
      COMMENT "Decoder sample: .text of /usr/lib32/libc.so.6"
      VERBATIM)
    list(APPEND outputs ${out})
  endif()
  add_custom_target(${target} DEPENDS ${outputs})
  set(${target}_DIR ${dir} PARENT_SCOPE)
endfunction()
