# The release build (`make bench`): link-time optimisation, and profile-guided optimisation from
# a training run of the benchmark's fixed workload (`peisim_bench train`). The profile is made at
# build time by an instrumented build of the same sources in ${CMAKE_BINARY_DIR}/pgo-training;
# every object of this build is remade when the profile changes. Nothing is downloaded.
option(PEISIM_PGO "Release: optimise with a profile of the benchmark's training run" ON)
# Set only inside the instrumented build: where its runs write the profile.
set(PEISIM_PGO_PROFILE_DIR "" CACHE PATH "Instrumented build for the release profile (internal)")
set(PEISIM_PGO_JOBS 6 CACHE STRING "Parallel jobs of the instrumented build")

if(PEISIM_PGO_PROFILE_DIR)
  # Profile names relative to the build directory, so the optimised build finds them.
  add_compile_options(-fprofile-generate=${PEISIM_PGO_PROFILE_DIR}
                      -fprofile-prefix-path=${CMAKE_BINARY_DIR} -fprofile-update=single)
  add_link_options(-fprofile-generate=${PEISIM_PGO_PROFILE_DIR})
  return()
endif()

set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
# GoogleTest's own CMake files predate the policy: link-time optimisation applies to them too.
set(CMAKE_POLICY_DEFAULT_CMP0069 NEW)
# The profile's file naming (-fprofile-prefix-path) is GCC's.
if(NOT PEISIM_PGO OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  return()
endif()

set(PEISIM_PGO_STAMP ${CMAKE_BINARY_DIR}/pgo-profile/profile.stamp)
add_custom_target(pgo_profile
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DTRAIN_DIR=${CMAKE_BINARY_DIR}/pgo-training -DPROFILE_DIR=${CMAKE_BINARY_DIR}/pgo-profile
          -DSTAMP=${PEISIM_PGO_STAMP} -DCXX=${CMAKE_CXX_COMPILER} -DC=${CMAKE_C_COMPILER}
          -DJOBS=${PEISIM_PGO_JOBS} -P ${CMAKE_SOURCE_DIR}/cmake/PgoTraining.cmake
  BYPRODUCTS ${PEISIM_PGO_STAMP}
  COMMENT "Profile for the release build: instrumented build and training run"
  USES_TERMINAL)
# Functions the training run never reached have no profile: that is expected.
add_compile_options(-fprofile-use=${CMAKE_BINARY_DIR}/pgo-profile
                    -fprofile-prefix-path=${CMAKE_BINARY_DIR} -Wno-missing-profile)
