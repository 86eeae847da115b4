# The maker's root certificate that add-on signatures must chain to. A distributor names it with
# -DTAVRIN_CODESIGN_ROOT=/path/to/root.pem; it is installed as share/tavrin/codesign-root.pem and
# copied into the build tree, which is laid out as an installation. Without it, tavrin-codesign
# has nothing to verify a signature against and the installation accepts no add-ons.
# Needs TAVRIN_RESOURCE_DIR and GNUInstallDirs.

set(TAVRIN_CODESIGN_ROOT "" CACHE FILEPATH
    "The maker's root certificate (PEM) that add-on signatures must chain to; without it the build accepts no add-ons")

set(tavrin_codesign_root_copy "${TAVRIN_RESOURCE_DIR}/codesign-root.pem")
if(TAVRIN_CODESIGN_ROOT)
  get_filename_component(tavrin_codesign_root "${TAVRIN_CODESIGN_ROOT}" ABSOLUTE)
  if(NOT EXISTS "${tavrin_codesign_root}" OR IS_DIRECTORY "${tavrin_codesign_root}")
    message(FATAL_ERROR "TAVRIN_CODESIGN_ROOT names no file: ${TAVRIN_CODESIGN_ROOT}")
  endif()
  file(READ "${tavrin_codesign_root}" tavrin_codesign_root_text)
  if(NOT tavrin_codesign_root_text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR
            "TAVRIN_CODESIGN_ROOT holds no PEM certificate: ${tavrin_codesign_root}")
  endif()
  # The file goes into every installation: a signing key in it would sign anything.
  if(tavrin_codesign_root_text MATCHES "PRIVATE KEY-----")
    message(FATAL_ERROR "TAVRIN_CODESIGN_ROOT holds a private key; give the certificate alone: "
                        "${tavrin_codesign_root}")
  endif()
  configure_file("${tavrin_codesign_root}" "${tavrin_codesign_root_copy}" COPYONLY)
  install(FILES "${tavrin_codesign_root}" DESTINATION "${CMAKE_INSTALL_DATADIR}/tavrin"
          RENAME codesign-root.pem)
  message(STATUS "Add-on signatures are checked against ${tavrin_codesign_root}")
else()
  file(REMOVE "${tavrin_codesign_root_copy}")
  message(STATUS "No TAVRIN_CODESIGN_ROOT: this build and its installations accept no add-ons")
endif()
