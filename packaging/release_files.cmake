# Writes the files that carry the version and its release date: the AppStream metainfo and
# the Debian changelogs of both packages. The date is the day the file VERSION was last
# committed (today for a version not committed yet), so a rebuild of one version gives the
# same files.
# cmake -DSOURCE_DIR=… -DPKG_SRC=… -DOUT=… -DVERSION=… -DAPP_ID=… -P release_files.cmake
execute_process(
  COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct -- VERSION
  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_status ERROR_QUIET)
execute_process(
  COMMAND git -C ${SOURCE_DIR} diff --quiet HEAD -- VERSION
  RESULT_VARIABLE changed ERROR_QUIET)
if(NOT git_status EQUAL 0 OR epoch STREQUAL "" OR NOT changed EQUAL 0)
  string(TIMESTAMP epoch "%s" UTC)
endif()
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP RELEASE_DATE "%Y-%m-%d" UTC)
execute_process(COMMAND date -u -R -d @${epoch} OUTPUT_VARIABLE RELEASE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)

configure_file(${PKG_SRC}/${APP_ID}.metainfo.xml.in ${OUT}/${APP_ID}.metainfo.xml @ONLY)
foreach(package lyrafold lyrafold-service)
  file(WRITE ${OUT}/doc/${package}/changelog
    "${package} (${VERSION}) bookworm; urgency=medium\n\n"
    "  * Release ${VERSION}.\n\n"
    " -- Lyrafold <packages@lyrafold.app>  ${RELEASE_RFC2822}\n")
  execute_process(COMMAND gzip -9nf ${OUT}/doc/${package}/changelog COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(WRITE ${OUT}/source-date-epoch ${epoch})
