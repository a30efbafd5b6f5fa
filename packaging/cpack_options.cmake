# Read by cpack: adds the service's shared-library dependencies, which scripts/package.sh
# computed with dpkg-shlibdeps, to its package's dependencies.
if(NOT EXISTS "${CPACK_LYRAFOLD_SERVICE_SHLIBS}")
  message(FATAL_ERROR "${CPACK_LYRAFOLD_SERVICE_SHLIBS} is missing: build the packages with scripts/package.sh")
endif()
file(READ "${CPACK_LYRAFOLD_SERVICE_SHLIBS}" service_shlibs)
string(STRIP "${service_shlibs}" service_shlibs)
if(service_shlibs STREQUAL "")
  message(FATAL_ERROR "no shared-library dependencies found for the service")
endif()
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "${CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS}, ${service_shlibs}")
