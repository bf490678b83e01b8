# Installs the build into PREFIX and checks that every file is in place, that
# the man page renders cleanly, and that the service unit passes systemd's
# own checks with an exposure of 2.0 or lower.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/escheck share/doc/escheck/escheck.toml.example share/man/man1/escheck.1.gz
          lib/systemd/system/escheck.service lib/systemd/system/escheck.timer
          lib/systemd/system/escheck-check-setup.service lib/tmpfiles.d/escheck.conf)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()
# The set-up check's unit differs from the run's in its description and its
# first option alone.
file(READ ${PREFIX}/lib/systemd/system/escheck-check-setup.service check_unit)
file(READ ${PREFIX}/lib/systemd/system/escheck.service run_unit)
string(REGEX REPLACE "\nDescription=[^\n]*" "" check_rest "${check_unit}")
string(REGEX REPLACE "\nDescription=[^\n]*" "" run_rest "${run_unit}")
string(REPLACE "/bin/escheck --check-setup --catch-up" "/bin/escheck --catch-up" check_rest
       "${check_rest}")
if(NOT check_rest STREQUAL run_rest)
  message(FATAL_ERROR "escheck-check-setup.service is not escheck.service with --check-setup:\n"
                      "${check_unit}")
endif()
set(unit_file ${PREFIX}/lib/systemd/system/escheck.service)
file(READ ${unit_file} unit)
if(NOT unit MATCHES "ExecStart=${PREFIX}/bin/escheck ")
  message(FATAL_ERROR "the service does not start the installed binary:\n${unit}")
endif()
if(NOT unit MATCHES "LoadCredential=escheck.toml:/etc/escheck/escheck.toml")
  message(FATAL_ERROR "the service does not read /etc/escheck/escheck.toml:\n${unit}")
endif()
# The days come from the clock: a run must wait until it is set.
if(NOT unit MATCHES "\nAfter=[^\n]*time-sync\\.target")
  message(FATAL_ERROR "the service is not ordered after time-sync.target:\n${unit}")
endif()
if(unit MATCHES "\n(Wants|Requires)=[^\n]*time-sync\\.target")
  message(FATAL_ERROR "the service pulls time-sync.target in, which only its providers may:\n${unit}")
endif()
execute_process(COMMAND ${PREFIX}/bin/escheck --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^escheck ")
  message(FATAL_ERROR "the installed binary does not run: ${rc} ${out}")
endif()

# man finds the page under the prefix and groff has nothing to say about it.
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 man --warnings -M ${PREFIX}/share/man escheck
                RESULT_VARIABLE rc OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "" OR NOT page MATCHES "EXIT STATUS")
  message(FATAL_ERROR "man escheck: status ${rc}\n${warnings}")
endif()

find_program(SYSTEMD_ANALYZE systemd-analyze REQUIRED)
if(SYSTEMD_ANALYZE)
  # The man page check is left to man itself above: verify would look in
  # the system's manual, not the prefix's.
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${unit_file}
                          ${PREFIX}/lib/systemd/system/escheck.timer
                          ${PREFIX}/lib/systemd/system/escheck-check-setup.service
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "systemd-analyze verify: ${rc}\n${out}${err}")
  endif()
  execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=true --threshold=20 ${unit_file}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "systemd-analyze security: exposure above 2.0 (${rc})\n${out}${err}")
  endif()
  string(REGEX MATCH "exposure level for [^:]*: [0-9.]+" level "${out}")
  message(STATUS "${level}")
endif()
# ESCHECK_SYSTEMD_UNITDIR: an absolute directory takes the units whatever
# the prefix, and their ExecStart= still names the binary under the prefix.
set(alt ${PREFIX}-unitdir)
file(REMOVE_RECURSE ${alt})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${alt}/build -DESCHECK_BENCH=OFF
                        -DESCHECK_SYSTEMD_UNITDIR=${alt}/units
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring with ESCHECK_SYSTEMD_UNITDIR failed: ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${alt}/build --component systemd
                        --prefix ${alt}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET)
file(READ ${alt}/units/escheck.service alt_unit)
if(NOT rc EQUAL 0 OR NOT EXISTS ${alt}/units/escheck.timer
   OR NOT alt_unit MATCHES "ExecStart=${alt}/prefix/bin/escheck ")
  message(FATAL_ERROR "ESCHECK_SYSTEMD_UNITDIR=${alt}/units was not honoured (${rc})")
endif()
file(REMOVE_RECURSE ${alt})
message(STATUS "installed files are in place")
