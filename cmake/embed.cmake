# Build steps that turn files into C++: the bridge script, the built pages and the configuration.

# A text file as `std::string_view NAMESPACE::FUNCTION()`.
function(quellix_embed_text input output namespace function)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()

# The built pages: web/ through Vite, or QUELLIX_WEB_DIST when given.
function(quellix_web_dist out_dir out_stamp)
  if(QUELLIX_WEB_DIST)
    set(${out_dir} ${QUELLIX_WEB_DIST} PARENT_SCOPE)
    file(GLOB_RECURSE prebuilt CONFIGURE_DEPENDS ${QUELLIX_WEB_DIST}/*)
    set(${out_stamp} ${prebuilt} PARENT_SCOPE)
    return()
  endif()
  find_program(NPM npm REQUIRED)
  set(dist ${CMAKE_CURRENT_BINARY_DIR}/web-dist)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/web-dist.stamp)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/web/*.html ${PROJECT_SOURCE_DIR}/web/*.ts ${PROJECT_SOURCE_DIR}/web/*.vue
    ${PROJECT_SOURCE_DIR}/web/*.css ${PROJECT_SOURCE_DIR}/web/*.png ${PROJECT_SOURCE_DIR}/web/*.ico
    ${PROJECT_SOURCE_DIR}/web/*.svg)
  list(FILTER sources EXCLUDE REGEX "/node_modules/|/dist/")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${NPM} run --silent build -- --outDir ${dist} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/web/package-lock.json ${PROJECT_SOURCE_DIR}/web/vite.config.ts
            ${PROJECT_SOURCE_DIR}/config/app.json
    COMMENT "Building the pages"
    VERBATIM)
  set(${out_dir} ${dist} PARENT_SCOPE)
  set(${out_stamp} ${stamp} PARENT_SCOPE)
endfunction()

# A folder of built pages as a compressed asset table `quellix::generated::SYMBOL`.
# ALLOW_INLINE lets HTML with inline scripts through.
function(quellix_embed_assets)
  cmake_parse_arguments(ARG "ALLOW_INLINE" "DIST;OUTPUT;SYMBOL" "DEPENDS" ${ARGN})
  set(extra "")
  if(ARG_ALLOW_INLINE)
    set(extra --allow-inline)  # test pages only: they prove that the policy blocks inline scripts
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND quellix_embed_assets assets --dist ${ARG_DIST} --out ${ARG_OUTPUT} --symbol ${ARG_SYMBOL} ${extra}
    DEPENDS quellix_embed_assets ${ARG_DEPENDS}
    COMMENT "Compressing ${ARG_SYMBOL}"
    VERBATIM)
endfunction()

# The build-time configuration and the default window icon.
function(quellix_embed_config)
  cmake_parse_arguments(ARG "" "CONFIG;ICON;OUTPUT" "" ${ARGN})
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND quellix_embed_assets config --config ${ARG_CONFIG} --icon ${ARG_ICON} --out ${ARG_OUTPUT}
    DEPENDS quellix_embed_assets ${ARG_CONFIG} ${ARG_ICON}
    COMMENT "Embedding the application configuration"
    VERBATIM)
endfunction()
