# mbedTLS's crypto library (libmbedcrypto): the package signature's SHA-256
# digest, ECDSA P-256 verification and, in pkgtool, signing and key
# generation. Debian's libmbedtls-dev ships neither a pkg-config file nor a
# CMake package, so it is found here by its header and library; a cross build
# whose toolchain file sets CMAKE_LIBRARY_ARCHITECTURE (or a find root) finds
# the :armhf or :arm64 package's library the same way.
#
# Defines MbedCrypto::mbedcrypto.
find_path(MBEDCRYPTO_INCLUDE_DIR mbedtls/pk.h)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MbedCrypto REQUIRED_VARS MBEDCRYPTO_LIBRARY MBEDCRYPTO_INCLUDE_DIR)

if(MbedCrypto_FOUND AND NOT TARGET MbedCrypto::mbedcrypto)
  add_library(MbedCrypto::mbedcrypto UNKNOWN IMPORTED)
  set_target_properties(MbedCrypto::mbedcrypto PROPERTIES
    IMPORTED_LOCATION "${MBEDCRYPTO_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MBEDCRYPTO_INCLUDE_DIR}")
endif()
mark_as_advanced(MBEDCRYPTO_INCLUDE_DIR MBEDCRYPTO_LIBRARY)
