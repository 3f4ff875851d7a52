# Two builds of the same tree in two different build folders give the same
# program byte for byte. dpkg-buildflags already maps the source folder away
# (its fixfilepath feature, asked from the source folder); the build folder
# still reaches the object files through the debugging information's
# compilation folder and through generated paths, and through them the
# build-id the linker computes over the whole file, which stripping keeps.
# Mapping it to "." leaves no trace of where the build ran. Only the shipped
# (hardened) build does it; a developer's debug build keeps its real paths.
# GCC tries the last matching map first, so the build folder (inside the
# source folder here) comes last.
if(QSR_HARDENED)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
endif()
