# ORV_VERSION: what every program's --version prints, the package's Version and the
# man pages' date line. It is the project's version; with ORV_GIT_VERSION (release
# packages: scripts/package) it carries the commit the tree was configured from,
# "0.1.0+git20261224170512.0f06158", which sorts by commit time. Off by default:
# the version is a compile definition of every unit, and a suffix that moved with
# each commit would rebuild everything at the next configure.
option(ORV_GIT_VERSION "Suffix the version with the configured git commit" OFF)
set(ORV_VERSION ${PROJECT_VERSION})
if(ORV_GIT_VERSION)
  find_package(Git REQUIRED)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR}
                          log -1 --format=%cd.%h --abbrev=7 --date=format-local:%Y%m%d%H%M%S
                  OUTPUT_VARIABLE ORV_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE ORV_GIT_RC ERROR_QUIET)
  if(NOT ORV_GIT_RC EQUAL 0 OR NOT ORV_GIT_COMMIT MATCHES "^[0-9]+\\.[0-9a-f]+$")
    message(FATAL_ERROR "ORV_GIT_VERSION: ${CMAKE_SOURCE_DIR} is no git checkout with a commit")
  endif()
  set(ORV_VERSION "${PROJECT_VERSION}+git${ORV_GIT_COMMIT}")
endif()
