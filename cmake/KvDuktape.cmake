# kv_duktape(): the target `kvduktape`, Duktape built from Debian's source copy
# (duktape-dev ships /usr/share/duktape) with an execution time-out hook: the
# interpreter, and the regular-expression matcher every 64k steps, ask
# kv_duk_exec_timeout(heap udata), which the embedding program defines (C linkage);
# a true answer ends the running script with a RangeError. Debian's shared library
# has no such hook, so a looping script could never be stopped.
function(kv_duktape)
  if(TARGET kvduktape)
    return()
  endif()
  set(src /usr/share/duktape)
  set(out ${CMAKE_BINARY_DIR}/kvduktape)
  foreach(f duktape.c duk_config.h duktape.h)
    if(NOT EXISTS ${src}/${f})
      message(FATAL_ERROR "Duktape source ${src}/${f} not found (Debian package duktape-dev)")
    endif()
  endforeach()
  file(READ ${src}/duk_config.h config)
  set(hook "#if defined(__cplusplus)\nextern \"C\" int kv_duk_exec_timeout(void *udata);\n#else\nextern int kv_duk_exec_timeout(void *udata);\n#endif\n#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) kv_duk_exec_timeout((udata))")
  string(REPLACE "#undef DUK_USE_EXEC_TIMEOUT_CHECK" "${hook}" config "${config}")
  string(REPLACE "#undef DUK_USE_INTERRUPT_COUNTER" "#define DUK_USE_INTERRUPT_COUNTER" config "${config}")
  file(READ ${src}/duktape.c code)
  set(step "if (re_ctx->steps_count >= re_ctx->steps_limit) {")
  string(FIND "${code}" "${step}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Duktape source of another shape: the regexp step check was not found")
  endif()
  string(REPLACE "${step}" "if (re_ctx->steps_count >= re_ctx->steps_limit || ((re_ctx->steps_count & 0xffffUL) == 0 \&\& DUK_USE_EXEC_TIMEOUT_CHECK(re_ctx->thr->heap->heap_udata))) {" code "${code}")
  # The hook is asked every 16k instructions (Duktape's default is 256k, too coarse
  # when every instruction calls into native code).
  set(intctr "#define DUK_HTHREAD_INTCTR_DEFAULT (256L * 1024L)")
  string(FIND "${code}" "${intctr}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Duktape source of another shape: the interrupt interval was not found")
  endif()
  string(REPLACE "${intctr}" "#define DUK_HTHREAD_INTCTR_DEFAULT (16L * 1024L)" code "${code}")
  file(WRITE ${out}/duk_config.h.new "${config}")
  file(WRITE ${out}/duktape.c.new "${code}")
  configure_file(${out}/duk_config.h.new ${out}/duk_config.h COPYONLY)
  configure_file(${out}/duktape.c.new ${out}/duktape.c COPYONLY)
  configure_file(${src}/duktape.h ${out}/duktape.h COPYONLY)
  add_library(kvduktape STATIC ${out}/duktape.c)
  set_target_properties(kvduktape PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
  target_include_directories(kvduktape BEFORE PUBLIC ${out})
  # Third-party code: no warnings of ours, no undefined-behaviour checks, no fuzzer coverage.
  target_compile_options(kvduktape PRIVATE -w)
  if(KV_SANITIZE)
    target_compile_options(kvduktape PRIVATE -fno-sanitize=undefined)
  endif()
  # Its one large source takes a minute of CPU to optimise with AddressSanitizer, four
  # seconds without; the sanitizer builds run only small scripts.
  if(KV_SANITIZE OR KV_TSAN)
    target_compile_options(kvduktape PRIVATE -O0)
  endif()
  if(KV_FUZZ)
    target_compile_options(kvduktape PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_link_libraries(kvduktape PUBLIC m)
endfunction()
