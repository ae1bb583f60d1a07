# Run by cpack once the files are in place and before it packs them
# (CPACK_PRE_BUILD_SCRIPTS): in the Debian package, the licence installed as
# LICENSE becomes /usr/share/doc/facetor/copyright, the place and name
# Debian gives a package's licence, under a line of what it covers. Every
# other package, and cmake --install, keeps LICENSE.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_FACETOR_DOCDIR}")
  file(READ "${doc}/LICENSE" licence)
  file(WRITE "${doc}/copyright"
       "facetor writes a Sierpinski tetrahedron as a DXF file.\n\n"
       "It is free software under the MIT licence (the Expat licence, in Debian's words):\n\n"
       "${licence}")
  file(REMOVE "${doc}/LICENSE")
endif()
