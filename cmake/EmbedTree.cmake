# qv_embed_tree(<target> DIR <folder> FUNCTION <qualified C++ function> HEADER <include>
#               [GLOB <pattern>] [DEPENDS <files>])
#
# Links every file below <folder> into <target> without turning bytes into C++ literals: a
# generated source pulls the files in with the assembler's .incbin and carries a small index
# (name, offset, size, ETag). GLOB (default "*") picks the file names to take. The index lists each file's SHA-256, so a changed file changes the
# generated source and no compiler cache can serve stale bytes.
set(QV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedTreeScript.cmake)
# The assembler's object format decides how sections are named: ELF, or PE/COFF on Windows.
if(WIN32)
  set(QV_EMBED_OBJECT_FORMAT coff)
else()
  set(QV_EMBED_OBJECT_FORMAT elf)
endif()

function(qv_embed_tree target)
  cmake_parse_arguments(ARG "" "DIR;FUNCTION;HEADER;GLOB" "DEPENDS" ${ARGN})
  if(NOT ARG_GLOB)
    set(ARG_GLOB "*")
  endif()
  if(ARG_DEPENDS)
    # The folder is written during the build (its file names are not known yet): whatever
    # writes it stands for its contents.
    set(files ${ARG_DEPENDS})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${ARG_DIR}/${ARG_GLOB})
  endif()
  string(MAKE_C_IDENTIFIER "${target}_${ARG_FUNCTION}" ident)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${ident}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DGLOB=${ARG_GLOB} -DOUT=${out} -DIDENT=${ident}
            -DFUNCTION=${ARG_FUNCTION} -DHEADER=${ARG_HEADER}
            -DOBJECT_FORMAT=${QV_EMBED_OBJECT_FORMAT} -P ${QV_EMBED_SCRIPT}
    DEPENDS ${files} ${QV_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
