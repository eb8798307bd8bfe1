# The window: src/gui/ as the module vorbix-gui.so, on FLTK 1.3.
find_program(FLTK_CONFIG fltk-config REQUIRED)
execute_process(COMMAND ${FLTK_CONFIG} --use-images --cxxflags
                OUTPUT_VARIABLE FLTK_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${FLTK_CONFIG} --use-images --ldflags
                OUTPUT_VARIABLE FLTK_LDFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(FLTK_CXXFLAGS UNIX_COMMAND "${FLTK_CXXFLAGS}")
separate_arguments(FLTK_LDFLAGS UNIX_COMMAND "${FLTK_LDFLAGS}")
# fltk-config gives include folders as -I flags; as system folders their
# headers' warnings stay out of the build's.
set(FLTK_INCLUDE_DIRS "")
set(FLTK_OTHER_FLAGS "")
foreach(flag IN LISTS FLTK_CXXFLAGS)
  if(flag MATCHES "^-I(.+)$")
    list(APPEND FLTK_INCLUDE_DIRS "${CMAKE_MATCH_1}")
  else()
    list(APPEND FLTK_OTHER_FLAGS "${flag}")
  endif()
endforeach()
list(REMOVE_DUPLICATES FLTK_INCLUDE_DIRS)

# The logo, compiled in as a byte array.
set(VORBIX_LOGO_PNG ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/logo.png)
set(VORBIX_LOGO_C ${CMAKE_CURRENT_BINARY_DIR}/generated/logo_png.c)
add_custom_command(
  OUTPUT ${VORBIX_LOGO_C}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VORBIX_LOGO_PNG} -DOUTPUT=${VORBIX_LOGO_C}
          -DNAME=vorbix_logo_png -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${VORBIX_LOGO_PNG} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Embedding logo.png"
  VERBATIM)

# The window's objects: the module vorbix-gui.so, loaded by the program to
# open the window; the unit tests link them directly.
add_library(vorbix_gui OBJECT
  src/gui/cert.cpp
  src/gui/components.cpp
  src/gui/grid.cpp
  src/gui/gui.cpp
  src/gui/licentiegever.cpp
  src/gui/logo.cpp
  src/gui/notaris.cpp
  src/gui/window.cpp
  ${VORBIX_LOGO_C})
set_target_properties(vorbix_gui PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vorbix_gui SYSTEM PUBLIC ${FLTK_INCLUDE_DIRS})
target_compile_options(vorbix_gui PUBLIC ${FLTK_OTHER_FLAGS})
# Source paths from the project's folder on: a fatal-error box names the place
# in the program as src/..., whatever machine built it.
target_compile_options(vorbix_gui PUBLIC -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# The window calls deposit/ as the commands do, never the command line itself.
target_link_libraries(vorbix_gui PUBLIC vorbix_core ${FLTK_LDFLAGS} PRIVATE vorbix_settings)

# The module: the window's objects and its libraries; what it uses of the
# program's own layers comes from the program that loads it.
add_library(vorbix-gui MODULE $<TARGET_OBJECTS:vorbix_gui>)
set_target_properties(vorbix-gui PROPERTIES PREFIX "")
target_link_libraries(vorbix-gui PRIVATE ${FLTK_LDFLAGS} fmt::fmt OpenSSL::Crypto vorbix_settings)
