# A fully static update: libcurl, Mini-XML and everything they are built
# against, as static archives. A libcurl built for the device with only what
# the updater uses (HTTP and HTTPS over one TLS library) has a short list;
# a distribution's libcurl names many more (Debian's: Kerberos through
# gssapi_krb5, LDAP, SSH, RTMP, IDN, PSL, nghttp2, brotli, zstd), and some of
# them, Kerberos among them, come as shared libraries only. Rather than a
# link that fails deep inside, the configure step names every missing one.
pkg_check_modules(CURL_STATIC REQUIRED libcurl)
pkg_check_modules(MXML_STATIC REQUIRED mxml)
set(update_static_libs "")
set(update_missing "")
foreach(lib IN LISTS CURL_STATIC_STATIC_LIBRARIES MXML_STATIC_STATIC_LIBRARIES)
  # The C library's own parts come with its static archive.
  if(lib MATCHES "^(c|m|dl|rt|pthread|resolv)$")
    continue()
  endif()
  find_library(update_static_${lib} NAMES lib${lib}.a
               HINTS ${CURL_STATIC_STATIC_LIBRARY_DIRS} ${MXML_STATIC_STATIC_LIBRARY_DIRS})
  if(update_static_${lib})
    list(APPEND update_static_libs ${update_static_${lib}})
  else()
    list(APPEND update_missing ${lib})
  endif()
endforeach()
# The digests' and the signature check's libcrypto.
find_library(update_static_own_crypto NAMES libcrypto.a)
if(update_static_own_crypto)
  list(APPEND update_static_libs ${update_static_own_crypto})
else()
  list(APPEND update_missing crypto)
endif()
list(REMOVE_DUPLICATES update_missing)
if(update_missing)
  list(JOIN update_missing " " update_missing_text)
  message(FATAL_ERROR "UPDATE_LINK=static needs static archives (lib*.a) of: ${update_missing_text}. "
                      "This libcurl was built against them and they are not installed as "
                      "archives here (some distributions ship none, for example of gssapi_krb5). "
                      "Use a libcurl built for the device with only HTTP(S) and its TLS library, "
                      "or UPDATE_LINK=static-runtime.")
endif()
# Archives in the order pkg-config gives them, each one's users first; the
# group lets the linker go round them again. They go to the linker once, as
# one group after every library of ours that uses one of them (CMake would
# take apart groups given as flags by several libraries).
add_library(update_static_outside INTERFACE)
target_link_libraries(update_static_outside INTERFACE
                      "-Wl,--start-group" ${update_static_libs} "-Wl,--end-group")
set(UPDATE_CURL_LIBS update_static_outside)
set(UPDATE_MXML_LIBS update_static_outside)
set(UPDATE_CRYPTO_LIBS update_static_outside)
