# One Node for the web build, the Node test peers and the benchmarks: the one scripts/setup pinned
# below tools/node once it is installed, else the first on PATH. Searched at every configure, so
# that a Node installed since is taken; a Node the locked packages cannot run stops here with the
# fix rather than half way through the build. npm and the tools it runs find their Node through
# PATH: commands that run npm start it through QV_NODE_ENV, which puts the chosen Node first.
set(QV_NODE_PINNED_BIN ${PROJECT_SOURCE_DIR}/tools/node/node_modules/.bin)
unset(QV_NODE CACHE)
unset(QV_NPM CACHE)
find_program(QV_NODE node HINTS ${QV_NODE_PINNED_BIN})
find_program(QV_NPM npm HINTS ${QV_NODE_PINNED_BIN})
set(QV_NODE_ENV "")
if(QV_NODE)
  execute_process(COMMAND ${QV_NODE} ${PROJECT_SOURCE_DIR}/tools/node/node_version.mjs
                  RESULT_VARIABLE node_fits ERROR_VARIABLE node_problem)
  if(NOT node_fits EQUAL 0)
    message(FATAL_ERROR "${node_problem}")
  endif()
  get_filename_component(QV_NODE_BIN_DIR ${QV_NODE} DIRECTORY)
  set(QV_NODE_ENV ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:${QV_NODE_BIN_DIR})
endif()

