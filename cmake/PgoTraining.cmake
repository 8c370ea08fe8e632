# Makes the release build's profile: (re)builds the instrumented benchmark in TRAIN_DIR and, when
# it changed, runs its training workload, which writes the profile to PROFILE_DIR; STAMP changes
# only then, so the optimised objects are remade only for a new profile.
if(NOT EXISTS ${TRAIN_DIR}/build.ninja)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${TRAIN_DIR} -G Ninja -DCMAKE_BUILD_TYPE=Release
            -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${C}
            -DPEISIM_PGO_PROFILE_DIR=${PROFILE_DIR}
    OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "configuring the instrumented build failed")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${TRAIN_DIR} --target peisim_bench -j ${JOBS}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "building the instrumented benchmark failed")
endif()
set(bench ${TRAIN_DIR}/bench/peisim_bench)
if(EXISTS ${STAMP} AND NOT ${bench} IS_NEWER_THAN ${STAMP})
  return()
endif()
file(GLOB old ${PROFILE_DIR}/*.gcda)
if(old)
  file(REMOVE ${old})
endif()
execute_process(COMMAND ${bench} train OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the training run failed")
endif()
file(TOUCH ${STAMP})
