# Cross builds: CTest starts each test program through CMAKE_CROSSCOMPILING_EMULATOR, but a test
# that starts one of our programs itself (exec, posix_spawn) would hand a foreign binary to the
# kernel, which cannot run it without a binfmt hook. So in such a build every program that is
# not a test is built under the name <name>.<processor>, and a small script with the program's
# own name starts it through the emulator. A test then finds it where it always does: beside
# itself, or through a definition of $<TARGET_FILE:program>, which is rewritten to the script.
# The script keeps argv[0], the process id (exec) and the exit status of the program.
#
# Include once at the end of the test tree, after every program target exists.

function(orvane_collect_targets dir out)
  get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    orvane_collect_targets(${sub} below)
    list(APPEND here ${below})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

function(orvane_wrap_programs_for_emulator)
  orvane_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(emulator "")
  foreach(word ${CMAKE_CROSSCOMPILING_EMULATOR})
    string(APPEND emulator " '${word}'")
  endforeach()

  set(programs "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(is_test FALSE)
    foreach(gtest GTest::gtest_main GTest::gtest GTest::gmock_main GTest::Main GTest::GTest)
      if(gtest IN_LIST libs)
        set(is_test TRUE)  # a test program: CTest already runs it through the emulator
      endif()
    endforeach()
    if(is_test)
      continue()
    endif()
    get_target_property(name ${t} OUTPUT_NAME)
    if(NOT name)
      set(name ${t})
    endif()
    set_target_properties(${t} PROPERTIES OUTPUT_NAME ${name}.${CMAKE_SYSTEM_PROCESSOR})
    file(GENERATE OUTPUT "$<TARGET_FILE_DIR:${t}>/${name}"
         CONTENT "#!/bin/sh\nexec${emulator} -0 \"$0\" '$<TARGET_FILE:${t}>' \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    list(APPEND programs ${t})
  endforeach()

  # Point definitions that name a program's file at its script instead.
  foreach(t ${targets})
    get_target_property(defs ${t} COMPILE_DEFINITIONS)
    if(NOT defs)
      continue()
    endif()
    set(new "${defs}")
    foreach(p ${programs})
      get_target_property(name ${p} OUTPUT_NAME)
      string(REGEX REPLACE "\\.${CMAKE_SYSTEM_PROCESSOR}$" "" name "${name}")
      string(REPLACE "$<TARGET_FILE:${p}>" "$<TARGET_FILE_DIR:${p}>/${name}" new "${new}")
    endforeach()
    if(NOT new STREQUAL defs)
      set_property(TARGET ${t} PROPERTY COMPILE_DEFINITIONS "${new}")
    endif()
  endforeach()
endfunction()

orvane_wrap_programs_for_emulator()
